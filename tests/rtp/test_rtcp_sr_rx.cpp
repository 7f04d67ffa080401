// The sender report of a received compound RTCP packet.
#include "rtp/rtcp_sr_rx.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// RFC 3550 6.4.1: an SR without report blocks (7 words), then an SDES.
const std::vector<uint8_t> SR = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0xE9, 0x00, 0x00, 0x01,
                                 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x00, 0x10,
                                 0x00, 0x00, 0x40, 0x00};
// SDES with one source count, type 202 and a length of 2, so 3 words or 12 bytes, carrying the
// same SSRC as the SR.
const std::vector<uint8_t> SDES = {0x81, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00};
// Receiver report with no blocks: length 1, so 8 bytes; placed before the SR to show the search
// walks past other packets.
const std::vector<uint8_t> RR = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};

// Joins the packets end to end, in the given order, into one compound packet.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

TEST(RtcpSrRx, FindsTheReportInACompoundPacket)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        bool found;
    };
    std::vector<uint8_t> bad_version = SR;
    // 0x40 puts 1 in the two version bits.
    bad_version[0] = 0x40;
    std::vector<uint8_t> too_long = SR;
    too_long[3] = 0x07;  // one word more than there is
    const Case cases[] = {
        {"SR then SDES", cat({SR, SDES}), true},
        {"RR then SR", cat({RR, SR}), true},
        {"RR and SDES only", cat({RR, SDES}), false},
        {"a length beyond the packet", too_long, false},
        {"version 1", bad_version, false},
        {"truncated header", {0x80, 200}, false},
    };
    for (const Case& c : cases) {
        RTCP_SR_INFO sr;
        // Each case gets a fresh RTCP_SR_INFO; its fields are only checked when a report was
        // found.
        bool found = rtcp_find_sr(c.packet.data(), (int)c.packet.size(), &sr);
        EXPECT_EQ(c.found, found) << c.what;
        if (found) {
            EXPECT_EQ(0x11223344u, sr.ssrc) << c.what;
            // The NTP words at bytes 8 to 15 are joined high first; the RTP time 0x00015F90 is
            // 90000.
            EXPECT_EQ(0xE900000180000000ULL, sr.ntp) << c.what;
            EXPECT_EQ(90000u, sr.rtp_ts) << c.what;
        }
    }
}
