// RTSP over WebSocket (the ONVIF streaming binding): one upgraded HTTP
// connection; each of our messages travels as one masked binary frame, the
// server's frames carry its answers and interleaved media as one stream.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "rtsp/rtsp_rcua.h"

// Subprotocol the ONVIF streaming specification names for RTSP.
#define RTSP_WS_PROTOCOL "rtsp.onvif.org"

// Upgrades the connection (TLS for wss://), then sends OPTIONS. false when
// the connection or the upgrade fails (logged; a second 401 reports
// RTSP_EV_AUTH_FAILED).
bool rtsp_over_ws_start(RCUA* p_rua);
// One readiness of the WebSocket. RTSP_RX_END or RTSP_RX_DATA.
int rtsp_over_ws_rx(RCUA* p_rua);
// Handles every whole frame in the receive buffer; false ends the session
// (close frame, a frame that must be refused).
bool rtsp_ws_data_process(RCUA* p_rua);
// Frames len bytes (the pieces of iov) with opcode, masked, and writes the
// frame; the caller holds tx_mutex. Bytes written, 0 without a connection, -1.
int rtsp_ws_send(RCUA* p_rua, const struct iovec* iov, int iovcnt, int len, uint8_t opcode);
// Socket of the WebSocket, 0 when none.
int rtsp_ws_tunnel_fd(RCUA* p_rua);
// Closes and frees the connection and the receive buffer.
void rtsp_ws_tunnel_free(RCUA* p_rua);
