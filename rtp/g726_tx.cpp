/*
 * Reorders G.726 code words in place from most-significant-first to RFC 3551 order, then sends
 * them as PCM.
 */
#include "rtp/g726_tx.h"

void rtp_g726_repack(uint8_t* data, int len, int bits)
{
    if (bits < 2 || bits > 5) {
        return;
    }
    const uint32_t mask = (1u << bits) - 1;
    for (int pos = 0; pos + bits <= len; pos += bits) {
        // Eight code words fill exactly bits bytes.
        uint64_t in = 0;
        for (int i = 0; i < bits; i++) {
            in = (in << 8) | data[pos + i];
        }
        uint64_t outw = 0;
        // Example with bits 4: byte 0xAB holds code word A, then B, and leaves as 0xBA, with the
        // first word in the low nibble.
        for (int j = 0; j < 8; j++) {
            uint64_t cw = (in >> (8 * bits - bits * (j + 1))) & mask;
            outw |= cw << (bits * j);
        }
        for (int i = 0; i < bits; i++) {
            data[pos + i] = (uint8_t)(outw >> (8 * i));
        }
    }
}

int rtp_g726_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, uint8_t* data, int len, uint32_t ts, int bits)
{
    rtp_g726_repack(data, len, bits);
    return rtp_pcm_tx(st, out, data, len, ts, rtp_pcm_group_g726(bits));
}
