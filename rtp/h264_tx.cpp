#include "rtp/h264_tx.h"

#include "rtp/nal_tx.h"

namespace {

int send_nal(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& u, uint32_t ts, bool marker)
{
    // FU indicator: F and NRI of the unit, type 28 (FU-A); FU header: the
    // unit's type (RFC 6184 §5.8).
    uint8_t fu[2] = {(uint8_t)((u.data[0] & 0xE0) | 28), (uint8_t)(u.data[0] & 0x1F)};
    return rtp_nal_unit_tx(st, out, u, 1, fu, 2, ts, marker);
}

}  // namespace

int rtp_h264_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size, uint32_t ts,
                bool end_of_au)
{
    return rtp_nal_units_tx(st, out, data, len, length_size, ts, end_of_au, send_nal);
}
