/*
 * Finds one X11 application window by its title and feeds its pixels to the encoder, one frame per
 * captureFrame call. Titles come from walk_windows, which reads each screen's _NET_CLIENT_LIST and
 * each client's title property. openDevice connects, locates the window through initWindow, checks
 * its depth maps to a pixel format, then opens the encoder at the window's size. captureFrame
 * grabs through m_Grab. On a resize, a closed window or a lost display it updates state and
 * returns false. findAgain, gated by m_nRetryUs, reconnects and searches again before the next
 * grab. Instances are shared per name through a reference-counted registry.
 */
#include "capture/window_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <functional>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "capture/capture_registry.h"

// Applies to every request sent here; a reply later than this counts as no reply.
static const int REPLY_TIMEOUT_MS = 5000;
// Window ids read from a client list, and bytes of a title.
static const uint32_t MAX_CLIENTS = 100;
// xcb_get_property counts its length in 32-bit units, so this allows up to 4096 bytes of title.
static const uint32_t MAX_TITLE_WORDS = 1024;
// One second between searches for a vanished window.
static const int64_t LOOK_AGAIN_US = 1000000;

// Function-local static, so the registry is built on first use rather than in
// static-initialisation order.
static CCaptureRegistry<CLWindowCapture, std::string>& registry()
{
    static CCaptureRegistry<CLWindowCapture, std::string> r;
    return r;
}

CLWindowCapture* CLWindowCapture::getInstance(const char* name)
{
    if (name == NULL) {
        return NULL;
    }
    // The key keeps at most 255 bytes of the name, so two longer names with the same first 255
    // bytes share one instance.
    std::string key(name, strnlen(name, 255));
    return registry().get(key, [](const std::string& n) { return new CLWindowCapture(n); });
}

void CLWindowCapture::freeInstance()
{
    registry().release(m_Name);
}

int CLWindowCapture::instanceRefs(const char* name)
{
    return registry().refs(std::string(name));
}

static void* get_property(xcb_connection_t* conn, uint32_t window, xcb_atom_t prop, xcb_atom_t type,
                          uint32_t words, const char* who)
{
    // Asks from offset 0 for up to words 32-bit units; the returned reply, when not NULL, belongs
    // to the caller, who frees it.
    xcb_get_property_cookie_t c = xcb_get_property(conn, 0, window, prop, type, 0, words);
    xcb_get_property_reply_t* r = NULL;
    xcb_generic_error_t* e = NULL;
    // A time-out or broken connection gives NULL without a log line; only an X error is logged.
    if (x11_wait_reply(conn, c.sequence, (void**)&r, &e, NULL, REPLY_TIMEOUT_MS) != 1) {
        return NULL;
    }
    if (e != NULL) {
        log_print(LOG_WARN, "%s, error: %d\r\n", who, e->error_code);
        free(e);
        free(r);
        return NULL;
    }
    return r;
}

// Every application window of every screen with its title, in the order
// of the window manager's client lists, until visit returns false. The
// EWMH title (_NET_WM_NAME) is preferred; a client that sets only the ICCCM
// WM_NAME (xterm and other older programs) is found by that. Returns false
// when no screen has a client list.
static bool walk_windows(xcb_connection_t* conn, const char* who,
                         const std::function<bool(uint32_t, const char*, int)>& visit)
{
    // Interned with only_if_exists off, so the atom exists even with no window manager; that case
    // shows up as a property of type NONE (checked below).
    xcb_atom_t client_list = x11_intern_atom(conn, "_NET_CLIENT_LIST");
    xcb_atom_t net_wm_name = x11_intern_atom(conn, "_NET_WM_NAME");
    xcb_atom_t utf8 = x11_intern_atom(conn, "UTF8_STRING");
    bool any_list = false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (; it.rem > 0; xcb_screen_next(&it)) {
        xcb_get_property_reply_t* list = (xcb_get_property_reply_t*)get_property(
            conn, it.data->root, client_list, XCB_GET_PROPERTY_TYPE_ANY, MAX_CLIENTS, who);
        if (list == NULL) {
            continue;
        }
        // Only a real 32-bit list counts as published; an empty but present list still sets
        // any_list, which lets listWindow tell "no windows" from "no window manager".
        if (list->format == 32 && list->type != XCB_ATOM_NONE) {
            any_list = true;
        }
        // Value length is in bytes; a 32-bit list of 12 bytes holds 3 window ids.
        int n = list->format == 32 ? xcb_get_property_value_length(list) / 4 : 0;
        const uint32_t* ids = (const uint32_t*)xcb_get_property_value(list);
        bool more = true;
        // A false from visit ends the walk of this screen's list only; the next screen's list is
        // still walked.
        for (int i = 0; i < n && more; i++) {
            xcb_get_property_reply_t* t = NULL;
            if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
                t = (xcb_get_property_reply_t*)get_property(conn, ids[i], net_wm_name, utf8, MAX_TITLE_WORDS, who);
                // An empty _NET_WM_NAME is treated as absent so WM_NAME gets its chance.
                if (t != NULL && xcb_get_property_value_length(t) <= 0) {
                    free(t);
                    t = NULL;
                }
            }
            if (t == NULL) {
                t = (xcb_get_property_reply_t*)get_property(conn, ids[i], XCB_ATOM_WM_NAME,
                                                            XCB_GET_PROPERTY_TYPE_ANY, MAX_TITLE_WORDS, who);
            }
            if (t == NULL) {
                continue;
            }
            // Only 8-bit text is taken; a title in another format is skipped like a missing one.
            int len = t->format == 8 ? xcb_get_property_value_length(t) : 0;
            if (len > 0) {
                // The property value has no terminating NUL, so it is copied into a string to give
                // visit a terminated title.
                std::string title((const char*)xcb_get_property_value(t), (size_t)len);
                more = visit(ids[i], title.c_str(), len);
            }
            free(t);
        }
        free(list);
    }
    return any_list;
}

