// H.264 and H.265 depacketizers on packets recorded from GStreamer's
// payloaders (single NAL units, STAP-A / AP, FU-A / FU), with loss and
// reordering, and on aggregation packets whose lengths lie.
#include <gtest/gtest.h>

#include "rtp/h264_rx.h"
#include "rtp/h265_rx.h"
#include "rtp_test_util.h"
#include "support/log_capture.h"

using namespace rtp_test;

namespace {

struct Codec {
    const char* name;
    bool (*init)(RTP_RX_INFO*, RtpFrameCB, void*);
    bool (*rx)(RTP_RX_INFO*, uint8_t*, int);
    bool h265;
};

const Codec k_h264 = {"h264", h264_rx_init, h264_rtp_rx, false};
const Codec k_h265 = {"h265", h265_rx_init, h265_rtp_rx, true};

bool is_param_set(const Bytes& nal, bool h265)
{
    int type = h265 ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
    return h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// The payloader repeats the parameter sets in front of every key frame
// (config-interval -1): they are compared as a set, the rest in order.
std::vector<Bytes> without_params(const std::vector<Bytes>& nals, bool h265)
{
    std::vector<Bytes> out;
    for (const Bytes& n : nals) {
        if (!is_param_set(n, h265)) {
            out.push_back(n);
        }
    }
    return out;
}

class NalRx {
public:
    explicit NalRx(const Codec& c) : codec_(c) { EXPECT_TRUE(c.init(&ctx_, Collector::cb, &out_)); }
    ~NalRx() { rtp_rx_deinit(&ctx_); }
    void feed_all(const std::vector<Bytes>& packets) { rtp_test::feed_all(codec_.rx, &ctx_, packets); }
    bool feed(const Bytes& p) { return rtp_test::feed(codec_.rx, &ctx_, p); }
    RTP_RX_INFO ctx_;
    Collector out_;
    Codec codec_;
};

// Each delivered frame holds exactly the NAL units of the encoder frame of
// the same position among the expected ones, and only parameter sets the
// encoder made.
void expect_frames(const std::vector<Frame>& got, const std::vector<Bytes>& want, const char* what, bool h265)
{
    ASSERT_EQ(want.size(), got.size()) << what;
    std::vector<Bytes> params;
    for (const Bytes& f : want) {
        for (const Bytes& n : nal_units(f)) {
            if (is_param_set(n, h265)) {
                params.push_back(n);
            }
        }
    }
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(0, memcmp(got[i].data.data(), "\0\0\0\1", 4)) << what << " frame " << i;
        std::vector<Bytes> nals = nal_units(got[i].data);
        EXPECT_TRUE(without_params(nal_units(want[i]), h265) == without_params(nals, h265))
            << what << " frame " << i << ": " << nals.size() << " NAL units";
        for (const Bytes& n : nals) {
            EXPECT_TRUE(!is_param_set(n, h265) || std::find(params.begin(), params.end(), n) != params.end())
                << what << " frame " << i << ": a parameter set the encoder never made";
        }
    }
}

// The recorded stream's frames with the ones at the given positions removed.
std::vector<Bytes> frames_without(const std::vector<Bytes>& all, std::vector<size_t> drop)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < all.size(); i++) {
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) {
            out.push_back(all[i]);
        }
    }
    return out;
}

TEST(NalRxRecorded, EveryAccessUnitLeavesWholeOnceWithItsTimestamp)
{
    for (const Codec* c : {&k_h264, &k_h265}) {
        SCOPED_TRACE(c->name);
        std::vector<Bytes> packets = fixture_packets(c->name);
        std::vector<Bytes> es = fixture_frames(c->name);
        NalRx rx(*c);
        rx.feed_all(packets);
        expect_frames(rx.out_.frames, es, c->name, c->h265);
        // One frame per RTP timestamp, carrying that timestamp, in order.
        std::vector<uint32_t> ts;
        for (const Bytes& p : packets) {
            if (ts.empty() || ts.back() != ts_of(p)) {
                ts.push_back(ts_of(p));
            }
        }
        ASSERT_EQ(ts.size(), rx.out_.frames.size());
        for (size_t i = 0; i < ts.size(); i++) {
            EXPECT_EQ(ts[i], rx.out_.frames[i].ts);
        }
        EXPECT_EQ(seq_of(packets.back()), rx.out_.frames.back().seq);
    }
}

