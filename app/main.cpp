// tavrix: detach (unless -f), take the instance lock, start the engine, idle
// until SIGINT or SIGTERM, then stop in order. SIGHUP reopens the log.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "app/cmdline.h"
#include "app/config.h"
#include "app/device_list.h"
#include "app/instance_lock.h"
#include "base/daemon.h"
#include "base/log.h"
#include "pusher/engine.h"

// Only recorded here: the stop takes locks and waits for threads, which must
// not happen inside the signal context.
static volatile sig_atomic_t g_stop_signal = 0;
static volatile sig_atomic_t g_reopen_log = 0;

static void sig_handler(int sig)
{
    if (sig == SIGHUP) {
        g_reopen_log = 1;
    } else {
        g_stop_signal = sig;
    }
}

// The handled signals stay blocked everywhere except in the main thread's
// sigsuspend, so that they always reach it (the engine's threads, created
// later, inherit the mask) and none slips in between a check and the wait.
static void install_signals(sigset_t* wait_mask)
{
    signal(SIGPIPE, SIG_IGN);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, wait_mask);
    sigdelset(wait_mask, SIGINT);
    sigdelset(wait_mask, SIGTERM);
    sigdelset(wait_mask, SIGHUP);
}

// 0 when this process holds the instance lock, else the exit status, with
// the reason on standard output (the log is not open yet).
static int take_instance_lock(const char* path)
{
    int r = single_ins_chk_linux(path);
    if (r == 1) {
        puts("process is already running\r");
        return 255;
    }
    if (r < 0) {
        printf("cannot use the pid file %s: %s (choose another with -p)\r\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

static void print_start_failure()
{
    char name[256];
    if (log_file_name(name, sizeof(name))) {
        printf("tavrix start failed, view the log file (%s) for details.\r\n", name);
    } else {
        printf("tavrix start failed, and no log file is open (log_enable 0, or the working directory is not "
               "writable).\r\n");
    }
}

static void wait_for_stop(const sigset_t* wait_mask)
{
    while (g_stop_signal == 0) {
        if (g_reopen_log) {
            g_reopen_log = 0;
            // For logrotate: the moved file is left to it, lines go to a new one.
            if (log_reopen() == 0) {
                log_print(LOG_INFO, "%s, SIGHUP, log file reopened\r\n", "sig_handler");
            } else {
                log_print(LOG_ERROR, "%s, SIGHUP, log file reopen failed\r\n", "sig_handler");
            }
            continue;
        }
        sigsuspend(wait_mask);
    }
}

int main(int argc, char** argv)
{
    CMDLINE cmd;
    cmdline_parse(argc, argv, &cmd);
    switch (cmd.action) {
    case CMDLINE_LIST:
        if (!media_list_devices(cmd.list_what)) {
            cmdline_print_usage();
        }
        return 255;
    case CMDLINE_USAGE:
        if (cmd.too_long) {
            printf("a path given with -c or -p is longer than 255 characters\r\n");
        }
        cmdline_print_usage();
        return 255;
    case CMDLINE_TEST:
        return media_test_config(cmd.cfg_path) ? 0 : 1;
    case CMDLINE_RUN:
        break;
    }
    const char* pid_path = cmd.pid_path[0] != '\0' ? cmd.pid_path : TAVRIX_PID_FILE;

    // The invoking process waits for the daemon's start result and exits
    // with it. A failed fork leaves us in the foreground, which still works.
    int report_fd = -1;
    if (!cmd.foreground) {
        daemon_init(&report_fd);
    }

    sigset_t wait_mask;
    install_signals(&wait_mask);

    int status = take_instance_lock(pid_path);
    if (status != 0) {
        daemon_report_start(&report_fd, status);
        return status;
    }

    av_log_set_callback(av_log_bridge);
    // FFmpeg's errors say why a file or stream failed; its chatter stays out.
    av_log_set_level(AV_LOG_ERROR);
    if (cmd.foreground) {
        log_set_stderr(true);
    }

    if (!tavrix_start(cmd.cfg_path)) {
        print_start_failure();
        daemon_report_start(&report_fd, 1);
        return 1;
    }
    daemon_report_start(&report_fd, 0);

    wait_for_stop(&wait_mask);

    log_print(LOG_DEBUG, "%s, sig=%d\r\n", "sig_handler", (int)g_stop_signal);
    if (!tavrix_stop()) {
        // A session still holds what it used: no destructors run under it.
        fflush(stdout);
        _exit(0);
    }
    return 0;
}
