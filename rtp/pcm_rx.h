// Depacketizer of the audio formats whose packets carry whole frames or
// whole runs of samples (G.711, G.726, G.722, Opus): each packet's payload
// leaves as one frame with the packet's own timestamp. The marker bit of
// these formats opens a talkspurt (RFC 3551 §4.1); it ends nothing.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

bool pcm_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner);
void pcm_rx_deinit(RTP_RX_INFO* ctx);

bool pcm_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool pcm_data_rx(RTP_RX_INFO* ctx);
