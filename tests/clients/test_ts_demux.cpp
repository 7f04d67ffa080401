// The transport-stream demultiplexer: our own publisher's layout, datagram
// edges, and a table of hostile tables and PES headers, which must be
// dropped without reading or allocating past what the stream holds.
#include "clients/ts_demux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/media_types.h"
#include "pusher/ts_mux.h"
#include "support/log_capture.h"
#include "ts_build.h"

using namespace ts_build;

namespace {

struct Pes {
    int type;
    int64_t pts;
    int64_t dts;
    Bytes data;
};

void collect(uint8_t* payload, int len, int stream_type, int64_t pts, int64_t dts, void* user)
{
    ((std::vector<Pes>*)user)->push_back(Pes{stream_type, pts, dts, Bytes(payload, payload + len)});
}

class TsDemux : public ::testing::Test {
protected:
    void SetUp() override
    {
        ts_parser_init(&p_);
        ts_parser_set_cb(&p_, collect, &out_);
    }
    void TearDown() override { ts_parser_free(&p_); }

    void feed(const Bytes& b) { ts_parser_input(&p_, b.data(), (int)b.size()); }
    void feed(const std::vector<Bytes>& pkts) { feed(join(pkts)); }

    // PAT (program 1 on PID 0x20) and a PMT of the given entries.
    void tables(const std::vector<EsEntry>& es)
    {
        feed(packet(0, true, 0, psi_payload(pat_section({{1, 0x20}}))));
        feed(packet(0x20, true, 0, psi_payload(pmt_section(1, es))));
    }

    TS_PARSER p_;
    std::vector<Pes> out_;
};

int sink_to_parser(const uint8_t* buf, int len, void* user)
{
    ts_parser_input((TS_PARSER*)user, buf, len);
    return 0;
}

}  // namespace

// What our own SRT publisher sends: PAT and PMT from the muxer, a video PES
// of unbounded length with PTS and DTS (B-frames), audio PES with a length
// and ADTS. Audio is whole as soon as its declared length is in; a video
// PES only when the next one starts.
TEST_F(TsDemux, OwnPublisherLayoutRoundTrip)
{
    uint8_t pkt[188];
    uint8_t cc_pat = 0, cc_pmt = 0, cc_v = 0, cc_a = 0;
    ts_mux_build_pat(pkt, &cc_pat);
    feed(Bytes(pkt, pkt + 188));
    ASSERT_EQ(188, ts_mux_build_pmt(pkt, &cc_pmt, TS_MUX_HAS_VIDEO | TS_MUX_HAS_AUDIO, VIDEO_CODEC_H264,
                                    AUDIO_CODEC_AAC));
    feed(Bytes(pkt, pkt + 188));
    ASSERT_EQ(2, p_.nstreams);

    // Near the 33-bit wrap, and a presentation offset of 80 ms.
    const uint64_t dts0 = (1ULL << 33) - 3600;
    std::vector<Bytes> frames;
    for (int i = 0; i < 3; i++) {
        Bytes f(1000 + 300 * i, (uint8_t)(0x10 + i));
        f[0] = 0;
        f[1] = 0;
        f[2] = 0;
        f[3] = 1;
        f[4] = 0x65;
        frames.push_back(f);
        uint8_t head[TS_MUX_PES_HEADER_PTS_DTS];
        int hl = ts_mux_build_pes_header(head, TS_MUX_VIDEO_STREAM_ID, 0, dts0 + 3600 * i, 7200);
        ts_mux_packetize(TS_MUX_VIDEO_PID, &cc_v, head, hl, f.data(), (int)f.size(), sink_to_parser, &p_);

        Bytes raw(200 + i, (uint8_t)(0xA0 + i));
        uint8_t adts[7];
        ASSERT_EQ(7, ts_mux_build_adts(adts, (int)raw.size(), 48000, 2));
        Bytes au(adts, adts + 7);
        au.insert(au.end(), raw.begin(), raw.end());
        hl = ts_mux_build_pes_header(head, TS_MUX_AUDIO_STREAM_ID, (int)au.size() + 8, dts0 + 3600 * i, 0);
        ts_mux_packetize(TS_MUX_AUDIO_PID, &cc_a, head, hl, au.data(), (int)au.size(), sink_to_parser, &p_);
    }

    std::vector<Pes> video, audio;
    for (auto& e : out_) {
        (e.type == TS_STREAM_H264 ? video : audio).push_back(e);
    }
    ASSERT_EQ(3u, audio.size());
    ASSERT_EQ(2u, video.size());  // the third waits for the next start
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(frames[i], video[i].data);
        int64_t dts = (int64_t)((dts0 + 3600 * i) & ((1ULL << 33) - 1));
        EXPECT_EQ(dts, video[i].dts);
        EXPECT_EQ((int64_t)((dts0 + 3600 * i + 7200) & ((1ULL << 33) - 1)), video[i].pts);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(TS_STREAM_AAC, audio[i].type);
        EXPECT_EQ(7u + 200 + i, audio[i].data.size());
        EXPECT_EQ(audio[i].pts, audio[i].dts);
    }
}

