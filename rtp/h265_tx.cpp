#include "rtp/h265_tx.h"

#include "rtp/nal_tx.h"

namespace {

const int FU = 49;

int send_nal(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& u, uint32_t ts, bool marker)
{
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE + 3];
    const int base = RTP_TX_PREFIX + RTP_HEADER_SIZE;
    if (u.len <= st->max_payload) {
        struct iovec slice = {(void*)u.data, (size_t)u.len};
        return rtp_tx_send(st, out, head, base, &slice, 1, marker, ts) < 0 ? RTP_TX_FAILED : 1;
    }
    if (u.len < 3) {
        return 0;  // no unit this short exceeds the limit; keeps the header reads below in bounds
    }
    // Payload header: the unit's F bit, LayerId and TID with type 49; FU
    // header: S, E and the unit's type (RFC 7798 §4.4.3). The unit's own
    // two-byte header is not sent.
    head[base] = (uint8_t)((u.data[0] & 0x81) | (FU << 1));
    head[base + 1] = u.data[1];
    const uint8_t type = (u.data[0] >> 1) & 0x3F;
    const int room = st->max_payload - 3;
    int packets = 0;
    for (int pos = 2; pos < u.len;) {
        int n = u.len - pos < room ? u.len - pos : room;
        bool last = pos + n == u.len;
        head[base + 2] = (uint8_t)((pos == 2 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        struct iovec slice = {(void*)(u.data + pos), (size_t)n};
        if (rtp_tx_send(st, out, head, base + 3, &slice, 1, marker && last, ts) < 0) {
            return RTP_TX_FAILED;
        }
        pos += n;
        packets++;
    }
    return packets;
}

}  // namespace

int rtp_h265_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au)
{
    return rtp_nal_units_tx(st, out, data, len, length_size, ts, end_of_au, send_nal);
}
