// G.726 over RTP (RFC 3551 §4.5.4): code words packed from the least
// significant bit of each octet up ("G726-16/24/32/40"). Encoders that write
// ITU-T/AAL2 order (the first code word in the most significant bits, as
// FFmpeg's "g726") are repacked in place before sending.
#pragma once

#include <stdint.h>

#include "rtp/pcm_tx.h"

// Repacks the whole groups of eight bits-bit code words (bits bytes each) of
// data from most-significant-first to RFC 3551 order, in place; a trailing
// part of a group is left alone.
void rtp_g726_repack(uint8_t* data, int len, int bits);

// Repacks data (writable) and sends it as rtp_pcm_tx does.
int rtp_g726_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, uint8_t* data, int len, uint32_t ts, int bits);
