// The system calls V4L2 capture goes through. Tests put a stand-in camera
// behind them (no device exists on a build machine); the daemon uses the
// system's.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

struct V4L2_IO {
    const char* dev_dir;  // where the video* nodes are
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*poll)(struct pollfd* fds, nfds_t nfds, int timeout_ms);
};

const V4L2_IO* v4l2_io();
// io NULL: the system's calls and /dev again. Not while a camera is open.
void v4l2_set_io(const V4L2_IO* io);
// ioctl, repeated while a signal interrupts it.
int v4l2_xioctl(int fd, unsigned long request, void* arg);
