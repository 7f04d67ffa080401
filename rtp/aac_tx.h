// AAC over RTP in the AAC-hbr mode of RFC 3640: each packet starts with an
// AU-headers section of one 16-bit AU header (13-bit size, 3-bit index).
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// Largest access unit the 13-bit size field can announce.
#define RTP_AAC_MAX_AU 8191

// One raw AAC frame (an ADTS header in front is dropped) with timestamp ts;
// a frame above the payload limit is fragmented, each fragment announcing
// the whole frame's size (RFC 3640 §3.2.3.1), the marker on the last.
// Packets sent, RTP_TX_FAILED, or RTP_TX_REFUSED for a frame above
// RTP_AAC_MAX_AU.
int rtp_aac_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts);

// Length of the ADTS header data starts with (7, or 9 with a CRC), 0 when
// it starts with none.
int rtp_aac_adts_header_len(const uint8_t* data, int len);
