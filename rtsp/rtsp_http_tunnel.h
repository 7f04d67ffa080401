// RTSP tunnelled over HTTP: a GET connection that carries everything the
// server sends (answers and interleaved media, as they are) and a POST
// connection that carries our requests as Base64 text, the endless body of
// one POST; both name the same x-sessioncookie.
#pragma once

#include <sys/uio.h>

#include "rtsp/rtsp_rcua.h"

// Opens both connections (TLS for https://), then sends OPTIONS. false when
// a connection or the GET answer fails (logged; a second 401 reports
// RTSP_EV_AUTH_FAILED).
bool rtsp_over_http_start(RCUA* p_rua);
// One readiness of the GET connection. RTSP_RX_END or RTSP_RX_DATA.
int rtsp_over_http_rx(RCUA* p_rua);
// Writes one message (len bytes in iov) on the POST connection as Base64;
// the caller holds tx_mutex. Bytes written, 0 without a connection, -1.
int rtsp_http_tunnel_send(RCUA* p_rua, const struct iovec* iov, int iovcnt, int len);
// Socket of the GET connection (the one the receive thread waits on), 0 when none.
int rtsp_http_tunnel_fd(RCUA* p_rua);
// Closes and frees both connections.
void rtsp_http_tunnel_free(RCUA* p_rua);
