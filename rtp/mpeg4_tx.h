// MPEG-4 Visual over RTP (RFC 6416): a VOP (with any configuration headers
// in front of it) split at the payload limit, one timestamp, the marker on
// its last packet.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

int rtp_mpeg4_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts);