int CLWindowCapture::listWindow(char* why, int size)
{
    // On failure x11_connect has already written the reason into why.
    xcb_connection_t* conn = x11_connect("listWindow", why, size);
    if (conn == NULL) {
        return 0;
    }
    puts("\r\nAvailable window name : \r\n\r");
    int count = 0;
    bool listed = walk_windows(conn, "listWindow", [&](uint32_t, const char* title, int len) {
        // A title is any client's text: control characters would reach the
        // user's terminal as escape sequences.
        std::string shown(title, (size_t)len);
        // Bytes of 0x80 and above pass through untouched, so UTF-8 titles print as they are.
        for (char& c : shown) {
            if ((unsigned char)c < 0x20 || c == 0x7f) {
                c = '?';
            }
        }
        printf("%s\r\n", shown.c_str());
        count++;
        return true;
    });
    xcb_disconnect(conn);
    // listed picks the reason: a window manager with an empty list gets the first message, no list
    // at all the second.
    if (count == 0 && why != NULL) {
        snprintf(why, size, listed ? "the X display has no application windows"
                                   : "the window manager publishes no _NET_CLIENT_LIST (none running, or not EWMH)");
    }
    return count;
}

CLWindowCapture::CLWindowCapture(const std::string& name)
    : m_Name(name), m_nWindow(0), m_nSrcWidth(0), m_nSrcHeight(0), m_nDepth(0), m_nPixFmt(-1), m_nRetryUs(0),
      m_bGoneLogged(false), m_pPicture(NULL)
{
    // With a NULL connection this only zeroes the grabber; openDevice gives it a connection later.
    x11_grabber_init(&m_Grab, NULL);
}

CLWindowCapture::~CLWindowCapture()
{
    shutdown();
    closeDevice();
}

bool CLWindowCapture::initWindow()
{
    // Cleared first so that a walk finding nothing leaves 0, the "no window" state captureFrame
    // checks.
    m_nWindow = 0;
    size_t n = m_Name.size();
    walk_windows(m_Grab.conn, "initWindow", [&](uint32_t id, const char* title, int) {
        // A title matches when it begins with the name, ignoring case: name "term" matches
        // "Terminal - bash".
        if (strncasecmp(title, m_Name.c_str(), n) == 0) {
            m_nWindow = id;
            return false;
        }
        return true;
    });
    if (m_nWindow == 0) {
        return false;
    }
    xcb_get_geometry_cookie_t c = xcb_get_geometry(m_Grab.conn, m_nWindow);
    xcb_get_geometry_reply_t* geo = NULL;
    xcb_generic_error_t* e = NULL;
    // The return value is not needed: geo stays NULL on time-out or error, and the test below
    // covers both.
    x11_wait_reply(m_Grab.conn, c.sequence, (void**)&geo, &e, NULL, REPLY_TIMEOUT_MS);
    bool ok = geo != NULL && e == NULL;
    if (ok) {
        m_nSrcWidth = geo->width;
        m_nSrcHeight = geo->height;
        m_nDepth = geo->depth;
        // May yield -1 for a depth with no format; callers check m_nPixFmt separately.
        m_nPixFmt = x11_pix_fmt(xcb_get_setup(m_Grab.conn), m_nDepth, true);
    } else {
        log_print(LOG_ERROR, "%s, xcb_get_geometry_reply failed\r\n", "initCapture");
        // Reset so that captureFrame treats the window as missing and searches again.
        m_nWindow = 0;
    }
    free(geo);
    free(e);
    return ok;
}

