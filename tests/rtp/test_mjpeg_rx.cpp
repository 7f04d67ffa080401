// The JPEG depacketizer (RFC 2435): pictures recorded from GStreamer's
// payloader rebuilt into files that decode to the very pixels of the
// encoder's own, tables computed from Q, restart markers, loss, and headers
// whose lengths lie.
#include <gtest/gtest.h>

#include "jpeg_test_util.h"
#include "rtp/jpeg_tables.h"
#include "support/log_capture.h"

using namespace rtp_test;

namespace {

// The recording holds three 160x120 4:2:0 pictures, two packets each. Each rebuilt file must match
// the encoder's scan and quantisation values byte for byte and decode to the same pixels.
TEST(MjpegRxRecorded, PicturesDecodeToTheEncodersPixels)
{
    std::vector<Bytes> packets = fixture_packets("mjpeg");
    std::vector<Bytes> es = fixture_frames("mjpeg");
    JpegRx rx;
    for (const Bytes& p : packets) {
        EXPECT_TRUE(rx.feed(p));
    }
    ASSERT_EQ(es.size(), rx.out_.frames.size());
    for (size_t i = 0; i < es.size(); i++) {
        SCOPED_TRACE(i);
        Jpeg got = parse_jpeg(rx.out_.frames[i].data);
        Jpeg want = parse_jpeg(es[i]);
        EXPECT_TRUE(got.scan == want.scan) << got.scan.size() << " vs " << want.scan.size() << " bytes";
        EXPECT_EQ(qtables_of(want), qtables_of(got));
        Bytes sof = got.segment(0xc0);
        // The SOF body is 15 bytes: precision, height (2), width (2), component count, and 3 bytes
        // for each of 3 components. So sof[7] is the luma sampling factor.
        ASSERT_EQ(15u, sof.size());
        EXPECT_EQ(120, (sof[1] << 8) | sof[2]);
        EXPECT_EQ(160, (sof[3] << 8) | sof[4]);
        EXPECT_EQ(0x22, sof[7]) << "4:2:0 (type 1)";
        int w = 0, h = 0, ew = 0, eh = 0;
        Bytes pixels = decode_pixels(rx.out_.frames[i].data, &w, &h);
        ASSERT_FALSE(pixels.empty());
        EXPECT_EQ(160, w);
        EXPECT_EQ(120, h);
        EXPECT_TRUE(pixels == decode_pixels(es[i], &ew, &eh));
        // A picture's timestamp is that of its first packet, and picture i starts at packet 2 * i.
        EXPECT_EQ(ts_of(packets[2 * i]), rx.out_.frames[i].ts);
    }
}

TEST(MjpegRxRecorded, LostFragmentDropsItsPictureOnly)
{
    std::vector<Bytes> packets = fixture_packets("mjpeg");
    // Losses 0 and 1 each break picture 0, and loss 3 breaks picture 1. In every case two of the
    // three pictures must survive.
    for (size_t lost : {size_t(0), size_t(1), size_t(3)}) {
        SCOPED_TRACE(lost);
        JpegRx rx;
        for (size_t i = 0; i < packets.size(); i++) {
            if (i != lost) {
                rx.feed(packets[i]);
            }
        }
        // Two packets per picture: the other two pictures arrive whole.
        ASSERT_EQ(2u, rx.out_.frames.size());
        for (const Frame& f : rx.out_.frames) {
            // No picture built from an incomplete set of packets may be handed over: none may
            // carry the lost packet's timestamp.
            EXPECT_NE(ts_of(packets[lost]), f.ts);
            int w = 0, h = 0;
            EXPECT_FALSE(decode_pixels(f.data, &w, &h).empty());
        }
    }
}

// One picture in two packets: main header (+ restart header) (+ tables on
// the first), then data.
Bytes jpeg_payload(int type, int q, int offset, int wbyte, int hbyte, const Bytes& extra, const Bytes& data)
{
    // Main header: type-specific 0, 24-bit fragment offset, type, Q, then width and height in
    // units of 8 pixels.
    Bytes p = {0, (uint8_t)(offset >> 16), (uint8_t)(offset >> 8), (uint8_t)offset, (uint8_t)type, (uint8_t)q,
               (uint8_t)wbyte, (uint8_t)hbyte};
    p.insert(p.end(), extra.begin(), extra.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(MjpegRx, TablesFromQAndRestartMarkers)
{
    JpegRx rx;
    // Restart header: interval 0x0005, then 0xffff sets F and L and a count of 0x3FFF.
    Bytes restart = {0x00, 0x05, 0xff, 0xff};  // interval 5, first and last
    Bytes data1(100, 0x5a);
    Bytes data2(50, 0xa5);
    // Type 65 is type 1 plus 64 for restart markers. Size bytes 20 and 15 give 160x120, and the
    // second packet's offset 100 equals data1's length.
    EXPECT_TRUE(rx.feed(make_packet(26, 1, 9000, false, jpeg_payload(65, 50, 0, 20, 15, restart, data1))));
    EXPECT_TRUE(rx.feed(make_packet(26, 2, 9000, true, jpeg_payload(65, 50, 100, 20, 15, restart, data2))));
    ASSERT_EQ(1u, rx.out_.frames.size());
    Jpeg j = parse_jpeg(rx.out_.frames[0].data);
    // Q 50 scales the standard tables by exactly 1.
    Bytes want(128);
    memcpy(want.data(), jpeg_luma_quantizer, 64);
    memcpy(want.data() + 64, jpeg_chroma_quantizer, 64);
    // The expected tables are 128 bytes, luma then chroma.
    EXPECT_EQ(want, qtables_of(j));
    EXPECT_EQ((Bytes{0x00, 0x05}), j.segment(0xdd));
    Bytes sof = j.segment(0xc0);
    ASSERT_EQ(15u, sof.size());
    EXPECT_EQ(120, (sof[1] << 8) | sof[2]);
    EXPECT_EQ(160, (sof[3] << 8) | sof[4]);
    EXPECT_EQ(0x22, sof[7]);
    // sof[10] and sof[11] are the second component's sampling factor and table id.
    EXPECT_EQ(0x11, sof[10]);
    EXPECT_EQ(1, sof[11]) << "chroma uses the second table";
    Bytes scan = data1;
    scan.insert(scan.end(), data2.begin(), data2.end());
    EXPECT_EQ(scan, j.scan) << "an EOI is added behind the data";
    // The Huffman tables are the four standard ones.
    for (int i = 0; i < 4; i++) {
        Bytes dht = j.segment(0xc4, i);
        // Each DHT segment holds one table: 1 class/id byte, 16 code counts and the values, hence
        // 17 + value_count.
        ASSERT_EQ(17u + jpeg_std_huffman[i].value_count, dht.size());
        EXPECT_EQ(jpeg_std_huffman[i].table_class_id, dht[0]);
    }

    // Q 10: 5000 / 10 = 500 %, clamped to 255.
    uint8_t lqt[64], cqt[64];
    jpeg_make_qtables(10, lqt, cqt);
    // 80 is 500 % of the standard luma entry 16. The chroma entry at 500 % exceeds 255 and is
    // clamped.
    EXPECT_EQ(80, lqt[0]);
    EXPECT_EQ(255, cqt[63]);
    jpeg_make_qtables(0, lqt, cqt);  // counts as 1
    EXPECT_EQ(255, lqt[0]);
    jpeg_make_qtables(100, lqt, cqt);  // counts as 99
    EXPECT_EQ(1, lqt[0]);
}

TEST(MjpegRx, SizeBytesOfZeroTakeTheDescriptionsSize)
{
    // Size bytes of 0 make the depacketizer take the size given at init. 2560 / 8 = 320 would not
    // fit in one byte.
    JpegRx rx(2560, 1440);
    EXPECT_TRUE(rx.feed(make_packet(26, 1, 90, true, jpeg_payload(1, 80, 0, 0, 0, {}, Bytes(20, 1)))));
    ASSERT_EQ(1u, rx.out_.frames.size());
    Bytes sof = parse_jpeg(rx.out_.frames[0].data).segment(0xc0);
    EXPECT_EQ(1440, (sof[1] << 8) | sof[2]);
    EXPECT_EQ(2560, (sof[3] << 8) | sof[4]);
}

TEST(MjpegRx, InBandTablesAreKeptForPicturesThatSendNone)
{
    JpegRx rx;
    // Table header: MBZ, precision 0, length 128. Values 1..128 make any reordering visible.
    Bytes tables = {0, 0, 0, 128};
    for (int i = 0; i < 128; i++) {
        tables.push_back((uint8_t)(i + 1));
    }
    EXPECT_TRUE(rx.feed(make_packet(26, 1, 90, true, jpeg_payload(1, 255, 0, 20, 15, tables, Bytes(10, 1)))));
    // Q 255 with table length 0 sends no tables, so the second picture must reuse the first one's
    // tables.
    EXPECT_TRUE(rx.feed(make_packet(26, 2, 3690, true, jpeg_payload(1, 255, 0, 20, 15, {0, 0, 0, 0}, Bytes(10, 2)))));
    ASSERT_EQ(2u, rx.out_.frames.size());
    Bytes want(tables.begin() + 4, tables.end());
    EXPECT_EQ(want, qtables_of(parse_jpeg(rx.out_.frames[0].data)));
    EXPECT_EQ(want, qtables_of(parse_jpeg(rx.out_.frames[1].data)));
}

TEST(MjpegRx, HeadersWhoseLengthsLieAreDropped)
{
    struct Case {
        const char* what;
        Bytes payload;
    };
    // The bad cases: a cut restart or table header, a table length of 128 with only 64 bytes
    // behind it, a length of 32, precision 1, type 5, and offset 200 with no earlier fragment of
    // that picture.
    const Case cases[] = {
        {"shorter than the main header", {0, 0, 0, 0, 1, 80, 20}},
        {"restart header cut", jpeg_payload(65, 80, 0, 20, 15, {0x00, 0x05}, {})},
        {"table header cut", jpeg_payload(1, 255, 0, 20, 15, {0, 0}, {})},
        {"tables longer than the packet", jpeg_payload(1, 255, 0, 20, 15, {0, 0, 0, 128}, Bytes(64, 1))},
        {"tables of 32 bytes", jpeg_payload(1, 255, 0, 20, 15, {0, 0, 0, 32}, Bytes(40, 1))},
        {"16-bit tables", jpeg_payload(1, 255, 0, 20, 15, {0, 1, 0, 64}, Bytes(70, 1))},
        {"unknown type", jpeg_payload(5, 80, 0, 20, 15, {}, Bytes(10, 1))},
        {"first fragment missing", jpeg_payload(1, 80, 200, 20, 15, {}, Bytes(10, 1))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        JpegRx rx;
        EXPECT_TRUE(rx.feed(make_packet(26, 1, 90, true, jpeg_payload(1, 80, 0, 20, 15, {}, Bytes(10, 1)))));
        LogCapture log;
        EXPECT_FALSE(rx.feed(make_packet(26, 2, 3690, true, k.payload)));
        EXPECT_EQ(1u, rx.out_.frames.size());
        // Each dropped packet logs exactly one line.
        EXPECT_EQ(1u, log.count("\n")) << log.text();
        EXPECT_TRUE(rx.feed(make_packet(26, 3, 7290, true, jpeg_payload(1, 80, 0, 20, 15, {}, Bytes(10, 3)))));
        EXPECT_EQ(2u, rx.out_.frames.size());
    }
}

}  // namespace
