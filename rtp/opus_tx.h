// Opus over RTP (RFC 7587): one Opus packet per RTP packet, 48 kHz clock
// whatever the coded bandwidth, never fragmented.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// One Opus packet; 1, RTP_TX_FAILED, or RTP_TX_REFUSED when it exceeds the
// payload limit (RFC 7587 §4.2 has no fragmentation).
int rtp_opus_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts);
