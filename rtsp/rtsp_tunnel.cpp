/*
 * Helpers for the HTTP legs of an RTSP-over-HTTP tunnel: making the request for the server,
 * connecting it (over TLS when the URL asks for it, with a fallback port), sending one request
 * header with an optional Authorization line, reading its answer and freeing the request.
 * rtsp_tunnel_request drives the rest: connect, compose, write, wait for the status, and after a
 * first 401 set the credentials, drop the connection and try once more. Freeing the request, or
 * its connection, happens under sock_mutex.
 */
#include "rtsp/rtsp_tunnel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_conn.h"

namespace {

// Longest wait for the rest of a TLS record once its first bytes came: the
// receive thread must not hold the connection's TLS lock for long.
const int k_tls_record_wait_ms = 200;

// Header from the callback, then an Authorization line when the request carries credentials, then
// the blank line. *auth_at is the length before the Authorization line; with a 120-byte header and
// a 60-byte line the result is 182 with a NUL at 182.
int header_with_auth(RCUA* p_rua, HTTPREQ* req, const char* method, TunnelHeaderFn header, char* buf, int size,
                     int* auth_at)
{
    int n = header(p_rua, req, buf, size);
    if (n < 0) {
        return -1;
    }
    *auth_at = n;
    if (req->flags & HTTP_REQ_FLAG_AUTH) {
        int a = http_build_auth_header(req, method, buf + n, size - n);
        if (a <= 0) {
            log_print(LOG_ERROR, "%s, no Authorization line\r\n", "rtsp_tunnel_request");
            return -1;
        }
        n += a;
    }
    // Room for "\r\n" and its NUL is needed.
    if (n + 3 > size) {
        return -1;
    }
    memcpy(buf + n, "\r\n", 3);
    return n + 2;
}

}  // namespace

HTTPREQ* rtsp_tunnel_new_req(RCUA* p_rua, uint16_t tunnel_port, const char* tls_scheme)
{
    HTTPREQ* req = (HTTPREQ*)calloc(1, sizeof(HTTPREQ));
    if (req == NULL) {
        log_print(LOG_ERROR, "%s, calloc failed\r\n", "rtsp_tunnel_new_req");
        return NULL;
    }
    // The tunnel port replaces only the default RTSP port; a port given in the URL is kept.
    req->port = (p_rua->port == RTSP_DEFAULT_PORT && tunnel_port != 0) ? tunnel_port : p_rua->port;
    snprintf(req->host, sizeof(req->host), "%s", p_rua->host);
    snprintf(req->path, sizeof(req->path), "%s", p_rua->path[0] != '\0' ? p_rua->path : "/");
    // TLS when full_url starts with tls_scheme, compared case-insensitively.
    if (strncasecmp(p_rua->full_url, tls_scheme, strlen(tls_scheme)) == 0) {
        req->flags |= HTTP_REQ_FLAG_TLS;
    }
    return req;
}

void rtsp_tunnel_free_req(RCUA* p_rua, HTTPREQ** req)
{
    if (*req == NULL) {
        return;
    }
    // *req is cleared under the mutex before the request is freed, so code holding sock_mutex sees
    // a live request or NULL.
    sys_os_lock_mutex(p_rua->sock_mutex);
    HTTPREQ* r = *req;
    *req = NULL;
    http_cln_free_req(r);
    sys_os_unlock_mutex(p_rua->sock_mutex);
    explicit_bzero(&r->auth, sizeof(r->auth));
    free(r);
}

bool rtsp_tunnel_connect(RCUA* p_rua, HTTPREQ* req, uint16_t alt_port, const char* who)
{
    int family = 0;
    int fd = rtsp_conn_connect(p_rua, req->host, req->port, &family, who);
    // The alternative port is tried only when the first connect failed, it differs from the first
    // port and the client still runs.
    if (fd <= 0 && alt_port != 0 && alt_port != req->port && rcua_running(p_rua)) {
        req->port = alt_port;
        fd = rtsp_conn_connect(p_rua, req->host, req->port, &family, who);
    }
    if (fd <= 0) {
        return false;
    }
    req->family = family;
    if (req->flags & HTTP_REQ_FLAG_TLS) {
        // TLS writes block: a peer that stops reading fails them after a
        // while instead of holding the connection's locks for good.
        timeval tv;
        // A stall limit of 2500 ms gives 2 s and 500000 microseconds.
        tv.tv_sec = rcua_tx_stall_ms(p_rua) / 1000;
        tv.tv_usec = (rcua_tx_stall_ms(p_rua) % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    // The socket is published before the TLS handshake runs.
    if (!rtsp_conn_publish(p_rua, &req->sock, fd)) {
        return false;
    }
    if ((req->flags & HTTP_REQ_FLAG_TLS) && !http_cln_ssl_conn(req, p_rua->conn_timeout * 1000)) {
        log_print(LOG_ERROR, "%s, TLS with %s:%d failed\r\n", who, req->host, req->port);
        return false;
    }
    return true;
}

int rtsp_tunnel_request(RCUA* p_rua, HTTPREQ* req, uint16_t alt_port, const char* method,
                        TunnelHeaderFn header, bool await, const char* who)
{
    // At most two rounds: the second runs only after a 401 on the first.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!rtsp_tunnel_connect(p_rua, req, alt_port, who)) {
            return -1;
        }
        char text[2048];
        int auth_at = 0;
        int len = header_with_auth(p_rua, req, method, header, text, sizeof(text), &auth_at);
        if (len < 0) {
            log_print(LOG_ERROR, "%s, request header does not fit\r\n", who);
            return -1;
        }
        // The logged copy leaves the Authorization line out.
        log_print(LOG_DEBUG, "TX >> %.*s\r\n\r\n", auth_at, text);
        int n = rtsp_http_write_all(req, text, len, rcua_tx_stall_ms(p_rua), who);
        // The text may hold an Authorization line, so it is wiped whatever the write did.
        explicit_bzero(text, sizeof(text));
        if (n != len) {
            log_print(LOG_ERROR, "%s, http_cln_tx failed\r\n", who);
            return -1;
        }
        // Without await the result is 0 once the whole header was written.
        if (!await) {
            return 0;
        }
        if (!http_cln_rx_timeout(req, p_rua->conn_timeout * 1000)) {
            log_print(LOG_ERROR, "%s, http_cln_rx_timeout failed\r\n", who);
            return -1;
        }
        int status = req->msg->msg_sub_type;
        if (status != 401) {
            return status;
        }
        // Credentials go out once: a second 401 means they are wrong.
        if ((req->flags & HTTP_REQ_FLAG_AUTH) || p_rua->auth.user[0] == '\0' ||
            (http_cln_auth_set(req, p_rua->auth.user, p_rua->auth.pass), req->auth_mode == HTTP_AUTH_NONE)) {
            log_print(LOG_ERROR, "%s, %s answered 401\r\n", who, req->host);
            rcua_notify(p_rua, RTSP_EV_AUTH_FAILED);
            return -1;
        }
        // The connection is freed before the retry; the next round connects again.
        sys_os_lock_mutex(p_rua->sock_mutex);
        http_cln_free_req(req);
        sys_os_unlock_mutex(p_rua->sock_mutex);
    }
    return -1;
}

void rtsp_tunnel_stream_mode(HTTPREQ* req)
{
    // Only TLS sockets get the 200 ms receive limit.
    if (req->flags & HTTP_REQ_FLAG_TLS) {
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = k_tls_record_wait_ms * 1000;
        setsockopt(req->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
}
