/*
 * Builds the group size of each sample codec and sends a frame as packets of whole groups. Each
 * packet's timestamp is derived from the groups that come before it.
 */
#include "rtp/pcm_tx.h"

RTP_PCM_GROUP rtp_pcm_group_g711(int channels)
{
    RTP_PCM_GROUP g = {channels > 0 ? channels : 1, 1};
    return g;
}

RTP_PCM_GROUP rtp_pcm_group_g722()
{
    RTP_PCM_GROUP g = {1, 1};
    return g;
}

RTP_PCM_GROUP rtp_pcm_group_g726(int bits)
{
    // Bit counts outside 2..5 fall back to 2.
    RTP_PCM_GROUP g = {bits >= 2 && bits <= 5 ? bits : 2, 8};
    return g;
}

int rtp_pcm_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
               RTP_PCM_GROUP group)
{
    if (group.bytes <= 0 || group.ticks <= 0) {
        return 0;
    }
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE];
    // Example, G.726 at 4 bits ({4, 8}), max_payload 1400, len 2002: chunk 1400 and whole 2000,
    // giving packets at ts and at ts + 350 * 8 = ts + 2800.
    const int chunk = st->max_payload / group.bytes * group.bytes;
    const int whole = len / group.bytes * group.bytes;
    int packets = 0;
    for (int pos = 0; pos < whole;) {
        int n = whole - pos < chunk ? whole - pos : chunk;
        struct iovec slice = {(void*)(data + pos), (size_t)n};
        uint32_t t = ts + (uint32_t)(pos / group.bytes) * (uint32_t)group.ticks;
        bool marker = !st->started;
        if (rtp_tx_send(st, out, head, sizeof(head), &slice, 1, marker, t) < 0) {
            return RTP_TX_FAILED;
        }
        pos += n;
        packets++;
    }
    return packets;
}
