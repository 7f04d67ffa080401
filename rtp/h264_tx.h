// H.264 over RTP (RFC 6184, packetization-mode 1): a NAL unit that fits the
// payload limit is one packet, a larger one FU-A fragments.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// Sends the NAL units of data (Annex B when length_size is 0, else
// length-prefixed with length_size-byte lengths) with timestamp ts; the last
// packet carries the marker when end_of_au (the access unit ends with these
// units). Packets sent, or RTP_TX_FAILED.
int rtp_h264_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au);
