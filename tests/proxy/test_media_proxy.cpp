// The proxy between a pull client and its subscribers, with the tests
// playing the client: what each subscriber receives (parameter sets in
// front of the frames its decoder needs them for, flags, times), the
// transcoding to the configured settings, unsubscribing while frames flow,
// and the registry's sharing.
#include "proxy/media_proxy.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "clients/rtmp_client.h"
#include "media/video_size.h"
#include "media/video_test_util.h"
#include "proxy/proxy_registry.h"

namespace {

const int64_t T0 = 5000000000LL;

struct Got {
    int type;
    int flags;
    int64_t dts;
    int32_t off;
    int samples;
    std::vector<uint8_t> data;
};

struct Subscriber {
    std::mutex mu;
    std::vector<Got> got;

    static void cb(const MEDIA_FRAME* f, void* user)
    {
        Subscriber* s = (Subscriber*)user;
        std::lock_guard<std::mutex> lk(s->mu);
        s->got.push_back({f->type, f->flags, f->dts_us, f->pts_offset_us, f->samples,
                          std::vector<uint8_t>(f->data, f->data + f->len)});
    }
    std::vector<Got> take()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Got> out;
        out.swap(got);
        return out;
    }
};

// An H.264 stream as our encoder makes it: a block of parameter sets before
// every key frame, a key frame every fps frames.
struct Stream {
    vtest::Received r;
    std::vector<int> params;    // indices of the parameter-set blocks
    std::vector<int> pictures;  // indices of the pictures

    bool make(int w, int h, double fps, int frames)
    {
        if (!vtest::encode_stream(VIDEO_CODEC_H264, w, h, fps, frames, &r)) {
            return false;
        }
        for (size_t i = 0; i < r.data.size(); i++) {
            (r.param[i] == 0 ? params : pictures).push_back((int)i);
        }
        return true;
    }
    uint8_t* data(int i) { return r.data[i].data(); }
    int len(int i) { return (int)r.data[i].size(); }
};

MEDIA_PROXY_CFG plain_cfg()
{
    MEDIA_PROXY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.url, sizeof(cfg.url), "none://test");
    return cfg;
}

PROXY_SOURCE h264_source(int w, int h)
{
    PROXY_SOURCE src;
    memset(&src, 0, sizeof(src));
    src.videoCodec = VIDEO_CODEC_H264;
    src.width = w;
    src.height = h;
    return src;
}

bool is_params(const Got& g)
{
    return g.type == MEDIA_TYPE_VIDEO && (g.flags & MEDIA_FRAME_PARAM_SETS);
}

}  // namespace

// Frames before the size is known are dropped; a subscriber that joins in
// mid-stream gets the parameter sets before its first frame; every
// subscriber gets them before a key frame unless the frame before carried
// them or was a key frame itself.
TEST(MediaProxy, ParameterSetsReachEachSubscriberWhereItsDecoderNeedsThem)
{
    Stream s;
    ASSERT_TRUE(s.make(320, 240, 5, 12));
    ASSERT_GE(s.params.size(), 2u);
    MEDIA_PROXY_CFG cfg = plain_cfg();
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src = h264_source(0, 0);
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    proxy->setArrivalForTest(T0);
    Subscriber a;
    Subscriber b;
    proxy->addCallback(Subscriber::cb, &a);
    proxy->addCallback(Subscriber::cb, &a);  // twice is once

    // stream: PS I P P P P PS I P P P P PS I P
    uint32_t ms = 0;
    auto feed = [&](int i) { proxy->onVideo(s.data(i), s.len(i), ms += 200, 0); };
    feed(s.pictures[1]);  // a P picture before any SPS: its size is unknown
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(RECODEC_UNDECIDED, proxy->videoRecodec());

    feed(0);  // PS
    feed(1);  // I
    feed(2);  // P
    std::vector<Got> got = a.take();
    ASSERT_EQ(3u, got.size());
    EXPECT_TRUE(is_params(got[0]));
    EXPECT_EQ(MEDIA_FRAME_KEY, got[1].flags);
    EXPECT_EQ(0, got[2].flags);
    EXPECT_EQ(RECODEC_PASS, proxy->videoRecodec());

    proxy->addCallback(Subscriber::cb, &b);
    feed(3);  // P: b's first frame
    got = b.take();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(is_params(got[0]));
    EXPECT_EQ(s.r.data[0], got[0].data) << "the stream's own sets";
    EXPECT_EQ(got[1].dts, got[0].dts) << "stamped with the frame they go with";
    EXPECT_EQ(1u, a.take().size()) << "a had them already";

    // The encoder's next key frame: its own sets in front, nothing added.
    int ps2 = s.params[1];
    for (int i = 4; i <= ps2 + 1; i++) {
        feed(i);
    }
    for (Subscriber* sub : {&a, &b}) {
        got = sub->take();
        int sets = 0;
        for (const Got& g : got) {
            sets += is_params(g) ? 1 : 0;
        }
        EXPECT_EQ(1, sets);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(MEDIA_FRAME_KEY, got.back().flags);
    }

    // A key frame after P pictures without sets of its own gets them; two
    // key frames in a row get them before the first only.
    feed(ps2 + 2);  // P
    int key3 = s.params[2] + 1;
    feed(key3);
    feed(key3);
    got = a.take();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(0, got[0].flags);
    EXPECT_TRUE(is_params(got[1]));
    EXPECT_EQ(MEDIA_FRAME_KEY, got[2].flags);
    EXPECT_EQ(MEDIA_FRAME_KEY, got[3].flags);

    proxy->delCallback(Subscriber::cb, &b);
    b.take();
    feed(key3 + 1);
    EXPECT_TRUE(b.take().empty()) << "nothing after delCallback";
    EXPECT_EQ(1u, a.take().size());
    proxy->release();
}

