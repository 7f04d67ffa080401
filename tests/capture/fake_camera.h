// A stand-in V4L2 camera behind the capture's system-call interface: one
// directory of nodes (video0 a camera, video1 its metadata node), a driver
// that negotiates formats and sizes as real ones do, memory-mapped
// buffers, and frames that come when the test lets them.
#pragma once

#include <errno.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/sys_os.h"
#include "capture/v4l2_io.h"

struct FakeCamera {
    // Driver behaviour, set before the capture opens the camera.
    std::vector<uint32_t> formats{V4L2_PIX_FMT_YUYV};
    uint32_t answer_with = 0;  // answer any request with this format (0: refuse unknown ones)
    int max_width = 64;
    int max_height = 48;
    int line_padding = 0;      // bytes added to every line
    uint32_t granted_buffers = 4;
    size_t short_by = 0;       // frames come this much shorter than a picture
    std::atomic<bool> delivering{true};
    std::atomic<int> interval_us{0};  // between frames, 0: whenever asked

    // Seen by the tests.
    std::atomic<int> open_fds{0};
    std::atomic<int> mapped{0};
    std::atomic<int> dequeued{0};
    std::vector<uint32_t> tried;  // every S_FMT request
    bool streaming = false;

    // Driver state.
    std::mutex lock;
    uint32_t fourcc = V4L2_PIX_FMT_YUYV;
    int width = 64;
    int height = 48;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    int64_t next_frame_us = 0;
    uint8_t pattern = 0;
    std::string dir;

    static FakeCamera*& current()
    {
        static FakeCamera* c = NULL;
        return c;
    }

    int bytes_per_line() const
    {
        int bpp2 = 2;  // bytes per pixel times two
        switch (fourcc) {
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_YUV422P:
            bpp2 = 2;
            return width + line_padding;
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_RGB24:
            bpp2 = 6;
            break;
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_RGB32:
            bpp2 = 8;
            break;
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return 0;
        default:
            bpp2 = 4;
            break;
        }
        return width * bpp2 / 2 + line_padding;
    }

    size_t image_size() const
    {
        int bpl = bytes_per_line();
        switch (fourcc) {
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_NV12:
            return (size_t)bpl * height * 3 / 2;
        case V4L2_PIX_FMT_YUV422P:
            return (size_t)bpl * height * 2;
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return 4096;
        default:
            return (size_t)bpl * height;
        }
    }

    bool supports(uint32_t f) const
    {
        for (uint32_t s : formats) {
            if (s == f) {
                return true;
            }
        }
        return false;
    }

    int ioctl_(int fd, unsigned long req, void* arg)
    {
        std::lock_guard<std::mutex> g(lock);
        switch (req) {
        case VIDIOC_QUERYCAP: {
            v4l2_capability* cap = (v4l2_capability*)arg;
            memset(cap, 0, sizeof(*cap));
            strcpy((char*)cap->card, "Fake Cam");
            cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                                V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = fd == 101 ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                         : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT: {
            v4l2_format* f = (v4l2_format*)arg;
            if (req == VIDIOC_S_FMT) {
                tried.push_back(f->fmt.pix.pixelformat);
                uint32_t want = f->fmt.pix.pixelformat;
                if (!supports(want)) {
                    if (answer_with == 0) {
                        errno = EINVAL;
                        return -1;
                    }
                    want = answer_with;
                }
                fourcc = want;
                width = (int)f->fmt.pix.width < max_width ? (int)f->fmt.pix.width : max_width;
                height = (int)f->fmt.pix.height < max_height ? (int)f->fmt.pix.height : max_height;
            }
            f->fmt.pix.width = (uint32_t)width;
            f->fmt.pix.height = (uint32_t)height;
            f->fmt.pix.pixelformat = fourcc;
            f->fmt.pix.bytesperline = (uint32_t)bytes_per_line();
            f->fmt.pix.sizeimage = (uint32_t)image_size();
            f->fmt.pix.field = V4L2_FIELD_NONE;
            return 0;
        }
        case VIDIOC_S_PARM:
            return 0;
        case VIDIOC_REQBUFS: {
            v4l2_requestbuffers* r = (v4l2_requestbuffers*)arg;
            r->count = r->count < granted_buffers ? r->count : granted_buffers;
            buffers.assign(r->count, std::vector<uint8_t>(image_size()));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            v4l2_buffer* b = (v4l2_buffer*)arg;
            if (b->index >= buffers.size()) {
                errno = EINVAL;
                return -1;
            }
            b->length = (uint32_t)buffers[b->index].size();
            b->m.offset = b->index * 0x100000;
            return 0;
        }
        case VIDIOC_QBUF:
            queued.push_back(((v4l2_buffer*)arg)->index);
            return 0;
        case VIDIOC_DQBUF: {
            if (!ready_locked()) {
                errno = EAGAIN;
                return -1;
            }
            v4l2_buffer* b = (v4l2_buffer*)arg;
            b->index = queued.front();
            queued.pop_front();
            std::vector<uint8_t>& buf = buffers[b->index];
            memset(buf.data(), pattern++, buf.size());
            b->bytesused = (uint32_t)(buf.size() - short_by);
            int64_t now = sys_os_get_us();
            b->timestamp.tv_sec = now / 1000000;
            b->timestamp.tv_usec = now % 1000000;
            b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            next_frame_us = now + interval_us.load();
            dequeued++;
            return 0;
        }
        case VIDIOC_STREAMON:
            streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            streaming = false;
            queued.clear();
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }

    bool ready_locked() const
    {
        return streaming && delivering.load() && !queued.empty() && sys_os_get_us() >= next_frame_us;
    }

    // The calls the capture makes.
    static int open_(const char* path, int)
    {
        FakeCamera* c = current();
        std::string p(path);
        if (p == c->dir + "/video0") {
            c->open_fds++;
            return 100;
        }
        if (p == c->dir + "/video1") {
            c->open_fds++;
            return 101;
        }
        errno = EACCES;
        return -1;
    }
    static int close_(int) { return current()->open_fds--, 0; }
    static int ioctl_s(int fd, unsigned long req, void* arg) { return current()->ioctl_(fd, req, arg); }
    static void* mmap_(void*, size_t len, int, int, int, off_t off)
    {
        FakeCamera* c = current();
        std::lock_guard<std::mutex> g(c->lock);
        size_t i = (size_t)off / 0x100000;
        if (i >= c->buffers.size() || len != c->buffers[i].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        c->mapped++;
        return c->buffers[i].data();
    }
    static int munmap_(void*, size_t) { return current()->mapped--, 0; }
    static int poll_(struct pollfd* fds, nfds_t, int timeout_ms)
    {
        FakeCamera* c = current();
        int64_t deadline = sys_os_get_us() + (int64_t)timeout_ms * 1000;
        // A camera that has nothing keeps the caller for the whole time-out.
        while (sys_os_get_us() < deadline) {
            {
                std::lock_guard<std::mutex> g(c->lock);
                if (c->ready_locked()) {
                    fds[0].revents = POLLIN;
                    return 1;
                }
            }
            usleep(1000);
        }
        fds[0].revents = 0;
        return 0;
    }

    V4L2_IO io;

    explicit FakeCamera(const std::string& d) : dir(d)
    {
        io = V4L2_IO{dir.c_str(), open_, close_, ioctl_s, mmap_, munmap_, poll_};
        current() = this;
        v4l2_set_io(&io);
    }
    ~FakeCamera()
    {
        v4l2_set_io(NULL);
        current() = NULL;
    }
};
