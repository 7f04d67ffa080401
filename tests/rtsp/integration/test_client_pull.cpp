// Pulling from GStreamer's RTSP server through the client's API: every
// mount over RTP interleaved and over UDP, logins, keep-alives, track
// selection, resume and close. Every frame handed over is decoded with
// FFmpeg; sizes, frame rate and sample counts are checked against the
// mount, and timestamps against the source's clock.
#include <sys/time.h>

#include "client_test_util.h"

namespace {

using itest::Decoded;
using itest::Frame;
using itest::Sink;

struct Peers {
    TempDir dir;
    itest::ScriptPeer gst;
    int plain = 0;
    int basic = 0;
    int digest = 0;
};

Peers* g_peers = NULL;

class PeersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        itest::init_process();
        g_peers = new Peers;
        g_peers->plain = itest::free_tcp_port();
        g_peers->basic = itest::free_tcp_port();
        g_peers->digest = itest::free_tcp_port();
        ASSERT_TRUE(g_peers->gst.start(g_peers->dir, "gst_rtsp_server.py",
                                       {"--plain", std::to_string(g_peers->plain), "--basic",
                                        std::to_string(g_peers->basic), "--digest", std::to_string(g_peers->digest),
                                        "--session-timeout", "10"}))
            << g_peers->gst.log();
    }
    void TearDown() override
    {
        g_peers->gst.stop();
        delete g_peers;
        g_peers = NULL;
    }
};

const ::testing::Environment* const k_env = ::testing::AddGlobalTestEnvironment(new PeersEnv);

std::string url(int port, const char* path, const char* login = "")
{
    return std::string("rtsp://") + login + "127.0.0.1:" + std::to_string(port) + path;
}

