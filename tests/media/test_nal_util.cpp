#include <gtest/gtest.h>

#include <random>

#include "media/nal_util.h"
#include "tests/media/ps_test_util.h"

using pstest::Bytes;

namespace {

// Byte-by-byte reference for nal_find_startcode.
const uint8_t* ref_find_startcode(const uint8_t* p, const uint8_t* end)
{
    for (const uint8_t* q = p; end - q >= 3; q++) {
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
            return (q > p && q[-1] == 0) ? q - 1 : q;
        }
    }
    return end;
}

struct FindCase {
    const char* name;
    Bytes data;
    size_t from;
    size_t expect;  // offset of the result; data.size() means end
};

TEST(NalFindStartcode, Table)
{
    const FindCase cases[] = {
        {"empty", {}, 0, 0},
        {"two bytes", {0, 0}, 0, 2},
        {"no start code", {0, 0, 2, 0, 0, 0, 0}, 0, 7},
        {"3-byte at start", {0, 0, 1, 0x65}, 0, 0},
        {"4-byte at start", {0, 0, 0, 1, 0x65}, 0, 0},
        {"4-byte, zero before p not taken", {0, 0, 0, 1, 0x65}, 1, 1},
        {"3-byte in the middle", {0x65, 0x88, 0, 0, 1, 0x41}, 0, 2},
        {"4-byte in the middle", {0x65, 0x88, 0, 0, 0, 1, 0x41}, 0, 2},
        {"long zero run", {0x65, 0, 0, 0, 0, 0, 1}, 0, 3},
        {"start code ending at end", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0, 0, 1}, 0, 7},
        {"cut start code at end", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0, 0}, 0, 10},
    };
    for (const FindCase& c : cases) {
        const uint8_t* base = c.data.data();
        const uint8_t* end = base + c.data.size();
        EXPECT_EQ(nal_find_startcode(base + c.from, end), base + c.expect) << c.name;
    }
}

// The word-at-a-time search must agree with the byte-by-byte one at every
// alignment and on zero-rich data where the word test fires often.
TEST(NalFindStartcode, AgreesWithByteSearch)
{
    std::mt19937 rng(12345);
    const uint8_t alphabet[] = {0, 0, 0, 1, 2, 3, 0x65, 0xFF};
    uint8_t buf[96];
    for (int round = 0; round < 20000; round++) {
        size_t len = rng() % sizeof(buf);
        for (size_t i = 0; i < len; i++) {
            buf[i] = alphabet[rng() % sizeof(alphabet)];
        }
        size_t from = len ? rng() % (len + 1) : 0;
        const uint8_t* end = buf + len;
        ASSERT_EQ(nal_find_startcode(buf + from, end), ref_find_startcode(buf + from, end))
            << "round " << round;
    }
}

TEST(NalNextUnit, WalksMixedStartCodes)
{
    // [00 00 00 01 67 AA] [00 00 01 68 BB CC] [00 00 00 01 65]
    const Bytes d = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC, 0, 0, 0, 1, 0x65};
    struct Step {
        int sc;
        int unitLen;
        int next;  // offset of the returned pointer, -1 for NULL
    };
    const Step steps[] = {{4, 6, 6}, {3, 6, 12}, {4, 5, -1}};

    const uint8_t* p = d.data();
    int left = (int)d.size();
    for (const Step& s : steps) {
        int sc = -1, unitLen = -1;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unitLen);
        EXPECT_EQ(sc, s.sc);
        EXPECT_EQ(unitLen, s.unitLen);
        if (s.next < 0) {
            EXPECT_EQ(next, nullptr);
            break;
        }
        ASSERT_EQ(next, d.data() + s.next);
        left -= (int)(next - p);
        p = next;
    }
}

TEST(NalNextUnit, EdgeCases)
{
    int sc = -1, unitLen = -1;

    const Bytes bare = {0x67, 0x42, 0, 0, 1, 0x68};
    EXPECT_EQ(nal_next_unit(bare.data(), (int)bare.size(), &sc, &unitLen), bare.data() + 2);
    EXPECT_EQ(sc, 0);
    EXPECT_EQ(unitLen, 2);

    const Bytes lone = {0, 0, 1};
    EXPECT_EQ(nal_next_unit(lone.data(), 3, &sc, &unitLen), nullptr);
    EXPECT_EQ(sc, 3);
    EXPECT_EQ(unitLen, 3);

    EXPECT_EQ(nal_next_unit(lone.data(), 0, &sc, &unitLen), nullptr);
    EXPECT_EQ(unitLen, 0);
    EXPECT_EQ(nal_next_unit(nullptr, 5, &sc, &unitLen), nullptr);
}

// On any data a walk advances every step and its units add up to the input.
TEST(NalNextUnit, WalkCoversRandomData)
{
    std::mt19937 rng(777);
    const uint8_t alphabet[] = {0, 0, 0, 1, 0x41, 0x65};
    uint8_t buf[64];
    for (int round = 0; round < 5000; round++) {
        int len = 1 + (int)(rng() % sizeof(buf));
        for (int i = 0; i < len; i++) {
            buf[i] = alphabet[rng() % sizeof(alphabet)];
        }
        const uint8_t* p = buf;
        int left = len;
        int total = 0;
        for (int guard = 0; guard <= len; guard++) {
            int sc = 0, unitLen = 0;
            const uint8_t* next = nal_next_unit(p, left, &sc, &unitLen);
            ASSERT_GE(unitLen, sc);
            total += unitLen;
            if (!next) {
                break;
            }
            ASSERT_GT(next, p);
            ASSERT_EQ(next - p, unitLen);
            left -= unitLen;
            p = next;
        }
        ASSERT_EQ(total, len) << "round " << round;
    }
}

