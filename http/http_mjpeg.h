// MJPEG-over-HTTP pull client: GETs a multipart/x-mixed-replace stream over
// http:// or https:// (certificate and host name verified as the HTTP
// client does), answers one Basic or Digest challenge, cuts the body into
// JPEG pictures and hands each on with its arrival time. One receive
// thread per connection; it owns the connection from connect to close.
#pragma once

#include <stdint.h>

#include <atomic>

#include "base/thread_slot.h"
#include "http/http_chunked.h"
#include "http/http_client.h"

// Events, in the MJPEG group of the pull clients.
enum {
    MJPEG_EVT_STOPPED = 20,     // the receive loop ended
    MJPEG_EVT_CONNECTING = 21,  // the receive thread started
    MJPEG_EVT_CONN_FAIL = 22,   // connecting or sending the request failed
    MJPEG_EVT_STARTED = 23,     // the multipart answer was accepted: the video is JPEG
    MJPEG_EVT_RESUMED = 25,     // data again after MJPEG_EVT_NODATA
    MJPEG_EVT_AUTH_FAIL = 26,   // the server refused the credentials
    MJPEG_EVT_NODATA = 27,      // no data for the no-data limit (once per silence)
};

// Failure codes of the receive loop (logged).
enum {
    MJPEG_ERR_CLOSED = -1,     // receive error or the peer closed
    MJPEG_ERR_MALFORMED = -2,  // answer or part malformed, wrong content type, part too large
    MJPEG_ERR_AUTH = -3,       // credentials refused
    MJPEG_ERR_NOMEM = -4,
};

typedef void (*MjpegNotifyCB)(int event, void* user);
// One whole JPEG picture; arrival_ms is the monotonic millisecond clock
// (sys_os_get_ms) when its last byte arrived: MJPEG carries no time stamp.
typedef void (*MjpegVideoCB)(uint8_t* jpeg, unsigned len, uint32_t arrival_ms, void* user);

class CHttpMjpeg {
public:
    CHttpMjpeg();
    ~CHttpMjpeg();

    CHttpMjpeg(const CHttpMjpeg&) = delete;
    CHttpMjpeg& operator=(const CHttpMjpeg&) = delete;

    // Callbacks run on the receive thread while the client's callback lock
    // is held: they must not call these setters or stop the client.
    void set_notify_cb(MjpegNotifyCB fn, void* user);
    void set_video_cb(MjpegVideoCB fn);

    // Starts the receive thread. Credentials in the URL win over user and
    // pass. false for another scheme, an empty host, or while a previous
    // thread still runs.
    bool mjpeg_start(const char* url, const char* user, const char* pass);
    // Clears the callbacks, wakes the receive thread (shutdown of its
    // socket) and waits for it; bounded in every state. The connection
    // record, credentials included, is wiped.
    void mjpeg_stop();
    void mjpeg_close() { mjpeg_stop(); }

    // Seconds without data before MJPEG_EVT_NODATA; 10 by default.
    void set_no_data_limit(int seconds) { m_noDataLimit = seconds > 0 ? seconds : 1; }

private:
    static void* rx_thread_entry(void* arg);
    void rx_thread();
    bool connect();
    bool send_request();
    void drop_connection();
    int read_more();
    bool ensure_room(int need);
    int read_header(int* status);
    int stream();
    void notify(int event);

    HTTPREQ m_req;
    std::atomic<bool> m_running;
    THREAD_SLOT m_rxThread;
    bool m_started;
    char m_url[512];
    char m_boundary[256];

    // Guards m_req.sock against the receive thread replacing it while stop
    // shuts it down.
    void* m_sockLock;

    // The body as it arrives (dechunked in place), the part in progress at
    // its start.
    uint8_t* m_buf;
    int m_cap;
    int m_len;
    bool m_chunked;
    HTTP_CHUNKED m_chunk;
    uint32_t m_lastData;
    bool m_silent;

    void* m_cbLock;
    MjpegNotifyCB m_notify;
    void* m_cbUser;
    MjpegVideoCB m_video;

    std::atomic<int> m_noDataLimit;
};
