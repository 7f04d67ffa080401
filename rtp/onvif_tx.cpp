/*
 * Hands one document to rtp_tx_split under a single timestamp.
 */
#include "rtp/onvif_tx.h"

int rtp_onvif_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts)
{
    return rtp_tx_split(st, out, data, len, ts, true);
}