TEST(NalRxRecorded, FirstParameterSetsAreCached)
{
    uint8_t buf[300];
    NalRx h264(k_h264);
    h264.feed_all(fixture_packets("h264"));
    int n = rtp_param_cache_get(&h264.ctx_.sps, buf, sizeof(buf));
    ASSERT_GT(n, 4);
    EXPECT_EQ(7, buf[4] & 0x1f);
    n = rtp_param_cache_get(&h264.ctx_.pps, buf, sizeof(buf));
    ASSERT_GT(n, 4);
    EXPECT_EQ(8, buf[4] & 0x1f);
    // The cached set is the one the stream carries.
    std::vector<Bytes> nals = nal_units(fixture_frames("h264")[0]);
    EXPECT_NE(nals.end(), std::find(nals.begin(), nals.end(), Bytes(buf + 4, buf + n)));

    NalRx h265(k_h265);
    h265.feed_all(fixture_packets("h265"));
    const int types[3] = {32, 33, 34};
    const RTP_PARAM_CACHE* caches[3] = {&h265.ctx_.vps, &h265.ctx_.sps, &h265.ctx_.pps};
    for (int i = 0; i < 3; i++) {
        n = rtp_param_cache_get(caches[i], buf, sizeof(buf));
        ASSERT_GT(n, 4) << types[i];
        EXPECT_EQ(types[i], (buf[4] >> 1) & 0x3f);
    }
    // Too small a buffer gets nothing rather than half a set.
    EXPECT_EQ(0, rtp_param_cache_get(&h265.ctx_.sps, buf, 5));
}

// Loss in the recorded streams: only the frame that lost a packet is
// missing; every other frame is exactly as in the clean run.
TEST(NalRxRecorded, LossDropsTheDamagedFrameOnly)
{
    struct Case {
        const Codec* codec;
        const char* what;
        std::vector<uint16_t> lost;     // sequence numbers
        std::vector<size_t> damaged;    // frame positions
    };
    // h264: 27618-27624 frame 0 (27619/27620 a fragmented SEI, 27624 the
    // marker), 27625-27629 frames 1 to 5 (one packet each), 27630-27633
    // frame 6 (27632 the start of a fragmented IDR slice), then one packet
    // per frame again. h265: 5411-5419 frame 0 (5412-5415 a fragmented
    // SEI), 5420/5421 frame 1, 5424-5426 frame 3.
    const Case cases[] = {
        {&k_h264, "middle of a fragmented unit", {27620}, {0}},
        {&k_h264, "marker packet", {27624}, {0}},
        {&k_h264, "whole one-packet frame", {27626}, {2}},
        {&k_h264, "start fragment", {27632}, {6}},
        {&k_h264, "two frames", {27622, 27637}, {0, 10}},
        {&k_h265, "middle fragment", {5413}, {0}},
        {&k_h265, "start fragment", {5420}, {1}},
        {&k_h265, "end fragment", {5426}, {3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.codec->name) + ": " + k.what);
        LogCapture log;
        NalRx rx(*k.codec);
        rx.feed_all(without(fixture_packets(k.codec->name), k.lost));
        expect_frames(rx.out_.frames, frames_without(fixture_frames(k.codec->name), k.damaged), k.what,
                      k.codec->h265);
        EXPECT_TRUE(log.has("rtp_data_rx, prev seq["));
    }
}

