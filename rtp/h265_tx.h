// H.265 over RTP (RFC 7798): a NAL unit that fits the payload limit is one
// packet, a larger one fragmentation units (FU).
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// As rtp_h264_tx, for H.265 NAL units.
int rtp_h265_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au);
