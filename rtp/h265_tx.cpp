#include "rtp/h265_tx.h"

#include "rtp/nal_tx.h"

namespace {

int send_nal(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& u, uint32_t ts, bool marker)
{
    if (u.len < 2) {
        // Not a unit at all, but whole: it goes as it is.
        uint8_t none = 0;
        return rtp_nal_unit_tx(st, out, u, 2, &none, 0, ts, marker);
    }
    // Payload header: the unit's F bit, LayerId and TID with type 49 (FU);
    // FU header: the unit's type (RFC 7798 §4.4.3).
    uint8_t fu[3] = {(uint8_t)((u.data[0] & 0x81) | (49 << 1)), u.data[1], (uint8_t)((u.data[0] >> 1) & 0x3F)};
    return rtp_nal_unit_tx(st, out, u, 2, fu, 3, ts, marker);
}

}  // namespace

int rtp_h265_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au)
{
    return rtp_nal_units_tx(st, out, data, len, length_size, ts, end_of_au, send_nal);
}
