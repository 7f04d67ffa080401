// tavrix: detach, take the instance lock, start the engine, idle until
// SIGINT or SIGTERM, then stop in order.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "app/cmdline.h"
#include "app/device_list.h"
#include "app/instance_lock.h"
#include "base/daemon.h"
#include "base/log.h"
#include "pusher/engine.h"

// Only recorded here: the stop takes locks and waits for threads, which must
// not happen inside the signal context.
static volatile sig_atomic_t g_stop_signal = 0;

static void sig_handler(int sig)
{
    g_stop_signal = sig;
}

static void install_signals()
{
    signal(SIGPIPE, SIG_IGN);

    struct sigaction sa;
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

int main(int argc, char** argv)
{
    CMDLINE cmd;
    cmdline_parse(argc, argv, &cmd);
    if (cmd.action == CMDLINE_LIST) {
        if (!media_list_devices(cmd.list_what)) {
            cmdline_print_usage();
        }
        return 255;
    }
    if (cmd.action == CMDLINE_USAGE) {
        cmdline_print_usage();
        return 255;
    }

    fflush(stdout);
    daemon_init();  // a failed fork leaves us in the foreground, which still works

    install_signals();

    if (single_ins_chk_linux(TAVRIX_PID_FILE) != 0) {
        puts("process is already running\r");
        return 255;
    }

    av_log_set_callback(av_log_bridge);
    av_log_set_level(AV_LOG_QUIET);

    if (!tavrix_start(cmd.cfg_path)) {
        printf("tavrix start failed, view the log file (%s) for details.\r\n", TAVRIX_LOG_NAME);
        return 0;
    }

    // The signal may land on any thread: look often, so the stop starts at once.
    while (g_stop_signal == 0) {
        usleep(50000);
    }

    log_print(LOG_DEBUG, "%s, sig=%d\r\n", "sig_handler", (int)g_stop_signal);
    tavrix_stop();
    return 0;
}
