/*
 * Implements the V4L2 camera behind a shared registry: listDevices walks the video* nodes of the
 * I/O table's directory and keeps those v4l2_open_device accepts, and a camera's index is its
 * position in that list. openDevice resolves the index to a path, negotiates format and size
 * through initDevice, maps and queues the buffers in initBuffers and picks decode, encode or
 * pass-through with prepareCodec; closeDevice undoes all of it. captureFrame polls for one buffer,
 * thins the frames to the rate with keepFrame, hands them to handleBuffer and queues the buffer
 * back. Every system call goes through v4l2_io(), so a test table can stand in for the device.
 */
#include "capture/video_capture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "capture/capture_registry.h"
#include "capture/v4l2_format.h"
#include "capture/v4l2_io.h"

// The count asked of the driver; initBuffers takes whatever count it grants, provided there are at
// least two.
static const int BUFFER_COUNT = 4;
// Poll time-out: with no frame coming, captureFrame returns about every 100 ms.
static const int POLL_MS = 100;
// Five seconds without a frame bring one stall warning, which is not repeated until frames come
// again.
static const int64_t STALL_US = 5000000;
// Pause after a failed dequeue, so a camera in error does not spin the capture thread.
static const int64_t ERROR_WAIT_US = 200000;

// ---------------------------------------------------------------------------
// CVideoCapture

CVideoCapture::CVideoCapture() : m_nSourceFormat(0), m_bDecode(false), m_bEncode(false), m_nFrameUs(0) {}

// An MJPEG source is passed through untouched when JPEG is published and is otherwise decoded and
// re-encoded; any other negotiated source is encoded only; with no source yet (0) both flags are
// left as they were.
int CVideoCapture::prepareCodec(int codec)
{
    if (m_nSourceFormat == V4L2_SOURCE_MJPEG) {
        m_bDecode = m_bEncode = codec != VIDEO_CODEC_JPEG;
    } else if (m_nSourceFormat != 0) {
        m_bDecode = false;
        m_bEncode = true;
    }
    return m_nSourceFormat;
}

int CVideoCapture::getSourceCodec(int sourceFormat)
{
    return sourceFormat == V4L2_SOURCE_MJPEG ? VIDEO_CODEC_JPEG : 0;
}

void CVideoCapture::onDecodedFrame(AVFrame* picture)
{
    if (m_bEncode) {
        // Stamped with m_nFrameUs, which handleBuffer sets just before each decode call.
        m_Encoder.encode(picture, m_nFrameUs);
    }
}

// ---------------------------------------------------------------------------
// Registry and device walk

static CCaptureRegistry<CLVideoCapture, int>& registry()
{
    static CCaptureRegistry<CLVideoCapture, int> r;
    return r;
}

CLVideoCapture* CLVideoCapture::getInstance(int index)
{
    // An index out of range is refused before the registry is touched.
    if (index < 0 || index >= CAPTURE_MAX_CAMERAS) {
        return NULL;
    }
    return registry().get(index, [](int i) { return new CLVideoCapture(i); });
}

void CLVideoCapture::freeInstance()
{
    registry().release(m_nIndex);
}

int CLVideoCapture::instanceRefs(int index)
{
    return registry().refs(index);
}

