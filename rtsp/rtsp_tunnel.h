// What the HTTP and the WebSocket tunnel share: opening an HTTP connection
// (TLS for https and wss) to the session's host, and one HTTP request with
// its answer, a 401 answered once with the session's credentials.
#pragma once

#include "http/http_client.h"
#include "rtsp/rtsp_rcua.h"

// The request header of a tunnel connection without its Authorization line
// and final blank line, into buf: length, -1 when it does not fit.
typedef int (*TunnelHeaderFn)(RCUA* p_rua, HTTPREQ* req, char* buf, int size);

// A connection record for host and path of the session: the URL's port, or
// the configured tunnel port when the URL names the RTSP default 554; TLS
// when full_url starts with tls_scheme. NULL when out of memory (logged).
HTTPREQ* rtsp_tunnel_new_req(RCUA* p_rua, uint16_t tunnel_port, const char* tls_scheme);
// Closes (TLS shutdown included) and frees *req under sock_mutex.
void rtsp_tunnel_free_req(RCUA* p_rua, HTTPREQ** req);

// Connects req (TLS handshake included), its socket published for
// rtsp_close; when the connection fails and a configured tunnel port
// (alt_port, 0 = none) differs from req's, once more on that port. false
// when that fails (logged with who).
bool rtsp_tunnel_connect(RCUA* p_rua, HTTPREQ* req, uint16_t alt_port, const char* who);
// Connects, sends the header of header() with method's Authorization line
// once the connection has learned it needs one, and with await the answer:
// a 401 is answered once on a new connection with the session's user and
// password; a second one (or one we cannot answer) reports
// RTSP_EV_AUTH_FAILED. The status code of the answer (req->msg), or -1.
int rtsp_tunnel_request(RCUA* p_rua, HTTPREQ* req, uint16_t alt_port, const char* method,
                        TunnelHeaderFn header, bool await, const char* who);

// Receive-side settings of a tunnel connection that has become the
// session's control stream.
void rtsp_tunnel_stream_mode(HTTPREQ* req);
