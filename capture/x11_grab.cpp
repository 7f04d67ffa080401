/*
 * Helpers for X11 screen and window grabbing: connecting, mapping a depth to an FFmpeg pixel
 * format and line size, interning atoms, and waiting for replies without blocking indefinitely.
 * Every request goes through x11_wait_reply, which polls the socket in 100 ms steps so a stop
 * event or time-out ends the wait. An X11_GRABBER is set up by x11_grabber_init, which takes over
 * the connection and probes MIT-SHM. x11_grab then sends a geometry and an image request together
 * and classifies the answers into the X11_GRAB_* results. Shared memory is used while it works;
 * once it fails the grabber stays on plain GetImage.
 */
#include "capture/x11_grab.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_os.h"

// How long the server may take to answer one request before the capture
// takes it for frozen.
static const int REPLY_TIMEOUT_MS = 5000;
// Longest single poll, so a stop is noticed within about this much time.
static const int POLL_STEP_MS = 100;
// X error codes (X11 protocol, chapter "Errors").
static const int X_BAD_WINDOW = 3;
// These two error codes on the geometry request mean the drawable no longer exists.
static const int X_BAD_DRAWABLE = 9;

xcb_connection_t* x11_connect(const char* who, char* why, int size)
{
    // xcb_connect returns a connection object even on failure; it must still be disconnected, as
    // below.
    xcb_connection_t* conn = xcb_connect(NULL, NULL);
    int err = xcb_connection_has_error(conn);
    if (err == 0) {
        return conn;
    }
    xcb_disconnect(conn);
    const char* display = getenv("DISPLAY");
    log_print(LOG_ERROR, "%s, Cannot open display %s, error %d\r\n", who, display ? display : "default", err);
    if (why != NULL) {
        // An unset or empty DISPLAY gets its own message, since that is the usual reason.
        if (display == NULL || display[0] == '\0') {
            snprintf(why, size, "no X display: DISPLAY is not set");
        } else {
            snprintf(why, size, "cannot open the X display %s (xcb error %d)", display, err);
        }
    }
    return NULL;
}

xcb_screen_t* x11_screen_of(xcb_connection_t* conn, int n)
{
    if (n < 0) {
        return NULL;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // n counts down with each screen: n = 1 returns the second screen.
    for (; it.rem > 0; xcb_screen_next(&it), n--) {
        if (n == 0) {
            return it.data;
        }
    }
    return NULL;
}

static const xcb_format_t* format_of(const xcb_setup_t* setup, int depth)
{
    // The first pixmap format of the setup with that depth wins.
    const xcb_format_t* fmt = xcb_setup_pixmap_formats(setup);
    int n = xcb_setup_pixmap_formats_length(setup);
    for (int i = 0; i < n; i++) {
        if (fmt[i].depth == depth) {
            return &fmt[i];
        }
    }
    return NULL;
}

int x11_pix_fmt(const xcb_setup_t* setup, int depth, bool window)
{
    const xcb_format_t* fmt = format_of(setup, depth);
    if (fmt == NULL) {
        return -1;
    }
    // Depth alone is not enough: the bits each pixel takes in memory decide the layout.
    int bpp = fmt->bits_per_pixel;
    switch (depth) {
    case 8:
        return bpp == 8 ? AV_PIX_FMT_RGB8 : -1;
    case 15:
        return bpp == 16 ? AV_PIX_FMT_RGB555LE : -1;
    case 16:
        return bpp == 16 ? AV_PIX_FMT_RGB565LE : -1;
    case 24:
        if (bpp == 32) {
            return window ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
        }
        // A packed 24-bit depth in 24 bits a pixel reads as RGB24; any other pairing has no
        // format.
        return bpp == 24 ? AV_PIX_FMT_RGB24 : -1;
    case 32:
        if (bpp == 32) {
            return window ? AV_PIX_FMT_BGRA : AV_PIX_FMT_0RGB;
        }
        return -1;
    default:
        return -1;
    }
}

int x11_line_size(const xcb_setup_t* setup, int depth, int width)
{
    const xcb_format_t* fmt = format_of(setup, depth);
    if (fmt == NULL || fmt->scanline_pad == 0 || width <= 0) {
        return 0;
    }
    // 64-bit math so a huge width cannot overflow. Width 1366 at 32 bits, pad 32: 43712 bits, 5464
    // bytes. Width 5 at 24 bits, pad 32: 120 bits round up to 128, 16 bytes.
    int64_t bits = (int64_t)width * fmt->bits_per_pixel;
    int64_t pad = fmt->scanline_pad;
    return (int)((bits + pad - 1) / pad * pad / 8);
}

xcb_atom_t x11_intern_atom(xcb_connection_t* conn, const char* name)
{
    // only_if_exists is 0, so the server creates a missing atom; NONE comes back only on time-out
    // or error.
    xcb_intern_atom_cookie_t c = xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name);
    xcb_intern_atom_reply_t* r = NULL;
    xcb_generic_error_t* e = NULL;
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (x11_wait_reply(conn, c.sequence, (void**)&r, &e, NULL, REPLY_TIMEOUT_MS) == 1 && r != NULL) {
        atom = r->atom;
    }
    free(r);
    free(e);
    return atom;
}

