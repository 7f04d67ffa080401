// The JPEG depacketizer (RFC 2435): pictures recorded from GStreamer's
// payloader rebuilt into files that decode to the very pixels of the
// encoder's own, tables computed from Q, restart markers, loss, and headers
// whose lengths lie.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "rtp/jpeg_tables.h"
#include "rtp/mjpeg_rx.h"
#include "rtp_test_util.h"
#include "support/log_capture.h"

using namespace rtp_test;

namespace {

class JpegRx {
public:
    explicit JpegRx(int w = 0, int h = 0) { EXPECT_TRUE(mjpeg_rx_init(&ctx_, Collector::cb, &out_, w, h)); }
    ~JpegRx() { mjpeg_rx_deinit(&ctx_); }
    bool feed(const Bytes& p) { return rtp_test::feed(mjpeg_rtp_rx, &ctx_, p); }
    RTP_RX_INFO ctx_;
    Collector out_;
};

// Segments of a JPEG file up to the scan: marker -> its body.
struct Jpeg {
    std::vector<std::pair<int, Bytes>> segments;
    Bytes scan;  // entropy-coded data, EOI excluded
    Bytes segment(int marker, int nth = 0) const
    {
        for (const auto& s : segments) {
            if (s.first == marker && nth-- == 0) {
                return s.second;
            }
        }
        return {};
    }
};

Jpeg parse_jpeg(const Bytes& f)
{
    Jpeg j;
    EXPECT_TRUE(f.size() > 4 && f[0] == 0xff && f[1] == 0xd8);
    size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xff) {
        int marker = f[i + 1];
        size_t len = (f[i + 2] << 8) | f[i + 3];
        j.segments.emplace_back(marker, Bytes(f.begin() + i + 4, f.begin() + i + 2 + len));
        i += 2 + len;
        if (marker == 0xda) {
            break;
        }
    }
    EXPECT_TRUE(f.size() >= i + 2 && f[f.size() - 2] == 0xff && f[f.size() - 1] == 0xd9);
    j.scan.assign(f.begin() + i, f.end() - 2);
    return j;
}

// The quantisation values of every table of a file, in table order.
Bytes qtables_of(const Jpeg& j)
{
    Bytes all;
    for (const auto& s : j.segments) {
        if (s.first != 0xdb) {
            continue;
        }
        for (size_t k = 0; k + 65 <= s.second.size(); k += 65) {
            all.insert(all.end(), s.second.begin() + k + 1, s.second.begin() + k + 65);
        }
    }
    return all;
}

// The decoded planes of a JPEG file, empty when it does not decode.
Bytes decode_pixels(const Bytes& file, int* w, int* h)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    Bytes pixels;
    if (avcodec_open2(ctx, codec, NULL) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        av_new_packet(pkt, (int)file.size());
        memcpy(pkt->data, file.data(), file.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            *w = frame->width;
            *h = frame->height;
            for (int p = 0; p < 3; p++) {
                int rows = p == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, 1);
                int cols = p == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, 1);
                for (int y = 0; y < rows; y++) {
                    pixels.insert(pixels.end(), frame->data[p] + y * frame->linesize[p],
                                  frame->data[p] + y * frame->linesize[p] + cols);
                }
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return pixels;
}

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
        EXPECT_EQ(ts_of(packets[2 * i]), rx.out_.frames[i].ts);
    }
}

TEST(MjpegRxRecorded, LostFragmentDropsItsPictureOnly)
{
    std::vector<Bytes> packets = fixture_packets("mjpeg");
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
    Bytes p = {0, (uint8_t)(offset >> 16), (uint8_t)(offset >> 8), (uint8_t)offset, (uint8_t)type, (uint8_t)q,
               (uint8_t)wbyte, (uint8_t)hbyte};
    p.insert(p.end(), extra.begin(), extra.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(MjpegRx, TablesFromQAndRestartMarkers)
{
    JpegRx rx;
    Bytes restart = {0x00, 0x05, 0xff, 0xff};  // interval 5, first and last
    Bytes data1(100, 0x5a);
    Bytes data2(50, 0xa5);
    EXPECT_TRUE(rx.feed(make_packet(26, 1, 9000, false, jpeg_payload(65, 50, 0, 20, 15, restart, data1))));
    EXPECT_TRUE(rx.feed(make_packet(26, 2, 9000, true, jpeg_payload(65, 50, 100, 20, 15, restart, data2))));
    ASSERT_EQ(1u, rx.out_.frames.size());
    Jpeg j = parse_jpeg(rx.out_.frames[0].data);
    // Q 50 scales the standard tables by exactly 1.
    Bytes want(128);
    memcpy(want.data(), jpeg_luma_quantizer, 64);
    memcpy(want.data() + 64, jpeg_chroma_quantizer, 64);
    EXPECT_EQ(want, qtables_of(j));
    EXPECT_EQ((Bytes{0x00, 0x05}), j.segment(0xdd));
    Bytes sof = j.segment(0xc0);
    ASSERT_EQ(15u, sof.size());
    EXPECT_EQ(120, (sof[1] << 8) | sof[2]);
    EXPECT_EQ(160, (sof[3] << 8) | sof[4]);
    EXPECT_EQ(0x22, sof[7]);
    EXPECT_EQ(0x11, sof[10]);
    EXPECT_EQ(1, sof[11]) << "chroma uses the second table";
    Bytes scan = data1;
    scan.insert(scan.end(), data2.begin(), data2.end());
    EXPECT_EQ(scan, j.scan) << "an EOI is added behind the data";
    // The Huffman tables are the four standard ones.
    for (int i = 0; i < 4; i++) {
        Bytes dht = j.segment(0xc4, i);
        ASSERT_EQ(17u + jpeg_std_huffman[i].value_count, dht.size());
        EXPECT_EQ(jpeg_std_huffman[i].table_class_id, dht[0]);
    }

    // Q 10: 5000 / 10 = 500 %, clamped to 255.
    uint8_t lqt[64], cqt[64];
    jpeg_make_qtables(10, lqt, cqt);
    EXPECT_EQ(80, lqt[0]);
    EXPECT_EQ(255, cqt[63]);
    jpeg_make_qtables(0, lqt, cqt);  // counts as 1
    EXPECT_EQ(255, lqt[0]);
    jpeg_make_qtables(100, lqt, cqt);  // counts as 99
    EXPECT_EQ(1, lqt[0]);
}

TEST(MjpegRx, SizeBytesOfZeroTakeTheDescriptionsSize)
{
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
    Bytes tables = {0, 0, 0, 128};
    for (int i = 0; i < 128; i++) {
        tables.push_back((uint8_t)(i + 1));
    }
    EXPECT_TRUE(rx.feed(make_packet(26, 1, 90, true, jpeg_payload(1, 255, 0, 20, 15, tables, Bytes(10, 1)))));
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
        EXPECT_EQ(1u, log.count("\n")) << log.text();
        EXPECT_TRUE(rx.feed(make_packet(26, 3, 7290, true, jpeg_payload(1, 80, 0, 20, 15, {}, Bytes(10, 3)))));
        EXPECT_EQ(2u, rx.out_.frames.size());
    }
}

}  // namespace
