#include "rtp/mpeg4_tx.h"

int rtp_mpeg4_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts)
{
    // RFC 6416 §5.1: the marker ends a VOP, all its packets share its time.
    return rtp_tx_split(st, out, data, len, ts, true);
}
