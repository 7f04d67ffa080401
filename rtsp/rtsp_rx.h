// The receive paths of the client's one thread: one epoll set for the
// control connection and every media socket, and the splitter of the
// control stream, which carries RTSP messages and interleaved '$' frames
// (RFC 2326 §10.12) mixed, each possibly cut anywhere by the reads.
#pragma once

#include <stdint.h>

#include "rtsp/rtsp_rcua.h"

// Results of the receive functions.
enum {
    RTSP_RX_END = -1,   // end the connection
    RTSP_RX_IDLE = 1,   // a one-second wait passed without input
    RTSP_RX_DATA = 2,   // input handled
};

// Reads some bytes of the control stream into buf: > 0 bytes, 0 the peer
// closed, -1 an error, -2 nothing yet.
typedef int (*RtspStreamReader)(RCUA* p_rua, uint8_t* buf, int len);

// One wait of up to a second for the control connection and the media
// sockets, then everything that came. RTSP_RX_*.
int rtsp_epoll_rx(RCUA* p_rua);

// One readiness of the control connection: reads with reader into the
// receive buffer (or straight into the interleaved frame being collected)
// and takes out all that is complete. RTSP_RX_END or RTSP_RX_DATA.
int rtsp_stream_rx(RCUA* p_rua, RtspStreamReader reader, const char* who);
// The plain RTSP connection's reader step.
int rtsp_over_tcp_rx(RCUA* p_rua);

// Takes every complete message and frame out of rcv_buf; an incomplete
// frame moves to the interleaved buffer. RTSP_RX_END or RTSP_RX_DATA.
int rtsp_tcp_data_rx(RCUA* p_rua);
// Feeds len bytes of the control stream that arrived some other way (a
// WebSocket frame's payload, bytes read behind a tunnel's HTTP answer).
int rtsp_stream_feed(RCUA* p_rua, const uint8_t* data, int len);

// Frees the interleaved buffer.
void rtsp_rx_free(RCUA* p_rua);
