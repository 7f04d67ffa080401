#include "pusher/ts_mux.h"

#include <string.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.h"
#include "base/media_types.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

Bytes slice(const uint8_t* p, int n)
{
    return Bytes(p, p + n);
}

// Collects the datagrams handed to the sink; refuses from refuse_at on.
struct Collector {
    std::vector<Bytes> datagrams;
    int refuse_at = -1;

    static int sink(const uint8_t* buf, int len, void* user)
    {
        Collector* c = static_cast<Collector*>(user);
        if (c->refuse_at >= 0 && (int)c->datagrams.size() >= c->refuse_at) {
            return -1;
        }
        c->datagrams.emplace_back(buf, buf + len);
        return 0;
    }

    std::vector<Bytes> packets() const
    {
        std::vector<Bytes> out;
        for (const Bytes& d : datagrams) {
            for (size_t at = 0; at + TS_MUX_PACKET_SIZE <= d.size(); at += TS_MUX_PACKET_SIZE) {
                out.emplace_back(d.begin() + at, d.begin() + at + TS_MUX_PACKET_SIZE);
            }
        }
        return out;
    }
};

// Payload of one TS packet, behind its adaptation field if any.
Bytes ts_payload(const Bytes& pkt)
{
    int start = 4;
    if (pkt[3] & 0x20) {
        start = 5 + pkt[4];
    }
    return Bytes(pkt.begin() + start, pkt.end());
}

uint64_t decode_timestamp(const uint8_t* p)
{
    return ((uint64_t)(p[0] & 0x0E) << 29) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] & 0xFE) << 14) |
           ((uint64_t)p[3] << 7) | ((uint64_t)p[4] >> 1);
}

Bytes make_body(int n)
{
    Bytes b(n);
    for (int i = 0; i < n; i++) {
        b[i] = (uint8_t)(i * 7 + 3);
    }
    return b;
}

const uint8_t kHead[14] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};

}  // namespace

TEST(TsMuxTables, PatBytesAndCrc)
{
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    memset(pkt, 0, sizeof(pkt));
    uint8_t cc = 5;
    ASSERT_EQ(ts_mux_build_pat(pkt, &cc), TS_MUX_PACKET_SIZE);
    EXPECT_EQ(cc, 6);
    EXPECT_THAT(slice(pkt, 21), ElementsAre(0x47, 0x40, 0x00, 0x15, 0x00,                   //
                                            0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,  //
                                            0x00, 0x01, 0xE0, 0x20,                          //
                                            0xA2, 0xC3, 0x29, 0x41));
    EXPECT_EQ(Bytes(pkt + 21, pkt + 188), Bytes(167, 0xFF));
}

