// Depacketizer of the ONVIF metadata stream (vnd.onvif.metadata): the XML
// document of one RTP timestamp collected until the marker bit, which ends
// it. A document that lost a packet is dropped whole: half an XML document
// is of no use to anyone.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

bool onvif_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner);
void onvif_rx_deinit(RTP_RX_INFO* ctx);

bool onvif_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);
bool onvif_data_rx(RTP_RX_INFO* ctx);