int x11_wait_reply(xcb_connection_t* conn, unsigned int seq, void** reply, xcb_generic_error_t** error,
                   STOP_EVENT* stop, int timeout_ms)
{
    *reply = NULL;
    *error = NULL;
    // Requests sit in xcb's buffer until flushed; without this the server would never see them and
    // the wait would always time out.
    if (xcb_flush(conn) <= 0) {
        return -1;
    }
    // xcb_wait_for_reply would block for as long as the server keeps quiet
    // (a frozen or stopped X server): poll its socket in short steps instead.
    int64_t deadline = sys_os_get_us() + (int64_t)timeout_ms * 1000;
    for (;;) {
        // Non-zero once either the reply or an error for seq has arrived.
        if (xcb_poll_for_reply(conn, seq, reply, error)) {
            return 1;
        }
        if (xcb_connection_has_error(conn)) {
            return -1;
        }
        if (stop != NULL && stop_event_is_set(stop)) {
            return 0;
        }
        int64_t left_ms = (deadline - sys_os_get_us()) / 1000;
        if (left_ms <= 0) {
            return 0;
        }
        struct pollfd pfd;
        pfd.fd = xcb_get_file_descriptor(conn);
        pfd.events = POLLIN;
        pfd.revents = 0;
        // Waits for data or at most 100 ms, less when the deadline is closer, then loops back to
        // read.
        int r = poll(&pfd, 1, (int)(left_ms < POLL_STEP_MS ? left_ms : POLL_STEP_MS));
        // An interrupted poll is simply retried.
        if (r < 0 && errno != EINTR) {
            return -1;
        }
    }
}

static void release_segment(X11_GRABBER* g)
{
    if (g->addr != NULL) {
        // The server is told to detach only over a healthy connection; the local mapping is
        // dropped either way.
        if (g->conn != NULL && !xcb_connection_has_error(g->conn)) {
            xcb_shm_detach(g->conn, g->seg);
            xcb_flush(g->conn);
        }
        shmdt(g->addr);
        g->addr = NULL;
        g->size = 0;
    }
}

