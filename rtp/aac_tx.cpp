/*
 * Sends a raw AAC frame as RFC 3640 AAC-hbr packets. Any ADTS header is dropped first, and the
 * same 4-byte AU-header section goes in front of every fragment.
 */
#include "rtp/aac_tx.h"

#include "base/byte_order.h"

int rtp_aac_adts_header_len(const uint8_t* data, int len)
{
    // Syncword 0xFFF, layer 00 (ISO/IEC 13818-7 6.2.1); protection_absent 0
    // adds a 16-bit CRC.
    if (len < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return 0;
    }
    // Masking with 0xF6 ignores the version bit and protection_absent. A second byte of 0xF1 or
    // 0xF9 gives 7, and 0xF0 gives 9 because of the CRC.
    int hlen = (data[1] & 0x01) ? 7 : 9;
    return len >= hlen ? hlen : 0;
}

int rtp_aac_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts)
{
    int skip = rtp_aac_adts_header_len(data, len);
    data += skip;
    len -= skip;
    if (len <= 0) {
        return 0;
    }
    if (len > RTP_AAC_MAX_AU) {
        return RTP_TX_REFUSED;
    }
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE + 4];
    const int base = RTP_TX_PREFIX + RTP_HEADER_SIZE;
    put_be16(head + base, 16);  // AU-headers-length in bits
    put_be16(head + base + 2, (uint16_t)(len << 3));  // AU-size, AU-Index 0
    // Example: 3000 bytes with max_payload 1400 leave room for 1396 per packet and go out as 1396,
    // 1396 and 208 bytes, with the marker on the third.
    const int room = st->max_payload - 4;
    int packets = 0;
    for (int pos = 0; pos < len;) {
        int n = len - pos < room ? len - pos : room;
        struct iovec slice = {(void*)(data + pos), (size_t)n};
        pos += n;
        if (rtp_tx_send(st, out, head, base + 4, &slice, 1, pos == len, ts) < 0) {
            return RTP_TX_FAILED;
        }
        packets++;
    }
    return packets;
}
