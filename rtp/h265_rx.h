// H.265 depacketizer (RFC 7798): single NAL units, aggregation packets and
// fragmentation units, with or without DON fields, rebuilt into Annex B
// access units, one callback per access unit, with the first VPS, SPS and
// PPS of the stream cached for late subscribers.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

bool h265_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner);
void h265_rx_deinit(RTP_RX_INFO* ctx);
// DON fields are present when the description has sprop-max-don-diff > 0
// (sprop-depack-buf-nalus > 0 implies it).
void h265_rx_set_donl(RTP_RX_INFO* ctx, bool donl);

bool h265_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool h265_data_rx(RTP_RX_INFO* ctx);

// true when a payload begins an access unit: a parameter set, delimiter or
// prefix SEI, or the first slice segment of a picture.
bool h265_payload_starts_au(const uint8_t* p, int n, bool donl);