// A segment of at least size bytes that the server has attached; false
// when shared memory cannot be used with this server (the plain path then
// serves).
static bool ensure_segment(X11_GRABBER* g, size_t size)
{
    // A segment is only replaced when it is too small, so it grows with the drawable but never
    // shrinks.
    if (g->addr != NULL && g->size >= size) {
        return true;
    }
    release_segment(g);
    // Only this user may read the pictures; the server checks the client's
    // credentials against these permissions.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        log_print(LOG_WARN, "%s, shmget of %zu bytes failed: %s, using GetImage\r\n", "x11_grab", size,
                  strerror(errno));
        return false;
    }
    void* addr = shmat(id, NULL, 0);
    if (addr == (void*)-1) {
        shmctl(id, IPC_RMID, NULL);
        log_print(LOG_WARN, "%s, shmat failed: %s, using GetImage\r\n", "x11_grab", strerror(errno));
        return false;
    }
    g->seg = xcb_generate_id(g->conn);
    xcb_void_cookie_t c = xcb_shm_attach_checked(g->conn, g->seg, (uint32_t)id, 0);
    void* reply = NULL;
    xcb_generic_error_t* err = NULL;
    // An attach has no reply: a round trip behind it tells whether it failed.
    xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(g->conn);
    int r = x11_wait_reply(g->conn, sync.sequence, &reply, &err, NULL, REPLY_TIMEOUT_MS);
    free(reply);
    free(err);
    // The sync reply has arrived, so the attach's error, if any, is already queued and this check
    // does not wait.
    xcb_generic_error_t* attach_err = r == 1 ? xcb_request_check(g->conn, c) : NULL;
    // Marked for removal now: it disappears with the last detach, even if
    // the process dies.
    shmctl(id, IPC_RMID, NULL);
    if (r != 1 || attach_err != NULL) {
        free(attach_err);
        shmdt(addr);
        log_print(LOG_WARN, "%s, the X server cannot attach shared memory, using GetImage\r\n", "x11_grab");
        return false;
    }
    g->addr = (uint8_t*)addr;
    g->size = size;
    return true;
}