// Passed-through frames keep the source's stamps: RTMP milliseconds with
// their composition times, a 32-bit wrap included.
TEST(MediaProxy, PassThroughTimesComeFromTheSourceStamps)
{
    Stream s;
    ASSERT_TRUE(s.make(320, 240, 25, 8));
    MEDIA_PROXY_CFG cfg = plain_cfg();
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src = h264_source(0, 0);
    src.audioCodec = AUDIO_CODEC_G711A;
    src.sampleRate = 8000;
    src.channels = 1;
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    Subscriber a;
    proxy->addCallback(Subscriber::cb, &a);
    uint32_t ts = 0xFFFFFFFFu - 100;  // wraps after the third picture
    uint8_t alaw[160];
    memset(alaw, 0xD5, sizeof(alaw));
    for (size_t i = 0; i < s.r.data.size(); i++) {
        // Everything arrives at once, as after a stall.
        proxy->setArrivalForTest(T0);
        bool picture = s.r.param[i] != 0;
        proxy->onVideo(s.data((int)i), s.len((int)i), ts, picture ? 80 : 0);
        if (picture) {
            proxy->onAudio(alaw, sizeof(alaw), ts + 5, 0);
            ts += 40;
        }
    }
    std::vector<int64_t> video;
    std::vector<int64_t> audio;
    for (const Got& g : a.take()) {
        if (g.type == MEDIA_TYPE_VIDEO && !(g.flags & MEDIA_FRAME_PARAM_SETS)) {
            video.push_back(g.dts);
            EXPECT_EQ(80000, g.off);
        } else if (g.type == MEDIA_TYPE_AUDIO) {
            audio.push_back(g.dts);
            EXPECT_EQ(160, g.samples);
        }
    }
    ASSERT_EQ(8u, video.size());
    for (size_t i = 1; i < video.size(); i++) {
        EXPECT_EQ(40000, video[i] - video[i - 1]) << i;
    }
    ASSERT_FALSE(audio.empty());
    ASSERT_EQ(video.size(), audio.size());
    for (size_t i = 0; i < audio.size(); i++) {
        EXPECT_EQ(5000, audio[i] - video[i]) << "audio on the same clock as the pictures";
    }
    proxy->release();
}

