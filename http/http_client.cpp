/*
 * Runs a blocking HTTP/1.1 client over TCP or TLS. http_cln_setup_url fills an HTTPREQ from a URL,
 * and http_cln_connect opens the socket and, for https, the TLS session. http_cln_tx sends, and
 * rx_response gathers bytes in rx_data until one response is complete, then hands it over as
 * req->msg. Received bytes sit in the fixed rx_buf until a message outgrows it, then in the heap
 * big_buf; bytes past the message stay for the next call. Every TLS call holds ssl_lock, and
 * http_cln_free_req releases everything, which a request needs before it can connect again.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "base/url.h"

namespace {

// Extra CA file for TLS verification, empty for system defaults only; read and written only under
// ca_lock.
char g_ca_file[512] = "";

void* ca_lock()
{
    // A function-local static, so the mutex is created once, on first use, even with concurrent
    // callers.
    static void* lock = sys_os_create_mutex();
    return lock;
}

void get_ca_file(char* out, int size)
{
    sys_os_lock_mutex(ca_lock());
    snprintf(out, size, "%s", g_ca_file);
    sys_os_unlock_mutex(ca_lock());
}

bool has_ctl_or_blank(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
        // Any byte at or below space, or DEL, would end or split the request line.
        if (*p <= 0x20 || *p == 0x7f) {
            return true;
        }
    }
    return false;
}

// 1 readable, 0 nothing within wait_ms, -1 error. poll rather than select:
// a descriptor above FD_SETSIZE would overflow an fd_set.
int wait_readable(HTTPREQ* req, int wait_ms)
{
    // Records OpenSSL has already decrypted do not show on the socket, so poll alone could wait on
    // them until the timeout.
    if (req->ssl != NULL) {
        sys_os_lock_mutex(req->ssl_lock);
        int pending = SSL_pending(req->ssl);
        sys_os_unlock_mutex(req->ssl_lock);
        if (pending > 0) {
            return 1;
        }
    }
    pollfd p;
    p.fd = req->sock;
    p.events = POLLIN;
    p.revents = 0;
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
        // An interrupted poll counts as nothing yet; the caller's loop checks its own deadline.
        if (errno == EINTR) {
            return 0;
        }
        log_print(LOG_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "http_cln_rx_timeout",
                  strerror(errno), n);
        return -1;
    }
    return n > 0 ? 1 : 0;
}

// > 0 bytes, 0 the peer closed, -1 error, -2 nothing yet (a TLS record that
// carried no application data, or an interrupted call).
int read_some(HTTPREQ* req, char* buf, int n)
{
    if (req->flags & HTTP_REQ_FLAG_TLS) {
        if (req->ssl == NULL) {
            return -1;
        }
        sys_os_lock_mutex(req->ssl_lock);
        // The error queue is cleared first and SSL_get_error is read under the same lock, so the
        // code reflects this SSL_read and not another thread's call.
        ERR_clear_error();
        int r = SSL_read(req->ssl, buf, n);
        int err = (r > 0) ? SSL_ERROR_NONE : SSL_get_error(req->ssl, r);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
            // ssl_fatal makes http_cln_free_req skip SSL_shutdown.
            req->ssl_fatal = 1;
        }
        sys_os_unlock_mutex(req->ssl_lock);
        if (r > 0) {
            return r;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            return -2;
        }
        // An EOF without close_notify lands here too: a body read until
        // close cannot be told from a truncated one then.
        return -1;
    }
    int r = (int)recv(req->sock, buf, n, 0);
    // EINTR and EAGAIN become -2, so the caller waits again instead of failing.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return -2;
    }
    return r;
}

// Moves what is held into a heap buffer of size bytes.
bool rx_grow(HTTPREQ* req, int size)
{
    // size must exceed rx_len, as the copy and its NUL need rx_len + 1 bytes. The old big_buf, if
    // any, is freed; rx_buf never is.
    char* nb = (char*)malloc(size);
    if (nb == NULL) {
        log_print(LOG_ERROR, "%s, malloc(%d) failed\r\n", "http_cln_rx_timeout", size);
        return false;
    }
    memcpy(nb, req->rx_data, req->rx_len);
    nb[req->rx_len] = '\0';
    free(req->big_buf);
    req->big_buf = nb;
    req->rx_data = nb;
    req->rx_size = size;
    return true;
}

// Takes a message record for hdr_len bytes of header held in rx_data and
// parses it; size is the record's text capacity.
HTTPMSG* parse_header(HTTPREQ* req, int hdr_len, int size, bool log_it)
{
    HTTPMSG* msg = http_get_msg_buf(size);
    if (msg == NULL) {
        return NULL;
    }
    // The record gets its own copy of the header; rx_data still holds the raw bytes, including any
    // body already read.
    memcpy(msg->msg_buf, req->rx_data, hdr_len);
    msg->msg_buf[hdr_len] = '\0';
    if (log_it) {
        log_print(LOG_DEBUG, "RX from %s << %s\r\n", req->host, msg->msg_buf);
    }
    int r = http_msg_parse_part1(msg->msg_buf, hdr_len, msg);
    // The parser must consume the whole header; a shorter result means a malformed one.
    if (r != hdr_len) {
        log_print(LOG_ERROR, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n",
                  "http_cln_rx_timeout", r, hdr_len);
        http_free_msg(msg);
        return NULL;
    }
    return msg;
}

bool is_text_type(int ctt_type)
{
    // Only decides whether the body is written to the debug log.
    return (ctt_type >= HTTP_CTT_SDP && ctt_type <= HTTP_CTT_XML) || ctt_type == HTTP_CTT_JSON;
}

// Attaches the body held behind the header to msg (taking a larger record
// when needed) and keeps the bytes that follow the message in rx_data.
bool finish_message(HTTPREQ* req, HTTPMSG** pmsg, int body)
{
    HTTPMSG* msg = *pmsg;
    int hdr_len = req->hdr_len;
    int total = hdr_len + body;
    // A header-sized record cannot hold the body. The header is parsed again from rx_data into a
    // record of total + 1 bytes.
    if (msg->buf_size < total + 1) {
        HTTPMSG* big = parse_header(req, hdr_len, total + 1, false);
        if (big == NULL) {
            return false;
        }
        http_free_msg(msg);
        msg = big;
        *pmsg = big;
    }
    memcpy(msg->msg_buf + hdr_len, req->rx_data + hdr_len, body);
    msg->msg_buf[total] = '\0';
    if (body > 0) {
        // For a body read until close, the length is the bytes received.
        if (!msg->has_ctt_len) {
            msg->ctt_len = body;
        }
        if (is_text_type(msg->ctt_type)) {
            log_print(LOG_DEBUG, "%s\r\n\r\n", msg->msg_buf + hdr_len);
        }
        int r = http_msg_parse_part2(msg->msg_buf + hdr_len, body, msg);
        if (r != body) {
            log_print(LOG_ERROR, "%s, http_msg_parse_part2=%d, ctt_len=%d!!!\r\n",
                      "http_cln_rx_timeout", r, body);
            return false;
        }
    }
    req->ctt_len = body;

    // The rest belongs to whatever follows the message. For example, with 300 bytes held, a
    // 200-byte header and a 50-byte body, 50 bytes stay.
    int rest = req->rx_len - total;
    // The heap buffer is given up once the rest fits rx_buf with room for its NUL.
    if (req->rx_data == req->big_buf && rest < (int)sizeof(req->rx_buf)) {
        memcpy(req->rx_buf, req->rx_data + total, rest);
        free(req->big_buf);
        req->big_buf = NULL;
        req->rx_data = req->rx_buf;
        req->rx_size = sizeof(req->rx_buf);
    } else {
        memmove(req->rx_data, req->rx_data + total, rest);
    }
    req->rx_len = rest;
    req->rx_data[rest] = '\0';
    return true;
}

// A response that has no body of its own, whatever follows it: 1xx, 204,
// 304 (RFC 7230 §3.3.3), and the tunnel answer, whose "body" is the
// tunnelled stream that the caller reads itself.
bool ends_with_header(const HTTPMSG* msg)
{
    int code = msg->msg_sub_type;
    if (msg->msg_type == HTTP_MSG_RESPONSE && ((code >= 100 && code < 200) || code == 204 || code == 304)) {
        return true;
    }
    return !msg->has_ctt_len && msg->ctt_type == HTTP_CTT_RTSP_TUNNELLED;
}

// Receives one response into req->msg, or only its header.
bool rx_response(HTTPREQ* req, int timeout_ms, bool header_only)
{
    // A descriptor of 0 means no socket throughout this code.
    if (req->sock <= 0) {
        return false;
    }
    // Only a fresh request starts on rx_buf; later calls keep what earlier ones left, such as the
    // start of the next response.
    if (req->rx_data == NULL) {
        req->rx_data = req->rx_buf;
        req->rx_size = sizeof(req->rx_buf);
        req->rx_len = 0;
    }
    req->rx_data[req->rx_len] = '\0';
    req->hdr_len = 0;
    req->ctt_len = 0;

    HTTPMSG* msg = NULL;
    bool until_close = false;
    uint32_t start = sys_os_get_ms();

    for (;;) {
        // Fewer than 16 bytes cannot show whether a message starts here, so more are read first.
        if (req->rx_len >= 16) {
            if (!http_is_msg_start(req->rx_data)) {
                log_print(LOG_ERROR, "%s, not an http message\r\n", "http_cln_rx_timeout");
                break;
            }
            if (msg == NULL) {
                int hdr_len = http_get_header_len(req->rx_data);
                // 0 means the blank line ending the header has not arrived.
                if (hdr_len > 0) {
                    msg = parse_header(req, hdr_len, hdr_len + 1, true);
                    if (msg == NULL) {
                        break;
                    }
                    req->hdr_len = hdr_len;
                    // Only the header is handed over; body bytes stay in rx_data from hdr_len on.
                    if (header_only) {
                        http_free_msg(req->msg);
                        req->msg = msg;
                        return true;
                    }
                    if (ends_with_header(msg)) {
                        req->ctt_len = 0;
                    } else if (msg->has_ctt_len) {
                        if (msg->ctt_len > HTTP_RX_MAX_BODY) {
                            log_print(LOG_ERROR, "%s, Content-Length %d above %d\r\n",
                                      "http_cln_rx_timeout", msg->ctt_len, HTTP_RX_MAX_BODY);
                            break;
                        }
                        req->ctt_len = msg->ctt_len;
                    } else if (msg->ctt_type == HTTP_CTT_JPG || req->rx_len > hdr_len) {
                        until_close = true;
                        req->ctt_len = HTTP_RX_MAX_BODY;
                    } else {
                        req->ctt_len = 0;
                    }
                }
            }
            // Never true for an until_close message, which ends only when the peer closes.
            if (msg != NULL && !until_close && req->rx_len - req->hdr_len >= req->ctt_len) {
                if (!finish_message(req, &msg, req->ctt_len)) {
                    break;
                }
                http_free_msg(req->msg);
                req->msg = msg;
                return true;
            }
        }

        // The buffer is full, with one byte kept for the NUL. Before the header is known it may
        // grow to HTTP_RX_MAX_HDR + 1; after, to exactly header plus body plus NUL. A target no
        // larger than the current buffer means the message is over the limit.
        if (req->rx_size - req->rx_len - 1 <= 0) {
            int want = (msg == NULL) ? HTTP_RX_MAX_HDR + 1 : req->hdr_len + req->ctt_len + 1;
            if (want <= req->rx_size) {
                log_print(LOG_ERROR, "%s, message above %d bytes\r\n", "http_cln_rx_timeout",
                          req->rx_size - 1);
                break;
            }
            if (!rx_grow(req, want)) {
                break;
            }
        }

        // The unsigned millisecond difference still gives the elapsed time across a wrap of the
        // counter.
        int left = timeout_ms - (int)(sys_os_get_ms() - start);
        if (left <= 0) {
            log_print(LOG_WARN, "%s, timeout!!!\r\n", "http_cln_rx_timeout");
            break;
        }
        if (req->stop != NULL && stop_event_is_set(req->stop)) {
            break;
        }
        // Short slices when a stop may come, so that it is seen at once.
        int slice = req->stop != NULL ? 50 : 1000;
        int w = wait_readable(req, left < slice ? left : slice);
        if (w < 0) {
            break;
        }
        if (w == 0) {
            continue;
        }
        int n = read_some(req, req->rx_data + req->rx_len, req->rx_size - req->rx_len - 1);
        if (n == -2) {
            continue;
        }
        // For a read-until-close body, the close marks the end: everything after the header is the
        // body.
        if (n == 0 && msg != NULL && until_close) {
            if (!finish_message(req, &msg, req->rx_len - req->hdr_len)) {
                break;
            }
            http_free_msg(req->msg);
            req->msg = msg;
            return true;
        }
        if (n <= 0) {
            log_print(LOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n",
                      "http_cln_rx_timeout", n, req->rx_len, req->rx_size);
            break;
        }
        req->rx_len += n;
        req->rx_data[req->rx_len] = '\0';
    }
    http_free_msg(msg);
    return false;
}

bool send_all_logged(HTTPREQ* req, char* text, int len)
{
    int n = http_cln_tx(req, text, len);
    if (n != len) {
        log_print(LOG_ERROR, "%s, http_cln_tx failed, slen=%d\r\n", "http_test", n);
        return false;
    }
    return true;
}

// One GET of http_test; the status code of the answer, or -1.
int test_once(HTTPREQ* req, int timeout_ms)
{
    if (!http_cln_connect(req, timeout_ms)) {
        return -1;
    }
    // Random value for the x-sessioncookie header; without random bytes no request goes out.
    uint32_t rnd[2] = {0, 0};
    if (!http_random_bytes((uint8_t*)rnd, sizeof(rnd))) {
        return -1;
    }
    char host_port[300];
    // An IPv6 literal is bracketed in Host, so its colons are not taken for the port separator.
    if (is_ipv6_addr(req->host)) {
        snprintf(host_port, sizeof(host_port), "[%s]:%u", req->host, (unsigned)req->port);
    } else {
        snprintf(host_port, sizeof(host_port), "%s:%u", req->host, (unsigned)req->port);
    }

    char text[1280];
    int n = snprintf(text, sizeof(text),
                     "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nx-sessioncookie: %x%x%x\r\n"
                     "User-Agent: krennow\r\n",
                     req->path, host_port, rnd[0], rnd[1], sys_os_get_ms());
    if (n <= 0 || n >= (int)sizeof(text)) {
        return -1;
    }
    // Logged before the Authorization line is added: it never reaches the log.
    log_print(LOG_DEBUG, "TX >> %s\r\n", text);
    if (req->flags & HTTP_REQ_FLAG_AUTH) {
        // A failed build returns 0 and leaves an empty string, so the request goes out without
        // credentials.
        n += http_build_auth_header(req, "GET", text + n, (int)sizeof(text) - n);
    }
    // Room for CR LF and the NUL.
    if (n + 3 > (int)sizeof(text)) {
        return -1;
    }
    memcpy(text + n, "\r\n", 3);
    n += 2;
    bool sent = send_all_logged(req, text, n);
    // Wiped because it may hold the Authorization value.
    explicit_bzero(text, sizeof(text));
    if (!sent) {
        return -1;
    }
    // Only the header is read; the status code is all that is used.
    if (!rx_response(req, timeout_ms, true)) {
        log_print(LOG_ERROR, "%s, no answer from %s:%d\r\n", "http_test", req->host, req->port);
        return -1;
    }
    return req->msg->msg_sub_type;
}

}  // namespace

bool http_set_ca_file(const char* path)
{
    // NULL clears the path; a path that would be cut is refused, not truncated.
    if (path != NULL && strlen(path) >= sizeof(g_ca_file)) {
        return false;
    }
    sys_os_lock_mutex(ca_lock());
    snprintf(g_ca_file, sizeof(g_ca_file), "%s", path != NULL ? path : "");
    sys_os_unlock_mutex(ca_lock());
    return true;
}

bool http_cln_connect(HTTPREQ* req, int timeout_ms)
{
    if (req == NULL) {
        return false;
    }
    if (req->sock > 0) {
        log_print(LOG_ERROR, "%s, already connected\r\n", "http_cln_connect");
        return false;
    }
    if (req->port <= 0 || req->port > 65535 || req->host[0] == '\0') {
        log_print(LOG_ERROR, "%s, no host or port\r\n", "http_cln_connect");
        return false;
    }
    HOST_ADDR_INFO ai;
    // IPv4 comes first when both kinds of address exist; the other is not tried if the connect
    // fails.
    if (!get_host_addr(req->host, HOST_ADDR_TCP, &ai) || (!ai.hasV4 && !ai.hasV6)) {
        log_print(LOG_ERROR, "%s, get_host_addr(%s) failed\r\n", "http_cln_connect", req->host);
        return false;
    }
    int fd;
    if (ai.hasV4) {
        ai.addr4.sin_port = htons((uint16_t)req->port);
        fd = tcp_connect_stoppable((sockaddr*)&ai.addr4, timeout_ms, req->stop, NULL);
        req->family = AF_INET;
    } else {
        ai.addr6.sin6_port = htons((uint16_t)req->port);
        fd = tcp_connect_stoppable((sockaddr*)&ai.addr6, timeout_ms, req->stop, NULL);
        req->family = AF_INET6;
    }
    if (fd <= 0) {
        log_print(LOG_ERROR, "%s, tcp_connect_timeout\r\n", "http_cln_connect");
        return false;
    }
    req->sock = fd;
    // A failed handshake closes the socket again through http_cln_free_req, leaving the request
    // unconnected.
    if ((req->flags & HTTP_REQ_FLAG_TLS) && !http_cln_ssl_conn(req, timeout_ms)) {
        http_cln_free_req(req);
        return false;
    }
    return true;
}

bool http_cln_ssl_conn(HTTPREQ* req, int timeout_ms)
{
    if (req == NULL || req->sock <= 0 || req->host[0] == '\0') {
        return false;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        log_print(LOG_ERROR, "%s, SSL_CTX_new failed!\r\n", "http_cln_ssl_conn");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With peer verification on, SSL_connect fails unless the chain reaches a trusted CA, from the
    // system store or the extra file.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_default_verify_paths(ctx);
    char ca[512];
    get_ca_file(ca, sizeof(ca));
    if (ca[0] != '\0' && SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1) {
        log_print(LOG_ERROR, "%s, load CA file %s failed!\r\n", "http_cln_ssl_conn", ca);
        SSL_CTX_free(ctx);
        return false;
    }

    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // The receive timeout bounds the blocking handshake and stays on the socket for later reads.
    setsockopt(req->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the connection keeps its own reference
    if (ssl == NULL) {
        log_print(LOG_ERROR, "%s, SSL_new failed!\r\n", "http_cln_ssl_conn");
        return false;
    }

    // The name to verify: an IP literal against the IP addresses of the
    // certificate; a host name against its DNS names, and sent as SNI, which
    // never carries a literal address (RFC 6066 §3).
    bool named;
    if (is_ip_addr(req->host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), req->host) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(ssl, req->host) == 1 && SSL_set1_host(ssl, req->host) == 1;
    }
    ERR_clear_error();
    if (!named || SSL_set_fd(ssl, req->sock) != 1 || SSL_connect(ssl) != 1) {
        log_print(LOG_ERROR, "%s, SSL_connect failed!\r\n", "http_cln_ssl_conn");
        SSL_free(ssl);
        ERR_clear_error();
        return false;
    }

    // The lock exists only after a successful handshake; until then req->ssl is NULL and no TLS
    // call touches it.
    req->ssl_lock = sys_os_create_mutex();
    if (req->ssl_lock == NULL) {
        log_print(LOG_ERROR, "%s, sys_os_create_mutex failed!\r\n", "http_cln_ssl_conn");
        SSL_free(ssl);
        return false;
    }
    req->ssl = ssl;
    req->ssl_fatal = 0;
    return true;
}

int http_cln_tx(HTTPREQ* req, const char* data, int len)
{
    if (req == NULL || req->sock <= 0) {
        return -1;
    }
    if (data == NULL || len <= 0) {
        return 0;
    }
    if (req->flags & HTTP_REQ_FLAG_TLS) {
        if (req->ssl == NULL) {
            return 0;
        }
        sys_os_lock_mutex(req->ssl_lock);
        ERR_clear_error();
        int n = SSL_write(req->ssl, data, len);
        if (n <= 0) {
            int err = SSL_get_error(req->ssl, n);
            if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
                req->ssl_fatal = 1;
            }
        }
        sys_os_unlock_mutex(req->ssl_lock);
        return n;
    }
    // A peer that has gone must show up as a failed send, not as SIGPIPE.
    return (int)send(req->sock, data, len, MSG_NOSIGNAL);
}

int http_cln_wait_readable(HTTPREQ* req, int wait_ms)
{
    if (req == NULL || req->sock <= 0) {
        return -1;
    }
    return wait_readable(req, wait_ms);
}

int http_cln_rx_some(HTTPREQ* req, char* buf, int n)
{
    if (req == NULL || req->sock <= 0 || buf == NULL || n <= 0) {
        return -1;
    }
    return read_some(req, buf, n);
}

int http_cln_rx(HTTPREQ* req, char* buf, int len)
{
    // Wait of 0 makes this non-blocking: -2 when nothing is waiting, as for read_some's own -2.
    int w = http_cln_wait_readable(req, 0);
    if (w <= 0) {
        return w < 0 ? -1 : -2;
    }
    return http_cln_rx_some(req, buf, len);
}

bool http_cln_rx_timeout(HTTPREQ* req, int timeout_ms)
{
    if (req == NULL || !rx_response(req, timeout_ms, false)) {
        log_print(LOG_ERROR, "%s, http_cln_rx failed\r\n", "http_cln_rx_timeout");
        return false;
    }
    return true;
}

void http_cln_free_req(HTTPREQ* req)
{
    if (req == NULL) {
        return;
    }
    if (req->ssl != NULL) {
        // Taking the lock lets a thread still inside a TLS call finish before the session is
        // freed.
        sys_os_lock_mutex(req->ssl_lock);
        // After a fatal error the session must not be shut down (and the
        // peer has usually gone): only free it.
        if (!req->ssl_fatal) {
            SSL_shutdown(req->ssl);
        }
        SSL_free(req->ssl);
        req->ssl = NULL;
        ERR_clear_error();
        sys_os_unlock_mutex(req->ssl_lock);
    }
    if (req->ssl_lock != NULL) {
        sys_os_destroy_sem(req->ssl_lock);
        req->ssl_lock = NULL;
    }
    req->ssl_fatal = 0;
    if (req->sock > 0) {
        close(req->sock);
        req->sock = 0;
    }
    free(req->big_buf);
    req->big_buf = NULL;
    http_free_msg(req->msg);
    req->msg = NULL;
    // With rx_data NULL, the next rx_response starts again on rx_buf, and any bytes held are
    // dropped.
    req->rx_data = NULL;
    req->rx_len = 0;
    req->rx_size = 0;
    req->hdr_len = 0;
    req->ctt_len = 0;
}

// Meant for after a 401 held in req->msg. Picks Digest when a challenge can be answered, else
// Basic when offered. It returns true only for Digest; callers see Basic in auth_mode. A NULL user
// or pass keeps the stored one.
bool http_cln_auth_set(HTTPREQ* req, const char* user, const char* pass)
{
    if (req == NULL) {
        return false;
    }
    if (user != NULL) {
        snprintf(req->auth.user, sizeof(req->auth.user), "%s", user);
    }
    if (pass != NULL) {
        snprintf(req->auth.pass, sizeof(req->auth.pass), "%s", pass);
    }
    req->flags |= HTTP_REQ_FLAG_AUTH;

    if (req->msg != NULL && http_get_digest_info(req->msg, &req->auth)) {
        req->auth_mode = HTTP_AUTH_DIGEST;
        // The digest-uri is the request path, the Request-URI the Digest response answers.
        snprintf(req->auth.uri, sizeof(req->auth.uri), "%s", req->path);
        return true;
    }
    if (req->msg != NULL && http_has_basic_challenge(req->msg)) {
        req->auth_mode = HTTP_AUTH_BASIC;
    } else {
        // Digest we cannot answer, or no challenge at all: never fall back
        // to sending the password in clear.
        req->auth_mode = HTTP_AUTH_NONE;
        log_print(LOG_WARN, "%s, no usable authentication challenge from %s\r\n",
                  "http_cln_auth_set", req->host);
    }
    return false;
}

int http_build_auth_header(HTTPREQ* req, const char* method, char* buf, int size)
{
    static const char kName[] = "Authorization: ";
    const int name_len = (int)sizeof(kName) - 1;
    if (req == NULL || buf == NULL || size <= name_len + 2) {
        return 0;
    }
    int n;
    if (req->auth_mode == HTTP_AUTH_DIGEST) {
        n = http_auth_digest_value(&req->auth, method, buf + name_len, size - name_len);
    } else if (req->auth_mode == HTTP_AUTH_BASIC) {
        n = http_auth_basic_value(&req->auth, buf + name_len, size - name_len);
    } else {
        return 0;
    }
    // The + 3 covers CR LF and the NUL. On failure the whole buffer is wiped, since the value may
    // already hold credentials.
    if (n <= 0 || name_len + n + 3 > size) {
        explicit_bzero(buf, size);
        buf[0] = '\0';
        return 0;
    }
    memcpy(buf, kName, name_len);
    memcpy(buf + name_len + n, "\r\n", 3);
    return name_len + n + 2;
}

bool http_cln_setup_url(HTTPREQ* req, const char* url, const char* user, const char* pass)
{
    if (req == NULL || url == NULL) {
        return false;
    }
    // The record is zeroed, so any socket or buffer it held must be freed beforehand. Credentials
    // in the URL win over user and pass; a scheme other than http or https leaves port 0 and
    // fails.
    memset(req, 0, sizeof(*req));
    char scheme[32];
    char url_user[64];
    char url_pass[64];
    int port = -1;
    url_split(url, scheme, sizeof(scheme), url_user, sizeof(url_user), url_pass, sizeof(url_pass),
              req->host, sizeof(req->host), &port, req->path, sizeof(req->path));
    if (strcasecmp(scheme, "https") == 0) {
        req->flags |= HTTP_REQ_FLAG_TLS;
        req->port = port > 0 ? port : 443;
    } else if (strcasecmp(scheme, "http") == 0) {
        req->port = port > 0 ? port : 80;
    }
    // Host and path go into the request line: nothing may split it.
    bool ok = req->port != 0 && req->host[0] != '\0' && !has_ctl_or_blank(req->host) &&
              !has_ctl_or_blank(req->path);
    if (ok) {
        if (req->path[0] == '\0') {
            strcpy(req->path, "/");
        }
        snprintf(req->auth.user, sizeof(req->auth.user), "%s",
                 url_user[0] != '\0' ? url_user : (user != NULL ? user : ""));
        snprintf(req->auth.pass, sizeof(req->auth.pass), "%s",
                 url_pass[0] != '\0' ? url_pass : (pass != NULL ? pass : ""));
        snprintf(req->auth.uri, sizeof(req->auth.uri), "%s", req->path);
    } else {
        // Wiped rather than left half filled, since it may hold the password.
        explicit_bzero(req, sizeof(*req));
    }
    explicit_bzero(url_pass, sizeof(url_pass));
    return ok;
}

bool http_test(const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms,
               STOP_EVENT* stop)
{
    if (url == NULL) {
        return false;
    }
    HTTPREQ req;
    bool ok = false;
    if (!http_cln_setup_url(&req, url, user, pass)) {
        char masked[300];
        url_mask_password(url, masked, sizeof(masked));
        log_print(LOG_ERROR, "%s, unusable url %s\r\n", "http_test", masked);
        goto done;
    }
    req.stop = stop;

    // A second round runs only after a 401 to a request without credentials, using the challenge
    // kept in req.msg.
    for (int attempt = 0; attempt < 2; attempt++) {
        int status = test_once(&req, timeout_ms);
        if (status == 200) {
            if (ctt_type != NULL) {
                *ctt_type = req.msg->ctt_type;
            }
            ok = true;
            break;
        }
        if (status == 401 && !(req.flags & HTTP_REQ_FLAG_AUTH)) {
            http_cln_auth_set(&req, NULL, NULL);
            if (req.auth_mode == HTTP_AUTH_NONE) {
                break;
            }
            // The connection is reopened; http_cln_free_req frees the challenge message but keeps
            // req.auth and auth_mode for the retry.
            http_cln_free_req(&req);
            continue;
        }
        if (status >= 0) {
            log_print(LOG_ERROR, "%s, %s:%d answered %d\r\n", "http_test", req.host, req.port,
                      status);
        }
        break;
    }

done:
    http_cln_free_req(&req);
    // http_cln_free_req leaves the credentials in place, so they are wiped here.
    explicit_bzero(&req.auth, sizeof(req.auth));
    return ok;
}
