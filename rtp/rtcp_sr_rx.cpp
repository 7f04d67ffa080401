/*
 * Walks a compound RTCP packet one packet at a time using each length field, and reports the first
 * sender report. It stops with false at a wrong version or a length that runs past the end.
 */
#include "rtp/rtcp_sr_rx.h"

#include <stddef.h>

#include "base/byte_order.h"

// RFC 3550 6.4.1: header (4), SSRC (4), NTP (8), RTP time stamp (4), ...
static const int SR_MIN_LEN = 20;
static const int RTCP_SR = 200;

bool rtcp_find_sr(const uint8_t* data, int len, RTCP_SR_INFO* out)
{
    if (data == NULL) {
        return false;
    }
    int pos = 0;
    // Trailing bytes too short for a header end the walk.
    while (pos + 4 <= len) {
        const uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2) {
            return false;
        }
        // The length counts 32-bit words minus one (RFC 3550 6.4.1).
        int size = get_be16(p + 2) * 4 + 4;
        if (pos + size > len) {
            return false;
        }
        // out is written only when a report is found.
        if (p[1] == RTCP_SR && size >= SR_MIN_LEN) {
            out->ssrc = get_be32(p + 4);
            out->ntp = get_be64(p + 8);
            out->rtp_ts = get_be32(p + 16);
            return true;
        }
        pos += size;
    }
    return false;
}