// A pusher asking for another size gets pictures of that size, each carrying
// the time of the source picture it was made from.
TEST(MediaProxy, TranscodesToTheConfiguredSizeWithTheSourceTimes)
{
    Stream s;
    ASSERT_TRUE(s.make(320, 240, 5, 10));
    MEDIA_PROXY_CFG cfg = plain_cfg();
    cfg.flags = PROXY_CFG_OUTPUT;
    cfg.mediaFlags = PROXY_MEDIA_VIDEO;
    cfg.videoCodec = VIDEO_CODEC_H264;
    cfg.width = 160;
    cfg.height = 120;
    cfg.fps = 5;
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src = h264_source(0, 0);
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    proxy->setArrivalForTest(T0);
    Subscriber a;
    proxy->addCallback(Subscriber::cb, &a);
    std::vector<int64_t> source_times;
    uint32_t ms = 1000;
    for (size_t i = 0; i < s.r.data.size(); i++) {
        bool picture = s.r.param[i] != 0;
        proxy->onVideo(s.data((int)i), s.len((int)i), ms, 0);
        if (picture) {
            source_times.push_back(T0 + (ms - 1000) * 1000);
            ms += 200;
        }
    }
    EXPECT_EQ(RECODEC_TRANSCODE, proxy->videoRecodec());
    PROXY_OUTPUT out;
    proxy->getOutput(&out);
    EXPECT_EQ(VIDEO_CODEC_H264, out.videoCodec);
    EXPECT_EQ(160, out.width);
    EXPECT_EQ(120, out.height);

    std::vector<Got> got = a.take();
    int pictures = 0;
    int keys = 0;
    bool sized = false;
    int64_t last = INT64_MIN;
    for (const Got& g : got) {
        if (is_params(g)) {
            int w = 0;
            int h = 0;
            ASSERT_EQ(0, avc_parse_video_size(VIDEO_CODEC_H264, g.data.data(), (int)g.data.size(), &w, &h));
            EXPECT_EQ(160, w);
            EXPECT_EQ(120, h);
            sized = true;
            continue;
        }
        pictures++;
        keys += (g.flags & MEDIA_FRAME_KEY) ? 1 : 0;
        EXPECT_GT(g.dts, last);
        last = g.dts;
        EXPECT_EQ(0, g.off) << "our encoder makes no B-frames";
        bool known = false;
        for (int64_t t : source_times) {
            known = known || t == g.dts;
        }
        EXPECT_TRUE(known) << "time " << g.dts << " is no source picture's";
    }
    EXPECT_TRUE(sized);
    EXPECT_GE(pictures, 8) << "a decoder's delay may hold the last ones";
    EXPECT_GE(keys, 1);
    proxy->release();
}

// Audio asked for in another codec is decoded and encoded on the source's
// timeline: frames of the encoder's size, spaced by their samples.
TEST(MediaProxy, TranscodesAudioOnTheSourceTimeline)
{
    MEDIA_PROXY_CFG cfg = plain_cfg();
    cfg.flags = PROXY_CFG_OUTPUT;
    cfg.mediaFlags = PROXY_MEDIA_AUDIO;
    cfg.audioCodec = AUDIO_CODEC_AAC;
    cfg.sampleRate = 16000;
    cfg.channels = 1;
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src;
    memset(&src, 0, sizeof(src));
    src.audioCodec = AUDIO_CODEC_G711U;
    src.sampleRate = 8000;
    src.channels = 1;
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    proxy->setArrivalForTest(T0);
    Subscriber a;
    proxy->addCallback(Subscriber::cb, &a);
    uint8_t ulaw[160];
    for (int i = 0; i < 100; i++) {  // 2 s of 20 ms frames
        for (int k = 0; k < 160; k++) {
            ulaw[k] = (uint8_t)(k * 7 + i);
        }
        proxy->onAudio(ulaw, sizeof(ulaw), 3000 + i * 20, 0);
    }
    EXPECT_EQ(RECODEC_TRANSCODE, proxy->audioRecodec());
    std::vector<Got> got = a.take();
    ASSERT_GE(got.size(), 25u);  // 32000 samples make 31 AAC frames
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(MEDIA_TYPE_AUDIO, got[i].type);
        EXPECT_EQ(1024, got[i].samples);
        if (i > 0) {
            EXPECT_EQ(64000, got[i].dts - got[i - 1].dts) << "1024 samples at 16 kHz";
        }
    }
    // The first frame holds the first samples, the encoder's priming ahead.
    EXPECT_LE(got[0].dts, T0);
    EXPECT_GT(got[0].dts, T0 - 100000);
    proxy->release();
}

// A session unsubscribing while the client's thread hands frames over is
// never called again once delCallback returned.
TEST(MediaProxy, NoFrameAfterDelCallbackReturns)
{
    Stream s;
    ASSERT_TRUE(s.make(160, 120, 25, 5));
    MEDIA_PROXY_CFG cfg = plain_cfg();
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src = h264_source(0, 0);
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        uint32_t ms = 0;
        while (!stop.load()) {
            for (size_t i = 0; i < s.r.data.size(); i++) {
                proxy->onVideo(s.data((int)i), s.len((int)i), ms += 40, 0);
            }
        }
    });
    struct Counting {
        std::atomic<int> calls{0};
        static void cb(const MEDIA_FRAME*, void* user) { ((Counting*)user)->calls++; }
    };
    for (int round = 0; round < 50; round++) {
        Counting c;
        proxy->addCallback(Counting::cb, &c);
        usleep(500);
        proxy->delCallback(Counting::cb, &c);
        int after = c.calls.load();
        usleep(200);
        ASSERT_EQ(after, c.calls.load()) << "round " << round;
    }
    stop = true;
    feeder.join();
    proxy->release();
}

