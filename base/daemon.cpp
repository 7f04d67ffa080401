#include "base/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"

// The parent's side: one status byte from the child, or the end of the pipe
// when the child died before it could say.
static int daemon_wait_start(int fd)
{
    unsigned char status = 1;
    ssize_t n;
    do {
        n = read(fd, &status, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? status : 1;
}

int daemon_init(int* report_fd)
{
    *report_fd = -1;
    // Unflushed stdio would otherwise be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        log_print(LOG_ERROR, "%s, pipe failed, %s\r\n", __FUNCTION__, strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_print(LOG_ERROR, "%s, fork failed, %s\r\n", __FUNCTION__, strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid > 0) {
        close(fds[1]);
        // _exit: the parent's atexit handlers and static destructors belong to
        // the process that keeps running.
        _exit(daemon_wait_start(fds[0]));
    }

    close(fds[0]);
    *report_fd = fds[1];
    // Cannot fail in a fresh child (it is no group leader); the daemon still
    // runs if it somehow does.
    if (setsid() < 0) {
        log_print(LOG_WARN, "%s, setsid failed, %s\r\n", __FUNCTION__, strerror(errno));
    }
    return 0;
}

void daemon_report_start(int* report_fd, int status)
{
    if (*report_fd < 0) {
        return;
    }
    // What the daemon printed so far must reach the terminal before the
    // invoking process returns to the shell.
    fflush(stdout);
    fflush(stderr);
    unsigned char byte = (unsigned char)status;
    ssize_t n;
    do {
        n = write(*report_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(*report_fd);
    *report_fd = -1;
}
