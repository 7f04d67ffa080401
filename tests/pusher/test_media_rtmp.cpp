#include "pusher/media_rtmp.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "pusher/flv_tags.h"
#include "rtmp_test_util.h"
#include "support/log_capture.h"
#include "test_peer_process.h"

using namespace rtmp_test;

namespace {

// Parameter sets and pictures small enough to write by hand; the collector
// only looks at NAL types and sizes.
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const std::vector<uint8_t> kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const std::vector<uint8_t> kHSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const std::vector<uint8_t> kHPps = {0x44, 0x01, 0xC1, 0x72};
const std::vector<uint8_t> kHIdr = {0x26, 0x01, 0xAF, 0x09, 0x40};

std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> units, int sc = 4)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& u : units) {
        if (sc == 4) {
            out.push_back(0);
        }
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

void ignore_sigpipe()
{
    // librtmp sends without MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

class CollectParamSets : public ::testing::Test {
protected:
    void SetUp() override { init_rua(&rua_, "rtmp://127.0.0.1/live/x"); }

    int collect(const std::vector<uint8_t>& buf) { return rtmp_collect_param_sets(&rua_, buf.data(), (int)buf.size()); }

    PUSHER_RUA rua_;
};

TEST_F(CollectParamSets, H264SetCompletesAtThePpsAndSkipsTheRest)
{
    rua_.video_codec = VIDEO_CODEC_H264;
    std::vector<uint8_t> buf = annexb({{0x09, 0xF0}, kSps, kPps, {0x06, 0x05, 0x01}, kIdr});
    std::vector<uint8_t> head = annexb({{0x09, 0xF0}, kSps, kPps});
    EXPECT_EQ((int)head.size(), collect(buf));
    EXPECT_EQ(kSps, std::vector<uint8_t>(rua_.sps, rua_.sps + rua_.sps_len));
    EXPECT_EQ(kPps, std::vector<uint8_t>(rua_.pps, rua_.pps + rua_.pps_len));
}

TEST_F(CollectParamSets, IdrWithoutParameterSetsStoresNothing)
{
    rua_.video_codec = VIDEO_CODEC_H264;
    EXPECT_EQ(-1, collect(annexb({{0x06, 0x05, 0x01}, kIdr})));
    EXPECT_EQ(0, rua_.sps_len);
    EXPECT_EQ(0, rua_.pps_len);
}

TEST_F(CollectParamSets, SetSpreadOverBuffersKeepsTheFirstOfEach)
{
    rua_.video_codec = VIDEO_CODEC_H264;
    EXPECT_EQ(-1, collect(annexb({kSps}, 3)));
    std::vector<uint8_t> other_sps = kSps;
    other_sps[3] = 0x28;
    std::vector<uint8_t> second = annexb({other_sps, kPps, kIdr}, 3);
    EXPECT_EQ((int)annexb({other_sps, kPps}, 3).size(), collect(second));
    EXPECT_EQ(kSps, std::vector<uint8_t>(rua_.sps, rua_.sps + rua_.sps_len));
}

TEST_F(CollectParamSets, OversizedSpsIsNeverStored)
{
    rua_.video_codec = VIDEO_CODEC_H264;
    std::vector<uint8_t> big(257, 0x5A);
    big[0] = 0x67;
    EXPECT_EQ(-1, collect(annexb({big, kPps, kIdr})));
    EXPECT_EQ(0, rua_.sps_len);
    EXPECT_EQ((int)kPps.size(), rua_.pps_len);
    big.resize(256);
    EXPECT_GT(collect(annexb({big})), 0);
    EXPECT_EQ(256, rua_.sps_len);
}

TEST_F(CollectParamSets, H265NeedsTheVps)
{
    rua_.video_codec = VIDEO_CODEC_H265;
    EXPECT_EQ(-1, collect(annexb({kHSps, kHPps, kHIdr})));
    std::vector<uint8_t> buf = annexb({kVps, kHIdr});
    EXPECT_EQ((int)annexb({kVps}).size(), collect(buf));
    EXPECT_EQ(kVps, std::vector<uint8_t>(rua_.vps, rua_.vps + rua_.vps_len));
    // An H.264 SPS type byte means nothing to H.265.
    rua_.vps_len = rua_.sps_len = rua_.pps_len = 0;
    EXPECT_EQ(-1, collect(annexb({kSps, kPps})));
}

TEST(RtmpTransmitters, FailWithoutConnectionOrForOtherCodecs)
{
    LogCapture log;
    PUSHER_RUA rua;
    init_rua(&rua, "rtmp://127.0.0.1/live/x");
    HeadroomFrame f = make_frame(annexb({kSps, kPps, kIdr}));

    rua.video_codec = VIDEO_CODEC_H264;
    EXPECT_EQ(-1, rtmp_video_tx(&rua, f.data(), f.len(), 0, 0));
    EXPECT_TRUE(log.has("rtmp_video_tx, no rtmp connection\r\n"));
    rua.video_codec = VIDEO_CODEC_MP4;
    EXPECT_EQ(-1, rtmp_video_tx(&rua, f.data(), f.len(), 0, 0));
    EXPECT_TRUE(log.has("rtmp_video_tx, unsupport codec 2\r\n"));

    rua.audio_codec = AUDIO_CODEC_OPUS;
    EXPECT_EQ(-1, rtmp_send_audio(&rua, f.data(), f.len(), 0));
    EXPECT_TRUE(log.has("rtmp_send_audio, unsupport codec 6\r\n"));
    rua.audio_codec = AUDIO_CODEC_AAC;
    EXPECT_EQ(-1, rtmp_aac_audio_tx(&rua, f.data(), f.len(), 0));
    EXPECT_TRUE(log.has("rtmp_aac_audio_tx, no rtmp connection\r\n"));
}

TEST(RtmpChannelOpen, FailuresAreLoggedAndLeaveNoConnection)
{
    ignore_sigpipe();
    struct Case {
        std::string url;
        const char* line;
    } cases[] = {
        {"rtmp://", "media_rtmp_channel_open, rtmp setup url failed\r\n"},
        {"rtmp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/x",
         "media_rtmp_channel_open, RTMP_Connect failed\r\n"},
        // A time-out in seconds whose milliseconds overflow an int.
        {"rtmp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/x timeout=3000000",
         "media_rtmp_channel_open, RTMP_Connect failed\r\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        PUSHER_RUA rua;
        init_rua(&rua, c.url);
        EXPECT_FALSE(media_rtmp_channel_open(&rua)) << c.url;
        EXPECT_EQ(1u, log.count(c.line)) << log.text();
        EXPECT_EQ(nullptr, rua.rtmp);
        EXPECT_EQ(nullptr, rua.rtmp_mutex);
    }
}

TEST(RtmpChannelOpen, CredentialsInTheUrlReplaceTheConfiguredOnes)
{
    ignore_sigpipe();
    std::string host = "127.0.0.1:" + std::to_string(free_tcp_port());
    struct Case {
        std::string url;
        const char* user;
        const char* pass;
    } cases[] = {
        {"rtmp://" + host + "/live/x", "cfg-user", "cfg-pass"},
        {"rtmp://" + host + "/live/x pubUser=bob", "bob", "cfg-pass"},
        {"rtmp://" + host + "/live/x pubUser=bob pubPasswd=pw", "bob", "pw"},
        {"rtmp://ann:p%3Aw@" + host + "/live/x", "ann", "p:w"},
        {"rtmp://ann@" + host + "/live/x", "ann", "cfg-pass"},
        {"rtmp://a+b:c+d%2@" + host + "/live/x", "a+b", "c+d%2"},
        {"rtmp://ann:pw@" + host + "/live/x pubUser=bob", "bob", "pw"},
        // An @ in the path is no user information.
        {"rtmp://" + host + "/live/x@y", "cfg-user", "cfg-pass"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        PUSHER_RUA rua;
        init_rua(&rua, c.url);
        snprintf(rua.user, sizeof(rua.user), "cfg-user");
        snprintf(rua.pass, sizeof(rua.pass), "cfg-pass");
        // Nothing listens: the open fails after the URL has been read.
        EXPECT_FALSE(media_rtmp_channel_open(&rua));
        EXPECT_TRUE(log.has("media_rtmp_channel_open, RTMP_Connect failed\r\n")) << c.url << log.text();
        EXPECT_STREQ(c.user, rua.user) << c.url;
        EXPECT_STREQ(c.pass, rua.pass) << c.url;
        EXPECT_EQ(c.url, rua.dsturl);
    }
}

namespace {

using Bytes = std::vector<uint8_t>;

// One RTMP message as it left the connection.
struct WireMessage {
    int type;
    int csid;
    uint32_t ts;
    Bytes body;

    bool operator==(const WireMessage& o) const
    {
        return type == o.type && csid == o.csid && ts == o.ts && body == o.body;
    }
};

void PrintTo(const WireMessage& m, std::ostream* os)
{
    *os << "{type " << m.type << ", cs " << m.csid << ", ts " << m.ts << ", " << m.body.size() << " bytes}";
}

// Video tag body: the 5-byte prefix, then every unit behind its own length.
Bytes video_tag(uint8_t first, const std::vector<Bytes>& units)
{
    Bytes body = {first, 0x01, 0, 0, 0};
    for (const Bytes& u : units) {
        uint32_t n = (uint32_t)u.size();
        body.insert(body.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        body.insert(body.end(), u.begin(), u.end());
    }
    return body;
}

WireMessage avc_header_message(const Bytes& sps, const Bytes& pps, uint32_t ts)
{
    Bytes body(FLV_SEQ_HEADER_MAX);
    int n = flv_avc_sequence_header(body.data(), (int)body.size(), sps.data(), (int)sps.size(), pps.data(),
                                    (int)pps.size());
    body.resize(n > 0 ? n : 0);
    return {RTMP_PACKET_TYPE_VIDEO, RTMP_CS_VIDEO, ts, body};
}

// A frame block with guard bytes in front of its headroom: anything written
// before the headroom shows in the guard.
struct GuardedFrame {
    static const int kGuard = 64;
    Bytes block;

    explicit GuardedFrame(const Bytes& payload) : block(kGuard + FRAME_HEADROOM, 0xA5)
    {
        block.insert(block.end(), payload.begin(), payload.end());
    }
    uint8_t* data() { return block.data() + kGuard + FRAME_HEADROOM; }
    int len() const { return (int)block.size() - kGuard - FRAME_HEADROOM; }
    bool guard_intact() const { return Bytes(block.begin(), block.begin() + kGuard) == Bytes(kGuard, 0xA5); }
};

}  // namespace

// A session whose RTMP connection is one end of a socket pair: what the
// transmitters send is read back from the other end, without server or
// handshake.
class RtmpWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ignore_sigpipe();
        init_rua(&rua_, "rtmp://127.0.0.1/live/x");
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
        // Nothing reads while a transmitter writes: a send that outgrows the
        // socket buffer fails after this instead of hanging the test.
        timeval tv = {5, 0};
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        r_ = RTMP_Alloc();
        ASSERT_NE(nullptr, r_);
        RTMP_Init(r_);
        r_->m_sb.sb_socket = fds_[0];
        r_->m_outChunkSize = 1 << 20;  // one chunk per message
        r_->m_stream_id = 1;
        rua_.rtmp = r_;
        rua_.video_codec = VIDEO_CODEC_H264;
    }

    void TearDown() override
    {
        if (r_) {
            r_->m_stream_id = 0;  // the close then sends no FCUnpublish
            RTMP_Close(r_);
            RTMP_Free(r_);
        }
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }

    int video(const Bytes& payload, uint32_t ts)
    {
        GuardedFrame f(payload);
        int ret = rtmp_video_tx(&rua_, f.data(), f.len(), ts, 0);
        EXPECT_TRUE(f.guard_intact()) << "written in front of the headroom";
        return ret;
    }

    // The messages sent since the last call; every one is a single chunk
    // with a full header (RTMP spec 5.3.1).
    std::vector<WireMessage> sent()
    {
        Bytes wire;
        uint8_t buf[65536];
        for (int i = 0; i < 1000; i++) {
            ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            wire.insert(wire.end(), buf, buf + n);
        }
        std::vector<WireMessage> out;
        size_t i = 0;
        while (i + 12 <= wire.size()) {
            EXPECT_EQ(0, wire[i] >> 6) << "not a full chunk header";
            WireMessage m;
            m.csid = wire[i] & 0x3F;
            m.ts = ((uint32_t)wire[i + 1] << 16) | (wire[i + 2] << 8) | wire[i + 3];
            uint32_t len = ((uint32_t)wire[i + 4] << 16) | (wire[i + 5] << 8) | wire[i + 6];
            m.type = wire[i + 7];
            i += 12;
            if (m.ts == 0xFFFFFF && i + 4 <= wire.size()) {
                m.ts = get_be32(&wire[i]);
                i += 4;
            }
            if (i + len > wire.size()) {
                ADD_FAILURE() << "message cut short";
                break;
            }
            m.body.assign(wire.begin() + i, wire.begin() + i + len);
            i += len;
            out.push_back(m);
        }
        EXPECT_EQ(i, wire.size()) << "trailing bytes";
        return out;
    }

    PUSHER_RUA rua_;
    RTMP* r_ = nullptr;
    int fds_[2] = {-1, -1};
};

// Parameter sets repeated after the sequence header give a new header when
// they changed, at the time of their buffer, and nothing when they did not or
// cannot be used; the sets in force stay the ones last announced.
TEST_F(RtmpWire, ChangedParameterSetsRenewTheSequenceHeader)
{
    const Bytes sps2 = {0x67, 0x64, 0x00, 0x28, 0xAC, 0x2B};
    const Bytes aud = {0x09, 0xF0};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    const struct {
        const char* name;
        Bytes buffer;
        uint32_t ts;
        std::vector<WireMessage> want;
        Bytes sps_after;
    } steps[] = {
        {"first set and picture", annexb({kSps, kPps, kIdr}), 40,
         {avc_header_message(kSps, kPps, 0), {9, RTMP_CS_VIDEO, 40, video_tag(0x17, {kIdr})}}, kSps},
        {"same sets again", annexb({aud, kSps, kPps}), 80, {}, kSps},
        {"changed SPS", annexb({aud, sps2, kPps}, 3), 120, {avc_header_message(sps2, kPps, 120)}, sps2},
        {"picture", annexb({kIdr}), 160, {{9, RTMP_CS_VIDEO, 160, video_tag(0x17, {kIdr})}}, sps2},
        {"renewed sets again", annexb({sps2, kPps}), 200, {}, sps2},
        {"SPS too short for a header", annexb({{0x67, 0x42, 0xC0}, kPps}), 240, {}, sps2},
        {"PPS alone", annexb({{0x68, 0xEE, 0x3C, 0x80}}), 280, {}, sps2},
        {"SEI alone", annexb({sei}), 320, {}, sps2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(0, video(s.buffer, s.ts));
        EXPECT_EQ(s.want, sent());
        EXPECT_EQ(s.sps_after, Bytes(rua_.sps, rua_.sps + rua_.sps_len));
        EXPECT_EQ(kPps, Bytes(rua_.pps, rua_.pps + rua_.pps_len));
    }
}

// What follows the parameter sets in the first buffer is sent only when it
// holds a picture.
TEST_F(RtmpWire, FirstBufferWithoutPictureGivesOnlyTheHeader)
{
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    EXPECT_EQ(0, video(annexb({kSps, kPps, sei, {0x09, 0xF0}}), 0));
    EXPECT_EQ(std::vector<WireMessage>({avc_header_message(kSps, kPps, 0)}), sent());
    EXPECT_EQ(0, video(annexb({sei, kIdr}), 40));
    EXPECT_EQ(std::vector<WireMessage>({{9, RTMP_CS_VIDEO, 40, video_tag(0x17, {sei, kIdr})}}), sent());
}

// Every 3-byte start code needs one more byte in front of the data. Up to
// what the headroom (and the parameter sets consumed from the same buffer)
// holds the rewrite stays in place, beyond it the frame is copied once; the
// tag is the same either way and nothing in front of the headroom is touched,
// not even by the longer chunk header of an extended timestamp.
TEST_F(RtmpWire, ShortStartCodesFitTheHeadroomOrGetACopy)
{
    const int room = FRAME_HEADROOM - RTMP_MAX_HEADER_SIZE - FLV_VIDEO_PREFIX_SIZE;
    const Bytes sets = annexb({kSps, kPps});
    const struct {
        const char* name;
        bool with_sets;
        int slices;
        uint32_t ts;
    } cases[] = {
        {"exactly the headroom", false, room, 40},
        {"one more than the headroom", false, room + 1, 40},
        {"exactly the headroom, extended timestamp", false, room, 0x1000000},
        {"headroom and consumed sets", true, room + (int)sets.size(), 40},
        {"one more than headroom and sets", true, room + (int)sets.size() + 1, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rua_.state = 0;
        rua_.sps_len = rua_.pps_len = 0;
        if (!c.with_sets) {
            EXPECT_EQ(0, video(annexb({kSps, kPps}), 0));
            sent();
        }
        std::vector<Bytes> units;
        Bytes payload = c.with_sets ? sets : Bytes();
        for (int i = 0; i < c.slices; i++) {
            units.push_back({0x41, 0x9A, (uint8_t)(0x80 | i)});
            Bytes one = annexb({units.back()}, 3);
            payload.insert(payload.end(), one.begin(), one.end());
        }
        EXPECT_EQ(0, video(payload, c.ts));
        std::vector<WireMessage> want;
        if (c.with_sets) {
            want.push_back(avc_header_message(kSps, kPps, 0));
        }
        want.push_back({9, RTMP_CS_VIDEO, c.ts, video_tag(0x27, units)});
        EXPECT_EQ(want, sent());
    }
}

namespace {

void close_channel(PUSHER_RUA* rua)
{
    if (rua->rtmp) {
        RTMP_Close(rua->rtmp);
        RTMP_Free(rua->rtmp);
        rua->rtmp = NULL;
    }
    sys_os_destroy_sem(rua->rtmp_mutex);
    rua->rtmp_mutex = NULL;
}

// One frame to publish, in send order.
struct Outgoing {
    bool video;
    uint32_t ts;
    int cts;
    std::vector<uint8_t> payload;
};

void sort_by_time(std::vector<Outgoing>* out)
{
    std::stable_sort(out->begin(), out->end(), [](const Outgoing& a, const Outgoing& b) { return a.ts < b.ts; });
}

// Sends every frame as the sender threads do: under rtmp_mutex, from a block
// with headroom. Returns the number of failed sends.
int publish(PUSHER_RUA* rua, const std::vector<Outgoing>& frames, bool aac)
{
    int failures = 0;
    for (const Outgoing& o : frames) {
        HeadroomFrame f = make_frame(o.payload);
        sys_os_lock_mutex(rua->rtmp_mutex);
        int ret;
        if (o.video) {
            ret = rtmp_video_tx(rua, f.data(), f.len(), o.ts, o.cts);
        } else if (aac) {
            ret = rtmp_aac_audio_tx(rua, f.data(), f.len(), o.ts);
        } else {
            ret = rtmp_send_audio(rua, f.data(), f.len(), o.ts);
        }
        sys_os_unlock_mutex(rua->rtmp_mutex);
        failures += ret < 0 ? 1 : 0;
    }
    return failures;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// Presentation minus decode time of every video packet of a file, in ms.
std::vector<long> composition_times(const std::string& file)
{
    std::string out =
        tool_output("ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time -of csv=p=0 " + file);
    std::vector<long> cts;
    for (const std::string& l : lines(out)) {
        double pts = 0;
        double dts = 0;
        if (sscanf(l.c_str(), "%lf,%lf", &pts, &dts) == 2) {
            cts.push_back(lround((pts - dts) * 1000));
        }
    }
    return cts;
}

// Hashes of the decoded video pictures of a file, in output order.
std::vector<std::string> picture_hashes(const std::string& file)
{
    std::string out = tool_output("ffmpeg -nostdin -v error -i " + file + " -map 0:v -f framemd5 -");
    std::vector<std::string> hashes;
    for (const std::string& l : lines(out)) {
        if (l[0] != '#') {
            hashes.push_back(l.substr(l.rfind(',') + 1));
        }
    }
    return hashes;
}

}  // namespace

// A clip with B-frames and AAC, published to ffmpeg acting as a one-shot
// RTMP server that records what it receives.
TEST(RtmpPublishLoopback, H264WithBFramesAndAacDecodeAsSent)
{
    ignore_sigpipe();
    TempDir dir;
    std::string src = dir.file("src.mp4");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                    "sine=frequency=1000:sample_rate=48000 -t 2 -c:v libx264 -g 25 -bf 2 -c:a aac -b:a 64k " +
                    src));
    // Access unit delimiters mark the frames; the converted stream carries
    // 3-byte start codes behind the first unit of each frame.
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -i " + src +
                    " -map 0:v -c copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264 " +
                    dir.file("v.h264")));
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -i " + src + " -map 0:a -c copy -f adts " + dir.file("a.aac")));
    std::vector<std::vector<uint8_t>> aus = split_access_units(file_read(dir.file("v.h264")), false);
    std::vector<std::vector<uint8_t>> aacs = split_adts(file_read(dir.file("a.aac")));
    std::vector<long> src_cts = composition_times(src);
    ASSERT_EQ(50u, aus.size());
    ASSERT_EQ(aus.size(), src_cts.size());
    ASSERT_GT(aacs.size(), 80u);
    ASSERT_TRUE(std::any_of(src_cts.begin(), src_cts.end(), [](long c) { return c > 0; }));

    std::vector<Outgoing> frames;
    for (size_t i = 0; i < aus.size(); i++) {
        frames.push_back({true, (uint32_t)(i * 40), (int)src_cts[i], aus[i]});
    }
    for (size_t i = 0; i < aacs.size(); i++) {
        frames.push_back({false, (uint32_t)(i * 1024 * 1000 / 48000), 0, aacs[i]});
    }
    sort_by_time(&frames);

    int port = free_tcp_port();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    std::string out = dir.file("out.flv");
    PeerProcess server;
    ASSERT_TRUE(server.start({"ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "20", "-i", url,
                              "-c", "copy", "-y", out},
                             dir.file("server.log")));
    ASSERT_TRUE(server.wait_listening(port));

    LogCapture log;
    RTMP_LogSetCallback(rtmp_log_bridge);
    // The daemon's highest librtmp level; librtmp's debug lines print
    // unterminated strings of received packets.
    RTMP_LogSetLevel(RTMP_LOGINFO);
    PUSHER_RUA rua;
    // Credentials in the URL must not reach librtmp's host name or tcUrl.
    init_rua(&rua, "rtmp://alice:s3cr%40t@127.0.0.1:" + std::to_string(port) + "/live/x");
    rua.media = RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO;
    rua.video_codec = VIDEO_CODEC_H264;
    rua.width = 320;
    rua.height = 240;
    rua.framerate = 25;
    rua.audio_codec = AUDIO_CODEC_AAC;
    rua.samplerate = 48000;
    rua.channels = 2;
    ASSERT_TRUE(media_rtmp_channel_open(&rua)) << log.text();
    EXPECT_STREQ("alice", rua.user);
    EXPECT_STREQ("s3cr@t", rua.pass);
    timeval tv = {0, 0};
    socklen_t tv_len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(RTMP_Socket(rua.rtmp), SOL_SOCKET, SO_SNDTIMEO, &tv, &tv_len));
    EXPECT_EQ(RTMP_SEND_TIMEOUT_MS / 1000, tv.tv_sec);
    EXPECT_EQ(4096, rua.rtmp->m_outChunkSize);

    EXPECT_EQ(0, publish(&rua, frames, true));
    EXPECT_TRUE(rua.state.load() & RUA_STATE_AVC_SENT);
    EXPECT_TRUE(rua.state.load() & RUA_STATE_AAC_SENT);
    close_channel(&rua);
    RTMP_LogSetLevel(RTMP_LOGERROR);
    EXPECT_FALSE(log.has("s3cr")) << "a password reached the log";

    int status = -1;
    ASSERT_TRUE(server.wait_exit(20000, &status)) << read_text(dir.file("server.log"));
    EXPECT_EQ(0, status) << read_text(dir.file("server.log"));

    std::string probe =
        tool_output("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 " + out);
    std::vector<std::string> streams = lines(probe);
    std::sort(streams.begin(), streams.end());
    ASSERT_EQ(2u, streams.size()) << probe;
    EXPECT_EQ("aac," + std::to_string(aacs.size()), streams[0]);
    EXPECT_EQ("h264,50", streams[1]);

    // Same pictures, and the B-frames keep their presentation offsets.
    EXPECT_EQ(picture_hashes(src), picture_hashes(out));
    EXPECT_EQ(src_cts, composition_times(out));
}

namespace {

// nginx with the RTMP module recording every publish of application "rec"
// byte for byte into DIR/<stream>.flv.
bool start_nginx(const TempDir& dir, int port, PeerProcess* nginx)
{
    std::string conf = dir.file("nginx.conf");
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) {
        return false;
    }
    fprintf(f,
            "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
            "events { worker_connections 32; }\n"
            "rtmp { server { listen 127.0.0.1:%d;\n"
            "  application rec { live on; record all; record_path %s; record_unique off; } } }\n",
            dir.path().c_str(), dir.path().c_str(), port, dir.path().c_str());
    fclose(f);
    return nginx->start({"nginx", "-p", dir.path(), "-c", conf, "-e", dir.file("error.log")}, dir.file("nginx.out")) &&
           nginx->wait_listening(port);
}

// NAL units of an Annex B buffer, without start codes.
std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t>& es)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= es.size()) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = (es[i - 1] == 0) ? i - 1 : i;
                units.emplace_back(es.begin() + start, es.begin() + end);
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos) {
        units.emplace_back(es.begin() + start, es.end());
    }
    return units;
}