int CLVideoCapture::v4l2_open_device(const char* path, std::string* card)
{
    const V4L2_IO* io = v4l2_io();
    // Non-blocking: a dequeue never waits, the capture thread polls.
    int fd = io->open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved across the log call so the caller can still tell a denied open (EACCES,
        // EPERM) from other failures.
        int e = errno;
        log_print(LOG_ERROR, "%s, open device(%s) failed. %s\r\n", "v4l2_open_device", path, strerror(e));
        errno = e;
        return -1;
    }
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof(cap));
    const char* why = NULL;
    if (v4l2_xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        why = "ioctl(VIDIOC_QUERYCAP) failed";
    } else {
        // A camera's metadata node shares the device's capabilities; what
        // this node itself does is in device_caps.
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
            why = "Not a video capture device.";
        } else if (!(caps & V4L2_CAP_STREAMING)) {
            why = "The device does not support the streaming I/O method.";
        } else {
            struct v4l2_format fmt;
            memset(&fmt, 0, sizeof(fmt));
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // A node must also answer a format query to count as a camera.
            if (v4l2_xioctl(fd, VIDIOC_G_FMT, &fmt) < 0) {
                why = "ioctl(VIDIOC_G_FMT) failed";
            }
        }
    }
    if (why != NULL) {
        log_print(LOG_ERROR, "%s, %s, %s\r\n", "v4l2_open_device", path, why);
        io->close(fd);
        // Every failed check reports ENODEV, so listDevices never takes a rejected node for a
        // permission problem.
        errno = ENODEV;
        return -1;
    }
    if (card != NULL) {
        // One byte longer than the card field, so a name that fills the whole field still ends
        // with a NUL.
        char name[sizeof(cap.card) + 1];
        memcpy(name, cap.card, sizeof(cap.card));
        name[sizeof(cap.card)] = '\0';
        *card = name;
    }
    return fd;
}

static int node_number(const std::string& name)
{
    // The number after the five letters of video, e.g. 10 for video10, so video10 sorts after
    // video2 rather than before it as text would.
    return atoi(name.c_str() + 5);
}

