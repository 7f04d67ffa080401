#include "rtp/nal_tx.h"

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