// NAL units of a length-prefixed video tag body behind its 5-byte prefix.
std::vector<std::vector<uint8_t>> tag_units(const std::vector<uint8_t>& body)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 5;
    while (i + 4 <= body.size()) {
        uint32_t n = get_be32(&body[i]);
        if (i + 4 + n > body.size()) {
            units.push_back({});  // marks a broken length
            break;
        }
        units.emplace_back(body.begin() + i + 4, body.begin() + i + 4 + n);
        i += 4 + n;
    }
    return units;
}

}  // namespace

// H.265 and G.711 mu-law published to nginx, which records the tags as they
// arrive: the first video tag must be the sequence header even though the
// first buffer is a picture without parameter sets, every later tag carries
// the units of one buffer each with its own length, and an unchanged
// parameter-set block sent after the header adds no tag (decoders read the
// sets from the sequence header and call a tag without a picture damaged).
TEST(RtmpPublishLoopback, H265AndMuLawTagsAsNginxRecordsThem)
{
    ignore_sigpipe();
    TempDir dir;
    std::string es_path = dir.file("v.h265");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 10 -c:v "
                    "libx265 -x265-params log-level=none:bframes=0:keyint=5:min-keyint=5:aud=1:repeat-headers=1 "
                    "-f hevc " +
                    es_path));
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.4 -c:a "
                    "pcm_mulaw -f mulaw " +
                    dir.file("a.ul")));
    std::vector<uint8_t> es = file_read(es_path);
    std::vector<std::vector<uint8_t>> aus = split_access_units(es, true);
    std::vector<uint8_t> ulaw = file_read(dir.file("a.ul"));
    ASSERT_EQ(10u, aus.size());
    ASSERT_EQ(3200u, ulaw.size());

    // The first picture alone (its parameter sets cut away), then the
    // parameter sets alone, then every frame; a parameter-set block again
    // after frame 2.
    std::vector<uint8_t> first_pic;
    std::vector<uint8_t> param_block;
    for (const std::vector<uint8_t>& u : nal_units(aus[0])) {
        int type = (u[0] >> 1) & 0x3F;
        std::vector<uint8_t>& dst = (type >= 32 && type <= 34) ? param_block : first_pic;
        dst.insert(dst.end(), {0, 0, 0, 1});
        dst.insert(dst.end(), u.begin(), u.end());
    }
    std::vector<Outgoing> video = {{true, 0, 0, first_pic}, {true, 0, 0, param_block}};
    for (size_t i = 0; i < aus.size(); i++) {
        video.push_back({true, (uint32_t)(i * 40), 0, aus[i]});
        if (i == 2) {
            video.push_back({true, (uint32_t)(i * 40), 0, param_block});
        }
    }
    // More 3-byte start codes than the headroom can absorb.
    std::vector<uint8_t> many;
    for (int i = 0; i < 300; i++) {
        many.insert(many.end(), {0, 0, 1, 0x02, 0x01, 0x05, 0x01, (uint8_t)i, 0x80});
    }
    video.push_back({true, 400, 0, many});
    std::vector<Outgoing> frames = video;
    for (size_t i = 0; i * 160 < ulaw.size(); i++) {
        frames.push_back({false, (uint32_t)(i * 20), 0,
                          std::vector<uint8_t>(ulaw.begin() + i * 160, ulaw.begin() + (i + 1) * 160)});
    }
    sort_by_time(&frames);

    int port = free_tcp_port();
    PeerProcess nginx;
    ASSERT_TRUE(start_nginx(dir, port, &nginx)) << read_text(dir.file("error.log"));

    PUSHER_RUA rua;
    init_rua(&rua, "rtmp://127.0.0.1:" + std::to_string(port) + "/rec/x");
    rua.media = RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO;
    rua.video_codec = VIDEO_CODEC_H265;
    rua.width = 160;
    rua.height = 96;
    rua.framerate = 25;
    rua.audio_codec = AUDIO_CODEC_G711U;
    rua.samplerate = 8000;
    rua.channels = 1;
    ASSERT_TRUE(media_rtmp_channel_open(&rua));
    EXPECT_EQ(0, publish(&rua, frames, false));
    std::vector<uint8_t> seq(FLV_SEQ_HEADER_MAX);
    int seq_len = flv_hevc_sequence_header(seq.data(), (int)seq.size(), rua.vps, rua.vps_len, rua.sps, rua.sps_len,
                                           rua.pps, rua.pps_len);
    ASSERT_GT(seq_len, 0);
    seq.resize(seq_len);
    close_channel(&rua);

    // nginx writes each tag as it arrives; wait until the last one is there.
    std::vector<FlvTag> vtags;
    std::vector<FlvTag> atags;
    for (int waited = 0; waited < 10000; waited += 50) {
        vtags.clear();
        atags.clear();
        for (const FlvTag& t : read_flv_tags(file_read(dir.file("x.flv")))) {
            (t.type == 9 ? vtags : atags).push_back(t);
        }
        if (vtags.size() >= 12 && atags.size() >= 20) {
            break;
        }
        usleep(50000);
    }
    nginx.stop();

    // The header, then one tag per picture sent after it; the lone first
    // picture and the repeated parameter sets were dropped.
    std::vector<Outgoing> sent;
    for (size_t i = 2; i < video.size(); i++) {
        if (video[i].payload != param_block) {
            sent.push_back(video[i]);
        }
    }
    ASSERT_EQ(sent.size() + 1, vtags.size());
    EXPECT_EQ(seq, vtags[0].body);
    EXPECT_EQ(0u, vtags[0].ts);
    for (size_t i = 0; i < sent.size(); i++) {
        const FlvTag& t = vtags[i + 1];
        ASSERT_GE(t.body.size(), 5u);
        EXPECT_EQ(sent[i].ts, t.ts) << i;
        EXPECT_EQ(nal_units(sent[i].payload), tag_units(t.body)) << "tag " << i + 1;
        bool irap = false;
        for (const std::vector<uint8_t>& u : nal_units(sent[i].payload)) {
            int type = (u[0] >> 1) & 0x3F;
            irap = irap || (type >= 16 && type <= 23);
        }
        EXPECT_EQ(irap ? 0x1C : 0x2C, t.body[0]) << "tag " << i + 1;
        EXPECT_EQ(std::vector<uint8_t>({0x01, 0, 0, 0}), std::vector<uint8_t>(t.body.begin() + 1, t.body.begin() + 5));
    }
    EXPECT_EQ(300u, tag_units(vtags.back().body).size());

    ASSERT_EQ(20u, atags.size());
    for (size_t i = 0; i < atags.size(); i++) {
        ASSERT_EQ(161u, atags[i].body.size());
        EXPECT_EQ(0x86, atags[i].body[0]);
        EXPECT_EQ(0, memcmp(&atags[i].body[1], &ulaw[i * 160], 160)) << i;
        EXPECT_EQ(i * 20, atags[i].ts);
    }
}