TEST_F(TsDemux, DatagramEdgesAndResync)
{
    tables({{TS_STREAM_AAC, 0x101, {}}});
    int cc = 0;
    Bytes one = pes(0xC0, Bytes(100, 0x11), 9000);
    Bytes seven;
    for (int i = 0; i < 7; i++) {
        seven = join({seven, join(packetize(0x101, &cc, one))});
    }
    ASSERT_EQ(1316u, seven.size());
    EXPECT_TRUE(ts_parser_input(&p_, seven.data(), 1316));
    EXPECT_EQ(7u, out_.size());

    Bytes more = join(packetize(0x101, &cc, one));
    more.push_back(0x47);  // 189 bytes: the last byte is dropped
    EXPECT_FALSE(ts_parser_input(&p_, more.data(), (int)more.size()));
    EXPECT_EQ(8u, out_.size());

    Bytes garbage = {0x00, 0x12, 0x34};
    Bytes next = join(packetize(0x101, &cc, one));
    garbage.insert(garbage.end(), next.begin(), next.end());
    EXPECT_TRUE(ts_parser_input(&p_, garbage.data(), (int)garbage.size()));
    EXPECT_EQ(9u, out_.size());
    EXPECT_EQ(9000, out_.back().pts);
}

// A PES without PTS has none; one whose first packet was missed is ignored
// until a start; a repeated PAT and PMT add nothing.
TEST_F(TsDemux, StartsTimestampsAndRepeatedTables)
{
    LogCapture log(LOG_INFO);
    tables({{TS_STREAM_H264, 0x100, {}}, {TS_STREAM_AAC, 0x101, {}}});
    tables({{TS_STREAM_H264, 0x100, {}}, {TS_STREAM_AAC, 0x101, {}}});
    EXPECT_EQ(2u, log.count("add stream"));

    int cc = 0;
    auto pkts = packetize(0x100, &cc, pes(0xE0, Bytes(400, 0x22), -1, -1, 0));
    pkts.erase(pkts.begin());  // its start is lost
    feed(pkts);
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(300, 0x33), -1, -1, 0)));
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(10, 0x44), 1234, -1, 0)));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(Bytes(300, 0x33), out_[0].data);
    EXPECT_EQ(TS_NO_TIMESTAMP, out_[0].pts);
    EXPECT_EQ(TS_NO_TIMESTAMP, out_[0].dts);
}