int64_t now_ms()
{
    timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

struct Mount {
    const char* path;
    AVCodecID video;
    AVCodecID audio;  // AV_CODEC_ID_NONE: no audio
    int rate;
    int channels;
};

const Mount k_mounts[] = {
    {"/h264aac", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 44100, 2},
    {"/h265aac", AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC, 44100, 2},
    {"/mjpeg", AV_CODEC_ID_MJPEG, AV_CODEC_ID_NONE, 0, 0},
    {"/h264pcma", AV_CODEC_ID_H264, AV_CODEC_ID_PCM_ALAW, 8000, 1},
};

// 25 frames per second in a 90 kHz clock.
const uint32_t k_frame_step = 3600;

void check_video(const Mount& m, const std::vector<Frame>& all)
{
    std::vector<Frame> media = itest::media_only(all);
    ASSERT_GE(media.size(), 30u);
    // The description's parameter sets lead an H.264/H.265 stream as frames
    // of their own; a player hands them to its decoder with the first
    // picture.
    Decoded d = itest::decode_frames(m.video, itest::params_joined(all), {});
    EXPECT_EQ(0, d.errors) << m.path;
    // One access unit per callback: each is exactly one picture.
    EXPECT_EQ((int)media.size(), d.frames) << m.path;
    EXPECT_EQ(320, d.width) << m.path;
    EXPECT_EQ(240, d.height) << m.path;
    EXPECT_EQ(0, itest::timestamp_irregularities(media, k_frame_step)) << m.path;
}

void check_audio(const Mount& m, CRtspClient& c, const std::vector<Frame>& frames)
{
    ASSERT_GE(frames.size(), 10u) << m.path;
    std::vector<uint8_t> config;
    if (m.audio == AV_CODEC_ID_AAC) {
        uint8_t buf[64];
        int len = 0;
        ASSERT_TRUE(c.get_aac_config(buf, sizeof(buf), &len));
        config.assign(buf, buf + len);
    }
    Decoded d = itest::decode_frames(m.audio, frames, config, m.rate, m.channels);
    EXPECT_EQ(0, d.errors) << m.path;
    EXPECT_EQ(m.rate, d.sample_rate) << m.path;
    EXPECT_EQ(m.channels, d.channels) << m.path;
    // Every frame's samples fill the time to the next frame's timestamp
    // exactly: the timestamps are the source's and nothing was lost.
    ASSERT_EQ(frames.size(), d.frame_samples.size()) << m.path;
    for (size_t i = 1; i < frames.size(); i++) {
        ASSERT_EQ((uint32_t)d.frame_samples[i - 1], frames[i].ts - frames[i - 1].ts) << m.path << " frame " << i;
    }
}

// Starts a pull of url and waits until it delivers; the client is closed by
// the caller.
void start_and_wait(CRtspClient& c, Sink& sink, const std::string& u, size_t frames)
{
    sink.attach(&c);
    ASSERT_TRUE(c.rtsp_start(u.c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 15000)) << u;
    ASSERT_TRUE(sink.wait_video(frames, 15000)) << u;
}

TEST(PullTest, EveryMountOverInterleavedAndUdpDecodes)
{
    for (const Mount& m : k_mounts) {
        for (bool udp : {false, true}) {
            SCOPED_TRACE(std::string(m.path) + (udp ? " over UDP" : " interleaved"));
            CRtspClient c;
            Sink sink;
            c.set_rtp_over_udp(udp);
            start_and_wait(c, sink, url(g_peers->plain, m.path), 40);
            if (m.audio != AV_CODEC_ID_NONE) {
                ASSERT_TRUE(sink.wait_audio(20, 5000));
            }
            std::vector<int> ev = sink.events();
            EXPECT_EQ(RTSP_EV_CONNECTING, ev.front());
            EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
            EXPECT_EQ(0, sink.count(RTSP_EV_NO_DATA));
            EXPECT_EQ(udp, !c.is_rtp_over_tcp());
            check_video(m, sink.video());
            if (m.audio != AV_CODEC_ID_NONE) {
                check_audio(m, c, sink.audio());
            }
            c.rtsp_close();
        }
    }
}

TEST(PullTest, ParameterSetsComeFromTheDescriptionAndTheStream)
{
    CRtspClient c;
    Sink sink;
    start_and_wait(c, sink, url(g_peers->plain, "/h264aac"), 5);
    uint8_t sps[256];
    uint8_t pps[256];
    int sps_len = 0;
    int pps_len = 0;
    ASSERT_TRUE(c.get_h264_params(sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len));
    EXPECT_EQ(0, memcmp(sps, "\0\0\0\1", 4));
    EXPECT_EQ(7, sps[4] & 0x1f);
    EXPECT_EQ(8, pps[4] & 0x1f);
    // The same sets open the first access unit the stream carries.
    std::vector<Frame> media = itest::media_only(sink.video());
    ASSERT_FALSE(media.empty());
    const std::vector<uint8_t>& first = media.front().data;
    EXPECT_NE(first.end(), std::search(first.begin(), first.end(), sps, sps + sps_len));
    c.rtsp_close();

    CRtspClient h265;
    Sink s265;
    start_and_wait(h265, s265, url(g_peers->plain, "/h265aac"), 5);
    uint8_t vps[256];
    int vps_len = 0;
    ASSERT_TRUE(h265.get_h265_params(sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len, vps, sizeof(vps),
                                     &vps_len));
    EXPECT_EQ(32, (vps[4] >> 1) & 0x3f);
    EXPECT_EQ(33, (sps[4] >> 1) & 0x3f);
    EXPECT_EQ(34, (pps[4] >> 1) & 0x3f);
    h265.rtsp_close();
}

TEST(PullTest, BasicAndDigestLoginsPlay)
{
    struct Case {
        int port;
        std::string login;
        const char* user;
        const char* pass;
    };
    const Case cases[] = {
        {g_peers->basic, "user:secret@", "", ""},
        {g_peers->digest, "user:secret@", "", ""},
        {g_peers->digest, "", "user", "secret"},  // credentials as arguments
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.port) + " " + k.login);
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        ASSERT_TRUE(c.rtsp_start(url(k.port, "/h264pcma", k.login.c_str()).c_str(), k.user, k.pass, false, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 15000));
        ASSERT_TRUE(sink.wait_video(10, 10000));
        EXPECT_EQ(0, sink.count(RTSP_EV_AUTH_FAILED));
        c.rtsp_close();
    }
}

