#include "base/websocket.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <set>
#include <vector>

namespace {

constexpr int kRoom = 14;   // header room the encoder may use in front of the payload
constexpr int kGuard = 16;  // bytes around the frame that must stay untouched
constexpr uint8_t kFill = 0xA5;

// A payload placed behind header room, as the senders lay it out, with guard
// bytes on both sides to catch writes outside the header and payload.
struct Frame {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> original;
    int len;

    explicit Frame(int n, unsigned seed = 1) : buf(kGuard + kRoom + n + kGuard, kFill), len(n)
    {
        std::mt19937 rng(seed);
        original.resize(n);
        for (uint8_t& b : original) {
            b = static_cast<uint8_t>(rng());
        }
        if (n > 0) {
            memcpy(payload(), original.data(), n);
        }
    }
    uint8_t* payload() { return buf.data() + kGuard + kRoom; }
    void expect_guards_intact(int header_len)
    {
        for (int i = 0; i < kGuard + kRoom - header_len; i++) {
            ASSERT_EQ(buf[i], kFill) << "byte " << i << " in front of the header";
        }
        for (int i = 0; i < kGuard; i++) {
            ASSERT_EQ(payload()[len + i], kFill) << "byte " << i << " after the payload";
        }
    }
};

WS_MSG decode(uint8_t* data, int rx_len, int* rc)
{
    WS_MSG msg;
    memset(&msg, 0, sizeof(msg));
    msg.data = data;
    msg.rx_len = rx_len;
    *rc = ws_decode_data(&msg);
    return msg;
}

TEST(WsEncode, UnmaskedLongFormHeaderBytes)
{
    Frame f(70000);
    int hl = ws_encode_data(f.payload(), f.len, 2, false);
    ASSERT_EQ(hl, 10);
    const uint8_t want[10] = {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70};
    EXPECT_EQ(0, memcmp(f.payload() - hl, want, sizeof(want)));
    EXPECT_EQ(0, memcmp(f.payload(), f.original.data(), f.len)) << "unmasked payload changed";
    f.expect_guards_intact(hl);
}

TEST(WsEncode, Masked300BytesUses16BitForm)
{
    Frame f(300);
    int hl = ws_encode_data(f.payload(), f.len, 1, true);
    ASSERT_EQ(hl, 8);
    const uint8_t* h = f.payload() - hl;
    EXPECT_EQ(h[0], 0x81);
    EXPECT_EQ(h[1], 0x80 | 126);
    EXPECT_EQ(h[2], 0x01);
    EXPECT_EQ(h[3], 0x2C);
    const uint8_t* key = h + 4;
    for (int i = 0; i < f.len; i++) {
        ASSERT_EQ(f.payload()[i], f.original[i] ^ key[i % 4]) << "byte " << i;
    }
    f.expect_guards_intact(hl);
}

struct RoundTripCase {
    int len;
    int header_unmasked;
    int header_masked;
};

// Both sides of each length-form boundary.
const RoundTripCase kRoundTrips[] = {
    {0, 2, 6},        {1, 2, 6},        {125, 2, 6},      {126, 4, 8},
    {65535, 4, 8},    {65536, 10, 14},  {70000, 10, 14},  {WS_MAXMESSAGE - 1, 10, 14},
};

TEST(WsRoundTrip, EncodeThenDecodeRestoresPayload)
{
    for (const RoundTripCase& c : kRoundTrips) {
        for (bool masked : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "length " << c.len << (masked ? " masked" : ""));
            Frame f(c.len, static_cast<unsigned>(c.len));
            uint8_t opcode = masked ? 0x2 : 0x1;
            int hl = ws_encode_data(f.payload(), f.len, opcode, masked);
            ASSERT_EQ(hl, masked ? c.header_masked : c.header_unmasked);
            f.expect_guards_intact(hl);

            int rc = 0;
            WS_MSG msg = decode(f.payload() - hl, hl + f.len + kGuard, &rc);
            ASSERT_EQ(rc, 1);
            EXPECT_EQ(msg.fin, 1u);
            EXPECT_EQ(msg.opcode, opcode);
            EXPECT_EQ(msg.header_len, hl);
            EXPECT_EQ(msg.payload_len, c.len);
            EXPECT_TRUE(c.len == 0 || memcmp(f.payload(), f.original.data(), c.len) == 0);
            f.expect_guards_intact(hl);
        }
    }
}

TEST(WsEncode, MaskingKeysDifferBetweenFrames)
{
    std::set<uint32_t> keys;
    for (int i = 0; i < 16; i++) {
        Frame f(4);
        memset(f.payload(), 0, 4);
        ASSERT_EQ(ws_encode_data(f.payload(), 4, 2, true), 6);
        // A zero payload masked is the key itself.
        uint32_t key;
        memcpy(&key, f.payload(), 4);
        uint32_t in_header;
        memcpy(&in_header, f.payload() - 4, 4);
        EXPECT_EQ(key, in_header);
        keys.insert(key);
    }
    EXPECT_GT(keys.size(), 8u) << "masking keys repeat";
}

