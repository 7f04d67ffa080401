/*
 * Keeps the current system-call table behind an atomic pointer, starting at the system's calls and
 * /dev; v4l2_set_io swaps it and v4l2_xioctl sends every ioctl through it.
 */
#include "capture/v4l2_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

static int sys_open(const char* path, int flags)
{
    return open(path, flags);
}

static int sys_ioctl(int fd, unsigned long request, void* arg)
{
    return ioctl(fd, request, arg);
}

// sys_open and sys_ioctl wrap the variadic open and ioctl so they fit the table's fixed
// signatures.
static const V4L2_IO SYSTEM_IO = {"/dev", sys_open, close, sys_ioctl, mmap, munmap, poll};
static std::atomic<const V4L2_IO*> g_io{&SYSTEM_IO};

const V4L2_IO* v4l2_io()
{
    return g_io.load();
}

void v4l2_set_io(const V4L2_IO* io)
{
    g_io.store(io != NULL ? io : &SYSTEM_IO);
}

int v4l2_xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = v4l2_io()->ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}
