/*
 * Captures one X screen per index and feeds it to the shared picture encoder. The static helpers
 * share objects through a registry and count screens. connect reads the root window's size, depth
 * and pixel format and hands the connection to m_Grab. captureFrame grabs the root image into
 * m_pPicture and encodes it with the grid time the base thread put in m_nGrabUs. A lost display
 * closes the grabber, later grabs reconnect at most once per RECONNECT_US, and a resize drops that
 * grab after the pixel format is recomputed.
 */
#include "capture/screen_capture.h"

#include <stdio.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "capture/capture_registry.h"

// A display that went away is looked for again this often.
static const int64_t RECONNECT_US = 1000000;

static CCaptureRegistry<CLScreenCapture, int>& registry()
{
    static CCaptureRegistry<CLScreenCapture, int> r;
    return r;
}

CLScreenCapture* CLScreenCapture::getInstance(int index)
{
    if (index < 0 || index >= CAPTURE_MAX_SCREENS) {
        return NULL;
    }
    return registry().get(index, [](int i) { return new CLScreenCapture(i); });
}

void CLScreenCapture::freeInstance()
{
    registry().release(m_nIndex);
}

int CLScreenCapture::instanceRefs(int index)
{
    return registry().refs(index);
}

int CLScreenCapture::getDeviceNums(char* why, int size)
{
    // why receives the reason a connection fails; the connection is opened only to count screens
    // and is closed at once.
    xcb_connection_t* conn = x11_connect("getDeviceNums", why, size);
    if (conn == NULL) {
        return 0;
    }
    int n = xcb_setup_roots_length(xcb_get_setup(conn));
    xcb_disconnect(conn);
    // Screens beyond CAPTURE_MAX_SCREENS cannot be reached by index, so the count is capped.
    return n < CAPTURE_MAX_SCREENS ? n : CAPTURE_MAX_SCREENS;
}

CLScreenCapture::CLScreenCapture(int index)
    : m_nIndex(index), m_nRoot(0), m_nSrcWidth(0), m_nSrcHeight(0), m_nDepth(0), m_nPixFmt(-1), m_nRetryUs(0),
      m_pPicture(NULL)
{
    x11_grabber_init(&m_Grab, NULL);
}

CLScreenCapture::~CLScreenCapture()
{
    // The thread stops before closeDevice, because captureFrame uses m_Grab and m_pPicture.
    shutdown();
    closeDevice();
}

bool CLScreenCapture::connect()
{
    xcb_connection_t* conn = x11_connect("initCapture", NULL, 0);
    if (conn == NULL) {
        return false;
    }
    xcb_screen_t* screen = x11_screen_of(conn, m_nIndex);
    if (screen == NULL) {
        log_print(LOG_ERROR, "%s, The screen %d does not exist\r\n", "initCapture", m_nIndex);
        xcb_disconnect(conn);
        return false;
    }
    m_nRoot = screen->root;
    m_nSrcWidth = screen->width_in_pixels;
    m_nSrcHeight = screen->height_in_pixels;
    m_nDepth = screen->root_depth;
    m_nPixFmt = x11_pix_fmt(xcb_get_setup(conn), m_nDepth, false);
    if (m_nPixFmt < 0) {
        log_print(LOG_ERROR, "%s, screen %d has depth %d, which cannot be captured\r\n", "initCapture", m_nIndex,
                  m_nDepth);
        xcb_disconnect(conn);
        return false;
    }
    // Only a fully checked connection reaches the grabber; each failure above disconnects on its
    // own.
    x11_grabber_init(&m_Grab, conn);
    return true;
}

bool CLScreenCapture::openDevice(int codec, int width, int height, int bitrate, double fps)
{
    if (!connect()) {
        return false;
    }
    // Allocated once per open, and closeDevice frees it.
    if (m_pPicture == NULL && (m_pPicture = av_frame_alloc()) == NULL) {
        return false;
    }
    log_print(LOG_INFO, "%s, screen %d: %dx%d, depth %d, %s\r\n", "initCapture", m_nIndex, m_nSrcWidth,
              m_nSrcHeight, m_nDepth, m_Grab.shm ? "shared memory" : "GetImage");
    return openEncoder(m_nSrcWidth, m_nSrcHeight, m_nPixFmt, codec, width, height, bitrate, fps);
}

void CLScreenCapture::closeDevice()
{
    x11_grabber_close(&m_Grab);
    av_frame_free(&m_pPicture);
}

bool CLScreenCapture::captureFrame()
{
    if (m_Grab.conn == NULL) {
        int64_t now = sys_os_get_us();
        // A reconnect is tried at most once per RECONNECT_US; grabs before then fail at once and
        // the base thread retries after its short wait.
        if (now < m_nRetryUs) {
            return false;
        }
        m_nRetryUs = now + RECONNECT_US;
        if (!connect()) {
            return false;
        }
        log_print(LOG_INFO, "%s, screen %d: display connected again\r\n", "capture", m_nIndex);
    }
    // Read before the grab, so the picture carries its grid instant rather than the time the grab
    // ended.
    int64_t ts = m_nGrabUs;
    uint8_t* data = NULL;
    int stride = 0;
    int r = x11_grab(&m_Grab, m_nRoot, &m_nSrcWidth, &m_nSrcHeight, &m_nDepth, &m_Stop, &data, &stride);
    switch (r) {
    case X11_GRAB_OK:
        break;
    case X11_GRAB_RESIZED:
        // The grab has updated width, height and depth; the format is recomputed for the new depth
        // and this picture is dropped.
        m_nPixFmt = x11_pix_fmt(xcb_get_setup(m_Grab.conn), m_nDepth, false);
        log_print(LOG_INFO, "%s, screen %d is now %dx%d\r\n", "capture", m_nIndex, m_nSrcWidth, m_nSrcHeight);
        return false;
    case X11_GRAB_LOST:
    case X11_GRAB_GONE:
        log_print(LOG_ERROR, "%s, screen %d: lost the display, connecting again\r\n", "capture", m_nIndex);
        x11_grabber_close(&m_Grab);
        m_nRetryUs = sys_os_get_us() + RECONNECT_US;
        return false;
    default:
        return false;
    }
    // A depth with no usable pixel format keeps every grab failing until the screen changes again.
    if (m_nPixFmt < 0) {
        return false;
    }
    // The frame only points at the grabbed image; no pixels are copied here.
    m_pPicture->data[0] = data;
    m_pPicture->linesize[0] = stride;
    m_pPicture->width = m_nSrcWidth;
    m_pPicture->height = m_nSrcHeight;
    m_pPicture->format = m_nPixFmt;
    return m_Encoder.encode(m_pPicture, ts);
}