struct UnescapeCase {
    const char* name;
    Bytes src;
    unsigned dstSize;
    Bytes expect;
};

TEST(NalUnescape, Table)
{
    const UnescapeCase cases[] = {
        {"drops 03 after two zeros", {0x67, 0, 0, 3, 1}, 64, {0x67, 0, 0, 1}},
        {"zero count restarts after a dropped 03", {0, 0, 3, 0, 0, 3, 0}, 64, {0, 0, 0, 0, 0}},
        {"three zeros then 03", {0, 0, 0, 3, 0}, 64, {0, 0, 0, 0}},
        {"03 after one zero kept", {0, 3, 0, 3}, 64, {0, 3, 0, 3}},
        {"00 00 03 03 keeps the second", {0, 0, 3, 3}, 64, {0, 0, 3}},
        {"trailing 00 00 03", {0x41, 0, 0, 3}, 64, {0x41, 0, 0}},
        {"output capped", {1, 2, 3, 4, 5}, 3, {1, 2, 3}},
        {"dst below 2", {1, 2}, 1, {}},
        {"empty src", {}, 64, {}},
    };
    for (const UnescapeCase& c : cases) {
        uint8_t dst[64];
        memset(dst, 0xEE, sizeof(dst));
        unsigned n = nal_unescape(dst, c.dstSize, c.src.data(), (unsigned)c.src.size());
        EXPECT_EQ(Bytes(dst, dst + n), c.expect) << c.name;
        if (c.dstSize < sizeof(dst)) {
            EXPECT_EQ(dst[c.dstSize], 0xEE) << c.name << ": wrote past dstSize";
        }
    }
}

struct RbspCase {
    const char* name;
    Bytes src;
    int dstSize;
    Bytes expect;
};

TEST(HevcExtractRbsp, Table)
{
    const RbspCase cases[] = {
        {"plain copy", {0x01, 0x60, 0x00, 0x90}, 64, {0x01, 0x60, 0x00, 0x90}},
        {"drops emulation prevention", {0x01, 0, 0, 3, 0, 0x90}, 64, {0x01, 0, 0, 0, 0x90}},
        {"stops at 00 00 01", {0x01, 0x02, 0, 0, 1, 0x42}, 64, {0x01, 0x02}},
        {"stops at 00 00 00", {0x01, 0, 0, 0, 1}, 64, {0x01}},
        {"stops at 00 00 02", {0x01, 0, 0, 2}, 64, {0x01}},
        {"trailing zeros kept", {0x01, 0, 0}, 64, {0x01, 0, 0}},
        {"capped at dst size", {1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4}},
        {"cap inside an escaped pair", {1, 0, 0, 3, 5}, 2, {1, 0}},
    };
    for (const RbspCase& c : cases) {
        uint8_t dst[64];
        memset(dst, 0xEE, sizeof(dst));
        int n = hevc_extract_rbsp(c.src.data(), (int)c.src.size(), dst, c.dstSize);
        ASSERT_GE(n, 0) << c.name;
        EXPECT_EQ(Bytes(dst, dst + n), c.expect) << c.name;
        if (c.dstSize < (int)sizeof(dst)) {
            EXPECT_EQ(dst[c.dstSize], 0xEE) << c.name << ": wrote past dstSize";
        }
    }
}

struct FirstTypeCase {
    Bytes data;
    int h264;
    int h265;
};

TEST(FirstNalType, Table)
{
    const FirstTypeCase cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, 5, 50},
        {{0, 0, 1, 0x67}, 7, 51},
        {{0x65, 0x88}, 5, 50},
        {{0, 1, 0x65}, 0, 0},
        {{0, 0, 0, 1}, 0, 0},  // 4-byte start code without a header byte
        {{0, 0, 0, 0, 1, 0x65}, 0, 0},
        {{0, 0, 0, 1, 0x40, 0x01}, 0, 32},  // H.265 VPS
        {{0, 0, 0, 1, 0x26, 0x01}, 6, 19},  // H.265 IDR_W_RADL
        {{0x42, 0x01}, 2, 33},              // bare H.265 SPS header
    };
    for (const FirstTypeCase& c : cases) {
        EXPECT_EQ(h264_first_nal_type(c.data.data(), (int)c.data.size()), c.h264);
        EXPECT_EQ(h265_first_nal_type(c.data.data(), (int)c.data.size()), c.h265);
    }
    EXPECT_EQ(h264_first_nal_type(cases[0].data.data(), 0), 0);
    EXPECT_EQ(h265_first_nal_type(cases[0].data.data(), -1), 0);
    EXPECT_EQ(h264_first_nal_type(nullptr, 5), 0);
}

}  // namespace