bool CLWindowCapture::openDevice(int codec, int width, int height, int bitrate, double fps)
{
    xcb_connection_t* conn = x11_connect("initCapture", NULL, 0);
    if (conn == NULL) {
        return false;
    }
    // The grabber takes over conn; an early return below leaves it in m_Grab until closeDevice
    // closes it.
    x11_grabber_init(&m_Grab, conn);
    if (!initWindow()) {
        log_print(LOG_ERROR, "%s, not found window, %s\r\n", "initWindow", m_Name.c_str());
        return false;
    }
    if (m_nPixFmt < 0) {
        log_print(LOG_ERROR, "%s, window %s has depth %d, which cannot be captured\r\n", "initCapture",
                  m_Name.c_str(), m_nDepth);
        return false;
    }
    // The frame is allocated once and reused by every grab; it only points at grabber memory.
    if (m_pPicture == NULL && (m_pPicture = av_frame_alloc()) == NULL) {
        return false;
    }
    log_print(LOG_INFO, "%s, window %s (0x%x): %dx%d, depth %d, %s\r\n", "initCapture", m_Name.c_str(), m_nWindow,
              m_nSrcWidth, m_nSrcHeight, m_nDepth, m_Grab.shm ? "shared memory" : "GetImage");
    // The encoder is sized from the window at this moment; later sizes are scaled to it.
    return openEncoder(m_nSrcWidth, m_nSrcHeight, m_nPixFmt, codec, width, height, bitrate, fps);
}

void CLWindowCapture::closeDevice()
{
    x11_grabber_close(&m_Grab);
    m_nWindow = 0;
    // The frame owns no buffers (data[0] is set by hand), so freeing it leaves the grabber's image
    // alone.
    av_frame_free(&m_pPicture);
}

// After the window closed or the display went away: at most once a second,
// connect again if needed and look for a window of that name.
bool CLWindowCapture::findAgain()
{
    int64_t now = sys_os_get_us();
    if (now < m_nRetryUs) {
        return false;
    }
    // Set before trying, so a failed attempt also waits a full second: failing at 10.0 s means the
    // next try at 11.0 s.
    m_nRetryUs = now + LOOK_AGAIN_US;
    if (m_Grab.conn == NULL) {
        xcb_connection_t* conn = x11_connect("capture", NULL, 0);
        if (conn == NULL) {
            return false;
        }
        x11_grabber_init(&m_Grab, conn);
    }
    // A window found at a depth that cannot be captured counts as not found, and the search goes
    // on.
    if (!initWindow() || m_nPixFmt < 0) {
        return false;
    }
    log_print(LOG_INFO, "%s, window %s found again (0x%x, %dx%d)\r\n", "capture", m_Name.c_str(), m_nWindow,
              m_nSrcWidth, m_nSrcHeight);
    // Rearms the one-time "closed" log line for the next disappearance.
    m_bGoneLogged = false;
    return true;
}

bool CLWindowCapture::captureFrame()
{
    if ((m_Grab.conn == NULL || m_nWindow == 0) && !findAgain()) {
        return false;
    }
    // The timestamp is read before the grab.
    int64_t ts = m_nGrabUs;
    uint8_t* data = NULL;
    int stride = 0;
    int r = x11_grab(&m_Grab, m_nWindow, &m_nSrcWidth, &m_nSrcHeight, &m_nDepth, &m_Stop, &data, &stride);
    switch (r) {
    case X11_GRAB_OK:
        break;
    case X11_GRAB_RESIZED:
        // The depth may have changed too. This call returns no frame; the next grab asks for the
        // new size.
        m_nPixFmt = x11_pix_fmt(xcb_get_setup(m_Grab.conn), m_nDepth, true);
        log_print(LOG_INFO, "%s, window %s is now %dx%d\r\n", "capture", m_Name.c_str(), m_nSrcWidth, m_nSrcHeight);
        return false;
    case X11_GRAB_GONE:
        if (!m_bGoneLogged) {
            m_bGoneLogged = true;
            log_print(LOG_WARN, "%s, window %s closed, looking for it again\r\n", "capture", m_Name.c_str());
        }
        m_nWindow = 0;
        // Pushes the first search a second ahead rather than searching at once.
        m_nRetryUs = sys_os_get_us() + LOOK_AGAIN_US;
        return false;
    case X11_GRAB_LOST:
        log_print(LOG_ERROR, "%s, window %s: lost the display, connecting again\r\n", "capture", m_Name.c_str());
        // Closing drops the broken connection so findAgain connects afresh.
        x11_grabber_close(&m_Grab);
        m_nWindow = 0;
        m_nRetryUs = sys_os_get_us() + LOOK_AGAIN_US;
        return false;
    default:
        // X11_GRAB_FAILED and X11_GRAB_STOPPED: no frame this time; the window stays known.
        return false;
    }
    // After a resize to a depth with no pixel format, frames are dropped until the depth changes
    // again.
    if (m_nPixFmt < 0) {
        return false;
    }
    // The image pointer stays valid only until the next x11_grab, so encode must use it before
    // then.
    m_pPicture->data[0] = data;
    m_pPicture->linesize[0] = stride;
    m_pPicture->width = m_nSrcWidth;
    m_pPicture->height = m_nSrcHeight;
    m_pPicture->format = m_nPixFmt;
    return m_Encoder.encode(m_pPicture, ts);
}
