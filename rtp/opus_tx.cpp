#include "rtp/opus_tx.h"

int rtp_opus_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts)
{
    if (len <= 0) {
        return 0;
    }
    if (len > st->max_payload) {
        return RTP_TX_REFUSED;
    }
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE];
    struct iovec slice = {(void*)data, (size_t)len};
    // Without DTX there are no talkspurts: only the first packet is marked
    // (RFC 7587 §4.1, RFC 3551 §4.1).
    bool marker = !st->started;
    return rtp_tx_send(st, out, head, sizeof(head), &slice, 1, marker, ts) < 0 ? RTP_TX_FAILED : 1;
}