void x11_grabber_init(X11_GRABBER* g, xcb_connection_t* conn)
{
    // Zeroes every field, so shm, the segment and the kept reply start empty.
    memset(g, 0, sizeof(*g));
    g->conn = conn;
    if (conn == NULL) {
        return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    // shm is set only when the extension is present and answers a version query; the version
    // numbers are not checked.
    if (ext != NULL && ext->present) {
        xcb_shm_query_version_cookie_t c = xcb_shm_query_version(conn);
        xcb_shm_query_version_reply_t* r = NULL;
        xcb_generic_error_t* e = NULL;
        if (x11_wait_reply(conn, c.sequence, (void**)&r, &e, NULL, REPLY_TIMEOUT_MS) == 1 && r != NULL) {
            g->shm = true;
        }
        free(r);
        free(e);
    }
}

void x11_grabber_close(X11_GRABBER* g)
{
    // Each pointer is reset, so a second close finds NULLs and does nothing more.
    release_segment(g);
    free(g->reply);
    g->reply = NULL;
    if (g->conn != NULL) {
        xcb_disconnect(g->conn);
        g->conn = NULL;
    }
}

static void log_x_error(X11_GRABBER* g, const xcb_generic_error_t* e)
{
    // error_logged is cleared only by a successful grab, giving one line per streak of failures.
    if (g->error_logged) {
        return;
    }
    g->error_logged = true;
    log_print(LOG_ERROR,
              "Cannot get the image data event_error: response_type:%u error_code:%u sequence:%u resource_id:%u "
              "minor_code:%u major_code:%u\r\n",
              e->response_type, e->error_code, e->sequence, e->resource_id, e->minor_code, e->major_code);
}

int x11_grab(X11_GRABBER* g, uint32_t drawable, int* width, int* height, int* depth, STOP_EVENT* stop,
             uint8_t** data, int* stride)
{
    if (g->conn == NULL || xcb_connection_has_error(g->conn)) {
        return X11_GRAB_LOST;
    }
    // Frees the previous plain-path image, so any *data from the last grab is invalid from here.
    free(g->reply);
    g->reply = NULL;
    const xcb_setup_t* setup = xcb_get_setup(g->conn);
    int w = *width;
    int h = *height;
    int line = x11_line_size(setup, *depth, w);
    size_t bytes = (size_t)line * (size_t)h;
    bool use_shm = g->shm && line > 0 && ensure_segment(g, bytes);
    if (g->shm && !use_shm) {
        // A single failed segment keeps this grabber on GetImage for good.
        g->shm = false;  // stays on the plain path from now on
    }

    // Geometry and image in one round trip: a drawable that changed size
    // fails the image request (BadMatch) and the geometry tells the new size.
    xcb_get_geometry_cookie_t gc = xcb_get_geometry(g->conn, drawable);
    unsigned int image_seq;
    if (use_shm) {
        // All planes, Z-pixmap, written at offset 0 of the segment; the reply only reports the
        // size.
        image_seq = xcb_shm_get_image(g->conn, drawable, 0, 0, (uint16_t)w, (uint16_t)h, ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, g->seg, 0)
                        .sequence;
    } else {
        image_seq = xcb_get_image(g->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, (uint16_t)w, (uint16_t)h, ~0u)
                        .sequence;
    }

    xcb_get_geometry_reply_t* geo = NULL;
    xcb_generic_error_t* geo_err = NULL;
    // The geometry reply comes before the image's, as it was sent first; the image is awaited only
    // after it arrived.
    int r = x11_wait_reply(g->conn, gc.sequence, (void**)&geo, &geo_err, stop, REPLY_TIMEOUT_MS);
    void* img = NULL;
    xcb_generic_error_t* img_err = NULL;
    if (r == 1) {
        r = x11_wait_reply(g->conn, image_seq, &img, &img_err, stop, REPLY_TIMEOUT_MS);
    }
    int result;
    if (r != 1) {
        // Stopped, or a server that no longer answers: the connection's
        // request stream is out of step either way.
        result = r == 0 && stop != NULL && stop_event_is_set(stop) ? X11_GRAB_STOPPED : X11_GRAB_LOST;
        if (result == X11_GRAB_LOST) {
            log_print(LOG_ERROR, "%s, the X server does not answer\r\n", "x11_grab");
        }
    } else if (geo_err != NULL) {
        // Any other geometry error is logged and reported as FAILED.
        bool gone = geo_err->error_code == X_BAD_WINDOW || geo_err->error_code == X_BAD_DRAWABLE;
        if (!gone) {
            log_x_error(g, geo_err);
        }
        result = gone ? X11_GRAB_GONE : X11_GRAB_FAILED;
    } else if (geo == NULL || geo->width != w || geo->height != h || geo->depth != *depth) {
        if (geo != NULL) {
            *width = geo->width;
            *height = geo->height;
            *depth = geo->depth;
        }
        result = geo != NULL ? X11_GRAB_RESIZED : X11_GRAB_FAILED;
    } else if (img_err != NULL || img == NULL) {
        if (img_err != NULL) {
            log_x_error(g, img_err);
        }
        result = X11_GRAB_FAILED;
    } else if (use_shm) {
        xcb_shm_get_image_reply_t* sr = (xcb_shm_get_image_reply_t*)img;
        // The segment holds the pixels; the reply only says how many bytes the server wrote there.
        result = sr->size >= bytes ? X11_GRAB_OK : X11_GRAB_FAILED;
        *data = g->addr;
        *stride = line;
    } else {
        xcb_get_image_reply_t* ir = (xcb_get_image_reply_t*)img;
        // Never read past what the server sent.
        if ((size_t)xcb_get_image_data_length(ir) >= bytes) {
            *data = xcb_get_image_data(ir);
            *stride = line;
            // The reply buffer holds the pixels, so it is kept in g->reply, not freed here, until
            // the next grab.
            g->reply = img;
            img = NULL;
            result = X11_GRAB_OK;
        } else {
            result = X11_GRAB_FAILED;
        }
    }
    if (result == X11_GRAB_OK) {
        // A success ends the error streak, so the next X error is logged again.
        g->error_logged = false;
    }
    free(geo);
    free(geo_err);
    free(img);
    free(img_err);
    return result;
}