// Packets lost in the middle of a PES (a continuity gap) damage it: it is
// dropped, not handed on with a hole; a duplicate packet is ignored.
TEST_F(TsDemux, ContinuityGapDropsDuplicateIgnored)
{
    tables({{TS_STREAM_AAC, 0x101, {}}});
    int cc = 0;
    auto a = packetize(0x101, &cc, pes(0xC0, Bytes(500, 0x55), 100));
    ASSERT_EQ(3u, a.size());
    feed({a[0], a[2]});
    EXPECT_TRUE(out_.empty());
    auto b = packetize(0x101, &cc, pes(0xC0, Bytes(500, 0x66), 200));
    feed({b[0], b[0], b[1], b[2]});
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(Bytes(500, 0x66), out_[0].data);
    EXPECT_EQ(1u, p_.dropped);
}

// A PMT that changes the type of a PID (the source restarted with another
// codec) is followed.
TEST_F(TsDemux, ChangedPmtIsFollowed)
{
    tables({{TS_STREAM_H264, 0x100, {}}});
    int cc = 0;
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(50, 1), 1, -1, 0)));
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(50, 2), 2, -1, 0)));
    feed(packet(0x20, true, 1, psi_payload(pmt_section(1, {{TS_STREAM_H265, 0x100, {}}}))));
    cc = 0;
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(50, 3), 3, -1, 0)));
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(50, 4), 4, -1, 0)));
    ASSERT_EQ(2u, out_.size());
    EXPECT_EQ(TS_STREAM_H264, out_[0].type);
    EXPECT_EQ(TS_STREAM_H265, out_[1].type);
    EXPECT_EQ(Bytes(50, 3), out_[1].data);
}

