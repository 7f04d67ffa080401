// The SRT pull client against srt-live-transmit, fed by ffmpeg's MPEG-TS
// muxer over UDP: H.264+AAC, H.265+AAC and MPEG-4 arrive frame by frame with
// the source's time stamps and decode; AAC comes as single raw frames.
// Stops are bounded while connecting and while the stream is silent.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/media_types.h"
#include "clients/srt_client.h"
#include "peer_util.h"
#include "pusher/test_peer_process.h"
#include "support/client_sink.h"
#include "support/ffmpeg_decode.h"
#include "support/temp_dir.h"

using rtmp_test::PeerProcess;

namespace {

void on_event(int e, void* u)
{
    ((ClientSink*)u)->event(e);
}

void on_video(uint8_t* d, unsigned n, int64_t pts, int64_t dts, void* u)
{
    ((ClientSink*)u)->frame(true, d, n, dts, pts);
}

void on_audio(uint8_t* d, unsigned n, int64_t pts, int64_t dts, void* u)
{
    ((ClientSink*)u)->frame(false, d, n, dts, pts);
}

TempDir* g_dir = NULL;

std::string clip(const char* name)
{
    return g_dir->file(name);
}

class SrtClientPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        g_dir = new TempDir();
        const std::string lavfi =
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 ";
        ASSERT_TRUE(tool_run("ffmpeg -v error -y " + lavfi +
                             "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts " + clip("h264.ts")));
        ASSERT_TRUE(tool_run("ffmpeg -v error -y " + lavfi +
                             "-c:v libx265 -x265-params log-level=error:keyint=25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts " +
                             clip("h265.ts")));
        ASSERT_TRUE(tool_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                             "-c:v mpeg4 -g 25 -an -f mpegts " + clip("mpeg4.ts")));
    }
    static void TearDownTestSuite()
    {
        delete g_dir;
        g_dir = NULL;
    }

    void SetUp() override
    {
        udp_ = rtmp_test::free_udp_port();
        srt_ = rtmp_test::free_udp_port();
        char in[64];
        char out[96];
        snprintf(in, sizeof(in), "udp://127.0.0.1:%d", udp_);
        snprintf(out, sizeof(out), "srt://127.0.0.1:%d?mode=listener", srt_);
        ASSERT_TRUE(slt_.start({"srt-live-transmit", "-q", in, out}, dir_.file("slt.log")));
        ASSERT_TRUE(slt_.wait_listening(srt_, 10000, SOCK_DGRAM));
        client_.reset(new CSrtClient());
        client_->set_notify_cb(on_event, &sink_);
        client_->set_video_cb(on_video);
        client_->set_audio_cb(on_audio);
    }

    std::string url() const { return "srt://127.0.0.1:" + std::to_string(srt_) + "?streamid=live/cam&latency=80"; }

    // Connects, sends the clip once at its own pace and waits for the rest.
    void pull(const std::string& file)
    {
        ASSERT_TRUE(client_->srt_start(url().c_str(), "", ""));
        ASSERT_TRUE(sink_.wait_event(SRT_EVT_CONNECTED, 10000));
        ASSERT_TRUE(tool_run("ffmpeg -v error -re -i " + file + " -c copy -f mpegts udp://127.0.0.1:" +
                             std::to_string(udp_) + "?pkt_size=1316", 30));
        sink_.wait_quiet(500, 5000);
        client_->srt_stop();
    }

    // Every access unit decodes; pts - dts and the steps between decode
    // times are those of the file. A video PES of unbounded length is only
    // whole when the next one starts: the last one stays behind.
    void check_video(const std::string& file, AVCodecID codec)
    {
        auto want = peer::packet_times(file, "v");
        auto got = sink_.video();
        ASSERT_EQ(want.size() - 1, got.size());
        TestDecoder dec(codec);
        ASSERT_TRUE(dec.ok());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_TRUE(dec.decode(got[i].data.data(), (int)got[i].data.size())) << i;
            EXPECT_EQ(want[i].first - want[i].second, got[i].pts - got[i].ts) << i;
            EXPECT_EQ(want[i].second - want[0].second, got[i].ts - got[0].ts) << i;
        }
        dec.flush();
        EXPECT_EQ((int)got.size(), dec.frames());
        EXPECT_EQ(0, dec.errors());
    }

    // One callback per raw AAC frame (no ADTS header), 1024 samples apart,
    // as many as the file holds; each decodes.
    void check_aac(const std::string& file)
    {
        auto want = peer::packet_times(file, "a");
        auto got = sink_.audio();
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(AUDIO_CODEC_AAC, client_->get_audio_codec());
        EXPECT_EQ(48000, client_->get_sample_rate());
        uint8_t asc[2];
        ASSERT_TRUE(client_->get_aac_config(asc));
        TestDecoder dec(AV_CODEC_ID_AAC, std::vector<uint8_t>(asc, asc + 2));
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_FALSE(got[i].data.size() >= 2 && got[i].data[0] == 0xFF && (got[i].data[1] & 0xF0) == 0xF0) << i;
            EXPECT_TRUE(dec.decode(got[i].data.data(), (int)got[i].data.size())) << i;
            if (i > 0) {
                EXPECT_EQ(1920, got[i].pts - got[i - 1].pts) << i;
            }
        }
        dec.flush();
        EXPECT_EQ((int)got.size(), dec.frames());
    }

    TempDir dir_;
    PeerProcess slt_;
    int udp_ = 0;
    int srt_ = 0;
    ClientSink sink_;
    std::unique_ptr<CSrtClient> client_;
};

}  // namespace

