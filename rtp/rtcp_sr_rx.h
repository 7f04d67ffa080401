// The sender report of a received RTCP compound packet (RFC 3550 6.4.1):
// the wall-clock time (NTP format) that goes with an RTP time stamp of the
// sender, which lets a receiver line up the media of one sender.
#pragma once

#include <stdint.h>

struct RTCP_SR_INFO {
    uint32_t ssrc;
    uint64_t ntp;     // seconds since 1900 in the upper 32 bits, fraction in the lower
    uint32_t rtp_ts;  // the RTP time stamp of the same instant
};

// Looks through the packets of a compound RTCP packet for a sender report;
// false when none is there or the packet is malformed (a length running past
// the end, a version other than 2).
bool rtcp_find_sr(const uint8_t* data, int len, RTCP_SR_INFO* out);
