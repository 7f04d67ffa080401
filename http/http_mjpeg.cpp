/*
 * Receives an MJPEG stream on one background thread. mjpeg_start fills the connection record from
 * the URL and launches rx_thread, which connects, sends a GET, reads the answer header (retrying
 * once with credentials after a 401), then cuts the multipart body into JPEG parts and hands each
 * to the video callback. m_buf is the single receive buffer: read_more appends to its end,
 * read_header removes the header block from its front, and stream removes each delivered part from
 * its front. Two locks are shared with the caller's thread: m_sockLock lets mjpeg_stop shut the
 * socket down to wake a blocked wait, and m_cbLock lets it clear the callbacks before joining.
 */
#include "http/http_mjpeg.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "http/multipart.h"

namespace {

// Used both for the TCP connect and for the TLS handshake, so a TLS connection may take up to
// twice this.
const int kConnectTimeoutMs = 10000;
// Each read_more waits at most this long, so m_running and the no-data timer are rechecked about
// once a second even on a silent connection.
const int kWaitSliceMs = 1000;
// Starting capacity of m_buf; ensure_room doubles from here up to kBufLimit.
const int kFirstBufSize = 64 * 1024;
// A whole part, its head and what may follow it in the same read.
const int kBufLimit = MULTIPART_MAX_PART + MULTIPART_MAX_HEAD + 64 * 1024;

// Abort predicate for tcp_connect_abortable: arg is m_running, so clearing it in mjpeg_stop ends a
// pending connect early.
bool still_running(void* arg)
{
    return ((std::atomic<bool>*)arg)->load();
}

}  // namespace

CHttpMjpeg::CHttpMjpeg()
    : m_running(false),
      m_rxThread(0),
      m_started(false),
      m_buf(NULL),
      m_cap(0),
      m_len(0),
      m_chunked(false),
      m_lastData(0),
      m_silent(false),
      m_notify(NULL),
      m_cbUser(NULL),
      m_video(NULL),
      m_noDataLimit(10)
{
    // A zeroed record is what http_cln_setup_url expects, and sock 0 marks it as closed for
    // mjpeg_stop and drop_connection.
    memset(&m_req, 0, sizeof(m_req));
    m_url[0] = '\0';
    m_boundary[0] = '\0';
    http_chunked_init(&m_chunk);
    m_sockLock = sys_os_create_mutex();
    m_cbLock = sys_os_create_mutex();
}

CHttpMjpeg::~CHttpMjpeg()
{
    // mjpeg_stop joins the receive thread first; only then is m_buf free of writers and can be
    // released.
    mjpeg_stop();
    free(m_buf);
    sys_os_destroy_sem(m_sockLock);
    sys_os_destroy_sem(m_cbLock);
}

void CHttpMjpeg::set_notify_cb(MjpegNotifyCB fn, void* user)
{
    sys_os_lock_mutex(m_cbLock);
    m_notify = fn;
    m_cbUser = user;
    sys_os_unlock_mutex(m_cbLock);
}

void CHttpMjpeg::set_video_cb(MjpegVideoCB fn)
{
    sys_os_lock_mutex(m_cbLock);
    m_video = fn;
    sys_os_unlock_mutex(m_cbLock);
}

bool CHttpMjpeg::mjpeg_start(const char* url, const char* user, const char* pass)
{
    // The slot stays busy until rx_thread clears it as its very last step, so one object never
    // runs two receive threads.
    if (url == NULL || thread_slot_busy(&m_rxThread)) {
        return false;
    }
    // On failure the record is wiped by the setup call and no thread is started.
    if (!http_cln_setup_url(&m_req, url, user, pass)) {
        return false;
    }
    snprintf(m_url, sizeof(m_url), "%s", url);
    m_started = false;
    // Set before the thread starts so its first checks of m_running already see true.
    m_running = true;
    if (!thread_slot_start(&m_rxThread, rx_thread_entry, this)) {
        m_running = false;
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "mjpeg_start");
        return false;
    }
    return true;
}

