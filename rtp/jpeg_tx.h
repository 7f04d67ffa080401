// JPEG over RTP (RFC 2435): baseline pictures with YUV 4:2:2 (type 0) or
// 4:2:0 (type 1) sampling and the standard Huffman tables; the picture's
// quantisation tables travel in the first packet (Q 255), a restart
// interval makes the type 64 + type with a restart marker header.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// What the packetizer read from a picture's headers.
struct RTP_JPEG_INFO {
    int type;              // 0 (4:2:2) or 1 (4:2:0); + 64 with a restart interval
    int width;             // pixels, from the frame header
    int height;
    int restart_interval;  // MCUs, 0 = none
    const uint8_t* qtables[2];  // luma and chroma tables (64 bytes each, zigzag order)
    const uint8_t* scan;   // entropy-coded data, up to the end-of-image marker
    int scan_len;
};

// Reads the markers of a JPEG picture up to its start of scan. Every segment
// length is checked against the picture before the segment is read. NULL on
// success, else why the picture cannot go out as RFC 2435 (for the log).
const char* rtp_jpeg_parse(const uint8_t* data, int len, RTP_JPEG_INFO* info);

// Sends one picture with timestamp ts; the marker on the last packet.
// Packets sent, RTP_TX_FAILED, or RTP_TX_REFUSED (why in *why when not
// NULL) for a picture RFC 2435 cannot carry.
int rtp_jpeg_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
                const char** why);