// A server that keeps the connection but stops reading (here: ffmpeg
// stopped with SIGSTOP) must make a send fail instead of blocking the sender
// for ever. The failing send takes a few send time-outs (a partial write,
// then librtmp's own close sends FCUnpublish). Should the send limit be
// missing, a watchdog resumes the server after 90 s, the sends then succeed
// and the test fails.
TEST(RtmpPublishLoopback, StalledServerMakesTheSendFail)
{
    ignore_sigpipe();
    TempDir dir;
    int port = free_tcp_port();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    PeerProcess server;
    ASSERT_TRUE(server.start({"ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "20", "-i", url,
                              "-c", "copy", "-f", "null", "-"},
                             dir.file("server.log")));
    ASSERT_TRUE(server.wait_listening(port));

    PUSHER_RUA rua;
    init_rua(&rua, url);
    rua.media = RUA_MEDIA_AUDIO;
    rua.audio_codec = AUDIO_CODEC_G711A;
    rua.samplerate = 8000;
    rua.channels = 1;
    ASSERT_TRUE(media_rtmp_channel_open(&rua));
    ASSERT_EQ(0, server.signal(SIGSTOP));

    std::atomic<bool> done(false);
    std::thread watchdog([&]() {
        for (int i = 0; i < 900 && !done.load(); i++) {
            usleep(100000);
        }
        server.signal(SIGCONT);
    });

    LogCapture log;
    HeadroomFrame f = make_frame(std::vector<uint8_t>(1 << 20, 0xD5));
    int sent = 0;
    int ret = 0;
    // Loopback socket buffers hold a few MiB; 64 MiB cannot all fit.
    for (; sent < 64 && ret == 0; sent++) {
        ret = rtmp_send_audio(&rua, f.data(), f.len(), (uint32_t)sent * 125000);
    }
    done = true;
    watchdog.join();
    EXPECT_EQ(-1, ret) << "all " << sent << " MiB were sent";
    EXPECT_TRUE(log.has("rtmp_send_audio, RTMP_SendPacket failed\r\n"));
    close_channel(&rua);
    server.signal(SIGCONT);
}
