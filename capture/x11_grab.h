// What screen and window capture share: the display connection, the
// pixel-format table, replies awaited without ever blocking a stop, and
// the grab of one drawable (through a shared-memory segment when the
// server offers MIT-SHM, with plain GetImage otherwise).
#pragma once

#include <stdint.h>
#include <xcb/xcb.h>

struct STOP_EVENT;

// Connects to the default display (DISPLAY); NULL when it cannot, with the
// reason in why (size bytes) when why is not NULL. who names the caller in
// the log line.
xcb_connection_t* x11_connect(const char* who, char* why, int size);
// Screen n of the display, NULL when it has fewer.
xcb_screen_t* x11_screen_of(xcb_connection_t* conn, int n);
// The AVPixelFormat of a drawable of this depth, -1 when none fits. A
// window of depth 24 or 32 is read as BGRA, the screen as BGR0 (depth 24)
// or 0RGB (depth 32).
int x11_pix_fmt(const xcb_setup_t* setup, int depth, bool window);
// Bytes of one image line of the given depth and width as the server sends
// it: lines are padded to the format's scanline unit. 0 for an unknown depth.
int x11_line_size(const xcb_setup_t* setup, int depth, int width);
xcb_atom_t x11_intern_atom(xcb_connection_t* conn, const char* name);
// Waits for the reply (or error) of request seq, flushing first, with
// waits of at most 100 ms that check stop (may be NULL) and a time-out.
// 1: *reply or *error is set; 0: stopped or timed out; -1: the connection
// broke.
int x11_wait_reply(xcb_connection_t* conn, unsigned int seq, void** reply, xcb_generic_error_t** error,
                   STOP_EVENT* stop, int timeout_ms);

enum {
    X11_GRAB_OK = 0,
    X11_GRAB_RESIZED = 1,  // the drawable has another size now: nothing grabbed, the size is updated
    X11_GRAB_GONE = 2,     // the drawable no longer exists (a window closed)
    X11_GRAB_FAILED = 3,   // an X error (logged): try again later
    X11_GRAB_LOST = 4,     // the connection broke or the server stopped answering
    X11_GRAB_STOPPED = 5,
};

struct X11_GRABBER {
    xcb_connection_t* conn;
    bool shm;          // the server takes our segment
    uint32_t seg;      // xcb_shm_seg_t
    uint8_t* addr;     // the attached segment
    size_t size;       // its bytes
    void* reply;       // the last GetImage reply (plain path), freed by the next grab
    bool error_logged; // one line per streak of failed grabs
};

// Takes over conn (closed by x11_grabber_close).
void x11_grabber_init(X11_GRABBER* g, xcb_connection_t* conn);
void x11_grabber_close(X11_GRABBER* g);

// The whole drawable, whose size the caller believes to be *width x
// *height: asks for its geometry and its image together. On X11_GRAB_OK
// *data points at the image (valid until the next grab) with *stride bytes
// a line; on X11_GRAB_RESIZED *width, *height and *depth hold the new
// geometry. *depth is the drawable's depth on OK and RESIZED.
int x11_grab(X11_GRABBER* g, uint32_t drawable, int* width, int* height, int* depth, STOP_EVENT* stop,
             uint8_t** data, int* stride);
