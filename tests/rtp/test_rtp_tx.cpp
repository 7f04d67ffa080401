// The RTP packetizers: H.264 FU-A and H.265 FU splits at the payload limit
// with their headers taken from the fragmented unit, AAC AU headers, the
// sample-based audio formats with a timestamp per packet, G.726 packed as
// RFC 3551 has it (checked against FFmpeg's little-endian encoder), media
// times to RTP times, and RTCP sender reports. Encoder frames recorded
// from GStreamer's pipelines go through our packetizers and back through
// the depacketizers, which were checked against GStreamer's payloaders.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <math.h>

#include <algorithm>

#include "rtp/aac_rx.h"
#include "rtp/aac_tx.h"
#include "rtp/g726_tx.h"
#include "rtp/h264_rx.h"
#include "rtp/h264_tx.h"
#include "rtp/h265_rx.h"
#include "rtp/h265_tx.h"
#include "rtp/onvif_tx.h"
#include "rtp/opus_tx.h"
#include "rtp/pcm_tx.h"
#include "rtp/rtcp_sr.h"
#include "rtp/rtp_batch.h"
#include "tx_test_util.h"

using namespace rtp_test;

namespace {

// A NAL unit: its header byte(s), then size - header bytes that never form
// a start code.
Bytes nal(Bytes header, int size)
{
    Bytes n = header;
    for (int i = (int)header.size(); i < size; i++) {
        n.push_back((uint8_t)(i % 250 + 2));
    }
    return n;
}

Bytes annex_b(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes length_prefixed(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        uint32_t n = (uint32_t)u.size();
        out.insert(out.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// What one packet should be: payload length, fragment position (0 whole
// unit, 'S' start, 'M' middle, 'E' end) and marker.
struct Want {
    int len;
    char frag;
    bool marker;
};

struct NalCase {
    const char* name;
    std::vector<int> sizes;  // NAL units of the access unit
    int max_payload;
    std::vector<Want> want;
};

TEST(H264Tx, UnitsAndFuASplitsAtThePayloadLimit)
{
    const NalCase cases[] = {
        {"SPS, PPS and a 5000-byte IDR slice",
         {20, 4, 5000},
         RTP_TX_MAX_PAYLOAD,
         {{20, 0, false}, {4, 0, false}, {1418, 'S', false}, {1418, 'M', false}, {1418, 'M', false},
          {753, 'E', true}}},
        {"a unit of exactly the limit goes whole", {1418}, RTP_TX_MAX_PAYLOAD, {{1418, 0, true}}},
        {"one byte more makes two fragments", {1419}, RTP_TX_MAX_PAYLOAD, {{1418, 'S', false}, {4, 'E', true}}},
        {"a small limit", {250, 10}, 100, {{100, 'S', false}, {100, 'M', false}, {55, 'E', false}, {10, 0, true}}},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> units;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            // SPS, PPS, then IDR slices (NRI 3).
            uint8_t h = c.sizes.size() == 3 ? (i == 0 ? 0x67 : i == 1 ? 0x68 : 0x65) : 0x65;
            units.push_back(nal({h}, c.sizes[i]));
        }
        for (int lengths : {0, 4}) {
            SCOPED_TRACE(lengths ? "length-prefixed" : "Annex B");
            Bytes au = lengths ? length_prefixed(units) : annex_b(units);
            RTP_TX_STATE st = fixed_state(96, 90000);
            st.max_payload = c.max_payload;
            Capture cap;
            RTP_TX_OUT out = cap.out();
            EXPECT_EQ((int)c.want.size(), rtp_h264_tx(&st, &out, au.data(), (int)au.size(), lengths, 4321, true));
            ASSERT_EQ(c.want.size(), cap.packets.size());
            Bytes joined;
            size_t unit = 0;
            for (size_t i = 0; i < cap.packets.size(); i++) {
                const Bytes& p = cap.packets[i];
                Bytes pl = payload_of(p);
                EXPECT_EQ(c.want[i].len, (int)pl.size()) << i;
                EXPECT_EQ(c.want[i].marker, marker_of(p)) << i;
                EXPECT_EQ(4321u, ts_of(p));
                EXPECT_EQ((uint16_t)(100 + i), seq_of(p));
                if (c.want[i].frag == 0) {
                    EXPECT_TRUE(pl == units[unit++]) << i;
                    continue;
                }
                const Bytes& u = units[unit];
                // FU indicator: F and NRI of the unit, type 28.
                EXPECT_EQ((u[0] & 0xE0) | 28, pl[0]) << i;
                uint8_t fu = (uint8_t)((c.want[i].frag == 'S' ? 0x80 : 0) | (c.want[i].frag == 'E' ? 0x40 : 0) |
                                       (u[0] & 0x1F));
                EXPECT_EQ(fu, pl[1]) << i;
                if (c.want[i].frag == 'S') {
                    joined.assign(1, u[0]);
                }
                joined.insert(joined.end(), pl.begin() + 2, pl.end());
                if (c.want[i].frag == 'E') {
                    EXPECT_TRUE(joined == u) << "fragments rebuild the unit";
                    unit++;
                }
            }
        }
    }
}

TEST(H264Tx, NoMarkerBeforeTheAccessUnitEndsAndAFailedSinkStops)
{
    Bytes au = annex_b({nal({0x67}, 20), nal({0x68}, 4)});
    RTP_TX_STATE st = fixed_state(96, 90000, 65535);
    Capture cap;
    RTP_TX_OUT out = cap.out();
    EXPECT_EQ(2, rtp_h264_tx(&st, &out, au.data(), (int)au.size(), 0, 1, false));
    EXPECT_FALSE(marker_of(cap.packets[0]) || marker_of(cap.packets[1]));
    // The sequence number wraps.
    EXPECT_EQ(65535, seq_of(cap.packets[0]));
    EXPECT_EQ(0, seq_of(cap.packets[1]));

    Bytes idr = annex_b({nal({0x65}, 5000)});
    cap.fail_after = 3;
    EXPECT_EQ(RTP_TX_FAILED, rtp_h264_tx(&st, &out, idr.data(), (int)idr.size(), 0, 2, true));
    EXPECT_EQ(4u, cap.packets.size()) << "nothing more after the failed packet";
}

TEST(H265Tx, FuPayloadHeaderKeepsFLayerIdAndTidOfTheUnit)
{
    struct Case {
        const char* name;
        uint8_t h0, h1;  // NAL unit header
    } cases[] = {
        // type 19 (IDR_W_RADL), LayerId 0, TID 1: the common case.
        {"layer 0, tid 1", 19 << 1, 1},
        // LayerId 33 spans both bytes; TID 3.
        {"layer 33, tid 3", (19 << 1) | 1, (1 << 3) | 3},
        // The forbidden bit is carried over, not cleared.
        {"F set, type 1, tid 6", 0x80 | (1 << 1), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes u = nal({c.h0, c.h1}, 3000);
        Bytes au = annex_b({u});
        RTP_TX_STATE st = fixed_state(96, 90000);
        Capture cap;
        RTP_TX_OUT out = cap.out();
        ASSERT_EQ(3, rtp_h265_tx(&st, &out, au.data(), (int)au.size(), 0, 7, true));
        Bytes joined = {c.h0, c.h1};
        int type = (c.h0 >> 1) & 0x3F;
        for (size_t i = 0; i < 3; i++) {
            Bytes pl = payload_of(cap.packets[i]);
            EXPECT_LE((int)pl.size(), RTP_TX_MAX_PAYLOAD);
            EXPECT_EQ((c.h0 & 0x81) | (49 << 1), pl[0]);
            EXPECT_EQ(c.h1, pl[1]);
            EXPECT_EQ((i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | type, pl[2]);
            EXPECT_EQ(i == 2, marker_of(cap.packets[i]));
            joined.insert(joined.end(), pl.begin() + 3, pl.end());
        }
        EXPECT_TRUE(joined == u);
    }
}

TEST(AacTx, AuHeadersAnnounceTheWholeFrameInEveryFragment)
{
    struct Case {
        const char* name;
        Bytes frame;
        int skip;  // header bytes that must not be sent
        std::vector<int> lens;
    };
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC};        // protection_absent 1: 7 bytes
    Bytes adts_crc = {0xFF, 0xF0, 0x50, 0x80, 0x19, 0xFF, 0xFC, 0xAB, 0xCD};  // with CRC: 9 bytes
    auto body = [](int n) { return nal({0x21}, n); };
    auto with = [](Bytes head, Bytes b) {
        head.insert(head.end(), b.begin(), b.end());
        return head;
    };
    Case cases[] = {
        {"ADTS frame of 207 bytes", with(adts, body(200)), 7, {200}},
        {"ADTS with CRC", with(adts_crc, body(200)), 9, {200}},
        {"raw frame of 3000 bytes", body(3000), 0, {1414, 1414, 172}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RTP_TX_STATE st = fixed_state(97, 44100);
        Capture cap;
        RTP_TX_OUT out = cap.out();
        EXPECT_EQ((int)c.lens.size(), rtp_aac_tx(&st, &out, c.frame.data(), (int)c.frame.size(), 9));
        ASSERT_EQ(c.lens.size(), cap.packets.size());
        int au = (int)c.frame.size() - c.skip;
        Bytes joined;
        for (size_t i = 0; i < cap.packets.size(); i++) {
            Bytes pl = payload_of(cap.packets[i]);
            ASSERT_EQ(c.lens[i] + 4, (int)pl.size());
            EXPECT_EQ(0x00, pl[0]);
            EXPECT_EQ(0x10, pl[1]) << "AU-headers-length 16 bits";
            EXPECT_EQ((au << 3) & 0xFFFF, (pl[2] << 8) | pl[3]) << "AU-size 13 bits, index 0";
            EXPECT_EQ(i + 1 == cap.packets.size(), marker_of(cap.packets[i]));
            joined.insert(joined.end(), pl.begin() + 4, pl.end());
        }
        EXPECT_TRUE(joined == Bytes(c.frame.begin() + c.skip, c.frame.end()));
    }

    Bytes huge = body(RTP_AAC_MAX_AU + 1);
    RTP_TX_STATE st = fixed_state(97, 44100);
    Capture cap;
    RTP_TX_OUT out = cap.out();
    EXPECT_EQ(RTP_TX_REFUSED, rtp_aac_tx(&st, &out, huge.data(), (int)huge.size(), 0));
    EXPECT_TRUE(cap.packets.empty());
}

TEST(PcmTx, PacketsOfWholeCodeWordsEachWithItsOwnTimestamp)
{
    struct Case {
        const char* name;
        RTP_PCM_GROUP group;
        int frame;
        std::vector<int> lens;
        uint32_t step;  // ticks per full packet
    } cases[] = {
        {"G.711, one byte per tick", rtp_pcm_group_g711(1), 3000, {1418, 1418, 164}, 1418},
        {"G.722 at its 8000 Hz clock", rtp_pcm_group_g722(), 1600, {1418, 182}, 1418},
        {"G.726-24: 8 words in 3 bytes", rtp_pcm_group_g726(3), 3000, {1416, 1416, 168}, 1416 / 3 * 8},
        {"G.726-40: a partial group is not sent", rtp_pcm_group_g726(5), 1003, {1000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = nal({1}, c.frame);
        RTP_TX_STATE st = fixed_state(8, 8000);
        Capture cap;
        RTP_TX_OUT out = cap.out();
        for (int f = 0; f < 2; f++) {
            EXPECT_EQ((int)c.lens.size(), rtp_pcm_tx(&st, &out, frame.data(), c.frame, 500 + f * 10000, c.group));
        }
        ASSERT_EQ(2 * c.lens.size(), cap.packets.size());
        for (size_t i = 0; i < cap.packets.size(); i++) {
            size_t k = i % c.lens.size();
            EXPECT_EQ(c.lens[k], (int)payload_of(cap.packets[i]).size());
            EXPECT_EQ(500 + (i / c.lens.size()) * 10000 + k * c.step, ts_of(cap.packets[i]));
            // No talkspurts: the stream's first packet alone is marked.
            EXPECT_EQ(i == 0, marker_of(cap.packets[i]));
        }
    }
}

// FFmpeg's "g726" writes the first code word into the top bits; RFC 3551
// puts it in the bottom bits, as FFmpeg's "g726le" does: our repacking of
// the first must give the second, for every rate.
Bytes ffmpeg_g726(const char* name, int bits, const std::vector<int16_t>& pcm)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    EXPECT_TRUE(codec != NULL) << name;
    if (codec == NULL) {
        return {};
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->bit_rate = bits * 8000;
    Bytes out;
    if (avcodec_open2(ctx, codec, NULL) == 0) {
        AVFrame* fr = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        int n = ctx->frame_size > 0 ? ctx->frame_size : 1024;
        for (size_t pos = 0; pos + n <= pcm.size(); pos += n) {
            fr->nb_samples = n;
            fr->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&fr->ch_layout, 1);
            av_frame_get_buffer(fr, 0);
            memcpy(fr->data[0], pcm.data() + pos, n * 2);
            avcodec_send_frame(ctx, fr);
            av_frame_unref(fr);
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                out.insert(out.end(), pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
        }
        av_frame_free(&fr);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return out;
}

TEST(G726Tx, RepackedCodeWordsMatchRfc3551Order)
{
    std::vector<int16_t> pcm(8000);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = (int16_t)(12000 * sin(2 * M_PI * 1000 * i / 8000.0) + 3000 * sin(2 * M_PI * 330 * i / 8000.0));
    }
    for (int bits = 2; bits <= 5; bits++) {
        SCOPED_TRACE(bits);
        Bytes be = ffmpeg_g726("g726", bits, pcm);
        Bytes le = ffmpeg_g726("g726le", bits, pcm);
        ASSERT_FALSE(be.empty());
        ASSERT_EQ(be.size(), le.size());
        EXPECT_FALSE(be == le);
        rtp_g726_repack(be.data(), (int)be.size(), bits);
        EXPECT_TRUE(be == le);
    }
}

TEST(OpusAndOnvifTx, OneTimestampPerFrame)
{
    RTP_TX_STATE st = fixed_state(97, 48000);
    Capture cap;
    RTP_TX_OUT out = cap.out();
    Bytes opus = nal({0x78}, 160);
    EXPECT_EQ(1, rtp_opus_tx(&st, &out, opus.data(), 160, 960));
    EXPECT_EQ(1, rtp_opus_tx(&st, &out, opus.data(), 160, 1920));
    EXPECT_TRUE(marker_of(cap.packets[0]));
    EXPECT_FALSE(marker_of(cap.packets[1]));
    Bytes big = nal({0x78}, RTP_TX_MAX_PAYLOAD + 1);
    EXPECT_EQ(RTP_TX_REFUSED, rtp_opus_tx(&st, &out, big.data(), (int)big.size(), 2880));

    // A document over the limit: its packets share its time, the last is marked.
    RTP_TX_STATE md = fixed_state(98, 90000);
    Capture doc;
    RTP_TX_OUT dout = doc.out();
    Bytes xml = nal({'<'}, 3000);
    EXPECT_EQ(3, rtp_onvif_tx(&md, &dout, xml.data(), (int)xml.size(), 3600));
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(3600u, ts_of(doc.packets[i]));
        EXPECT_EQ(i == 2, marker_of(doc.packets[i]));
        EXPECT_EQ(98, doc.packets[i][1] & 0x7F);
    }
}

TEST(RtpTxTime, MediaTimesBecomeSampleExactTicksFromARandomBase)
{
    RTP_TX_STATE st = fixed_state(97, 44100, 0, 0xFFFFF000);
    // AAC frames of 1024 samples whose times were rounded to microseconds
    // come back to whole frames: no jitter of a tick.
    for (int64_t k = 0; k < 20000; k++) {
        int64_t t = (int64_t)llround(k * 1024 * 1000000.0 / 44100);
        ASSERT_EQ((uint32_t)(0xFFFFF000u + k * 1024), rtp_tx_timestamp(&st, t)) << k;
    }
    RTP_TX_STATE v = fixed_state(96, 90000, 0, 0);
    EXPECT_EQ(90000u * 3600 * 24, rtp_tx_timestamp(&v, (int64_t)3600 * 24 * 1000000));
    EXPECT_EQ(3600u, rtp_tx_timestamp(&v, 40000));

    // Every run starts from other numbers.
    RTP_TX_STATE a, b;
    ASSERT_TRUE(rtp_tx_init(&a, 96, 90000));
    ASSERT_TRUE(rtp_tx_init(&b, 96, 90000));
    EXPECT_TRUE(a.ssrc != b.ssrc || a.seq != b.seq || a.ts_base != b.ts_base);
}

TEST(RtcpSr, CompoundPacketAndWhenItIsDue)
{
    RTP_TX_STATE st = fixed_state(96, 90000);
    st.packet_count = 7;
    st.octet_count = 9000;
    // 2023-11-14 22:13:20.5 UTC
    uint64_t ntp = rtcp_ntp_from_unix_us(1700000000500000LL);
    EXPECT_EQ(1700000000ULL + 2208988800ULL, ntp >> 32);
    EXPECT_EQ(0x80000000ULL, ntp & 0xFFFFFFFF);
    uint8_t p[RTCP_SR_SIZE];
    const char* cname = "abcdefghijklmnopqrstu";
    ASSERT_EQ(60, rtcp_build_sr(&st, p, ntp, 0xA1B2C3D4, cname));
    Bytes b(p, p + RTCP_SR_SIZE);
    Bytes want_head = {0x80, 200, 0, 6, 1, 2, 3, 4};
    EXPECT_TRUE(Bytes(b.begin(), b.begin() + 8) == want_head);
    EXPECT_EQ(ntp >> 32, (uint64_t)ts_of(Bytes(b.begin() + 4, b.end())));
    EXPECT_EQ(0x80000000u, ts_of(Bytes(b.begin() + 8, b.end())));
    EXPECT_EQ(0xA1B2C3D4u, ts_of(Bytes(b.begin() + 12, b.end())));
    EXPECT_EQ(7u, ts_of(Bytes(b.begin() + 16, b.end())));
    EXPECT_EQ(9000u, ts_of(Bytes(b.begin() + 20, b.end())));
    Bytes want_sdes = {0x81, 202, 0, 7, 1, 2, 3, 4, 1, 21};
    EXPECT_TRUE(Bytes(b.begin() + 28, b.begin() + 38) == want_sdes);
    EXPECT_EQ(0, memcmp(p + 38, cname, 21));
    EXPECT_EQ(0, p[59]);

    char made[RTCP_CNAME_LEN + 1];
    ASSERT_TRUE(rtcp_make_cname(made));
    EXPECT_EQ(21u, strlen(made));

    // First packet: due. Then at most every 5 s, and only after 5600 octets.
    RTP_TX_STATE s = fixed_state(96, 90000);
    EXPECT_TRUE(rtcp_sr_due(&s, 0));
    rtcp_sr_sent(&s, 0);
    s.octet_count = 100000;
    EXPECT_FALSE(rtcp_sr_due(&s, 4900000));
    EXPECT_TRUE(rtcp_sr_due(&s, 5100000));
    rtcp_sr_sent(&s, 5100000);
    s.octet_count += 5000;
    EXPECT_FALSE(rtcp_sr_due(&s, 60000000)) << "fewer than 5600 octets since the last";
    s.octet_count += 600;
    EXPECT_TRUE(rtcp_sr_due(&s, 60000000));
}

// The packets of a frame gathered into few writes: what leaves is every
// packet whole and in order, the heads copied (their buffer is reused), the
// payload as it lies; a batch that fills is written before the next packet;
// a failed write leaves nothing behind.
struct Writes {
    std::vector<Bytes> calls;
    int fail_at = -1;
    static int write(const struct iovec* iov, int n, void* user)
    {
        Writes* w = (Writes*)user;
        Bytes all;
        for (int i = 0; i < n; i++) {
            all.insert(all.end(), (uint8_t*)iov[i].iov_base, (uint8_t*)iov[i].iov_base + iov[i].iov_len);
        }
        w->calls.push_back(all);
        return (int)w->calls.size() - 1 == w->fail_at ? -1 : (int)all.size();
    }
};

TEST(RtpBatch, PacketsLeaveWholeInOrderInFewWrites)
{
    Bytes frame = nal({0x41}, 200000);
    RTP_BATCH b;
    rtp_batch_init(&b);
    Writes w;
    Bytes want;
    uint8_t head[16];
    int packets = 0;
    for (size_t pos = 0; pos < frame.size(); pos += 1400, packets++) {
        size_t n = std::min<size_t>(1400, frame.size() - pos);
        memset(head, packets & 0xFF, sizeof(head));  // reused for every packet
        struct iovec iov[2] = {{head, sizeof(head)}, {frame.data() + pos, n}};
        ASSERT_EQ(0, rtp_batch_add(&b, iov, 2, Writes::write, &w));
        want.insert(want.end(), head, head + sizeof(head));
        want.insert(want.end(), frame.begin() + pos, frame.begin() + pos + n);
    }
    ASSERT_EQ(0, rtp_batch_flush(&b, Writes::write, &w));
    Bytes got;
    for (const Bytes& c : w.calls) {
        EXPECT_LE(c.size(), (size_t)RTP_BATCH_BYTES);
        got.insert(got.end(), c.begin(), c.end());
    }
    EXPECT_TRUE(got == want);
    EXPECT_GT(w.calls.size(), 1u);
    EXPECT_LE(w.calls.size(), (size_t)(2 * packets / RTP_BATCH_IOV + 2)) << "full batches, not one write per packet";
    EXPECT_EQ(0, rtp_batch_flush(&b, Writes::write, &w)) << "nothing left";

    // A failed write fails the packet that needed it and leaves the batch empty.
    Writes bad;
    bad.fail_at = 0;
    int ret = 0;
    for (int i = 0; i < 100 && ret == 0; i++) {
        struct iovec iov[2] = {{head, sizeof(head)}, {frame.data(), 1400}};
        ret = rtp_batch_add(&b, iov, 2, Writes::write, &bad);
    }
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(0, b.n);
}

// Encoder frames recorded from GStreamer pipelines, through our packetizer
// and back through the depacketizer.
struct RoundTrip {
    const char* fixture;
    bool (*init)(RTP_RX_INFO*, RtpFrameCB, void*);
    bool (*rx)(RTP_RX_INFO*, uint8_t*, int);
    int (*tx)(RTP_TX_STATE*, const RTP_TX_OUT*, const uint8_t*, int, int, uint32_t, bool);
};

bool aac_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    return aac_rx_init(ctx, cb, owner, 13, 3, 3);
}

int aac_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* d, int n, int, uint32_t ts, bool)
{
    return rtp_aac_tx(st, out, d, n, ts);
}

TEST(RtpTxRoundTrip, RecordedFramesComeBackWhole)
{
    const RoundTrip trips[] = {
        {"h264", h264_rx_init, h264_rtp_rx, rtp_h264_tx},
        {"h265", h265_rx_init, h265_rtp_rx, rtp_h265_tx},
        {"aac", aac_init, aac_rtp_rx, aac_tx},
    };
    for (const RoundTrip& t : trips) {
        SCOPED_TRACE(t.fixture);
        std::vector<Bytes> es = fixture_frames(t.fixture);
        ASSERT_FALSE(es.empty());
        RTP_TX_STATE st = fixed_state(96, 90000);
        // Small packets: every frame of size is fragmented.
        st.max_payload = 300;
        Capture cap;
        RTP_TX_OUT out = cap.out();
        bool aac = strcmp(t.fixture, "aac") == 0;
        if (aac) {
            // The AAC depacketizer cannot tell a stream's first fragment
            // from a middle one: the stream starts with a whole AU.
            Bytes small(20, 1);
            ASSERT_EQ(1, t.tx(&st, &out, small.data(), 20, 0, 0xFFFF0000, true));
        }
        for (size_t i = 0; i < es.size(); i++) {
            ASSERT_GT(t.tx(&st, &out, es[i].data(), (int)es[i].size(), 0, (uint32_t)(i * 3000), true), 0);
        }
        RTP_RX_INFO ctx;
        Collector got;
        ASSERT_TRUE(t.init(&ctx, Collector::cb, &got));
        for (const Bytes& p : cap.packets) {
            EXPECT_LE(payload_of(p).size(), 300u);
            EXPECT_TRUE(feed(t.rx, &ctx, p));
        }
        // Video frames leave when the next one begins.
        Bytes next = make_packet(96, st.seq, (uint32_t)(es.size() * 3000), true, {0x09, 0xF0});
        feed(t.rx, &ctx, next);
        if (aac && !got.frames.empty()) {
            EXPECT_EQ(0xFFFF0000u, got.frames[0].ts);
            got.frames.erase(got.frames.begin());
        }
        ASSERT_GE(got.frames.size(), es.size());
        for (size_t i = 0; i < es.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ((uint32_t)(i * 3000), got.frames[i].ts);
            if (aac) {
                EXPECT_TRUE(got.frames[i].data == es[i]);
            } else {
                EXPECT_TRUE(nal_units(got.frames[i].data) == nal_units(es[i]));
            }
        }
        rtp_rx_deinit(&ctx);
    }
}

}  // namespace
