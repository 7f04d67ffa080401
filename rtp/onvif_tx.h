// ONVIF metadata over RTP ("vnd.onvif.metadata", ONVIF Streaming §5.2.1.1):
// one XML document split at the payload limit, one timestamp, the marker on
// the packet that ends the document.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

int rtp_onvif_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts);
