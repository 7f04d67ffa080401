// Audio and metadata depacketizers: AAC (RFC 3640) recorded from
// GStreamer's payloader, several AUs per packet, fragmented AUs and AU
// headers whose lengths lie; G.711 and Opus packets one frame each; ONVIF
// documents across packets.
#include <gtest/gtest.h>

#include "rtp/aac_rx.h"
#include "rtp/onvif_rx.h"
#include "rtp/pcm_rx.h"
#include "rtp_test_util.h"
#include "support/log_capture.h"

using namespace rtp_test;

namespace {

// Fixture that ties one AAC depacketizer context to a Collector: init runs in the constructor,
// deinit in the destructor, and feed hands each packet over as an exact-size heap copy. The
// defaults 13/3/3 match the header layout that aac_payload writes.
class AacRx {
public:
    explicit AacRx(int sizelength = 13, int indexlength = 3, int indexdeltalength = 3)
    {
        EXPECT_TRUE(aac_rx_init(&ctx_, Collector::cb, &out_, sizelength, indexlength, indexdeltalength));
    }
    ~AacRx() { aac_rx_deinit(&ctx_); }
    bool feed(const Bytes& p) { return rtp_test::feed(aac_rtp_rx, &ctx_, p); }
    RTP_RX_INFO ctx_;
    Collector out_;
};

// AU-header section of AAC-hbr (13-bit size, 3-bit index) for these sizes,
// then the AUs (filled with their index).
Bytes aac_payload(const std::vector<int>& sizes, int data_len = -1)
{
    // AU-headers-length counts bits, 16 per header (13 size bits and 3 index bits). For two AUs
    // that is 32, written as {0x00, 0x20}.
    int bits = 16 * (int)sizes.size();
    Bytes p = {(uint8_t)(bits >> 8), (uint8_t)bits};
    for (int s : sizes) {
        // The 13-bit size fills the first byte with its top 8 bits and the top 5 bits of the
        // second byte, leaving a zero index. For 300 that is 300 >> 5 = 9 and (300 & 0x1f) << 3 =
        // 96, giving {0x09, 0x60}.
        p.push_back((uint8_t)(s >> 5));
        p.push_back((uint8_t)((s & 0x1f) << 3));
    }
    int total = 0;
    // AU i is filled with the byte value i, so the tests can tell the AUs apart and check their
    // order.
    for (size_t i = 0; i < sizes.size(); i++) {
        p.insert(p.end(), sizes[i], (uint8_t)i);
        total += sizes[i];
    }
    // With data_len the data section is cut or padded, while the headers still claim the full
    // sizes. So aac_payload({1000}, 400) is one fragment: the header says 1000, but only 400 bytes
    // follow.
    if (data_len >= 0) {
        p.resize(p.size() - total + data_len);
    }
    return p;
}

// The timestamp check pairs frame i with packet i, so it expects the recording to carry exactly
// one AU per packet.
TEST(AacRxRecorded, EveryAuLeavesAsItWasEncoded)
{
    std::vector<Bytes> packets = fixture_packets("aac");
    std::vector<Bytes> es = fixture_frames("aac");
    AacRx rx;
    for (const Bytes& p : packets) {
        EXPECT_TRUE(rx.feed(p));
    }
    ASSERT_EQ(es.size(), rx.out_.frames.size());
    for (size_t i = 0; i < es.size(); i++) {
        EXPECT_TRUE(es[i] == rx.out_.frames[i].data) << i;
        EXPECT_EQ(ts_of(packets[i]), rx.out_.frames[i].ts);
    }
}

TEST(AacRx, SeveralAusOfOnePacketFollowEachOtherInTime)
{
    AacRx rx;
    // The frame length comes from the config bytes. With this config each AU is expected to step
    // the timestamp by 1024.
    aac_rx_set_frame_samples(&rx.ctx_, aac_config_frame_samples((const uint8_t*)"\x12\x10", 2));
    EXPECT_TRUE(rx.feed(make_packet(97, 1, 5000, true, aac_payload({300, 310}))));
    ASSERT_EQ(2u, rx.out_.frames.size());
    EXPECT_EQ(Bytes(300, 0), rx.out_.frames[0].data);
    EXPECT_EQ(Bytes(310, 1), rx.out_.frames[1].data);
    EXPECT_EQ(5000u, rx.out_.frames[0].ts);
    // The second AU of a packet takes the packet's timestamp plus one frame of samples: 5000 +
    // 1024 = 6024.
    EXPECT_EQ(5000u + 1024u, rx.out_.frames[1].ts);

    // 960-sample frames (frameLengthFlag) step by 960.
    AacRx short_frames;
    aac_rx_set_frame_samples(&short_frames.ctx_, aac_config_frame_samples((const uint8_t*)"\x12\x14", 2));
    EXPECT_TRUE(short_frames.feed(make_packet(97, 1, 0, true, aac_payload({10, 10, 10}))));
    ASSERT_EQ(3u, short_frames.out_.frames.size());
    // The third AU is two frames after the first: 0 + 2 * 960 = 1920.
    EXPECT_EQ(1920u, short_frames.out_.frames[2].ts);
}

TEST(AacRx, FragmentedAuLeavesWhole)
{
    AacRx rx;
    // Each fragment carries the same header, size 1000. Their data adds up to 400 + 400 + 200 =
    // 1000, so only the last one completes the AU.
    Bytes first = aac_payload({1000}, 400);
    Bytes second = aac_payload({1000}, 400);
    Bytes last = aac_payload({1000}, 200);
    // Offset 4 skips the 2-byte length and the 2-byte AU header, so only the middle fragment's
    // data turns to 7. That makes the reassembly order visible.
    std::fill(second.begin() + 4, second.end(), 7);
    // A whole AU first: a stream's first packet could be any fragment.
    EXPECT_TRUE(rx.feed(make_packet(97, 0, 0, true, aac_payload({20}))));
    // Clearing the frames leaves index 0 for the fragmented AU alone.
    rx.out_.frames.clear();
    EXPECT_TRUE(rx.feed(make_packet(97, 1, 77, false, first)));
    EXPECT_TRUE(rx.feed(make_packet(97, 2, 77, false, second)));
    EXPECT_TRUE(rx.out_.frames.empty());
    EXPECT_TRUE(rx.feed(make_packet(97, 3, 77, true, last)));
    ASSERT_EQ(1u, rx.out_.frames.size());
    Bytes want(400, 0);
    want.insert(want.end(), 400, 7);
    want.insert(want.end(), 200, 0);
    EXPECT_EQ(want, rx.out_.frames[0].data);
    EXPECT_EQ(77u, rx.out_.frames[0].ts);

    // A lost middle fragment loses that AU; the next one is whole.
    EXPECT_TRUE(rx.feed(make_packet(97, 4, 1101, false, first)));
    // Sequence 5 is skipped, and this call's result is not checked. The test only requires that
    // nothing from timestamp 1101 is handed over, so the next AU lands at index 1.
    rx.feed(make_packet(97, 6, 1101, true, last));
    EXPECT_TRUE(rx.feed(make_packet(97, 7, 2125, true, aac_payload({50}))));
    ASSERT_EQ(2u, rx.out_.frames.size());
    EXPECT_EQ(2125u, rx.out_.frames[1].ts);
}

// Every length in an AAC packet is the peer's: each is bounded before use.
TEST(AacRx, AuHeadersWhoseLengthsLieAreDropped)
{
    struct Case {
        const char* what;
        Bytes payload;
        bool marker;
    };
    Bytes two = aac_payload({300, 310});
    // 300 + 310 = 610 bytes are claimed, but only 590 follow the headers.
    two.resize(two.size() - 20);  // the sizes add up to more than the packet
    // 0xffff bits of headers cannot fit in the packet. 0x0008 is 8 bits, less than one 16-bit
    // header. The last case sets the marker on a 400-byte piece of a 1000-byte AU.
    const Case cases[] = {
        {"one byte", {0x00}, true},
        {"AU-headers-length beyond the packet", {0xff, 0xff, 0x00, 0x08, 1, 2, 3}, true},
        {"AU-headers-length shorter than one AU header", {0x00, 0x08, 0x01, 0x02, 1, 2, 3}, true},
        {"AU sizes beyond the packet", two, true},
        {"fragment ends short of its AU", aac_payload({1000}, 400), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        AacRx rx;
        // A good AU goes before each bad packet, and another follows it (timestamp 2048). This
        // shows that a drop neither emits a frame nor blocks the stream.
        EXPECT_TRUE(rx.feed(make_packet(97, 1, 0, true, aac_payload({20}))));
        // The capture starts after the good packet, so exactly one log line must come from the
        // dropped one.
        LogCapture log;
        EXPECT_FALSE(rx.feed(make_packet(97, 2, 1024, k.marker, k.payload)));
        EXPECT_EQ(1u, rx.out_.frames.size());
        EXPECT_EQ(1u, log.count("\n")) << log.text();
        EXPECT_TRUE(rx.feed(make_packet(97, 3, 2048, true, aac_payload({20}))));
        ASSERT_EQ(2u, rx.out_.frames.size());
        EXPECT_EQ(2048u, rx.out_.frames[1].ts);
    }
}

TEST(AacRx, UnusableFieldSizesAreRefused)
{
    struct Case {
        int size, index, delta;
        bool ok;
    };
    // The cases probe both ends: size 1 and 16, index or delta 0 and 8 pass, while size 0 and 17,
    // index or delta 9, and index -1 are refused.
    const Case cases[] = {
        {13, 3, 3, true}, {16, 0, 0, true}, {1, 8, 8, true}, {6, 2, 2, true},
        {0, 3, 3, false}, {17, 3, 3, false}, {13, 9, 3, false}, {13, 3, 9, false}, {13, -1, 3, false},
    };
    for (const Case& k : cases) {
        RTP_RX_INFO ctx;
        Collector out;
        EXPECT_EQ(k.ok, aac_rx_init(&ctx, Collector::cb, &out, k.size, k.index, k.delta))
            << k.size << "/" << k.index << "/" << k.delta;
        aac_rx_deinit(&ctx);
    }
    // Other valid sizes read the headers right: 6-bit size, 2-bit index
    // (AAC-lbr): sizes 40 and 20.
    AacRx lbr(6, 2, 2);
    // AU-headers-length 16 holds two 8-bit headers (6-bit size, 2-bit index). 40 << 2 = 0xA0 and
    // 20 << 2 = 0x50, and 60 = 40 + 20 data bytes follow.
    Bytes p = {0x00, 16, (uint8_t)(40 << 2), (uint8_t)(20 << 2)};
    p.insert(p.end(), 60, 9);
    EXPECT_TRUE(lbr.feed(make_packet(97, 1, 0, true, p)));
    ASSERT_EQ(2u, lbr.out_.frames.size());
    EXPECT_EQ(40u, lbr.out_.frames[0].data.size());
    EXPECT_EQ(20u, lbr.out_.frames[1].data.size());
}

TEST(PcmRxRecorded, EachPacketIsOneFrameWithItsOwnTimestamp)
{
    for (const char* name : {"pcma", "opus"}) {
        SCOPED_TRACE(name);
        std::vector<Bytes> packets = fixture_packets(name);
        std::vector<Bytes> es = fixture_frames(name);
        RTP_RX_INFO ctx;
        Collector out;
        ASSERT_TRUE(pcm_rx_init(&ctx, Collector::cb, &out));
        // The second packet is lost: only its own samples are missing.
        for (size_t i = 0; i < packets.size(); i++) {
            // Packet 1 stands for a lost packet. With one frame per packet, only its frame may be
            // missing.
            if (i != 1) {
                feed(pcm_rtp_rx, &ctx, packets[i]);
            }
        }
        pcm_rx_deinit(&ctx);
        ASSERT_EQ(es.size() - 1, out.frames.size());
        // After the skip, k trails i by one, pairing each remaining packet with the frame it
        // produced.
        for (size_t i = 0, k = 0; i < packets.size(); i++) {
            if (i == 1) {
                continue;
            }
            EXPECT_TRUE(es[i] == out.frames[k].data) << i;
            EXPECT_EQ(ts_of(packets[i]), out.frames[k].ts);
            k++;
        }
    }
}

TEST(OnvifRx, DocumentAcrossPacketsLeavesWholeOrNotAtAll)
{
    RTP_RX_INFO ctx;
    Collector out;
    ASSERT_TRUE(onvif_rx_init(&ctx, Collector::cb, &out));
    std::string doc = "<?xml version=\"1.0\"?><tt:MetadataStream><tt:Event/></tt:MetadataStream>";
    // One document is split into 20, 30 and the remaining bytes. The packets share timestamp 900,
    // and only the last one has the marker.
    Bytes a(doc.begin(), doc.begin() + 20);
    Bytes b(doc.begin() + 20, doc.begin() + 50);
    Bytes c(doc.begin() + 50, doc.end());
    EXPECT_TRUE(feed(onvif_rtp_rx, &ctx, make_packet(98, 1, 900, false, a)));
    EXPECT_TRUE(feed(onvif_rtp_rx, &ctx, make_packet(98, 2, 900, false, b)));
    EXPECT_TRUE(feed(onvif_rtp_rx, &ctx, make_packet(98, 3, 900, true, c)));
    ASSERT_EQ(1u, out.frames.size());
    EXPECT_EQ(doc, std::string(out.frames[0].data.begin(), out.frames[0].data.end()));
    EXPECT_EQ(900u, out.frames[0].ts);

    // The middle packet of the next document is lost: half a document is
    // no document.
    feed(onvif_rtp_rx, &ctx, make_packet(98, 4, 1800, false, a));
    feed(onvif_rtp_rx, &ctx, make_packet(98, 6, 1800, true, c));
    EXPECT_EQ(1u, out.frames.size());
    // The one after it arrives whole.
    feed(onvif_rtp_rx, &ctx, make_packet(98, 7, 2700, false, a));
    feed(onvif_rtp_rx, &ctx, make_packet(98, 8, 2700, false, b));
    feed(onvif_rtp_rx, &ctx, make_packet(98, 9, 2700, true, c));
    ASSERT_EQ(2u, out.frames.size());
    EXPECT_EQ(2700u, out.frames[1].ts);
    onvif_rx_deinit(&ctx);
}

}  // namespace