void CHttpMjpeg::mjpeg_stop()
{
    // Clearing the callbacks under m_cbLock first means that once the lock is released no callback
    // is running and none can start, since notify and stream call them only while holding it.
    sys_os_lock_mutex(m_cbLock);
    m_notify = NULL;
    m_cbUser = NULL;
    m_video = NULL;
    sys_os_unlock_mutex(m_cbLock);
    // Cleared before the shutdown so that the woken thread, seeing a failed read, finds m_running
    // false and leaves without logging an error.
    m_running = false;
    sys_os_lock_mutex(m_sockLock);
    // Only shutdown here, not close: the descriptor still belongs to the receive thread, which
    // closes it in drop_connection; the shutdown just makes its pending wait or read return.
    if (m_req.sock > 0) {
        shutdown(m_req.sock, SHUT_RDWR);
    }
    sys_os_unlock_mutex(m_sockLock);
    thread_slot_wait(&m_rxThread);
    sys_os_lock_mutex(m_sockLock);
    // The thread has already dropped its connection; this frees what is left and the wipe removes
    // the credentials from memory.
    http_cln_free_req(&m_req);
    explicit_bzero(&m_req, sizeof(m_req));
    sys_os_unlock_mutex(m_sockLock);
    m_started = false;
}

void CHttpMjpeg::notify(int event)
{
    sys_os_lock_mutex(m_cbLock);
    if (m_notify != NULL) {
        m_notify(event, m_cbUser);
    }
    sys_os_unlock_mutex(m_cbLock);
}

void* CHttpMjpeg::rx_thread_entry(void* arg)
{
    ((CHttpMjpeg*)arg)->rx_thread();
    return NULL;
}

void CHttpMjpeg::drop_connection()
{
    sys_os_lock_mutex(m_sockLock);
    // After stop's shutdown no close_notify can go out.
    if (!m_running) {
        m_req.ssl_fatal = 1;
    }
    http_cln_free_req(&m_req);
    sys_os_unlock_mutex(m_sockLock);
    // Emptying the buffer here means a reconnect (the 401 retry) starts with no bytes of the old
    // answer.
    m_len = 0;
    m_chunked = false;
}

bool CHttpMjpeg::connect()
{
    HOST_ADDR_INFO ai;
    int fd = -1;
    int family = AF_INET;
    // When the host resolves to both families, only the IPv4 address is tried.
    if (get_host_addr(m_req.host, HOST_ADDR_TCP, &ai) && (ai.hasV4 || ai.hasV6)) {
        if (ai.hasV4) {
            ai.addr4.sin_port = htons((uint16_t)m_req.port);
            fd = tcp_connect_abortable((sockaddr*)&ai.addr4, kConnectTimeoutMs, still_running, &m_running);
        } else {
            family = AF_INET6;
            ai.addr6.sin6_port = htons((uint16_t)m_req.port);
            fd = tcp_connect_abortable((sockaddr*)&ai.addr6, kConnectTimeoutMs, still_running, &m_running);
        }
    }
    // A stop also aborts the connect, so the error is logged only while the client is still meant
    // to run.
    if (fd <= 0) {
        if (m_running) {
            log_print(LOG_ERROR, "%s, tcp_connect_timeout\r\n", "mjpeg_conn");
        }
        return false;
    }
    // Under m_sockLock either stop has not run yet and will shut this socket down, or m_running is
    // already false and the fresh socket is closed here, so no socket escapes the shutdown.
    sys_os_lock_mutex(m_sockLock);
    bool running = m_running;
    if (running) {
        m_req.sock = fd;
        m_req.family = family;
    } else {
        close(fd);
    }
    sys_os_unlock_mutex(m_sockLock);
    if (!running) {
        return false;
    }
    m_len = 0;
    m_chunked = false;
    // The no-data timer starts at the connect, so a server that never sends anything still raises
    // MJPEG_EVT_NODATA.
    m_lastData = sys_os_get_ms();
    m_silent = false;
    return !(m_req.flags & HTTP_REQ_FLAG_TLS) || http_cln_ssl_conn(&m_req, kConnectTimeoutMs);
}

bool CHttpMjpeg::send_request()
{
    char host_port[300];
    // An IPv6 literal must be bracketed in the Host line, e.g. "[fe80::1]:8080", or its colons
    // would be read as the port separator.
    if (is_ipv6_addr(m_req.host)) {
        snprintf(host_port, sizeof(host_port), "[%s]:%u", m_req.host, (unsigned)m_req.port);
    } else {
        snprintf(host_port, sizeof(host_port), "%s:%u", m_req.host, (unsigned)m_req.port);
    }
    char text[1024];
    int n = snprintf(text, sizeof(text),
                     "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: krennow/1.0\r\nRange: bytes=0-\r\n",
                     m_req.path, host_port);
    // snprintf returns the length it wanted, so n >= 1024 means the request line was cut off.
    if (n <= 0 || n >= (int)sizeof(text)) {
        return false;
    }
    // Logged before the Authorization line is added.
    log_print(LOG_DEBUG, "TX >> %s\r\n", text);
    if (m_req.flags & HTTP_REQ_FLAG_AUTH) {
        // http_build_auth_header returns 0 when it writes nothing, leaving n unchanged.
        n += http_build_auth_header(&m_req, "GET", text + n, (int)sizeof(text) - n);
    }
    // Room is needed for the closing "\r\n" and its terminator: with n = 1021 the check 1024 <=
    // 1024 just passes.
    bool ok = n + 3 <= (int)sizeof(text);
    if (ok) {
        memcpy(text + n, "\r\n", 3);
        n += 2;
        ok = http_cln_tx(&m_req, text, n) == n;
    }
    // The buffer may hold the Authorization line, so it is wiped on every path.
    explicit_bzero(text, sizeof(text));
    if (!ok) {
        log_print(LOG_ERROR, "%s, send request failed\r\n", "mjpeg_conn");
    }
    return ok;
}

