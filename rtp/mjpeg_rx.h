// JPEG depacketizer (RFC 2435): the scan data of one picture collected in
// fragment-offset order and rebuilt into a complete JPEG file (SOI, JFIF,
// DRI, DQT, SOF0, the standard Huffman tables, SOS, data, EOI), with
// in-band quantisation tables and restart markers.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

// width and height: the picture size of the description (a=x-dimensions),
// used when the RTP header's size bytes are 0 (pictures above 2040 pixels);
// 0 when unknown.
bool mjpeg_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner, int width, int height);
void mjpeg_rx_deinit(RTP_RX_INFO* ctx);

bool mjpeg_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool mjpeg_data_rx(RTP_RX_INFO* ctx);

// The JPEG headers of RFC 2435 Appendix B into out (at least 1024 bytes):
// type 0 (4:2:2) or 1 (4:2:0), the size in pixels, the restart interval
// (0 = none) and qlen bytes of quantisation tables (64: one table shared by
// all components, 128: luma then chroma). Length written.
int mjpeg_make_headers(uint8_t* out, int type, int width, int height, int dri, const uint8_t* qtables,
                       int qlen);