// A late packet is of no use to a frame that has been handed on or dropped;
// it must not damage the frames after it.
TEST(NalRxRecorded, ReorderedPacketCostsItsOwnFrameOnly)
{
    std::vector<Bytes> packets = fixture_packets("h264");
    std::vector<Bytes> swapped;
    // 27626 (frame 2) arrives after 27627 (frame 3).
    for (size_t i = 0; i < packets.size(); i++) {
        if (seq_of(packets[i]) == 27626) {
            swapped.push_back(packets[i + 1]);
            swapped.push_back(packets[i]);
            i++;
        } else {
            swapped.push_back(packets[i]);
        }
    }
    NalRx rx(k_h264);
    rx.feed_all(swapped);
    expect_frames(rx.out_.frames, frames_without(fixture_frames("h264"), {2}), "swapped", false);

    // A duplicate is ignored.
    NalRx dup(k_h264);
    for (const Bytes& p : packets) {
        dup.feed(p);
        dup.feed(p);
    }
    expect_frames(dup.out_.frames, fixture_frames("h264"), "duplicated", false);
}

TEST(NalRx, JoiningInTheMiddleOfAFrameWaitsForTheNextOne)
{
    std::vector<Bytes> packets = fixture_packets("h264");
    // From the second packet of frame 0 on (a middle of a fragmented unit).
    NalRx rx(k_h264);
    rx.feed_all(std::vector<Bytes>(packets.begin() + 2, packets.end()));
    expect_frames(rx.out_.frames, frames_without(fixture_frames("h264"), {0}), "joined", false);
}

// Some cameras never set the marker bit: the next timestamp ends a frame.
TEST(NalRx, NewTimestampEndsAFrameWithoutMarker)
{
    NalRx rx(k_h264);
    Bytes idr = {0x65, 0x88, 0x84, 0x21};
    Bytes p1 = {0x41, 0x9a, 0x02};
    EXPECT_TRUE(rx.feed(make_packet(96, 10, 1000, false, {0x67, 0x42, 0xc0, 0x15})));
    EXPECT_TRUE(rx.feed(make_packet(96, 11, 1000, false, idr)));
    EXPECT_TRUE(rx.out_.frames.empty());
    EXPECT_TRUE(rx.feed(make_packet(96, 12, 4600, false, p1)));
    ASSERT_EQ(1u, rx.out_.frames.size());
    EXPECT_EQ(1000u, rx.out_.frames[0].ts);
    EXPECT_EQ((std::vector<Bytes>{{0x67, 0x42, 0xc0, 0x15}, idr}), nal_units(rx.out_.frames[0].data));
    EXPECT_TRUE(rx.feed(make_packet(96, 13, 8200, true, p1)));
    ASSERT_EQ(3u, rx.out_.frames.size());
    EXPECT_EQ(4600u, rx.out_.frames[1].ts);
    EXPECT_EQ(8200u, rx.out_.frames[2].ts);
}

TEST(NalRx, SequenceWrapIsNoGap)
{
    LogCapture log;
    NalRx rx(k_h264);
    EXPECT_TRUE(rx.feed(make_packet(96, 65535, 100, true, {0x65, 0x88})));
    EXPECT_TRUE(rx.feed(make_packet(96, 0, 3700, true, {0x41, 0x9a})));
    EXPECT_EQ(2u, rx.out_.frames.size());
    EXPECT_FALSE(log.has("prev seq"));
}