bool CHttpMjpeg::ensure_room(int need)
{
    if (need <= m_cap) {
        return true;
    }
    // Since need never exceeds kBufLimit, the clamp below still leaves cap >= need.
    if (need > kBufLimit) {
        return false;
    }
    int cap = m_cap > 0 ? m_cap : kFirstBufSize;
    // Example: m_cap 0, need 81920 gives 65536 and then 131072.
    while (cap < need) {
        cap *= 2;
    }
    if (cap > kBufLimit) {
        cap = kBufLimit;
    }
    // On failure realloc leaves m_buf untouched, so the caller keeps its data and m_cap stays
    // valid.
    uint8_t* nb = (uint8_t*)realloc(m_buf, cap);
    if (nb == NULL) {
        log_print(LOG_ERROR, "%s, realloc(%d) failed\r\n", "mjpeg_rx", cap);
        return false;
    }
    m_buf = nb;
    m_cap = cap;
    return true;
}

// Waits one slice for data and appends what came (dechunked once the
// answer's header is behind). > 0 bytes, 0 nothing this time, < 0 failure.
int CHttpMjpeg::read_more()
{
    if (!m_running) {
        return MJPEG_ERR_CLOSED;
    }
    // Asks for 16 KiB spare, but a failed growth is tolerated as long as one byte plus the
    // terminator still fits.
    if (!ensure_room(m_len + 16 * 1024)) {
        if (m_len + 1 >= m_cap) {
            log_print(LOG_ERROR, "%s, part above %d bytes\r\n", "mjpeg_rx", MULTIPART_MAX_PART);
            // At the size limit the part is simply too large; below it the growth failed for lack
            // of memory.
            return m_cap >= kBufLimit ? MJPEG_ERR_MALFORMED : MJPEG_ERR_NOMEM;
        }
    }
    int w = http_cln_wait_readable(&m_req, kWaitSliceMs);
    if (w < 0) {
        return MJPEG_ERR_CLOSED;
    }
    if (w == 0) {
        // Unsigned subtraction of the millisecond clock stays right across its wrap; m_silent
        // limits the event to once per silence.
        if (!m_silent && (int)(sys_os_get_ms() - m_lastData) >= m_noDataLimit * 1000) {
            m_silent = true;
            notify(MJPEG_EVT_NODATA);
        }
        return 0;
    }
    // One byte is held back for the terminator written below, which the text searches on m_buf
    // rely on.
    int n = http_cln_rx_some(&m_req, (char*)m_buf + m_len, m_cap - m_len - 1);
    if (n == -2) {
        return 0;
    }
    if (n <= 0) {
        if (m_running) {
            log_print(LOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "mjpeg_rx", n, m_len, m_cap);
        }
        return MJPEG_ERR_CLOSED;
    }
    m_lastData = sys_os_get_ms();
    if (m_silent) {
        m_silent = false;
        notify(MJPEG_EVT_RESUMED);
    }
    if (m_chunked) {
        // Decodes the new bytes in place, where they were read, and yields the payload length,
        // which may be shorter than n.
        n = http_chunked_decode(&m_chunk, m_buf + m_len, n);
        if (n < 0) {
            log_print(LOG_ERROR, "%s, malformed chunked coding\r\n", "mjpeg_rx");
            return MJPEG_ERR_MALFORMED;
        }
        // The terminating chunk with no payload means the server ended the body.
        if (m_chunk.state == HTTP_CHUNKED_DONE && n == 0) {
            return MJPEG_ERR_CLOSED;
        }
    }
    m_len += n;
    m_buf[m_len] = 0;
    return n;
}

