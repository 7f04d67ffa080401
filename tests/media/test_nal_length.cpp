/*
 * Tests the conversion of length-prefixed NAL units into start-code form.
 * nal_length_convert_inplace overwrites each n-byte prefix with a start code of the same size and
 * is run with n of 3 or 4. nal_length_rebuild writes four-byte start codes into a separate buffer
 * sized by nal_length_rebuild_bound, for n from 1 to 4. prefixed builds the inputs and annexb the
 * expected outputs; bad lengths, short tails and bad arguments check the -1 returns, the log line
 * and what is left unconverted.
 */
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "media/nal_length.h"
#include "support/log_capture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Units given as payloads, joined behind big-endian prefixes of size n.
Bytes prefixed(const std::vector<Bytes>& units, int n) {
    Bytes out;
    for (const Bytes& u : units) {
        // Most significant byte first: the 6-byte third unit with n = 2 becomes 00 06 followed by
        // its bytes.
        for (int i = n - 1; i >= 0; i--) {
            out.push_back((uint8_t)(u.size() >> (8 * i)));
        }
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes annexb(const std::vector<Bytes>& units, int scLen) {
    Bytes out;
    for (const Bytes& u : units) {
        // scLen - 1 zero bytes and then 01: 3 gives 00 00 01, 4 gives 00 00 00 01.
        for (int i = 0; i < scLen - 1; i++) {
            out.push_back(0);
        }
        out.push_back(1);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

const std::vector<Bytes> k_units = {
    {0x67, 0x42, 0x00, 0x1E},
    {0x68, 0xCE},
    {0x65, 0x88, 0x00, 0x00, 0x01, 0x03},  // payload that looks like a start code
};

Bytes rebuild(const Bytes& in, int n) {
    int bound = nal_length_rebuild_bound((int)in.size(), n);
    EXPECT_GE(bound, 0);
    // The buffer comes from the bound and is cut to the returned length, or to empty on failure,
    // so callers compare only written bytes.
    Bytes out((size_t)bound + 1);
    int len = nal_length_rebuild(in.data(), (int)in.size(), n, out.data(), bound);
    EXPECT_GE(len, 0);
    out.resize(len < 0 ? 0 : (size_t)len);
    return out;
}

}  // namespace

TEST(NalLength, InPlaceKeepsLengthAndWritesStartCodes) {
    for (int n : {3, 4}) {
        SCOPED_TRACE(n);
        Bytes pkt = prefixed(k_units, n);
        EXPECT_EQ(0, nal_length_convert_inplace(pkt.data(), (int)pkt.size(), n));
        EXPECT_EQ(annexb(k_units, n), pkt);
    }
}

TEST(NalLength, RebuildGivesFourByteStartCodesForEverySize) {
    for (int n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(annexb(k_units, 4), rebuild(prefixed(k_units, n), n));
    }
}

TEST(NalLength, RebuildBoundCoversOneByteUnits) {
    // Worst case: every unit holds one byte behind a 1-byte prefix.
    std::vector<Bytes> tiny(50, Bytes{0x09});
    Bytes in = prefixed(tiny, 1);
    // 50 units of 1 + 1 bytes make 100 input bytes, and 50 * (4 + 1) = 250 output bytes, so the
    // bound is exact here.
    EXPECT_EQ(250, nal_length_rebuild_bound((int)in.size(), 1));
    EXPECT_EQ(annexb(tiny, 4), rebuild(in, 1));
}

// A length that is zero or runs past the end stops the walk: what came before
// stays converted, the rest is left as read.
struct BadLengthCase {
    const char* name;
    int n;
    uint32_t badLength;
};

class NalLengthBad : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(NalLengthBad, ConvertsUpToTheBadLengthAndKeepsTheRest) {
    const BadLengthCase& c = GetParam();
    Bytes good = prefixed({k_units[0]}, c.n);
    Bytes tail;
    for (int i = c.n - 1; i >= 0; i--) {
        tail.push_back((uint8_t)(c.badLength >> (8 * i)));
    }
    tail.insert(tail.end(), {0x41, 0x9A, 0x02});
    Bytes in = good;
    in.insert(in.end(), tail.begin(), tail.end());

    LogCapture log;
    // In-place conversion is run only where the start code is as long as the prefix; rebuild is
    // still expected to return a non-negative length holding the part converted before the bad
    // length.
    if (c.n >= 3) {
        Bytes expect = annexb({k_units[0]}, c.n);
        expect.insert(expect.end(), tail.begin(), tail.end());
        Bytes inplace = in;
        EXPECT_EQ(-1, nal_length_convert_inplace(inplace.data(), (int)inplace.size(), c.n));
        EXPECT_EQ(expect, inplace);
    }
    Bytes expect = annexb({k_units[0]}, 4);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(expect, rebuild(in, c.n));
    char line[64];
    // The line reports the bad length and the 3 bytes left after its prefix.
    snprintf(line, sizeof(line), "len=%d, pkt->size=3\r\n", (int)c.badLength);
    EXPECT_TRUE(log.has(line)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, NalLengthBad,
                         ::testing::Values(BadLengthCase{"zero4", 4, 0}, BadLengthCase{"long4", 4, 4},
                                           BadLengthCase{"long3", 3, 100}, BadLengthCase{"zero2", 2, 0},
                                           BadLengthCase{"long2", 2, 0x1234}, BadLengthCase{"long1", 1, 200}),
                         [](const ::testing::TestParamInfo<BadLengthCase>& i) { return std::string(i.param.name); });

TEST(NalLength, HugeLengthIsRefusedNotWrapped) {
    // A length of 0xFFFFFFF0 is far beyond the 2 payload bytes, and no unit comes before it, so
    // both paths must leave the bytes as they were.
    Bytes in = {0xFF, 0xFF, 0xFF, 0xF0, 0x65, 0x88};
    Bytes copy = in;
    EXPECT_EQ(-1, nal_length_convert_inplace(copy.data(), (int)copy.size(), 4));
    EXPECT_EQ(in, copy);
    EXPECT_EQ(in, rebuild(in, 4));
}

TEST(NalLength, TailShorterThanAPrefixIsLeftAlone) {
    Bytes in = prefixed({k_units[1]}, 4);
    // Two trailing bytes cannot hold a 4-byte prefix; they are kept as they are and the call still
    // returns 0.
    in.insert(in.end(), {0x00, 0x00});
    Bytes expect = annexb({k_units[1]}, 4);
    expect.insert(expect.end(), {0x00, 0x00});
    Bytes copy = in;
    EXPECT_EQ(0, nal_length_convert_inplace(copy.data(), (int)copy.size(), 4));
    EXPECT_EQ(expect, copy);
    EXPECT_EQ(expect, rebuild(in, 4));
}

TEST(NalLength, BadArgumentsFail) {
    uint8_t buf[16] = {0, 0, 0, 1, 0x65};
    uint8_t out[4];
    // n = 2 is refused in place; bounds need n from 1 to 4 and an input size whose bound fits an
    // int.
    EXPECT_EQ(-1, nal_length_convert_inplace(buf, 5, 2));
    EXPECT_EQ(-1, nal_length_convert_inplace(NULL, 5, 4));
    EXPECT_EQ(-1, nal_length_rebuild_bound(5, 0));
    EXPECT_EQ(-1, nal_length_rebuild_bound(5, 5));
    EXPECT_EQ(-1, nal_length_rebuild_bound(0x7FFFFFF0, 1));
    // dst smaller than the bound is refused before anything is written.
    EXPECT_EQ(-1, nal_length_rebuild(buf, 5, 1, out, sizeof(out)));
}