TEST(TsMuxTables, PmtContentsPerSession)
{
    struct Case {
        const char* name;
        int media;
        int vcodec;
        int acodec;
        Bytes section;  // table_id up to and including the CRC
    };
    const Case cases[] = {
        {"h264+aac", TS_MUX_HAS_VIDEO | TS_MUX_HAS_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_AAC,
         {0x02, 0xB0, 23, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,  //
          0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00,            //
          0x2F, 0x44, 0xB9, 0x9B}},
        {"audio only", TS_MUX_HAS_AUDIO, VIDEO_CODEC_NONE, AUDIO_CODEC_AAC,
         {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00,  //
          0x0F, 0xE1, 0x01, 0xF0, 0x00, 0xEC, 0xE2, 0xB0, 0x94}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t pkt[TS_MUX_PACKET_SIZE];
        uint8_t cc = 0;
        ASSERT_EQ(ts_mux_build_pmt(pkt, &cc, c.media, c.vcodec, c.acodec), TS_MUX_PACKET_SIZE);
        EXPECT_THAT(slice(pkt, 5), ElementsAre(0x47, 0x40, 0x20, 0x10, 0x00));
        EXPECT_EQ(slice(pkt + 5, (int)c.section.size()), c.section);
        int end = 5 + (int)c.section.size();
        EXPECT_EQ(Bytes(pkt + end, pkt + 188), Bytes(188 - end, 0xFF));
    }
}

TEST(TsMuxTables, PmtStreamTypePerVideoCodec)
{
    const struct {
        int codec;
        int type;
    } cases[] = {{VIDEO_CODEC_H264, 0x1B}, {VIDEO_CODEC_H265, 0x24}, {VIDEO_CODEC_MP4, 0x10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        uint8_t pkt[TS_MUX_PACKET_SIZE];
        uint8_t cc = 0;
        ASSERT_EQ(ts_mux_build_pmt(pkt, &cc, TS_MUX_HAS_VIDEO, c.codec, AUDIO_CODEC_NONE), TS_MUX_PACKET_SIZE);
        EXPECT_EQ(pkt[7], 18);           // section_length
        EXPECT_EQ(pkt[13], 0xE1);        // PCR_PID 0x100
        EXPECT_EQ(pkt[14], 0x00);
        EXPECT_EQ(pkt[17], c.type);
        // A section followed by its own CRC checks to zero.
        EXPECT_EQ(calc_crc32(pkt + 5, 3 + 18), 0u);
    }
}

TEST(TsMuxTables, PmtAbandonedStillAdvancesCounter)
{
    const struct {
        const char* name;
        int media;
        int vcodec;
        int acodec;
    } cases[] = {
        {"no streams", 0, VIDEO_CODEC_H264, AUDIO_CODEC_AAC},
        {"mjpeg video", TS_MUX_HAS_VIDEO, VIDEO_CODEC_JPEG, AUDIO_CODEC_NONE},
        {"g711 audio beside h264", TS_MUX_HAS_VIDEO | TS_MUX_HAS_AUDIO, VIDEO_CODEC_H264, AUDIO_CODEC_G711A},
        {"opus only", TS_MUX_HAS_AUDIO, VIDEO_CODEC_NONE, AUDIO_CODEC_OPUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t pkt[TS_MUX_PACKET_SIZE];
        uint8_t cc = 15;
        EXPECT_EQ(ts_mux_build_pmt(pkt, &cc, c.media, c.vcodec, c.acodec), 0);
        EXPECT_EQ(cc, 0);
    }
}

// The PES must come out of the packets unchanged whatever its length; the
// last packet is filled through its adaptation field.
TEST(TsMuxPacketize, StuffingOfTheLastPacket)
{
    const struct {
        const char* name;
        int body;        // frame bytes behind the 14-byte PES header
        int packets;
        int af_len;      // adaptation field length of the last packet, -1 none
    } cases[] = {
        {"T=184 fits one packet", 170, 1, -1},
        {"171-byte frame: one byte in the second packet", 171, 2, 182},
        {"R=183: adaptation field of length 0", 184 + 183 - 14, 2, 0},
        {"R=182: flags byte, no stuffing", 184 + 182 - 14, 2, 1},
        {"R=0: two full packets", 2 * 184 - 14, 2, -1},
        {"three packets, R=100", 2 * 184 + 100 - 14, 3, 83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = make_body(c.body);
        Collector col;
        uint8_t cc = 0;
        ASSERT_EQ(ts_mux_packetize(TS_MUX_VIDEO_PID, &cc, kHead, 14, body.data(), c.body, Collector::sink, &col),
                  c.packets);
        std::vector<Bytes> pkts = col.packets();
        ASSERT_EQ((int)pkts.size(), c.packets);

        Bytes pes;
        for (size_t i = 0; i < pkts.size(); i++) {
            const Bytes& p = pkts[i];
            EXPECT_EQ(p[0], 0x47);
            EXPECT_EQ(p[1], i == 0 ? 0x41 : 0x01);
            EXPECT_EQ(p[2], 0x00);
            bool last = i + 1 == pkts.size();
            if (!last || c.af_len < 0) {
                EXPECT_EQ(p[3], 0x10 | (int)i);
            } else {
                EXPECT_EQ(p[3], 0x30 | (int)i);
                EXPECT_EQ(p[4], c.af_len);
                if (c.af_len > 0) {
                    EXPECT_EQ(p[5], 0x00);
                    EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 5 + c.af_len), Bytes(c.af_len - 1, 0xFF));
                }
            }
            Bytes pl = ts_payload(p);
            pes.insert(pes.end(), pl.begin(), pl.end());
        }
        Bytes want(kHead, kHead + 14);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(pes, want);
    }
}

TEST(TsMuxPacketize, SevenPacketsPerDatagramNeverMixingFrames)
{
    const struct {
        int packets;
        std::vector<int> sizes;
    } cases[] = {
        {20, {1316, 1316, 1128}},
        {7, {1316}},
        {8, {1316, 188}},
        {1, {188}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packets);
        Bytes body = make_body(c.packets * 184 - 14);
        Collector col;
        uint8_t cc = 0;
        ASSERT_EQ(ts_mux_packetize(TS_MUX_VIDEO_PID, &cc, kHead, 14, body.data(), (int)body.size(), Collector::sink,
                                   &col),
                  c.packets);
        std::vector<int> sizes;
        for (const Bytes& d : col.datagrams) {
            sizes.push_back((int)d.size());
        }
        EXPECT_EQ(sizes, c.sizes);
    }

    // A second frame starts a datagram of its own.
    Collector col;
    uint8_t cc = 0;
    Bytes small = make_body(10);
    ts_mux_packetize(TS_MUX_AUDIO_PID, &cc, kHead, 14, small.data(), 10, Collector::sink, &col);
    ts_mux_packetize(TS_MUX_AUDIO_PID, &cc, kHead, 14, small.data(), 10, Collector::sink, &col);
    ASSERT_EQ(col.datagrams.size(), 2u);
    EXPECT_EQ(col.datagrams[1][1], 0x41);  // payload_unit_start on the second frame's packet
    EXPECT_EQ(col.datagrams[1][2], 0x01);
    EXPECT_EQ(col.datagrams[1][3], 0x31);
}

TEST(TsMuxPacketize, ContinuityCounterWrapsModulo16)
{
    Bytes body = make_body(20 * 184 - 14);
    Collector col;
    uint8_t cc = 14;
    ASSERT_EQ(ts_mux_packetize(TS_MUX_AUDIO_PID, &cc, kHead, 14, body.data(), (int)body.size(), Collector::sink,
                               &col),
              20);
    std::vector<int> seen;
    for (const Bytes& p : col.packets()) {
        seen.push_back(p[3] & 0x0F);
    }
    std::vector<int> want;
    for (int i = 0; i < 20; i++) {
        want.push_back((14 + i) % 16);
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cc, (14 + 20) % 16);

    uint8_t pat_cc = 0;
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    for (int i = 0; i < 17; i++) {
        ts_mux_build_pat(pkt, &pat_cc);
        EXPECT_EQ(pkt[3], 0x10 | (i % 16));
    }
    EXPECT_EQ(pat_cc, 1);
}

TEST(TsMuxPacketize, RefusedDatagramDropsTheRestOfTheFrame)
{
    Bytes body = make_body(20 * 184 - 14);
    Collector col;
    col.refuse_at = 1;
    uint8_t cc = 0;
    EXPECT_EQ(ts_mux_packetize(TS_MUX_VIDEO_PID, &cc, kHead, 14, body.data(), (int)body.size(), Collector::sink,
                               &col),
              -1);
    EXPECT_EQ(col.datagrams.size(), 1u);
}

TEST(TsMuxPacketize, EmptyPesSendsNothing)
{
    Collector col;
    uint8_t cc = 3;
    EXPECT_EQ(ts_mux_packetize(TS_MUX_VIDEO_PID, &cc, NULL, 0, NULL, 0, Collector::sink, &col), 0);
    EXPECT_TRUE(col.datagrams.empty());
    EXPECT_EQ(cc, 3);
}

TEST(TsMuxPes, TimestampEncoding)
{
    const struct {
        int prefix;
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0x2, 0x123456789ull, {0x29, 0x8D, 0x15, 0xCF, 0x13}},
        {0x3, 0x1FFFFFFFFull, {0x3F, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x1, (1ull << 33) + 5, {0x11, 0x00, 0x01, 0x00, 0x0B}},  // taken modulo 2^33
        {0x2, 0, {0x21, 0x00, 0x01, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t p[5];
        ts_mux_write_timestamp(p, c.prefix, c.value);
        EXPECT_EQ(slice(p, 5), c.bytes);
        EXPECT_EQ(decode_timestamp(p), c.value & 0x1FFFFFFFFull);
    }
}

// PTS/DTS and PCR come from the media time: the PCR runs the buffering delay
// ahead of the decode times, both start at fixed positive values, and 90 kHz
// ticks follow the microseconds without drift.
TEST(TsMuxPes, TimesFollowTheMediaClock)
{
    EXPECT_EQ((uint64_t)TS_MUX_PCR_BASE_90K, ts_mux_pcr_90k(0));
    EXPECT_EQ((uint64_t)TS_MUX_PCR_BASE_90K + TS_MUX_DTS_DELAY_90K, ts_mux_dts_90k(0));
    EXPECT_EQ(ts_mux_pcr_90k(0), ts_mux_pcr_90k(-5000)) << "nothing before the first PCR";
    // One hour of 25 fps frames: each 40 ms is exactly 3600 ticks.
    for (int64_t frame = 0; frame < 90000; frame += 997) {
        EXPECT_EQ(ts_mux_dts_90k(0) + (uint64_t)frame * 3600, ts_mux_dts_90k(frame * 40000)) << frame;
    }
    // AAC at 44100 Hz: frame k starts at k * 1024 / 44100 s; rounding to
    // microseconds first loses less than a tick.
    for (int64_t k = 0; k < 200000; k += 4999) {
        int64_t us = k * 1024 * 1000000 / 44100;
        int64_t exact = k * 1024 * 90000 / 44100;
        int64_t got = (int64_t)(ts_mux_dts_90k(us) - ts_mux_dts_90k(0));
        EXPECT_LE(exact - got, 1) << k;
        EXPECT_GE(exact - got, 0) << k;
    }
}

// The first packet of a PES can carry the PCR and the random access flag in
// its adaptation field; the payload stays whole and the stuffing of a short
// PES goes into that same field.
TEST(TsMuxPacketize, FirstPacketCarriesPcrAndRandomAccess)
{
    const struct {
        const char* name;
        int64_t pcr;
        bool rai;
        int body;
    } cases[] = {
        {"PCR and key frame, several packets", 0x1ABCDEF01LL, true, 1000},
        {"PCR only, several packets", 123456789, false, 1000},
        {"key frame only", -1, true, 500},
        {"PCR on a PES of one short packet", 90000, true, 20},
        {"PCR, PES that exactly fills the first packet", 90000, false, 184 - 8 - 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = make_body(c.body);
        TS_MUX_PIECE pieces[2] = {{kHead, 14}, {body.data(), c.body}};
        TS_MUX_FIRST first = {c.pcr, c.rai};
        Collector col;
        uint8_t cc = 5;
        ASSERT_GT(ts_mux_packetize_pieces(TS_MUX_VIDEO_PID, &cc, pieces, 2, &first, Collector::sink, &col), 0);
        std::vector<Bytes> pkts = col.packets();
        ASSERT_FALSE(pkts.empty());
        const Bytes& p0 = pkts[0];
        ASSERT_EQ(0x30, p0[3] & 0x30) << "adaptation field and payload";
        EXPECT_EQ(5, p0[3] & 0x0F);
        int flags = p0[5];
        EXPECT_EQ(c.rai, (flags & 0x40) != 0);
        EXPECT_EQ(c.pcr >= 0, (flags & 0x10) != 0);
        if (c.pcr >= 0) {
            uint64_t base = ((uint64_t)p0[6] << 25) | ((uint64_t)p0[7] << 17) | ((uint64_t)p0[8] << 9) |
                            ((uint64_t)p0[9] << 1) | (p0[10] >> 7);
            EXPECT_EQ((uint64_t)c.pcr & 0x1FFFFFFFFull, base);
            EXPECT_EQ(0, ((p0[10] & 1) << 8) | p0[11]) << "extension";
        }
        for (size_t i = 1; i < pkts.size(); i++) {
            EXPECT_EQ(0, pkts[i][1] & 0x40) << "only the first packet starts the PES";
            if (i + 1 < pkts.size()) {
                EXPECT_EQ(0x10, pkts[i][3] & 0x30) << "middle packets carry no adaptation field";
            }
        }
        Bytes pes;
        for (const Bytes& p : pkts) {
            Bytes pl = ts_payload(p);
            pes.insert(pes.end(), pl.begin(), pl.end());
        }
        Bytes want(kHead, kHead + 14);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(pes, want);
    }
}

// Pieces are joined without copies of their own: an access unit delimiter,
// parameter sets and the picture become one PES.
TEST(TsMuxPacketize, PiecesFormOnePes)
{
    Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    Bytes sets = make_body(37);
    Bytes pic = make_body(700);
    TS_MUX_PIECE pieces[4] = {{kHead, 14}, {aud.data(), 6}, {sets.data(), 37}, {pic.data(), 700}};
    Collector col;
    uint8_t cc = 0;
    ASSERT_EQ(5, ts_mux_packetize_pieces(TS_MUX_VIDEO_PID, &cc, pieces, 4, NULL, Collector::sink, &col));
    Bytes pes;
    for (const Bytes& p : col.packets()) {
        Bytes pl = ts_payload(p);
        pes.insert(pes.end(), pl.begin(), pl.end());
    }
    Bytes want(kHead, kHead + 14);
    for (const Bytes* b : {&aud, &sets, &pic}) {
        want.insert(want.end(), b->begin(), b->end());
    }
    EXPECT_EQ(pes, want);
}

// A PCR of its own: adaptation field only, the continuity counter of the
// PID not advanced (it repeats the last packet's).
TEST(TsMuxPacketize, PcrOnlyPacket)
{
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    ASSERT_EQ(TS_MUX_PACKET_SIZE, ts_mux_build_pcr_packet(pkt, TS_MUX_VIDEO_PID, 7, 900000));
    EXPECT_THAT(slice(pkt, 6), ElementsAre(0x47, 0x01, 0x00, 0x26, 183, 0x10));
    uint64_t base = ((uint64_t)pkt[6] << 25) | ((uint64_t)pkt[7] << 17) | ((uint64_t)pkt[8] << 9) |
                    ((uint64_t)pkt[9] << 1) | (pkt[10] >> 7);
    EXPECT_EQ(900000u, base);
    EXPECT_EQ(Bytes(TS_MUX_PACKET_SIZE - 12, 0xFF), Bytes(pkt + 12, pkt + TS_MUX_PACKET_SIZE));
}

TEST(TsMuxPes, HeaderWithPtsOnlyOrPtsAndDts)
{
    uint8_t p[TS_MUX_PES_HEADER_PTS_DTS];
    uint64_t dts = 0x1FFFFFF00ull;  // the PTS wraps past 2^33

    ASSERT_EQ(ts_mux_build_pes_header(p, TS_MUX_AUDIO_STREAM_ID, 315, dts, 0), TS_MUX_PES_HEADER_PTS);
    EXPECT_THAT(slice(p, 9), ElementsAre(0x00, 0x00, 0x01, 0xC0, 0x01, 0x3B, 0x84, 0x80, 0x05));
    EXPECT_EQ(p[9] & 0xF1, 0x21);
    EXPECT_EQ(decode_timestamp(p + 9), dts);

    // A negative offset cannot put presentation before decoding: PTS only.
    ASSERT_EQ(ts_mux_build_pes_header(p, TS_MUX_VIDEO_STREAM_ID, 0, dts, -3600), TS_MUX_PES_HEADER_PTS);

    ASSERT_EQ(ts_mux_build_pes_header(p, TS_MUX_VIDEO_STREAM_ID, 0, dts, 80 * 90), TS_MUX_PES_HEADER_PTS_DTS);
    EXPECT_THAT(slice(p, 9), ElementsAre(0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x84, 0xC0, 0x0A));
    EXPECT_EQ(p[9] & 0xF1, 0x31);
    EXPECT_EQ(p[14] & 0xF1, 0x11);
    EXPECT_EQ(decode_timestamp(p + 9), (dts + 7200) & 0x1FFFFFFFFull);
    EXPECT_EQ(decode_timestamp(p + 14), dts);
}

TEST(TsMuxAdts, HeaderForRawFrames)
{
    uint8_t h[7];
    ASSERT_EQ(ts_mux_build_adts(h, 300, 48000, 2), 7);
    EXPECT_THAT(slice(h, 7), ElementsAre(0xFF, 0xF9, 0x4C, 0x80, 0x26, 0x7F, 0xFC));

    // The largest raw frame the 13-bit frame_length can describe, and one more.
    ASSERT_EQ(ts_mux_build_adts(h, TS_MUX_ADTS_MAX_RAW, 44100, 1), 7);
    int frame_length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    EXPECT_EQ(frame_length, 8191);
    EXPECT_EQ(h[3] & 0xC0, 0x40);  // channel configuration 1 untouched
    EXPECT_EQ(ts_mux_build_adts(h, TS_MUX_ADTS_MAX_RAW + 1, 44100, 1), -1);
}

TEST(TsMuxAdts, DetectsAnExistingHeader)
{
    const struct {
        Bytes data;
        bool adts;
    } cases[] = {
        {{0xFF, 0xF1, 0x50}, true},
        {{0xFF, 0xF0}, true},
        {{0xFF, 0xEF, 0x00}, false},
        {{0x21, 0x10}, false},
        {{0xFF}, false},  // one byte: no second byte to read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts_mux_has_adts(c.data.data(), (int)c.data.size()), c.adts);
    }
}

TEST(TsMuxTables, RepetitionEveryTwoSeconds)
{
    const struct {
        uint32_t now;
        uint32_t last;
        bool due;
    } cases[] = {
        {100, 100, false}, {101, 100, false}, {102, 100, true},
        {99, 100, true},  // clock went backwards
        {1, 0xFFFFFFFFu, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts_mux_tables_due(c.now, c.last), c.due) << c.now << " " << c.last;
    }
}