int CHttpMjpeg::read_header(int* status)
{
    int hdr_len = 0;
    for (;;) {
        if (m_len > 0) {
            // http_get_header_len scans up to a NUL, so the received bytes are terminated before
            // every search.
            m_buf[m_len] = 0;
            hdr_len = http_get_header_len((const char*)m_buf);
            if (hdr_len > 0) {
                break;
            }
        }
        // Checked after each unsuccessful search, so the header is refused once more than
        // HTTP_RX_MAX_HDR bytes arrived without a blank line.
        if (m_len > HTTP_RX_MAX_HDR) {
            log_print(LOG_ERROR, "%s, header above %d bytes\r\n", "mjpeg_parse_header", HTTP_RX_MAX_HDR);
            return MJPEG_ERR_MALFORMED;
        }
        int r = read_more();
        if (r < 0) {
            return r;
        }
    }
    if (!http_is_msg_start((const char*)m_buf)) {
        log_print(LOG_ERROR, "%s, not an http answer\r\n", "mjpeg_parse_header");
        return MJPEG_ERR_MALFORMED;
    }
    // The parser writes into the text it parses, so it works on a copy in msg and m_buf keeps the
    // body bytes untouched.
    HTTPMSG* msg = http_get_msg_buf(hdr_len + 1);
    if (msg == NULL) {
        return MJPEG_ERR_NOMEM;
    }
    memcpy(msg->msg_buf, m_buf, hdr_len);
    msg->msg_buf[hdr_len] = '\0';
    log_print(LOG_DEBUG, "RX from %s << %s\r\n", m_req.host, msg->msg_buf);
    int r = http_msg_parse_part1(msg->msg_buf, hdr_len, msg);
    // The parse must consume exactly the header block; a shorter count or a request instead of a
    // response is refused.
    if (r != hdr_len || msg->msg_type != HTTP_MSG_RESPONSE) {
        log_print(LOG_ERROR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n", "mjpeg_parse_header", r, hdr_len);
        http_free_msg(msg);
        return MJPEG_ERR_MALFORMED;
    }
    // The last response stays in m_req.msg because http_cln_auth_set picks the scheme from it
    // after a 401.
    http_free_msg(m_req.msg);
    m_req.msg = msg;
    *status = msg->msg_sub_type;

    HDRV* te = http_find_header(msg, "Transfer-Encoding");
    m_chunked = te != NULL && strcasestr(te->value_string, "chunked") != NULL;
    // Body bytes that came in the same reads as the header move to the front of m_buf.
    memmove(m_buf, m_buf + hdr_len, m_len - hdr_len);
    m_len -= hdr_len;
    if (m_chunked) {
        http_chunked_init(&m_chunk);
        // Those bytes arrived before chunking was known, so they are decoded now with fresh state;
        // later reads are decoded in read_more.
        int n = http_chunked_decode(&m_chunk, m_buf, m_len);
        if (n < 0) {
            log_print(LOG_ERROR, "%s, malformed chunked coding\r\n", "mjpeg_rx");
            return MJPEG_ERR_MALFORMED;
        }
        m_len = n;
    }
    m_buf[m_len] = 0;
    return 0;
}

// Cuts the body into parts and hands on each JPEG, until stopped or failed.
int CHttpMjpeg::stream()
{
    MULTIPART_HEAD head;
    memset(&head, 0, sizeof(head));
    bool have_head = false;
    int scan = 0;
    // Each pass delivers every complete part already in m_buf, then reads more.
    while (m_running) {
        for (;;) {
            if (!have_head) {
                // 0 means the part head is not complete yet; head stays for the rest of this part
                // once found.
                int r = multipart_parse_head((const char*)m_buf, m_len, m_boundary, &head);
                if (r < 0) {
                    log_print(LOG_ERROR, "%s, malformed part header\r\n", "mjpeg_parse_header_ex");
                    return MJPEG_ERR_MALFORMED;
                }
                if (r == 0) {
                    break;
                }
                if (head.last) {
                    log_print(LOG_INFO, "%s, the server ended the stream\r\n", "mjpeg_rx");
                    return MJPEG_ERR_CLOSED;
                }
                if (head.ctt_type != HTTP_CTT_JPG) {
                    log_print(LOG_ERROR, "%s, part is not image/jpeg\r\n", "mjpeg_parse_header_ex");
                    return MJPEG_ERR_MALFORMED;
                }
                have_head = true;
                // Delimiter searches for this part start behind its head.
                scan = head.head_len;
            }
            int data_len;
            int used;
            if (head.has_len) {
                // Example: head_len 80 and len 50000 give used 50080, and m_buf must hold 50081
                // bytes with the terminator.
                used = head.head_len + head.len;
                if (m_len < used) {
                    if (!ensure_room(used + 1)) {
                        return MJPEG_ERR_NOMEM;
                    }
                    break;
                }
                data_len = head.len;
            } else {
                // No Content-Length: the part ends at the next delimiter.
                int end = multipart_find_delimiter((const char*)m_buf, m_len, scan, m_boundary);
                if (end < 0) {
                    if (m_len - head.head_len > MULTIPART_MAX_PART) {
                        log_print(LOG_ERROR, "%s, part above %d bytes\r\n", "mjpeg_rx", MULTIPART_MAX_PART);
                        return MJPEG_ERR_MALFORMED;
                    }
                    // The next search restarts at most MULTIPART_MAX_HEAD bytes before the end,
                    // never before the data start, so a delimiter cut by a read boundary is still
                    // found without rescanning the whole part.
                    scan = m_len - MULTIPART_MAX_HEAD > head.head_len ? m_len - MULTIPART_MAX_HEAD : head.head_len;
                    break;
                }
                used = end;
                data_len = end - head.head_len;
            }
            // Taken after the part's last byte is in, which is the arrival time the video callback
            // gets.
            uint32_t now = sys_os_get_ms();
            sys_os_lock_mutex(m_cbLock);
            // Empty parts are dropped; the callback runs under m_cbLock so mjpeg_stop cannot clear
            // it mid-call.
            if (m_video != NULL && data_len > 0) {
                m_video(m_buf + head.head_len, (unsigned)data_len, now, m_cbUser);
            }
            sys_os_unlock_mutex(m_cbLock);
            // Removing the delivered part brings whatever follows it, usually the next part's
            // head, to the front.
            memmove(m_buf, m_buf + used, m_len - used);
            m_len -= used;
            m_buf[m_len] = 0;
            have_head = false;
        }
        int r = read_more();
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

void CHttpMjpeg::rx_thread()
{
    notify(MJPEG_EVT_CONNECTING);
    int ret = 0;
    bool conn_failed = false;
    // Without the first buffer nothing can be read, and the run ends as a connection failure.
    if (!ensure_room(kFirstBufSize)) {
        conn_failed = true;
    }
    // The loop runs a second time only after a 401 that led to a credential retry.
    for (int attempt = 0; !conn_failed; attempt++) {
        if (!connect() || !send_request()) {
            conn_failed = true;
            break;
        }
        int status = 0;
        ret = read_header(&status);
        if (ret < 0) {
            break;
        }
        if (status == 401) {
            // One retry with credentials; a second refusal is final.
            if ((m_req.flags & HTTP_REQ_FLAG_AUTH) || attempt > 0 || m_req.auth.user[0] == '\0') {
                notify(MJPEG_EVT_AUTH_FAIL);
                ret = MJPEG_ERR_AUTH;
                break;
            }
            // NULL keeps the credentials from the URL or from mjpeg_start; the scheme comes from
            // the 401 answer in m_req.msg.
            http_cln_auth_set(&m_req, NULL, NULL);
            if (m_req.auth_mode == HTTP_AUTH_NONE) {
                notify(MJPEG_EVT_AUTH_FAIL);
                ret = MJPEG_ERR_AUTH;
                break;
            }
            // The retry uses a new connection; the loop then resends the request with an
            // Authorization line.
            drop_connection();
            continue;
        }
        // 206 is accepted because the request carries "Range: bytes=0-".
        if ((status != 200 && status != 206) || m_req.msg->ctt_type != HTTP_CTT_MULTIPART) {
            log_print(LOG_ERROR, "%s, answer %d, content type %d is no multipart stream\r\n", "mjpeg_rx", status,
                      m_req.msg->ctt_type);
            ret = MJPEG_ERR_MALFORMED;
            break;
        }
        // Copied because m_req.msg is released when the connection is dropped.
        snprintf(m_boundary, sizeof(m_boundary), "%s", m_req.msg->boundary);
        m_started = true;
        notify(MJPEG_EVT_STARTED);
        ret = stream();
        break;
    }
    // Every run ends with exactly one of MJPEG_EVT_CONN_FAIL and MJPEG_EVT_STOPPED.
    if (conn_failed) {
        notify(MJPEG_EVT_CONN_FAIL);
    } else {
        if (ret < 0 && m_running) {
            log_print(LOG_ERROR, "%s, mjpeg_rx failed. ret = %d\r\n", "rx_thread", ret);
        }
        notify(MJPEG_EVT_STOPPED);
    }
    drop_connection();
    log_print(LOG_DEBUG, "%s, exit\r\n", "rx_thread");
    // Cleared last, after all use of the object's state, so a following mjpeg_start may launch a
    // new thread.
    thread_slot_clear(&m_rxThread);
}
