#include "rtp/h264_tx.h"

#include "rtp/nal_tx.h"

namespace {

const int FU_A = 28;

int send_nal(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& u, uint32_t ts, bool marker)
{
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE + 2];
    const int base = RTP_TX_PREFIX + RTP_HEADER_SIZE;
    if (u.len <= st->max_payload) {
        struct iovec slice = {(void*)u.data, (size_t)u.len};
        return rtp_tx_send(st, out, head, base, &slice, 1, marker, ts) < 0 ? RTP_TX_FAILED : 1;
    }
    // FU indicator: F and NRI of the unit, type 28; FU header: S, E and the
    // unit's type (RFC 6184 §5.8). The unit's own header byte is not sent.
    head[base] = (uint8_t)((u.data[0] & 0xE0) | FU_A);
    const uint8_t type = u.data[0] & 0x1F;
    const int room = st->max_payload - 2;
    int packets = 0;
    for (int pos = 1; pos < u.len;) {
        int n = u.len - pos < room ? u.len - pos : room;
        bool last = pos + n == u.len;
        head[base + 1] = (uint8_t)((pos == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        struct iovec slice = {(void*)(u.data + pos), (size_t)n};
        if (rtp_tx_send(st, out, head, base + 2, &slice, 1, marker && last, ts) < 0) {
            return RTP_TX_FAILED;
        }
        pos += n;
        packets++;
    }
    return packets;
}

}  // namespace

int rtp_h264_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au)
{
    return rtp_nal_units_tx(st, out, data, len, length_size, ts, end_of_au, send_nal);
}
