// H.264 depacketizer (RFC 6184, packetization modes 0 and 1): single NAL
// units, STAP-A and FU-A rebuilt into Annex B access units, one callback per
// access unit (all NAL units of one RTP timestamp), with the first SPS and
// PPS of the stream cached for late subscribers.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

bool h264_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner);
void h264_rx_deinit(RTP_RX_INFO* ctx);

// One RTP packet (header check, then the payload). false when it was dropped.
bool h264_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
// The payload step on the packet rtp_data_rx has just accepted.
bool h264_data_rx(RTP_RX_INFO* ctx);

// true when a payload begins an access unit: an access unit delimiter,
// parameter set or SEI, or the first slice of a picture (first_mb_in_slice 0).
bool h264_payload_starts_au(const uint8_t* p, int n);