TEST(WsEncode, OpcodeKeepsFourBitsAndBadArgumentsFail)
{
    Frame f(3);
    ASSERT_EQ(ws_encode_data(f.payload(), 3, 0xF9, false), 2);
    EXPECT_EQ(f.payload()[-2], 0x89);
    EXPECT_EQ(ws_encode_data(f.payload(), -1, 2, false), -1);
    EXPECT_EQ(ws_encode_data(NULL, 3, 2, true), -1);
}

// An unmasked frame is whole as soon as its own 2-byte header and payload
// are in: a server's Close or empty Ping must not wait for more bytes.
TEST(WsDecode, ShortUnmaskedFramesDecodeAsSoonAsTheyAreWhole)
{
    struct Case {
        int payload;
        int held;
        int rc;
    };
    const Case kCases[] = {
        {5, 1, 0}, {5, 5, 0}, {5, 6, 0}, {5, 7, 1},
        {2, 3, 0}, {2, 4, 1}, {2, 6, 1},
        {0, 1, 0}, {0, 2, 1}, {0, 6, 1},
    };
    for (const Case& c : kCases) {
        uint8_t buf[16];
        memset(buf, 0xEE, sizeof(buf));
        buf[0] = 0x82;
        buf[1] = static_cast<uint8_t>(c.payload);
        for (int i = 0; i < c.payload; i++) {
            buf[2 + i] = static_cast<uint8_t>('a' + i);
        }
        int rc = -2;
        WS_MSG msg = decode(buf, c.held, &rc);
        EXPECT_EQ(rc, c.rc) << c.payload << "-byte payload, " << c.held << " bytes held";
        if (rc == 1) {
            EXPECT_EQ(msg.header_len, 2);
            EXPECT_EQ(msg.payload_len, c.payload);
            EXPECT_EQ(msg.opcode, 2u);
            EXPECT_EQ(0, memcmp(buf + 2, "abcde", c.payload));
        }
    }
}

// The caller decodes again after every receive; a frame must be unmasked
// exactly once, when it is whole, however it arrives.
TEST(WsDecode, MaskedFrameArrivingByteByByte)
{
    Frame f(300, 7);
    int hl = ws_encode_data(f.payload(), f.len, 2, true);
    ASSERT_EQ(hl, 8);
    uint8_t* start = f.payload() - hl;
    int total = hl + f.len;
    for (int held = 0; held < total; held++) {
        int rc = -2;
        decode(start, held, &rc);
        ASSERT_EQ(rc, 0) << held << " bytes held";
    }
    int rc = -2;
    WS_MSG msg = decode(start, total, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(msg.payload_len, 300);
    EXPECT_EQ(0, memcmp(f.payload(), f.original.data(), f.len));
}

TEST(WsDecode, FinAndOpcodeOfContinuationFrame)
{
    uint8_t buf[8] = {0x00, 0x81, 1, 2, 3, 4, 'x' ^ 1, 0};
    int rc = -2;
    WS_MSG msg = decode(buf, 7, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(msg.fin, 0u);
    EXPECT_EQ(msg.opcode, 0u);
    EXPECT_EQ(msg.header_len, 6);
    EXPECT_EQ(0, memcmp(msg.mask, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(buf[6], 'x');
}

// 64-bit lengths are judged whole: a value that would narrow to something
// small must still be refused.
TEST(WsDecode, LargeAndInvalidLengthsRefused)
{
    struct Case {
        uint64_t announced;
        int rc;
    };
    const Case kCases[] = {
        {2000000, -1},
        {static_cast<uint64_t>(WS_MAXMESSAGE), -1},
        {static_cast<uint64_t>(WS_MAXMESSAGE) - 1, 0},  // allowed, just incomplete
        {0x0000000100000010ull, -1},                    // 16 once narrowed to 32 bits
        {0x8000000000000004ull, -1},                    // top bit set, 4 once narrowed
        {0xffffffffffffffffull, -1},
    };
    for (const Case& c : kCases) {
        for (bool masked : {false, true}) {
            uint8_t buf[32] = {};
            buf[0] = 0x82;
            buf[1] = static_cast<uint8_t>((masked ? 0x80 : 0) | 127);
            for (int i = 0; i < 8; i++) {
                buf[2 + i] = static_cast<uint8_t>(c.announced >> (56 - 8 * i));
            }
            int rc = -2;
            decode(buf, sizeof(buf), &rc);
            EXPECT_EQ(rc, c.rc) << "announced 0x" << std::hex << c.announced
                                << (masked ? " masked" : "");
        }
    }
}

TEST(WsDecode, MissingStateRefused)
{
    EXPECT_EQ(ws_decode_data(NULL), -1);
    int rc = -2;
    decode(NULL, 10, &rc);
    EXPECT_EQ(rc, -1);
    decode(NULL, 0, &rc);
    EXPECT_EQ(rc, 0);
}

}  // namespace
