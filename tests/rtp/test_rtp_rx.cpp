// The RTP header check every depacketizer shares (RFC 3550 §5.1): CSRC
// lists, extensions and padding bounded by the packet, payload type and
// sequence rules; and the MPEG-4 depacketizer on ffmpeg's packets.
#include <gtest/gtest.h>

#include "rtp/mpeg4_rx.h"
#include "rtp/pcm_rx.h"
#include "rtp_test_util.h"
#include "support/log_capture.h"

using namespace rtp_test;

namespace {

class PcmRx {
public:
    PcmRx() { EXPECT_TRUE(pcm_rx_init(&ctx_, Collector::cb, &out_)); }
    ~PcmRx() { pcm_rx_deinit(&ctx_); }
    bool feed(const Bytes& p) { return rtp_test::feed(pcm_rtp_rx, &ctx_, p); }
    RTP_RX_INFO ctx_;
    Collector out_;
};

TEST(RtpHeader, FieldsBoundedByThePacket)
{
    struct Case {
        const char* what;
        Bytes packet;
        Bytes payload;  // empty: refused
    };
    Bytes base = make_packet(8, 1, 160, false, {});
    auto with = [&](uint8_t b0, Bytes tail) {
        Bytes p = base;
        p[0] = b0;
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    const Case cases[] = {
        {"plain", with(0x80, {1, 2, 3}), {1, 2, 3}},
        {"two CSRCs", with(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 7, 8}), {7, 8}},
        {"extension of one word", with(0x90, {0xbe, 0xde, 0, 1, 9, 9, 9, 9, 5}), {5}},
        {"padding of 3", with(0xa0, {4, 5, 0, 0, 3}), {4, 5}},
        {"all three", with(0xb1, {0, 0, 0, 1, 0, 0, 0, 0, 6, 0, 2}), {6}},
        {"eleven bytes", Bytes(base.begin(), base.end() - 1), {}},
        {"version 1", with(0x40, {1, 2}), {}},
        {"CSRCs beyond the packet", with(0x8f, {1, 2, 3, 4}), {}},
        {"extension header cut", with(0x90, {0xbe, 0xde}), {}},
        {"extension beyond the packet", with(0x90, {0xbe, 0xde, 0x40, 0x00, 1, 2, 3, 4}), {}},
        {"padding beyond the payload", with(0xa0, {1, 9}), {}},
        {"padding of 0", with(0xa0, {1, 0}), {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PcmRx rx;
        rx.feed(k.packet);
        if (k.payload.empty()) {
            EXPECT_TRUE(rx.out_.frames.empty());
        } else {
            ASSERT_EQ(1u, rx.out_.frames.size());
            EXPECT_EQ(k.payload, rx.out_.frames[0].data);
        }
    }
}

TEST(RtpHeader, PayloadTypeAndSequenceRules)
{
    LogCapture log;
    PcmRx rx;
    EXPECT_TRUE(rx.feed(make_packet(0, 100, 0, false, {1})));    // PCMU: type 0 is learned too
    EXPECT_FALSE(rx.feed(make_packet(8, 101, 160, false, {2})));  // another type
    EXPECT_TRUE(rx.feed(make_packet(0, 101, 160, false, {3})));
    EXPECT_FALSE(rx.feed(make_packet(0, 101, 160, false, {3})));  // duplicate
    EXPECT_FALSE(rx.feed(make_packet(0, 60, 0, false, {4})));     // late
    EXPECT_FALSE(log.has("prev seq"));
    EXPECT_TRUE(rx.feed(make_packet(0, 105, 800, false, {5})));   // gap: logged, taken
    EXPECT_TRUE(log.has("rtp_data_rx, prev seq[101], cur seq[105]!!!"));
    // A new SSRC restarts the numbering: not taken for a late packet.
    EXPECT_TRUE(rx.feed(make_packet(0, 7, 50000, false, {6}, 0xabcdef)));
    EXPECT_TRUE(log.has("prev ssrc["));
    // A jump no reordering explains is a restart of the sender.
    EXPECT_TRUE(rx.feed(make_packet(0, 30000, 60000, false, {7}, 0xabcdef)));
    std::vector<uint8_t> got;
    for (const Frame& f : rx.out_.frames) {
        got.push_back(f.data[0]);
    }
    EXPECT_EQ((Bytes{1, 3, 5, 6, 7}), got);
}

TEST(Mpeg4Rx, RecordedFramesRebuildTheStream)
{
    std::vector<Bytes> packets = fixture_packets("mpeg4");
    Bytes stream = fixture_frames("mpeg4")[0];
    RTP_RX_INFO ctx;
    Collector out;
    ASSERT_TRUE(mpeg4_rx_init(&ctx, Collector::cb, &out));
    feed_all(mpeg4_rtp_rx, &ctx, packets);
    Bytes joined;
    for (const Frame& f : out.frames) {
        EXPECT_EQ(0, memcmp(f.data.data(), "\0\0\1", 3));
        joined.insert(joined.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(6u, out.frames.size());
    EXPECT_TRUE(stream == joined) << stream.size() << " vs " << joined.size();
    mpeg4_rx_deinit(&ctx);

    // With the description's configuration every frame begins with it; a
    // frame that lost a packet is dropped.
    Bytes config = {0, 0, 1, 0xb0, 0x01, 0, 0, 1, 0xb5};
    ASSERT_TRUE(mpeg4_rx_init(&ctx, Collector::cb, &out));
    ASSERT_TRUE(mpeg4_rx_set_config(&ctx, config.data(), (int)config.size()));
    out.frames.clear();
    feed_all(mpeg4_rtp_rx, &ctx, without(packets, {seq_of(packets[2])}));
    ASSERT_EQ(5u, out.frames.size());
    for (const Frame& f : out.frames) {
        EXPECT_TRUE(Bytes(f.data.begin(), f.data.begin() + config.size()) == config);
        EXPECT_NE(ts_of(packets[2]), f.ts);
    }
    mpeg4_rx_deinit(&ctx);
}

}  // namespace