// Lengths the peer controls, checked against the packet: a packet that
// breaks one is dropped with one log line and nothing of it is kept.
TEST(NalRx, AggregationPacketsWithLyingLengths)
{
    struct Case {
        const Codec* codec;
        const char* what;
        Bytes payload;
        bool donl;
    };
    const Case cases[] = {
        {&k_h264, "size larger than the rest", {24, 0x00, 0x03, 0x67, 0x42, 0xc0, 0x00, 0x09, 0x68}, false},
        {&k_h264, "size field cut", {24, 0x00, 0x02, 0x67, 0x42, 0x00}, false},
        {&k_h264, "zero size", {24, 0x00, 0x00, 0x00, 0x02, 0x67, 0x42}, false},
        {&k_h264, "nothing after the header", {24}, false},
        {&k_h264, "FU-A without its header", {28}, false},
        {&k_h264, "FU-B start without its DON", {29, 0x85, 0x00}, false},
        {&k_h265, "AP size larger than the rest", {96, 1, 0x00, 0x05, 0x40, 0x01, 0x0c}, false},
        {&k_h265, "AP size field cut", {96, 1, 0x00, 0x02, 0x40, 0x01, 0x00}, false},
        {&k_h265, "AP unit shorter than a NAL header", {96, 1, 0x00, 0x01, 0x40}, false},
        {&k_h265, "AP DONL cut", {96, 1, 0x00}, true},
        {&k_h265, "AP DOND without a size", {96, 1, 0x00, 0x01, 0x00, 0x02, 0x40, 0x01, 0x07}, true},
        {&k_h265, "FU without its header", {98, 1}, false},
        {&k_h265, "FU start without its DONL", {98, 1, 0x93, 0x00}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.codec->name) + ": " + k.what);
        NalRx rx(*k.codec);
        h265_rx_set_donl(&rx.ctx_, k.donl);
        Bytes good = k.codec == &k_h264 ? Bytes{0x65, 0x88, 0x84} : Bytes{0x26, 0x01, 0xaf};
        EXPECT_TRUE(rx.feed(make_packet(96, 1, 90, true, good)));
        LogCapture log;
        EXPECT_FALSE(rx.feed(make_packet(96, 2, 3690, true, k.payload)));
        EXPECT_EQ(1u, rx.out_.frames.size());
        EXPECT_EQ(0, rx.ctx_.buf_len);
        EXPECT_EQ(1u, log.count("\n")) << log.text();
        // The next frame is not affected.
        EXPECT_TRUE(rx.feed(make_packet(96, 3, 7290, true, good)));
        ASSERT_EQ(2u, rx.out_.frames.size());
        EXPECT_EQ((std::vector<Bytes>{good}), nal_units(rx.out_.frames[1].data));
        EXPECT_EQ(7290u, rx.out_.frames[1].ts);
    }
}

TEST(NalRx, H265WithDonFields)
{
    NalRx rx(k_h265);
    h265_rx_set_donl(&rx.ctx_, true);
    // AP: DONL, VPS (size 3), DOND, SPS (size 3).
    Bytes ap = {96, 1, 0x00, 0x07, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01};
    EXPECT_TRUE(rx.feed(make_packet(96, 1, 90, false, ap)));
    // FU of an IDR slice: the start carries a DONL, the end does not.
    Bytes fu_start = {98, 1, 0x80 | 19, 0x00, 0x08, 0xaf, 0x01};
    Bytes fu_end = {98, 1, 0x40 | 19, 0x02, 0x03};
    EXPECT_TRUE(rx.feed(make_packet(96, 2, 90, false, fu_start)));
    EXPECT_TRUE(rx.feed(make_packet(96, 3, 90, true, fu_end)));
    ASSERT_EQ(1u, rx.out_.frames.size());
    std::vector<Bytes> want = {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x26, 0x01, 0xaf, 0x01, 0x02, 0x03}};
    EXPECT_EQ(want, nal_units(rx.out_.frames[0].data));
}

TEST(NalRx, OversizedAccessUnitIsDroppedAndTheNextOneLeaves)
{
    LogCapture log;
    NalRx rx(k_h264);
    Bytes start = {0x7c, 0x85, 0x88};
    Bytes middle = {0x7c, 0x05};
    start.resize(1400, 0x11);
    middle.resize(1400, 0x22);
    uint16_t seq = 1;
    EXPECT_TRUE(rx.feed(make_packet(96, seq++, 90, false, start)));
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; i++) {
        failed = !rx.feed(make_packet(96, seq++, 90, false, middle));
    }
    EXPECT_TRUE(failed) << "2.8 MB collected in a 2 MiB buffer";
    EXPECT_TRUE(log.has("fragment packet too big"));
    rx.feed(make_packet(96, seq++, 90, true, {0x7c, 0x45, 0x33}));
    EXPECT_TRUE(rx.out_.frames.empty());
    EXPECT_TRUE(rx.feed(make_packet(96, seq++, 3690, true, {0x41, 0x9a})));
    ASSERT_EQ(1u, rx.out_.frames.size());
    EXPECT_EQ(3690u, rx.out_.frames[0].ts);
}

}  // namespace
