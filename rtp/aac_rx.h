// AAC depacketizer (RFC 3640, mode AAC-hbr and the other AU-header modes):
// the AU-header section gives the size of each access unit in the packet;
// every AU leaves as one raw AAC frame (no ADTS header). An AU larger than
// one packet arrives in fragments of one timestamp and leaves when whole.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

// The AU-header field sizes of the description (sizelength 1..16,
// indexlength and indexdeltalength 0..8). false for sizes outside those
// bounds (logged) or when the allocation fails.
// sizelength 1..16, indexlength and indexdeltalength 0..8.
bool aac_rx_sizes_valid(int sizelength, int indexlength, int indexdeltalength);
bool aac_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner, int sizelength, int indexlength,
                 int indexdeltalength);
void aac_rx_deinit(RTP_RX_INFO* ctx);
// Samples per AU, from the AudioSpecificConfig of the description (960 or
// 1024): the AUs of one packet leave with timestamps this far apart.
void aac_rx_set_frame_samples(RTP_RX_INFO* ctx, int samples);

bool aac_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool aac_data_rx(RTP_RX_INFO* ctx);

// Samples per frame of an AudioSpecificConfig (ISO 14496-3 §1.6.2.1): 960
// when its frameLengthFlag is set, else 1024.
int aac_config_frame_samples(const uint8_t* config, int len);
