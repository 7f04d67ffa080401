/*
 * Takes a non-blocking fcntl write lock over the whole pid file and, once it holds the lock,
 * replaces the file's contents with this process's pid. If the lock is busy it returns 1. Any
 * other failure returns -1, with errno kept across the close.
 */
#include "app/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"

int single_ins_chk_linux(const char* path)
{
    // O_CREAT lets the first run create the file, with mode 0644.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_print(LOG_ERROR, "%s, can't open %s: %s\r\n", "single_ins_chk_linux", path, strerror(errno));
        return -1;
    }

    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // An l_len of 0 reaches to the end of the file however far it grows, so the whole file is
    // locked.
    fl.l_len = 0;
    // F_SETLK does not wait. A lock held elsewhere fails at once, with EAGAIN or EACCES, since
    // POSIX allows either.
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        int err = errno;
        int result = -1;
        if (err == EAGAIN || err == EACCES) {
            log_print(LOG_ERROR, "%s, file: %s already locked\r\n", "single_ins_chk_linux", path);
            result = 1;
        } else {
            log_print(LOG_ERROR, "%s, can't lock %s: %s\r\n", "single_ins_chk_linux", path, strerror(err));
        }
        close(fd);
        // close may overwrite errno, so the lock's own error is restored for the caller's message.
        errno = err;
        return result;
    }

    char text[32];
    int len = snprintf(text, sizeof(text), "%ld\n", (long)getpid());
    // Truncating first stops a shorter pid from leaving digits of a longer one behind. A failed
    // write is only logged, because the lock is still held.
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)len, 0) != len) {
        log_print(LOG_ERROR, "%s, can't write %s: %s\r\n", "single_ins_chk_linux", path, strerror(errno));
    }
    // The descriptor stays open on purpose: closing it would drop the lock.
    return 0;
}
