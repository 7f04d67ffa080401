// The hand-over of live frames: producers on their own threads, one sender
// per medium, and a stop that never frees what a producer still uses.
#include "pusher/media_pipeline.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hqueue.h"
#include "base/sys_os.h"
#include "fake_channel.h"
#include "pusher/pusher_rua.h"

namespace {

struct LiveSession {
    PUSHER_RUA rua;
    FakeChannel* channel = new FakeChannel();
    MEDIA_PIPELINE pipe;

    explicit LiveSession(int media)
    {
        rua.number = 1;
        memset(&rua.format, 0, sizeof(rua.format));
        rua.format.media = media;
        rua.format.audio_codec = AUDIO_CODEC_AAC;
        rua.format.samplerate = 44100;
        rua.format.channels = 2;
        rua.channel = channel;
        media_clock_init(&rua.clock, 1);
    }
    ~LiveSession()
    {
        rua.channel = NULL;
        delete channel;
    }
};

MEDIA_FRAME frame(uint8_t* data, int len, int type, int64_t t)
{
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = type;
    f.dts_us = t;
    return f;
}

template <typename F>
bool wait_for(F cond, int ms = 5000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (cond()) {
            return true;
        }
        usleep(5000);
    }
    return cond();
}

}  // namespace

// Live frames go out at once, each medium in its order, with the times
// they came with.
TEST(MediaPipeline, LiveFramesLeaveAtOnceWithTheirTimes)
{
    LiveSession s(MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO);
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    uint8_t payload[100] = {0};
    for (int i = 0; i < 5; i++) {
        MEDIA_FRAME v = frame(payload, 100, MEDIA_TYPE_VIDEO, i * 40000);
        MEDIA_FRAME a = frame(payload, 10, MEDIA_TYPE_AUDIO, i * 23220);
        EXPECT_TRUE(media_pipeline_put(&s.pipe, &v));
        EXPECT_TRUE(media_pipeline_put(&s.pipe, &a));
        usleep(1000);
    }
    ASSERT_TRUE(wait_for([&]() { return s.channel->sent().size() == 10; }));
    std::vector<FakeSent> v = s.channel->sent(MEDIA_TYPE_VIDEO);
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ((int64_t)i * 40000, v[i].dts_us);
    }
    media_pipeline_stop(&s.pipe);
}

// A full live queue drops the newest frame instead of making its producer
// wait; a medium that is not published takes nothing.
TEST(MediaPipeline, FullQueueDropsAndUnpublishedMediaAreRefused)
{
    LiveSession s(MEDIA_HAS_VIDEO);
    s.channel->stall_at = 0;
    s.channel->stall_us = 3000000;
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    uint8_t payload[10] = {0};
    MEDIA_FRAME v = frame(payload, 10, MEDIA_TYPE_VIDEO, 0);
    ASSERT_TRUE(media_pipeline_put(&s.pipe, &v));
    ASSERT_TRUE(wait_for([&]() { return hqBufIsEmpty(s.pipe.queue[0].load()) != 0; }));  // the sender holds it
    int stored = 0;
    int64_t t0 = sys_os_get_us();
    for (int i = 0; i < 30; i++) {
        stored += media_pipeline_put(&s.pipe, &v) ? 1 : 0;
    }
    EXPECT_LT(sys_os_get_us() - t0, 100000) << "no producer waits";
    EXPECT_EQ(MEDIA_LIVE_QUEUE_UNITS - 1, stored);
    MEDIA_FRAME a = frame(payload, 10, MEDIA_TYPE_AUDIO, 0);
    EXPECT_FALSE(media_pipeline_put(&s.pipe, &a));
    s.channel->abort();  // ends the stalled send
    media_pipeline_stop(&s.pipe);
}

// Producers hammering the pipeline from their own threads while it stops:
// the stop frees the queues only once no producer is inside, so nothing
// touches freed memory (the sanitizer build watches) and every later
// hand-over is refused.
TEST(MediaPipeline, StopIsSafeAgainstProducersOnOtherThreads)
{
    for (int round = 0; round < 20; round++) {
        LiveSession s(MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO | MEDIA_HAS_METADATA);
        ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
        std::atomic<bool> stopped(false);
        std::atomic<int> after(0);
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; p++) {
            producers.emplace_back([&, p]() {
                uint8_t payload[300];
                memset(payload, p, sizeof(payload));
                for (int i = 0; i < 2000; i++) {
                    bool was_stopped = stopped.load();
                    MEDIA_FRAME f = frame(payload, 300, p, i * 1000);
                    if (media_pipeline_put(&s.pipe, &f) && was_stopped) {
                        after++;
                    }
                }
            });
        }
        usleep(1000 * (round % 5));
        media_pipeline_stop(&s.pipe);
        stopped = true;
        for (std::thread& t : producers) {
            t.join();
        }
        EXPECT_EQ(0, after.load());
        for (int k = 0; k < MEDIA_PIPELINE_KINDS; k++) {
            EXPECT_EQ(nullptr, s.pipe.queue[k].load());
            EXPECT_EQ(0u, (unsigned long)s.pipe.thread[k].load());
        }
    }
}

