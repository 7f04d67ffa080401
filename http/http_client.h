// HTTP/1.1 client connection: connect, TLS, send, receive one response with
// a time limit, authentication and teardown; and http_test, the probe that
// tells an RTSP-over-HTTP tunnel from other HTTP servers.
#pragma once

#include <stdint.h>

#include "base/stop_event.h"
#include "http/http_auth.h"
#include "http/http_msg.h"

typedef struct ssl_st SSL;

enum {
    HTTP_REQ_FLAG_AUTH = 0x01,  // requests carry an Authorization line
    HTTP_REQ_FLAG_TLS = 0x02,
};

enum {
    HTTP_AUTH_BASIC = 0,
    HTTP_AUTH_DIGEST = 1,
    HTTP_AUTH_NONE = 2,  // the server offered nothing we may answer
};

// Largest response body http_cln_rx_timeout accepts (tunnel and probe
// answers), and the largest header block.
#define HTTP_RX_MAX_BODY (64 * 1024)
#define HTTP_RX_MAX_HDR (8 * 1024)

struct HTTPREQ {
    uint8_t flags;  // HTTP_REQ_FLAG_*
    int sock;       // 0 when closed
    int port;
    char host[256];
    char path[256];  // with the query
    int family;      // AF_INET or AF_INET6 once connected
    char rx_buf[2048];
    char* big_buf;  // heap buffer for a message larger than rx_buf
    char* rx_data;  // rx_buf or big_buf
    int rx_len;     // bytes held; after a response, the bytes that followed it
    int hdr_len;
    int ctt_len;
    char boundary[256];
    int rx_size;    // capacity of rx_data
    HTTPMSG* msg;   // the last response
    AUTH_INFO auth;
    int auth_mode;  // HTTP_AUTH_*
    SSL* ssl;
    void* ssl_lock;     // serialises SSL_read, SSL_write and the shutdown
    uint8_t ssl_fatal;  // the TLS session failed: no close_notify may follow
    STOP_EVENT* stop;   // when set, the connect and the answer waits end early
};

// An extra CA file (PEM) trusted besides the system store by every later TLS
// connection; NULL or "" removes it. false when the path is too long.
bool http_set_ca_file(const char* path);

// Fills a zeroed request from an http:// or https:// URL: TLS flag, host,
// port (80 or 443 by default), path ("/" when empty, also the Digest uri)
// and credentials (the URL's win over user and pass). false, with the record
// wiped, for another scheme, an empty host, or a host or path holding
// blanks or control characters (they would split the request line).
bool http_cln_setup_url(HTTPREQ* req, const char* url, const char* user, const char* pass);

// Resolves host (IPv4 preferred), connects within timeout_ms and, with
// HTTP_REQ_FLAG_TLS, runs the TLS handshake.
bool http_cln_connect(HTTPREQ* req, int timeout_ms);
// TLS handshake on the connected socket. The server's chain is verified
// against the system trust store (and the http_set_ca_file file) and its
// name against host; a failed verification fails the handshake.
bool http_cln_ssl_conn(HTTPREQ* req, int timeout_ms);
// Bytes sent (no retry on a short write), -1 without a socket.
int http_cln_tx(HTTPREQ* req, const char* data, int len);
// Reads what has arrived on the connection (after a response: the stream
// behind it), through TLS when the connection has it: > 0 bytes, 0 the peer
// closed, -1 an error, -2 nothing to read now. Does not wait.
int http_cln_rx(HTTPREQ* req, char* buf, int len);
// Receives one whole response into req->msg. A body without Content-Length
// (image/jpeg, or data right behind the header) is read until the peer
// closes. Bodies above HTTP_RX_MAX_BODY are refused.
bool http_cln_rx_timeout(HTTPREQ* req, int timeout_ms);
// For clients that read a stream themselves (MJPEG): waits up to wait_ms
// for data (TLS data already decrypted counts): 1 readable, 0 not yet, -1
// error; then reads what is there: > 0 bytes, 0 the peer closed, -1 error,
// -2 nothing yet (a TLS record without application data).
int http_cln_wait_readable(HTTPREQ* req, int wait_ms);
int http_cln_rx_some(HTTPREQ* req, char* buf, int n);
// Closes TLS and the socket and frees buffers and msg; host, path, flags and
// credentials stay for a new connection.
void http_cln_free_req(HTTPREQ* req);

// Stores user and password (NULL keeps the stored one) and picks the scheme
// from the last response: Digest when it offers a usable Digest challenge,
// Basic only when it offers Basic, else none. Requests carry an
// Authorization line from now on. true when Digest was chosen.
bool http_cln_auth_set(HTTPREQ* req, const char* user, const char* pass);
// "Authorization: ...\r\n" for method; its length, 0 when there is none.
int http_build_auth_header(HTTPREQ* req, const char* method, char* buf, int size);

// GETs an http:// or https:// URL (one authenticated retry after a 401) and
// reports the content-type id of a 200 answer. A set stop (may be NULL) ends
// the connect and the wait for the answer within 50 ms, as a failure; name
// resolution and a TLS handshake still run to their own time-outs.
bool http_test(const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms,
               STOP_EVENT* stop = nullptr);