TEST(MediaProxy, BackoffDoublesToSixteenAndStartsOverAfterAStreamingMinute)
{
    int b = 1;
    std::vector<int> waits;
    for (int i = 0; i < 6; i++) {
        b = proxy_next_backoff(b, false);
        waits.push_back(b);
    }
    EXPECT_EQ((std::vector<int>{2, 4, 8, 16, 16, 16}), waits);
    EXPECT_EQ(2, proxy_next_backoff(16, true));
}

// Pushers that would receive the same frames share one proxy; the last one
// to let go ends it, and its thread ends soon after.
TEST(ProxyRegistry, SharedByKeyEndedByTheLastHolder)
{
    MEDIA_PROXY_CFG cfg = plain_cfg();
    int live = media_proxy_live_count();
    CMediaProxy* p1 = get_media_proxy("k1", &cfg);
    CMediaProxy* p2 = get_media_proxy("k1", &cfg);
    CMediaProxy* p3 = get_media_proxy("k2", &cfg);
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(p1, p2);
    EXPECT_NE(p1, p3);
    EXPECT_EQ(2, media_proxy_count());
    EXPECT_EQ(2, p1->m_nRefCount);
    free_media_proxy("k1");
    EXPECT_EQ(2, media_proxy_count());
    free_media_proxy("k1");
    free_media_proxy("k2");
    free_media_proxy("k2");  // unknown by now: nothing
    EXPECT_EQ(0, media_proxy_count());
    EXPECT_TRUE(media_proxy_wait_all(3000));
    EXPECT_EQ(live, media_proxy_live_count());
}

// What an RTSP destination announces for a passed-through network source:
// the stream's own parameter sets, and an AAC configuration even when the
// source gave none.
TEST(MediaProxy, SdpLinesOfWhatPassesThrough)
{
    Stream s;
    ASSERT_TRUE(s.make(320, 240, 25, 2));
    MEDIA_PROXY_CFG cfg = plain_cfg();
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    PROXY_SOURCE src = h264_source(0, 0);
    src.audioCodec = AUDIO_CODEC_AAC;
    src.sampleRate = 48000;
    src.channels = 2;
    proxy->describeForTest(PROXY_CLIENT_RTMP, &src);
    EXPECT_EQ(nullptr, proxy->getVideoAuxSDPLine(96)) << "no parameter sets seen yet";
    proxy->onVideo(s.data(0), s.len(0), 0, 0);
    char* video = proxy->getVideoAuxSDPLine(96);
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(0, strncmp(video, "a=fmtp:96 ", 10)) << video;
    EXPECT_NE(nullptr, strstr(video, "sprop-parameter-sets=")) << video;
    delete[] video;
    char* audio = proxy->getAudioAuxSDPLine(97);
    ASSERT_NE(nullptr, audio);
    EXPECT_NE(nullptr, strstr(audio, "config=1190")) << "AAC-LC, 48 kHz, stereo: " << audio;
    delete[] audio;
    proxy->release();
}

// A proxy let go while its event thread waits out a reconnect back-off: the
// stop wakes the thread at once, and the proxy is gone only after the last
// holder's release is done with it. (The thread deleting the proxy while the
// release still posted to it took a preempted release to show, under ASan:
// the daemon's e2e tests in the Debug build met it.)
TEST(ProxyRegistry, ReleasedDuringTheBackoffEndsAtOnceAndSafely)
{
    MEDIA_PROXY_CFG cfg = plain_cfg();
    for (int round = 0; round < 20; round++) {
        CMediaProxy* p = get_media_proxy("backoff", &cfg);
        ASSERT_NE(nullptr, p);
        p->onEvent(RTMP_EVT_CONN_FAIL);  // as its client would report it
        usleep(round % 2 == 0 ? 20000 : 0);
        int64_t started = sys_os_get_us();
        free_media_proxy("backoff");
        ASSERT_TRUE(media_proxy_wait_all(3000));
        EXPECT_LT(sys_os_get_us() - started, 1000000) << "the 2 s back-off does not hold the end";
    }
}
