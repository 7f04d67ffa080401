// The RTMP channel against real servers on loopback: ffmpeg as a one-shot
// RTMP server and nginx with its RTMP module.
#include "pusher/channel_rtmp.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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
#include "pusher/rtmp_test_util.h"
#include "support/log_capture.h"
#include "pusher/test_peer_process.h"

using namespace rtmp_test;

namespace {

using Bytes = std::vector<uint8_t>;

// One frame to publish.
struct Outgoing {
    int type;
    int64_t dts_us;
    int32_t off_us;
    Bytes payload;
    int flags;
};

void sort_by_time(std::vector<Outgoing>* out)
{
    std::stable_sort(out->begin(), out->end(),
                     [](const Outgoing& a, const Outgoing& b) { return a.dts_us < b.dts_us; });
}

// Sends every frame as a session does, from a block with headroom. Returns
// the number of failed sends.
int publish(CRtmpChannel* ch, const std::vector<Outgoing>& frames)
{
    int failures = 0;
    for (const Outgoing& o : frames) {
        HeadroomFrame f = make_frame(o.payload);
        PUSHER_FRAME pf;
        memset(&pf, 0, sizeof(pf));
        pf.data = f.data();
        pf.len = f.len();
        pf.type = o.type;
        pf.flags = o.flags;
        pf.samples = 1024;
        pf.dts_us = o.dts_us;
        pf.pts_offset_us = o.off_us;
        int ret = o.type == MEDIA_TYPE_VIDEO ? ch->sendVideo(&pf) : ch->sendAudio(&pf);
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

MEDIA_FORMAT format(int vcodec, int w, int h, int acodec, int rate, int channels)
{
    MEDIA_FORMAT f;
    memset(&f, 0, sizeof(f));
    f.media = MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO;
    f.video_codec = vcodec;
    f.width = w;
    f.height = h;
    f.framerate = 25;
    f.audio_codec = acodec;
    f.samplerate = rate;
    f.channels = channels;
    return f;
}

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
std::vector<Bytes> nal_units(const Bytes& es)
{
    std::vector<Bytes> units;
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
std::vector<Bytes> tag_units(const Bytes& body)
{
    std::vector<Bytes> units;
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

class RtmpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        RTMP_LogSetCallback(rtmp_log_bridge);
        // The daemon's highest librtmp level; librtmp's debug lines print
        // unterminated strings of received packets.
        RTMP_LogSetLevel(RTMP_LOGINFO);
    }
    void TearDown() override { RTMP_LogSetLevel(RTMP_LOGERROR); }
};

}  // namespace

// A clip with B-frames and AAC, published as live sources hand frames over
// (Annex B access units, raw AAC) to ffmpeg acting as a one-shot RTMP server
// that records what it receives: the same pictures, the B-frames in their
// presentation order.
TEST_F(RtmpPeer, H264WithBFramesAndAacDecodeAsSent)
{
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
    std::vector<Bytes> aus = split_access_units(file_read(dir.file("v.h264")), false);
    std::vector<Bytes> aacs = split_adts(file_read(dir.file("a.aac")));
    std::vector<long> src_cts = composition_times(src);
    ASSERT_EQ(50u, aus.size());
    ASSERT_EQ(aus.size(), src_cts.size());
    ASSERT_GT(aacs.size(), 80u);
    ASSERT_TRUE(std::any_of(src_cts.begin(), src_cts.end(), [](long c) { return c > 0; }));

    std::vector<Outgoing> frames;
    for (size_t i = 0; i < aus.size(); i++) {
        frames.push_back({MEDIA_TYPE_VIDEO, (int64_t)i * 40000, (int32_t)src_cts[i] * 1000, aus[i],
                          i % 25 == 0 ? MEDIA_FRAME_KEY : 0});
    }
    for (size_t i = 0; i < aacs.size(); i++) {
        frames.push_back({MEDIA_TYPE_AUDIO, (int64_t)i * 1024 * 1000000 / 48000, 0, aacs[i], 0});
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
    CRtmpChannel ch;
    MEDIA_FORMAT f = format(VIDEO_CODEC_H264, 320, 240, AUDIO_CODEC_AAC, 48000, 2);
    // Credentials in the URL must not reach librtmp's host name or tcUrl.
    std::string with_user = "rtmp://alice:s3cr%40t@127.0.0.1:" + std::to_string(port) + "/live/x";
    MEDIA_CHANNEL_PARAMS p = {with_user.c_str(), "", "", &f, 1, NULL, NULL, NULL};
    ASSERT_TRUE(ch.open(&p)) << log.text();
    EXPECT_STREQ("alice", ch.user());
    EXPECT_STREQ("s3cr@t", ch.pass());
    EXPECT_EQ(0, publish(&ch, frames));
    ch.close();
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
    EXPECT_EQ(picture_hashes(src), picture_hashes(out));
    EXPECT_EQ(src_cts, composition_times(out));
}

// H.265 and G.711 mu-law published to nginx, which records the tags as they
// arrive: the first video tag is the sequence header even though the first
// buffer is a picture without parameter sets, every later tag carries the
// units of one buffer each with its own length, and an unchanged parameter
// set block sent after the header adds no tag.
TEST_F(RtmpPeer, H265AndMuLawTagsAsNginxRecordsThem)
{
    TempDir dir;
    std::string es_path = dir.file("v.h265");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 10 -c:v "
                    "libx265 -x265-params log-level=none:bframes=0:keyint=5:min-keyint=5:aud=1:repeat-headers=1 "
                    "-f hevc " +
                    es_path));
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.4 -c:a "
                    "pcm_mulaw -f mulaw " +
                    dir.file("a.ul")));
    std::vector<Bytes> aus = split_access_units(file_read(es_path), true);
    Bytes ulaw = file_read(dir.file("a.ul"));
    ASSERT_EQ(10u, aus.size());
    ASSERT_EQ(3200u, ulaw.size());

    // The first picture alone (its parameter sets cut away), then the
    // parameter sets alone, then every frame; a parameter-set block again
    // after frame 2.
    Bytes first_pic;
    Bytes param_block;
    for (const Bytes& u : nal_units(aus[0])) {
        int type = (u[0] >> 1) & 0x3F;
        Bytes& dst = (type >= 32 && type <= 34) ? param_block : first_pic;
        dst.insert(dst.end(), {0, 0, 0, 1});
        dst.insert(dst.end(), u.begin(), u.end());
    }
    std::vector<Outgoing> video = {{MEDIA_TYPE_VIDEO, 0, 0, first_pic, MEDIA_FRAME_KEY},
                                   {MEDIA_TYPE_VIDEO, 0, 0, param_block, MEDIA_FRAME_PARAM_SETS}};
    for (size_t i = 0; i < aus.size(); i++) {
        video.push_back({MEDIA_TYPE_VIDEO, (int64_t)i * 40000, 0, aus[i], 0});
        if (i == 2) {
            video.push_back({MEDIA_TYPE_VIDEO, (int64_t)i * 40000 + 1, 0, param_block, MEDIA_FRAME_PARAM_SETS});
        }
    }
    // More 3-byte start codes than the headroom can absorb.
    Bytes many;
    for (int i = 0; i < 300; i++) {
        many.insert(many.end(), {0, 0, 1, 0x02, 0x01, 0x05, 0x01, (uint8_t)i, 0x80});
    }
    video.push_back({MEDIA_TYPE_VIDEO, 400000, 0, many, 0});
    std::vector<Outgoing> frames = video;
    for (size_t i = 0; i * 160 < ulaw.size(); i++) {
        frames.push_back({MEDIA_TYPE_AUDIO, (int64_t)i * 20000, 0, Bytes(ulaw.begin() + i * 160, ulaw.begin() + (i + 1) * 160),
                          0});
    }
    sort_by_time(&frames);

    int port = free_tcp_port();
    PeerProcess nginx;
    ASSERT_TRUE(start_nginx(dir, port, &nginx)) << read_text(dir.file("error.log"));
    CRtmpChannel ch;
    MEDIA_FORMAT f = format(VIDEO_CODEC_H265, 160, 96, AUDIO_CODEC_G711U, 8000, 1);
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/rec/x";
    MEDIA_CHANNEL_PARAMS p = {url.c_str(), "", "", &f, 1, NULL, NULL, NULL};
    ASSERT_TRUE(ch.open(&p));
    EXPECT_EQ(0, publish(&ch, frames));
    ch.close();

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

    std::vector<Outgoing> sent;
    for (size_t i = 2; i < video.size(); i++) {
        if (video[i].payload != param_block) {
            sent.push_back(video[i]);
        }
    }
    ASSERT_EQ(sent.size() + 1, vtags.size());
    EXPECT_EQ(0x1C, vtags[0].body[0]);
    EXPECT_EQ(0x00, vtags[0].body[1]) << "the sequence header first";
    for (size_t i = 0; i < sent.size(); i++) {
        const FlvTag& t = vtags[i + 1];
        ASSERT_GE(t.body.size(), 5u);
        EXPECT_EQ(sent[i].dts_us / 1000, t.ts) << i;
        EXPECT_EQ(nal_units(sent[i].payload), tag_units(t.body)) << "tag " << i + 1;
        bool irap = false;
        for (const Bytes& u : nal_units(sent[i].payload)) {
            int type = (u[0] >> 1) & 0x3F;
            irap = irap || (type >= 16 && type <= 23);
        }
        EXPECT_EQ(irap ? 0x1C : 0x2C, t.body[0]) << "tag " << i + 1;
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

// nginx refuses a second publisher of a stream: the open fails with the
// server's reason in the log line.
TEST_F(RtmpPeer, RefusedPublishIsLoggedWithTheServersReason)
{
    TempDir dir;
    int port = free_tcp_port();
    PeerProcess nginx;
    ASSERT_TRUE(start_nginx(dir, port, &nginx)) << read_text(dir.file("error.log"));
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/rec/taken";
    MEDIA_FORMAT f = format(VIDEO_CODEC_H264, 160, 96, AUDIO_CODEC_AAC, 44100, 2);
    MEDIA_CHANNEL_PARAMS p = {url.c_str(), "", "", &f, 2, NULL, NULL, NULL};
    CRtmpChannel first;
    ASSERT_TRUE(first.open(&p));
    LogCapture log;
    CRtmpChannel second;
    int64_t t0 = sys_os_get_us();
    EXPECT_FALSE(second.open(&p));
    EXPECT_LT(sys_os_get_us() - t0, 5000000);
    EXPECT_TRUE(log.has("media_rtmp_channel_open, pusher 2: 127.0.0.1:" + std::to_string(port) +
                        " refused to publish rtmp://127.0.0.1:" + std::to_string(port) +
                        "/rec/taken: NetStream.Publish.BadName"))
        << log.text();
    first.close();
    nginx.stop();
}

// A server that keeps the connection but stops reading (ffmpeg stopped with
// SIGSTOP): a send fails within the message time-out instead of blocking the
// session, and closing the failed connection waits for nothing. Should the
// limit be missing, a watchdog resumes the server after 60 s and the test
// fails.
TEST_F(RtmpPeer, StalledServerMakesTheSendFail)
{
    TempDir dir;
    int port = free_tcp_port();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    PeerProcess server;
    ASSERT_TRUE(server.start({"ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "20", "-i", url,
                              "-c", "copy", "-f", "null", "-"},
                             dir.file("server.log")));
    ASSERT_TRUE(server.wait_listening(port));

    CRtmpChannel ch;
    MEDIA_FORMAT f = format(VIDEO_CODEC_H264, 160, 96, AUDIO_CODEC_G711A, 8000, 1);
    f.media = MEDIA_HAS_AUDIO;
    MEDIA_CHANNEL_PARAMS p = {url.c_str(), "", "", &f, 1, NULL, NULL, NULL};
    ASSERT_TRUE(ch.open(&p));
    ASSERT_EQ(0, server.signal(SIGSTOP));

    std::atomic<bool> done(false);
    std::thread watchdog([&]() {
        for (int i = 0; i < 600 && !done.load(); i++) {
            usleep(100000);
        }
        server.signal(SIGCONT);
    });

    LogCapture log;
    Bytes payload(1 << 20, 0xD5);
    int sent = 0;
    int ret = 0;
    int64_t t0 = sys_os_get_us();
    // Loopback socket buffers hold a few MiB; 64 MiB cannot all fit.
    for (; sent < 64 && ret == 0; sent++) {
        ret = publish(&ch, {{MEDIA_TYPE_AUDIO, (int64_t)sent * 125000000, 0, payload, 0}}) ? -1 : 0;
    }
    int64_t took = sys_os_get_us() - t0;
    EXPECT_EQ(-1, ret) << "all " << sent << " MiB were sent";
    EXPECT_LT(took, (int64_t)RTMP_SEND_TIMEOUT_MS * 1000 + 5000000);
    EXPECT_TRUE(log.has("rtmp_send, pusher 1")) << log.text();
    t0 = sys_os_get_us();
    ch.close();
    EXPECT_LT(sys_os_get_us() - t0, 500000);
    done = true;
    watchdog.join();
    server.signal(SIGCONT);
}