std::vector<V4L2_DEVICE> CLVideoCapture::listDevices(char* why, int size)
{
    std::vector<V4L2_DEVICE> out;
    const V4L2_IO* io = v4l2_io();
    DIR* dir = opendir(io->dev_dir);
    if (dir == NULL) {
        log_print(LOG_ERROR, "%s, opendir failed\r\n", "listDevices");
        if (why != NULL) {
            snprintf(why, size, "cannot read %s: %s", io->dev_dir, strerror(errno));
        }
        return out;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        // Only names of the form video followed by a digit; every other entry of the directory is
        // left out.
        if (strncmp(e->d_name, "video", 5) == 0 && e->d_name[5] >= '0' && e->d_name[5] <= '9') {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    // By node number: the directory's own order changes from boot to boot.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return node_number(a) < node_number(b); });
    std::string denied;
    for (const std::string& n : names) {
        // Indexes end at CAPTURE_MAX_CAMERAS usable devices; later nodes are not even opened.
        if ((int)out.size() >= CAPTURE_MAX_CAMERAS) {
            break;
        }
        V4L2_DEVICE d;
        d.path = std::string(io->dev_dir) + "/" + n;
        // A camera's index is its rank among accepted nodes: with video0 a camera, video1 a
        // metadata node and video2 a camera, video2 gets index 1.
        int fd = v4l2_open_device(d.path.c_str(), &d.card);
        if (fd < 0) {
            // The last node refused for permissions is remembered, to be named in the reason.
            if (errno == EACCES || errno == EPERM) {
                denied = d.path;
            }
            continue;
        }
        io->close(fd);
        out.push_back(d);
    }
    // Reasons in order of precedence: no video* node at all, then a permission refusal, then nodes
    // that are no streaming capture devices.
    if (out.empty() && why != NULL) {
        if (names.empty()) {
            snprintf(why, size, "no video device: %s has no video* node", io->dev_dir);
        } else if (!denied.empty()) {
            snprintf(why, size, "no access to %s (permission denied): the user needs to be in the video group",
                     denied.c_str());
        } else {
            snprintf(why, size, "none of the video* nodes of %s is a streaming video capture device", io->dev_dir);
        }
    }
    return out;
}

int CLVideoCapture::getDeviceNums()
{
    return (int)listDevices().size();
}

int CLVideoCapture::listDevice(char* why, int size)
{
    std::vector<V4L2_DEVICE> devs = listDevices(why, size);
    puts("\r\nAvailable video capture device : \r\n\r");
    for (size_t i = 0; i < devs.size(); i++) {
        printf("index : %d, name : %s\r\n", (int)i, devs[i].card.c_str());
    }
    return (int)devs.size();
}

int CLVideoCapture::getDeviceIndex(const char* name)
{
    // The first match in a fresh walk of the devices; indexes shift when cameras come and go.
    std::vector<V4L2_DEVICE> devs = listDevices();
    for (size_t i = 0; i < devs.size(); i++) {
        if (strcasecmp(devs[i].card.c_str(), name) == 0) {
            return (int)i;
        }
    }
    return -1;
}

bool CLVideoCapture::getDeviceName(int index, char* path, int len)
{
    std::vector<V4L2_DEVICE> devs = listDevices();
    if (index < 0 || index >= (int)devs.size() || len < 1) {
        return false;
    }
    // A path longer than len - 1 bytes is cut short by snprintf.
    snprintf(path, (size_t)len, "%s", devs[index].path.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// One camera

CLVideoCapture::CLVideoCapture(int index)
    : m_nIndex(index), m_nFd(-1), m_bStreaming(false), m_nFourcc(0), m_nCapWidth(640), m_nCapHeight(480),
      m_nBytesPerLine(0), m_pPicture(NULL), m_nNextUs(0), m_nLastFrameUs(0), m_bStallLogged(false),
      m_bErrorLogged(false)
{
    // Decoded MJPEG pictures come back through onPicture with this object as context.
    m_Decoder.setCallback(onPicture, this);
}

CLVideoCapture::~CLVideoCapture()
{
    shutdown();
    closeDevice();
}

// One VIDIOC_S_FMT; the driver may answer with another size or format.
static bool set_format(int fd, int* width, int* height, uint32_t* fourcc, int* bytesPerLine)
{
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = (uint32_t)*width;
    fmt.fmt.pix.height = (uint32_t)*height;
    fmt.fmt.pix.pixelformat = *fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (v4l2_xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        return false;
    }
    if ((int)fmt.fmt.pix.width != *width || (int)fmt.fmt.pix.height != *height) {
        log_print(LOG_INFO, "The V4L2 driver changed the video from %dx%d to %dx%d\r\n", *width, *height,
                  (int)fmt.fmt.pix.width, (int)fmt.fmt.pix.height);
    }
    if (fmt.fmt.pix.pixelformat != *fourcc) {
        log_print(LOG_DEBUG, "The V4L2 driver changed the pixel format from 0x%08X to 0x%08X\r\n", *fourcc,
                  fmt.fmt.pix.pixelformat);
    }
    if (fmt.fmt.pix.field == V4L2_FIELD_INTERLACED) {
        log_print(LOG_DEBUG, "The V4L2 driver is using the interlaced mode\r\n");
    }
    *width = (int)fmt.fmt.pix.width;
    *height = (int)fmt.fmt.pix.height;
    *fourcc = fmt.fmt.pix.pixelformat;
    *bytesPerLine = (int)fmt.fmt.pix.bytesperline;
    return true;
}

bool CLVideoCapture::initDevice(int codec, int width, int height)
{
    int count = 0;
    // MJPEG published: the camera's own JPEG pictures, where it offers them.
    const V4L2_FORMAT* table = v4l2_formats(codec == VIDEO_CODEC_JPEG, &count);
    uint32_t accepted = 0;
    // Rows are tried in preference order until one is granted; w and h are reset for each try
    // because set_format overwrites them.
    for (int i = 0; i < count && accepted == 0; i++) {
        int w = width;
        int h = height;
        uint32_t fourcc = table[i].fourcc;
        int bpl = 0;
        // The driver may answer with a FOURCC other than the one asked; it is taken when it is any
        // row of the table, and it is what gets recorded, not the row's own.
        if (set_format(m_nFd, &w, &h, &fourcc, &bpl) && v4l2_format_of(fourcc) != NULL && w > 0 && h > 0) {
            accepted = fourcc;
            m_nCapWidth = w;
            m_nCapHeight = h;
            m_nBytesPerLine = bpl;
        }
    }
    // With nothing granted, m_nFourcc becomes 0 and openDevice fails.
    if (accepted == 0) {
        log_print(LOG_ERROR, "Cannot find a proper format\r\n");
    }
    log_print(LOG_INFO, "%s, desired_format = 0x%08X\r\n", "initDevice", accepted);
    m_nFourcc = accepted;
    return accepted != 0;
}

bool CLVideoCapture::initBuffers()
{
    const V4L2_IO* io = v4l2_io();
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = BUFFER_COUNT;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (v4l2_xioctl(m_nFd, VIDIOC_REQBUFS, &req) < 0) {
        log_print(LOG_ERROR, "ioctl(VIDIOC_REQBUFS) failed %d\r\n", errno);
        return false;
    }
    // The granted count may differ from BUFFER_COUNT; at least two are required.
    if (req.count < 2) {
        log_print(LOG_ERROR, "Insufficient buffer memory\r\n");
        return false;
    }
    for (uint32_t i = 0; i < req.count; i++) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof(buf));
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (v4l2_xioctl(m_nFd, VIDIOC_QUERYBUF, &buf) < 0) {
            log_print(LOG_ERROR, "ioctl(VIDIOC_QUERYBUF failed) %d\r\n", errno);
            return false;
        }
        void* addr = io->mmap(NULL, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_nFd, buf.m.offset);
        if (addr == MAP_FAILED) {
            log_print(LOG_ERROR, "mmap (%u) failed: %s\r\n", i, strerror(errno));
            return false;
        }
        // Recorded before queuing, so closeDevice unmaps it even when the QBUF that follows fails.
        m_Buffers.push_back(BUFFER{addr, buf.length});
        if (v4l2_xioctl(m_nFd, VIDIOC_QBUF, &buf) < 0) {
            log_print(LOG_ERROR, "VIDIOC_QBUF (%u) failed (%d)\r\n", i, errno);
            return false;
        }
    }
    enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming starts only once every buffer is mapped and queued; m_bStreaming then tells
    // closeDevice that STREAMOFF is needed.
    if (v4l2_xioctl(m_nFd, VIDIOC_STREAMON, &type) < 0) {
        log_print(LOG_ERROR, "VIDIOC_STREAMON failed (%d)\r\n", errno);
        return false;
    }
    m_bStreaming = true;
    return true;
}

bool CLVideoCapture::openDevice(int codec, int width, int height, int bitrate, double fps)
{
    char path[512];
    // The index is resolved to a path by a fresh device walk, so it follows the current listing.
    if (!getDeviceName(m_nIndex, path, sizeof(path))) {
        log_print(LOG_ERROR, "%s, no camera with index %d\r\n", "initCapture", m_nIndex);
        return false;
    }
    m_nFd = v4l2_open_device(path);
    if (m_nFd < 0) {
        return false;
    }
    int w = width;
    int h = height;
    // A width or height of 0 or less asks the camera for its current size.
    if (w <= 0 || h <= 0) {
        log_print(LOG_DEBUG, "Querying the device for the current frame size\r\n");
        struct v4l2_format fmt;
        memset(&fmt, 0, sizeof(fmt));
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (v4l2_xioctl(m_nFd, VIDIOC_G_FMT, &fmt) < 0) {
            log_print(LOG_ERROR, "ioctl(VIDIOC_G_FMT) failed\r\n");
            return false;
        }
        w = (int)fmt.fmt.pix.width;
        h = (int)fmt.fmt.pix.height;
        log_print(LOG_DEBUG, "Setting frame size to %dx%d\r\n", w, h);
    }
    if (!initDevice(codec, w, h)) {
        return false;
    }
    // initDevice accepts m_nFourcc only when it is a row of the table, so this lookup is not NULL.
    m_nSourceFormat = v4l2_format_of(m_nFourcc)->source_code;
    // The camera's own rate where it can be set; a faster camera is thinned
    // out to the configured rate anyway.
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1000;
    // Time per frame as a fraction: fps 25 gives 1000/25000, i.e. 1/25 s; a driver that refuses is
    // ignored.
    parm.parm.capture.timeperframe.denominator = (uint32_t)(fps * 1000);
    v4l2_xioctl(m_nFd, VIDIOC_S_PARM, &parm);
    if (!initBuffers()) {
        return false;
    }
    prepareCodec(codec);
    // The decoder is set up only for an MJPEG source that is not published as JPEG.
    if (m_bDecode && !m_Decoder.init(getSourceCodec(m_nSourceFormat), NULL, 0, HW_DECODE_AUTO)) {
        log_print(LOG_ERROR, "%s, MJPEG decoder init failed\r\n", "initCapture");
        return false;
    }
    if (m_bEncode) {
        int pixfmt = v4l2_format_of(m_nFourcc)->pix_fmt;
        // The decoder's pictures come with their own format; the encoder
        // converts whatever it gets.
        if (pixfmt < 0) {
            pixfmt = AV_PIX_FMT_YUVJ422P;
        }
        // The frame is allocated on the first open and freed by closeDevice; the output size is
        // the requested one only when both sides are positive, else 0.
        if ((m_pPicture == NULL && (m_pPicture = av_frame_alloc()) == NULL) ||
            !openEncoder(m_nCapWidth, m_nCapHeight, pixfmt, codec, width > 0 && height > 0 ? width : 0,
                         width > 0 && height > 0 ? height : 0, bitrate, fps)) {
            return false;
        }
    } else {
        // Pass-through: the camera's JPEG pictures go out as they are, at the negotiated capture
        // size.
        m_nCodec = VIDEO_CODEC_JPEG;
        m_nWidth = m_nCapWidth;
        m_nHeight = m_nCapHeight;
    }
    log_print(LOG_INFO, "%s, camera %d (%s): %dx%d 0x%08X, %zu buffers, %s\r\n", "initCapture", m_nIndex, path,
              m_nCapWidth, m_nCapHeight, m_nFourcc, m_Buffers.size(),
              m_bDecode ? "decoded and encoded" : (m_bEncode ? "encoded" : "passed through"));
    // m_nNextUs at 0 makes keepFrame keep the first frame, and the stall clock starts at the open.
    m_nNextUs = 0;
    m_nLastFrameUs = sys_os_get_us();
    return true;
}

void CLVideoCapture::closeDevice()
{
    const V4L2_IO* io = v4l2_io();
    // STREAMOFF only when streaming started; each step checks its own state, so a half-finished
    // open is undone as far as it got.
    if (m_nFd >= 0 && m_bStreaming) {
        enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_xioctl(m_nFd, VIDIOC_STREAMOFF, &type);
    }
    m_bStreaming = false;
    for (BUFFER& b : m_Buffers) {
        io->munmap(b.addr, b.length);
    }
    m_Buffers.clear();
    if (m_nFd >= 0) {
        io->close(m_nFd);
        m_nFd = -1;
    }
    m_Decoder.uninit();
    // av_frame_free also sets m_pPicture to NULL, so the next open allocates a new frame.
    av_frame_free(&m_pPicture);
    // Reset to 0 so prepareCodec after a reopen starts from no source.
    m_nSourceFormat = 0;
    m_bDecode = m_bEncode = false;
}

void CLVideoCapture::onPicture(AVFrame* picture, void* self)
{
    ((CLVideoCapture*)self)->onDecodedFrame(picture);
}

// A camera faster than the configured rate is thinned out: frames are kept
// on a grid of the frame interval, with a quarter interval of tolerance
// for the camera's jitter.
bool CLVideoCapture::keepFrame(int64_t ts)
{
    // Worked example at 25 fps: interval 40000 us; a first frame at 1000000 makes 1040000 due; one
    // at 1020000 is dropped (before 1030000), and one at 1032000 is kept and moves the grid on to
    // 1080000.
    int64_t interval = (int64_t)(1000000.0 / m_fFps);
    if (m_nNextUs != 0 && ts < m_nNextUs - interval / 4) {
        return false;
    }
    // A frame more than a whole interval past the due time restarts the grid from itself, e.g. at
    // 1200000 with 1080000 due the next is 1240000, so a pause is not followed by a burst of kept
    // frames.
    m_nNextUs = (m_nNextUs == 0 || ts - m_nNextUs > interval) ? ts + interval : m_nNextUs + interval;
    return true;
}

bool CLVideoCapture::handleBuffer(uint8_t* data, size_t used, int64_t ts)
{
    if (m_bDecode) {
        // Set before decoding so onDecodedFrame stamps the picture with this buffer's time.
        m_nFrameUs = ts;
        return m_Decoder.decode(data, (int)used, 0);
    }
    if (m_bEncode) {
        // The planes point into the mapped buffer itself, which captureFrame queues back to the
        // driver only after this returns.
        if (!v4l2_fill_picture(m_nFourcc, m_nCapWidth, m_nCapHeight, m_nBytesPerLine, data, used, m_pPicture)) {
            // Logged once until a frame gets through, since captureFrame clears the flag only on
            // success.
            if (!m_bErrorLogged) {
                m_bErrorLogged = true;
                log_print(LOG_ERROR, "%s, camera %d: a frame of %zu bytes is too short for %dx%d 0x%08X\r\n",
                          "captureFrame", m_nIndex, used, m_nCapWidth, m_nCapHeight, m_nFourcc);
            }
            return false;
        }
        return m_Encoder.encode(m_pPicture, ts);
    }
    deliver(data, (int)used, 1, ts);
    return true;
}

bool CLVideoCapture::captureFrame()
{
    if (m_nFd < 0) {
        return false;
    }
    const V4L2_IO* io = v4l2_io();
    struct pollfd pfd;
    pfd.fd = m_nFd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int r = io->poll(&pfd, 1, POLL_MS);
    int64_t now = sys_os_get_us();
    // A time-out or an interrupted poll counts as no frame, not as an error.
    if (r == 0 || (r < 0 && errno == EINTR)) {
        if (!m_bStallLogged && now - m_nLastFrameUs > STALL_US) {
            m_bStallLogged = true;
            log_print(LOG_WARN, "%s, camera %d has delivered no frame for %d s\r\n", "captureFrame", m_nIndex,
                      (int)(STALL_US / 1000000));
        }
        return false;
    }
    struct v4l2_buffer buf;
    memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (r < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        v4l2_xioctl(m_nFd, VIDIOC_DQBUF, &buf) < 0) {
        // Readable but nothing to dequeue yet: return at once, without the error pause.
        if (r > 0 && errno == EAGAIN && (pfd.revents & POLLIN)) {
            return false;
        }
        if (!m_bErrorLogged) {
            m_bErrorLogged = true;
            log_print(LOG_ERROR, "VIDIOC_DQBUF failed (%d)\r\n", errno);
        }
        // A camera in error (unplugged) answers every poll at once.
        stop_event_wait_for(&m_Stop, ERROR_WAIT_US);
        return false;
    }
    // An index beyond the mapped buffers is dropped without being queued back.
    if (buf.index >= m_Buffers.size()) {
        log_print(LOG_ERROR, "Invalid buffer index received.\r\n");
        return false;
    }
    if (m_bStallLogged) {
        log_print(LOG_INFO, "%s, camera %d delivers again\r\n", "captureFrame", m_nIndex);
    }
    m_bStallLogged = false;
    m_nLastFrameUs = now;
    // The driver's capture time when it is on the monotonic clock and
    // plausible, else the time the buffer came.
    int64_t ts = now;
    if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        int64_t t = (int64_t)buf.timestamp.tv_sec * 1000000 + buf.timestamp.tv_usec;
        // Used only when it is not in the future and under a second old, e.g. a buffer stamped 30
        // ms before now keeps its own time.
        if (t <= now && now - t < 1000000) {
            ts = t;
        }
    }
    // bytesused is capped at the mapped length so nothing past the mapping is read.
    size_t used = buf.bytesused <= m_Buffers[buf.index].length ? buf.bytesused : m_Buffers[buf.index].length;
    bool ok = true;
    if (keepFrame(ts)) {
        ok = handleBuffer((uint8_t*)m_Buffers[buf.index].addr, used, ts);
        if (ok) {
            m_bErrorLogged = false;
        }
    }
    // Every dequeued buffer goes back to the driver, whether it was kept, dropped or failed; true
    // then says only that a buffer was taken and returned.
    if (v4l2_xioctl(m_nFd, VIDIOC_QBUF, &buf) < 0) {
        log_print(LOG_ERROR, "VIDIOC_QBUF failed (%d)\r\n", errno);
        return false;
    }
    return true;
}