// A failed send reports the session failure once; the stop still ends
// every sender.
TEST(MediaPipeline, FailedSendReportsTheSession)
{
    LiveSession s(MEDIA_HAS_VIDEO);
    s.channel->fail_at = 2;
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    uint8_t payload[10] = {0};
    for (int i = 0; i < 5; i++) {
        MEDIA_FRAME v = frame(payload, 10, MEDIA_TYPE_VIDEO, i * 40000);
        media_pipeline_put(&s.pipe, &v);
    }
    EXPECT_TRUE(wait_for([&]() { return s.rua.life.failed.load(); }));
    EXPECT_TRUE(stop_event_is_set(&s.rua.life.stop));
    media_pipeline_stop(&s.pipe);
}

// Without source audio the audio sender makes AAC silence itself, one frame
// per 1024 samples on the media clock, until the stop.
TEST(MediaPipeline, SilenceFromTheAudioSender)
{
    LiveSession s(MEDIA_HAS_VIDEO | MEDIA_SILENT_AUDIO);
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    usleep(500000);
    int64_t t0 = sys_os_get_us();
    media_pipeline_stop(&s.pipe);
    EXPECT_LT(sys_os_get_us() - t0, 200000);
    std::vector<FakeSent> a = s.channel->sent(MEDIA_TYPE_AUDIO);
    EXPECT_GE(a.size(), 18u);
    EXPECT_LE(a.size(), 26u);
    for (size_t k = 0; k < a.size(); k++) {
        EXPECT_EQ((int64_t)k * 1024 * 1000000 / 44100, a[k].dts_us);
        EXPECT_EQ(1024, a[k].samples);
    }
}

// A metadata track whose source sends none: the metadata sender makes one
// event document per frame interval (40 ms without a frame rate) on the
// media clock, until the source queues metadata of its own, which is then
// relayed instead.
TEST(MediaPipeline, EventsFromTheMetadataSenderUntilTheSourceSendsSome)
{
    LiveSession s(MEDIA_HAS_VIDEO | MEDIA_HAS_METADATA);
    s.channel->carries_metadata = true;
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    usleep(500000);
    std::vector<FakeSent> m = s.channel->sent(MEDIA_TYPE_METADATA);
    EXPECT_GE(m.size(), 10u);
    EXPECT_LE(m.size(), 15u);
    for (size_t k = 0; k < m.size(); k++) {
        EXPECT_EQ((int64_t)k * 40000, m[k].dts_us);
    }
    std::string doc = s.channel->documents().at(0);
    EXPECT_EQ(0u, doc.find("<?xml"));
    EXPECT_NE(std::string::npos, doc.find("Z\"")) << doc;

    const char mine[] = "<tt:MetadataStream/>";
    MEDIA_FRAME f = frame((uint8_t*)mine, (int)sizeof(mine) - 1, MEDIA_TYPE_METADATA, 777);
    EXPECT_TRUE(media_pipeline_put(&s.pipe, &f));
    EXPECT_TRUE(wait_for([&] { return s.channel->documents().back() == mine; }));
    size_t after = s.channel->sent(MEDIA_TYPE_METADATA).size();
    usleep(200000);
    EXPECT_EQ(after, s.channel->sent(MEDIA_TYPE_METADATA).size()) << "no more generated documents";
    int64_t t0 = sys_os_get_us();
    media_pipeline_stop(&s.pipe);
    EXPECT_LT(sys_os_get_us() - t0, 200000);
}

// A channel without metadata gets none, whatever the format asks.
TEST(MediaPipeline, NoEventsForAChannelWithoutMetadata)
{
    LiveSession s(MEDIA_HAS_VIDEO | MEDIA_HAS_METADATA);
    ASSERT_TRUE(media_pipeline_start(&s.pipe, &s.rua, MEDIA_LIVE_QUEUE_UNITS));
    usleep(200000);
    media_pipeline_stop(&s.pipe);
    EXPECT_TRUE(s.channel->sent(MEDIA_TYPE_METADATA).empty());
}
