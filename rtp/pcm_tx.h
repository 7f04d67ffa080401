// Sample-based audio over RTP (RFC 3551 §4.5): G.711 A-law and µ-law,
// G.722 and G.726. A frame is cut only between whole groups of code words,
// and every packet carries the timestamp of its own first sample.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// The smallest run of whole code words: its bytes and its RTP clock ticks.
struct RTP_PCM_GROUP {
    int bytes;
    int ticks;
};

// G.711: one byte per sample and channel. G.722: one byte per tick of its
// 8000 Hz RTP clock (RFC 3551 §4.5.2: the clock runs at 8000 Hz although
// the codec samples at 16000). G.726 with bits 2..5 per sample: eight code
// words in bits bytes.
RTP_PCM_GROUP rtp_pcm_group_g711(int channels);
RTP_PCM_GROUP rtp_pcm_group_g722();
RTP_PCM_GROUP rtp_pcm_group_g726(int bits);

// Sends one frame from timestamp ts: packets of whole groups up to the
// payload limit, each stamped with its first group's time; only the first
// packet of the stream is marked (no silence suppression, RFC 3551 §4.1).
// A trailing part of a group is not sent. Packets sent or RTP_TX_FAILED.
int rtp_pcm_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
               RTP_PCM_GROUP group);