TEST(PullTest, WrongPasswordEndsWithAuthFailed)
{
    for (int port : {g_peers->basic, g_peers->digest}) {
        SCOPED_TRACE(port);
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        ASSERT_TRUE(c.rtsp_start(url(port, "/h264aac", "user:wrong@").c_str(), "", "", false, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_AUTH_FAILED, 10000));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_CLOSED, 5000));
        EXPECT_EQ(1, sink.count(RTSP_EV_AUTH_FAILED));
        EXPECT_EQ(0, sink.count(RTSP_EV_STARTED));
        c.rtsp_close();
    }
}

// The server drops a session 10 s after its last request: only the
// keep-alives hold a UDP session (its RTP travels beside the connection).
TEST(PullTest, KeepAlivesHoldTheSessionPastItsTimeout)
{
    CRtspClient c;
    Sink sink;
    c.set_rtp_over_udp(true);
    start_and_wait(c, sink, url(g_peers->plain, "/h264pcma"), 5);
    usleep(12500 * 1000);
    size_t before = sink.video().size();
    ASSERT_TRUE(sink.wait_video(Sink::media_frames(sink.video()) + 10, 3000)) << "stream stopped";
    EXPECT_GT(sink.video().size(), before);
    EXPECT_EQ(0, sink.count(RTSP_EV_NO_DATA));
    EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
    // The server's sender reports reach the owner.
    EXPECT_GT(sink.rtcp(), 0);
    c.rtsp_close();
}

TEST(PullTest, DisabledTrackIsNotSetUp)
{
    CRtspClient c;
    Sink sink;
    c.set_track_enable(RTSP_TRACK_AUDIO, false);
    start_and_wait(c, sink, url(g_peers->plain, "/h264aac"), 20);
    EXPECT_TRUE(sink.audio().empty());
    EXPECT_EQ(0, c.get_track(RTSP_TRACK_AUDIO)->setup);
    c.rtsp_close();
}

TEST(PullTest, StartOnAPlayingClientResumesAfterPause)
{
    CRtspClient c;
    Sink sink;
    start_and_wait(c, sink, url(g_peers->plain, "/h264pcma"), 10);
    ASSERT_TRUE(c.rtsp_pause());
    usleep(800 * 1000);
    size_t paused = sink.video().size();
    usleep(800 * 1000);
    EXPECT_LE(sink.video().size(), paused + 2) << "frames kept coming after PAUSE";
    ASSERT_TRUE(c.rtsp_start(url(g_peers->plain, "/h264pcma").c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_video(Sink::media_frames(sink.video()) + 10, 5000));
    EXPECT_EQ(1, sink.count(RTSP_EV_STARTED));
    c.rtsp_close();
}

TEST(PullTest, CloseWhileStreamingIsPromptAndSilent)
{
    for (bool udp : {false, true}) {
        CRtspClient c;
        Sink sink;
        c.set_rtp_over_udp(udp);
        start_and_wait(c, sink, url(g_peers->plain, "/h264aac"), 5);
        int64_t t0 = now_ms();
        c.rtsp_close();
        EXPECT_LT(now_ms() - t0, 2000);
        sink.mark();
        usleep(300 * 1000);
        EXPECT_EQ(0, sink.calls_after_mark());
        EXPECT_EQ(RCUA_STATE_IDLE, c.get_state());
        // A closed client starts again from scratch.
        Sink again;
        start_and_wait(c, again, url(g_peers->plain, "/h264aac"), 5);
        c.rtsp_close();
    }
}

}  // namespace
