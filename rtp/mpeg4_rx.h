// MPEG-4 Part 2 video depacketizer (RFC 6416): the elementary stream of one
// frame (one RTP timestamp) collected until the marker bit. The decoder
// configuration from the description ("config=") can be set to lead every
// frame, so that each one decodes on its own.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

bool mpeg4_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner);
void mpeg4_rx_deinit(RTP_RX_INFO* ctx);
// Places config in front of every frame; false when it does not fit.
bool mpeg4_rx_set_config(RTP_RX_INFO* ctx, const uint8_t* config, int len);

bool mpeg4_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool mpeg4_data_rx(RTP_RX_INFO* ctx);