TEST_F(SrtClientPeer, H264AndAac)
{
    pull(clip("h264.ts"));
    check_video(clip("h264.ts"), AV_CODEC_ID_H264);
    check_aac(clip("h264.ts"));
    EXPECT_EQ(VIDEO_CODEC_H264, client_->get_video_codec());
    uint8_t sps[300], pps[300];
    int sl = sizeof(sps), pl = sizeof(pps);
    ASSERT_TRUE(client_->get_h264_params(sps, &sl, pps, &pl));
    EXPECT_EQ(7, sps[4] & 0x1F);
    EXPECT_EQ(8, pps[4] & 0x1F);
    auto ev = sink_.events();
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(SRT_EVT_CONNECTING, ev[0]);
    EXPECT_EQ(SRT_EVT_CONNECTED, ev[1]);
    EXPECT_EQ(1, sink_.count_event(SRT_EVT_VIDEO));
    EXPECT_EQ(1, sink_.count_event(SRT_EVT_AUDIO));
}

TEST_F(SrtClientPeer, H265AndAac)
{
    pull(clip("h265.ts"));
    check_video(clip("h265.ts"), AV_CODEC_ID_HEVC);
    check_aac(clip("h265.ts"));
    uint8_t vps[300], sps[300], pps[300];
    int vl = sizeof(vps), sl = sizeof(sps), pl = sizeof(pps);
    EXPECT_TRUE(client_->get_h265_params(vps, &vl, sps, &sl, pps, &pl));
}

TEST_F(SrtClientPeer, Mpeg4)
{
    pull(clip("mpeg4.ts"));
    check_video(clip("mpeg4.ts"), AV_CODEC_ID_MPEG4);
    EXPECT_EQ(VIDEO_CODEC_MP4, client_->get_video_codec());
    EXPECT_TRUE(sink_.audio().empty());
}

// Connected but nothing flows: one no-data event, stop is prompt.
TEST_F(SrtClientPeer, SilentStreamAndStop)
{
    client_->set_no_data_limit(1);
    ASSERT_TRUE(client_->srt_start(url().c_str(), "", ""));
    ASSERT_TRUE(sink_.wait_event(SRT_EVT_CONNECTED, 10000));
    ASSERT_TRUE(sink_.wait_event(SRT_EVT_NODATA, 5000));
    usleep(1500000);
    EXPECT_EQ(1, sink_.count_event(SRT_EVT_NODATA));
    EXPECT_LT(elapsed_ms([&] { client_->srt_stop(); }), 1000);
}

// Nobody listens: stop during the connect attempt does not wait for the
// library's connect time-out.
TEST(SrtClientStop, WhileConnecting)
{
    ClientSink sink;
    CSrtClient c;
    c.set_notify_cb(on_event, &sink);
    int port = rtmp_test::free_udp_port();
    ASSERT_TRUE(c.srt_start(("srt://127.0.0.1:" + std::to_string(port) + "?conntimeo=20000").c_str(), "", ""));
    ASSERT_TRUE(sink.wait_event(SRT_EVT_CONNECTING, 2000));
    usleep(300000);
    EXPECT_LT(elapsed_ms([&] { c.srt_stop(); }), 1000);
    // And a connect that fails by itself reports it.
    ClientSink sink2;
    c.set_notify_cb(on_event, &sink2);
    ASSERT_TRUE(c.srt_start(("srt://127.0.0.1:" + std::to_string(port) + "?conntimeo=500").c_str(), "", ""));
    EXPECT_TRUE(sink2.wait_event(SRT_EVT_CONN_FAIL, 5000));
    c.srt_stop();
}
