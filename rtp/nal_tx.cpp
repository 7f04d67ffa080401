/*
 * Packetizes NAL units. rtp_nal_units_tx walks an access unit with nal_iter, looking one unit
 * ahead, and hands each unit to a format-supplied send callback. rtp_nal_unit_tx sends one unit
 * whole, or as fragments behind a fragmentation header the caller builds.
 */
#include "rtp/nal_tx.h"

#include <string.h>

int rtp_nal_unit_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& u, int nal_header_len,
                    const uint8_t* fu, int fu_len, uint32_t ts, bool marker)
{
    // Room for the prefix, the RTP header and a fragmentation header of up to 4 bytes; fu_len is
    // checked against that bound below.
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE + 4];
    const int base = RTP_TX_PREFIX + RTP_HEADER_SIZE;
    if (u.len <= st->max_payload) {
        struct iovec slice = {(void*)u.data, (size_t)u.len};
        return rtp_tx_send(st, out, head, base, &slice, 1, marker, ts) < 0 ? RTP_TX_FAILED : 1;
    }
    // Returns 0 packets when the unit holds nothing past its header.
    if (u.len <= nal_header_len || fu_len < 1 || fu_len > 4) {
        return 0;
    }
    memcpy(head + base, fu, (size_t)fu_len);
    // Only the last fu byte gets the start and end bits; plain keeps its other bits the same in
    // every fragment.
    uint8_t* flags = head + base + fu_len - 1;
    const uint8_t plain = *flags;
    const int room = st->max_payload - fu_len;
    int packets = 0;
    // Example: u.len 3000, nal_header_len 1, fu_len 2 and max_payload 1400 give room 1398 and
    // fragments of 1398, 1398 and 203 bytes, so 3 packets.
    for (int pos = nal_header_len; pos < u.len;) {
        int n = u.len - pos < room ? u.len - pos : room;
        bool last = pos + n == u.len;
        *flags = (uint8_t)(plain | (pos == nal_header_len ? 0x80 : 0) | (last ? 0x40 : 0));
        struct iovec slice = {(void*)(u.data + pos), (size_t)n};
        if (rtp_tx_send(st, out, head, base + fu_len, &slice, 1, marker && last, ts) < 0) {
            return RTP_TX_FAILED;
        }
        pos += n;
        packets++;
    }
    return packets;
}

int rtp_nal_units_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size,
                     uint32_t ts, bool end_of_au, RtpNalSend send)
{
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, length_size);
    bool have = nal_iter_next(&it, &u);
    int packets = 0;
    while (have) {
        // One unit ahead: the marker goes on the last unit's last packet.
        NAL_UNIT next;
        bool more = nal_iter_next(&it, &next);
        int n = send(st, out, u, ts, end_of_au && !more);
        if (n < 0) {
            return RTP_TX_FAILED;
        }
        packets += n;
        u = next;
        have = more;
    }
    return packets;
}
