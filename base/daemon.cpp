#include "base/daemon.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"

int daemon_init()
{
    // Unflushed stdio would otherwise be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid < 0) {
        log_print(LOG_ERROR, "%s, fork failed, %s\r\n", __FUNCTION__, strerror(errno));
        return -1;
    }
    if (pid > 0) {
        // _exit: the parent's atexit handlers and static destructors belong to
        // the process that keeps running.
        _exit(0);
    }

    // Cannot fail in a fresh child (it is no group leader); the daemon still
    // runs if it somehow does.
    if (setsid() < 0) {
        log_print(LOG_WARN, "%s, setsid failed, %s\r\n", __FUNCTION__, strerror(errno));
    }
    return 0;
}