// Each case feeds PAT and PMT (or its own broken ones) and then one PES;
// what must come out is counted.
TEST_F(TsDemux, HostileInputTable)
{
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        size_t want_pes;
        int want_streams;
    };
    std::vector<EsEntry> one = {{TS_STREAM_AAC, 0x101, {}}};
    Bytes good_pat = packet(0, true, 0, psi_payload(pat_section({{1, 0x20}})));
    Bytes good_pmt = packet(0x20, true, 0, psi_payload(pmt_section(1, one)));
    int cc = 0;
    Bytes audio_pes = pes(0xC0, Bytes(100, 0x77), 90000);
    Bytes audio = packetize(0x101, &cc, audio_pes)[0];

    std::vector<Case> cases;
    {
        Bytes p = audio;
        p[3] = 0x30 | (p[3] & 0x0F);
        p[4] = 255;  // adaptation_field_length 255
        cases.push_back({"adaptation length 255", {good_pat, good_pmt, p}, 0, 1});
    }
    {
        Bytes s = pat_section({{1, 0x20}});
        set_section_length(&s, 1021);
        cases.push_back({"PAT section_length 1021", {packet(0, true, 0, psi_payload(s)), good_pmt, audio}, 0, 0});
    }
    {
        Bytes s = pmt_section(1, one);
        s[10] = 0xF3;  // program_info_length 0x3FF
        s[11] = 0xFF;
        cases.push_back({"program_info past the section", {good_pat, packet(0x20, true, 0, psi_payload(s)), audio}, 0, 0});
    }
    {
        Bytes s = pmt_section(1, one);
        s[15] = 0xF0;  // ES_info_length of the entry: 200
        s[16] = 200;
        cases.push_back({"ES_info past the section", {good_pat, packet(0x20, true, 0, psi_payload(s)), audio}, 0, 0});
    }
    cases.push_back({"PAT with a bad CRC",
                     {packet(0, true, 0, psi_payload(pat_section({{1, 0x20}}), false)), good_pmt, audio}, 0, 0});
    {
        Bytes pl = psi_payload(pat_section({{1, 0x20}}));
        pl[0] = 190;  // pointer_field past the packet
        cases.push_back({"pointer_field past the packet", {packet(0, true, 0, pl), good_pmt, audio}, 0, 0});
    }
    {
        int c2 = 0;
        Bytes h = pes(0xC0, Bytes(20, 0x77), 90000, -1, -1, 250);  // header data length past the data
        cases.push_back({"PES header length past the data", {good_pat, good_pmt, packetize(0x101, &c2, h)[0]}, 0, 1});
    }
    {
        int c2 = 0;
        Bytes h = pes(0xC0, Bytes(20, 0x77), 90000, -1, 5000);  // declared far beyond what comes
        auto pk = packetize(0x101, &c2, h);
        auto next = packetize(0x101, &c2, audio_pes);
        cases.push_back({"PES length beyond the data", {good_pat, good_pmt, pk[0], next[0]}, 1, 1});
    }
    {
        int c2 = 0;
        Bytes h = pes(0xC0, Bytes(20, 0x77), 90000, -1, -1, 2);  // PTS flagged, header too short for it
        cases.push_back({"PTS in a 2-byte header", {good_pat, good_pmt, packetize(0x101, &c2, h)[0]}, 0, 1});
    }
    {
        std::vector<std::pair<int, int>> many;
        for (int i = 0; i < 42; i++) {
            many.push_back({i + 1, 0x20 + i});
        }
        cases.push_back({"42 programs in a PAT", {packet(0, true, 0, psi_payload(pat_section(many))), good_pmt, audio},
                         1, 1});
    }
    {
        std::vector<EsEntry> es;
        for (int i = 0; i < 33; i++) {
            es.push_back({i % 2 == 0 ? TS_STREAM_AAC : 0x06, 0x101 + i, {}});
        }
        cases.push_back({"33 streams in a PMT", {good_pat, packet(0x20, true, 0, psi_payload(pmt_section(1, es))), audio},
                         1, TS_MAX_STREAMS});
    }
    {
        Bytes s = pmt_section(1, {{TS_STREAM_AAC, 0x20, {}}, {TS_STREAM_AAC, 0, {}}, {TS_STREAM_AAC, 0x1FFF, {}}});
        cases.push_back({"PMT naming reserved PIDs", {good_pat, packet(0x20, true, 0, psi_payload(s)), audio}, 0, 0});
    }
    {
        Bytes s = pmt_section(1, one);
        s[0] = 0x42;  // table_id of another table
        cases.push_back({"PMT with a foreign table_id", {good_pat, packet(0x20, true, 0, psi_payload(s)), audio}, 0, 0});
    }
    {
        Bytes p = audio;
        p[1] |= 0x80;  // transport_error_indicator
        cases.push_back({"transport error indicator", {good_pat, good_pmt, p}, 0, 1});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TS_PARSER p;
        std::vector<Pes> got;
        ts_parser_init(&p);
        ts_parser_set_cb(&p, collect, &got);
        for (const Bytes& b : c.packets) {
            ASSERT_EQ(188u, b.size());
            ts_parser_input(&p, b.data(), 188);
        }
        EXPECT_EQ(c.want_streams, p.nstreams);
        for (int i = 0; i < p.nstreams; i++) {
            EXPECT_LE(p.streams[i].cap, TS_VIDEO_PES_MAX);
        }
        size_t declared_ok = 0;
        for (auto& e : got) {
            declared_ok += e.data == Bytes(100, 0x77) ? 1 : 0;
        }
        EXPECT_EQ(c.want_pes, got.size());
        EXPECT_EQ(c.want_pes, declared_ok);
        ts_parser_free(&p);
    }
}

// A video PES that never ends may not grow past the cap: it is dropped and
// the buffer stays bounded.
TEST_F(TsDemux, OversizedPesIsDroppedAndBounded)
{
    LogCapture log(LOG_WARN);
    tables({{TS_STREAM_H264, 0x100, {}}});
    int cc = 0;
    Bytes big = pes(0xE0, Bytes(TS_VIDEO_PES_MAX + 1000, 0x01), 5, -1, 0);
    feed(packetize(0x100, &cc, big));
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(10, 0x02), 6, -1, 0)));
    feed(packetize(0x100, &cc, pes(0xE0, Bytes(10, 0x03), 7, -1, 0)));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(Bytes(10, 0x02), out_[0].data);
    EXPECT_LE(p_.streams[0].cap, TS_VIDEO_PES_MAX);
    EXPECT_TRUE(log.has("is too big"));
}
