#include "pusher/media_pipeline.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hqueue.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "base/xml_node.h"
#include "support/log_capture.h"
#include "session_test_util.h"

namespace {

// Everything a test transmitter saw.
struct TxRecord {
    std::mutex mu;
    std::vector<std::string> payloads;
    std::vector<PUSHER_FRAME> frames;
    int fail_at = -1;  // index of the call that fails, -1 never
};
TxRecord* g_tx = NULL;

int recording_tx(PUSHER_RUA*, PUSHER_FRAME* f, int)
{
    std::lock_guard<std::mutex> lk(g_tx->mu);
    int index = (int)g_tx->frames.size();
    g_tx->frames.push_back(*f);
    g_tx->payloads.emplace_back((const char*)f->data, (size_t)f->len);
    return index == g_tx->fail_at ? -1 : 0;
}

int put_frame(HQUEUE* q, const std::string& payload, int pace = 0)
{
    uint8_t* buf = (uint8_t*)malloc(FRAME_HEADROOM + payload.size());
    memcpy(buf + FRAME_HEADROOM, payload.data(), payload.size());
    PUSHER_FRAME f = {buf, buf + FRAME_HEADROOM, (int)payload.size(), 0, pace, 0};
    int ok = hqBufPut(q, &f);
    if (!ok) {
        free(buf);
    }
    return ok;
}

std::vector<PUSHER_FRAME> take_all(HQUEUE* q)
{
    std::vector<PUSHER_FRAME> out;
    PUSHER_FRAME f;
    while (!hqBufIsEmpty(q) && hqBufGet(q, &f)) {
        out.push_back(f);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pacing

// A simulated sender: every frame takes send_ms to send, every sleep takes
// what was asked plus overshoot_us; returns the clock after n frames.
static uint64_t simulate(int64_t interval_us, int n, int send_ms, int overshoot_us, int* sleeps = NULL)
{
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    uint64_t clock_us = 5000000;  // arbitrary start
    for (int i = 0; i < n; i++) {
        clock_us += (uint64_t)send_ms * 1000;
        int64_t us = media_pace_step(&pace, interval_us, (uint32_t)(clock_us / 1000));
        EXPECT_GE(us, 0);
        if (us > 0) {
            clock_us += (uint64_t)us + (uint64_t)overshoot_us;
            if (sleeps) {
                (*sleeps)++;
            }
        }
    }
    return clock_us - 5000000;
}

TEST(MediaPace, HoldsTheNominalRateWhenSendingTakesTime)
{
    // 25 fps with 3 ms per send and sleeps that overshoot: 250 frames span
    // 10 s, not 250 x 43 ms.
    uint64_t elapsed = simulate(40000, 250, 3, 300);
    EXPECT_NEAR((double)elapsed, 250 * 40000.0, 45000.0);
}

TEST(MediaPace, FirstFrameOwesOneFullInterval)
{
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    EXPECT_EQ(media_pace_step(&pace, 40000, 1000), 40000);
}

TEST(MediaPace, SenderBehindScheduleNeverBursts)
{
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    uint32_t now = 1000;
    media_pace_step(&pace, 40000, now);
    now += 40;
    // Each send takes 60 ms, longer than the 40 ms interval: no sleep, and
    // the lateness is not carried over to make later frames leave early.
    for (int i = 0; i < 10; i++) {
        now += 60;
        EXPECT_EQ(media_pace_step(&pace, 40000, now), 0);
    }
    now += 1;  // a fast send after the slow ones
    EXPECT_EQ(media_pace_step(&pace, 40000, now), 39000);
}

TEST(MediaPace, LatenessBelowAMillisecondIsForgotten)
{
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    media_pace_step(&pace, 1500, 100);
    // 1.5 ms owed, 1 ms elapsed by the clock: 500 us left, not slept.
    EXPECT_EQ(media_pace_step(&pace, 1500, 103), 0);
    EXPECT_EQ(pace.debt_us, 0);
}

TEST(MediaPace, ClockWrapAndNoInterval)
{
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    media_pace_step(&pace, 40000, 0xFFFFFFF0u);
    // 0xFFFFFFF0 -> 0x18 is 40 ms across the wrap: exactly on time.
    EXPECT_EQ(media_pace_step(&pace, 40000, 0x18u), 40000);

    MEDIA_PACE idle;
    memset(&idle, 0, sizeof(idle));
    EXPECT_EQ(media_pace_step(&idle, 0, 10), 0);
    EXPECT_EQ(media_pace_step(&idle, -5, 20), 0);
}

TEST(MediaPace, Intervals)
{
    struct Case {
        int samples;
        int rate;
        int64_t us;
    };
    const Case audio[] = {
        {1024, 44100, 23219},  // not (1000000 / 44100) * 1024 = 22528
        {1024, 48000, 21333},
        {160, 8000, 20000},
        {0, 44100, 0},
        {1024, 0, 0},
    };
    for (const Case& c : audio) {
        EXPECT_EQ(media_audio_interval_us(c.samples, c.rate), c.us) << c.samples << "@" << c.rate;
    }
    EXPECT_EQ(media_video_interval_us(25), 40000);
    EXPECT_EQ(media_video_interval_us(29.97), 33366);
    EXPECT_EQ(media_video_interval_us(0), 0);
    EXPECT_EQ(media_video_interval_us(-1), 0);
}

TEST(MediaPace, SilentAacSettlesOnOneFrameEvery23Ms)
{
    int sleeps = 0;
    uint64_t elapsed = simulate(media_audio_interval_us(1024, 44100), 431, 0, 0, &sleeps);
    // 431 frames of 1024 samples at 44100 Hz are 10.008 s.
    EXPECT_NEAR((double)elapsed, 431 * 1024 * 1e6 / 44100, 2000.0);
}

// ---------------------------------------------------------------------------
// Hand-over

class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        rua = s.rua;
        rua->state = RUA_STATE_RUNNING;
        rua->media = RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO;
        // Live-source queues: a full queue refuses the frame.
        rua->video_queue = hqCreate(10, sizeof(PUSHER_FRAME), HQ_GET_WAIT);
        rua->audio_queue = hqCreate(10, sizeof(PUSHER_FRAME), HQ_GET_WAIT);
        rua->meta_queue = hqCreate(10, sizeof(PUSHER_FRAME), HQ_GET_WAIT);
        // The hand-over only queues while a sender exists.
        rua->video_thread = pthread_self();
        rua->audio_thread = pthread_self();
        rua->meta_thread = pthread_self();
    }
    TestRua s;
    PUSHER_RUA* rua = NULL;
};

TEST_F(HandOver, LiveFrameThatDoesNotFitIsDropped)
{
    char text[16];
    for (int i = 0; i < 10; i++) {
        snprintf(text, sizeof(text), "frame-%d", i);
        media_video_callback((uint8_t*)text, (int)strlen(text), 1, rua);
    }
    EXPECT_EQ(hqBufPutFailCount(rua->video_queue), 1u);
    std::vector<PUSHER_FRAME> got = take_all(rua->video_queue);
    ASSERT_EQ(got.size(), 9u);
    for (int i = 0; i < 9; i++) {
        snprintf(text, sizeof(text), "frame-%d", i);
        EXPECT_EQ(std::string((char*)got[i].data, (size_t)got[i].len), text);
        EXPECT_EQ(got[i].data, (uint8_t*)got[i].buf + FRAME_HEADROOM);
        EXPECT_EQ(got[i].pace, 0);
        free(got[i].buf);
    }
}

TEST_F(HandOver, FileFramesCarryPaceSamplesAndPresentationOffset)
{
    uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x42};
    uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    uint8_t aac[] = {0x21, 0x10};
    media_file_callback(sets, sizeof(sets), 0, 0, 0, 0, rua);
    media_file_callback(frame, sizeof(frame), 0, 0, 1, 80, rua);
    media_file_callback(aac, sizeof(aac), 1, 1024, 1, 0, rua);

    std::vector<PUSHER_FRAME> video = take_all(rua->video_queue);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].pace, 0) << "parameter sets go out with their key frame";
    EXPECT_EQ(video[1].pace, 1);
    EXPECT_EQ(video[1].pts_offset, 80);
    EXPECT_EQ(0, memcmp(video[1].data, frame, sizeof(frame)));
    std::vector<PUSHER_FRAME> audio = take_all(rua->audio_queue);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].samples, 1024);
    EXPECT_EQ(audio[0].pace, 1);
    for (auto& f : video) free(f.buf);
    for (auto& f : audio) free(f.buf);
}

TEST_F(HandOver, FramesOfDisabledKindsStoppedSessionsOrMissingSendersAreIgnored)
{
    uint8_t data[] = {1, 2, 3};
    rua->media = RUA_MEDIA_VIDEO;  // no audio, no metadata
    media_file_callback(data, 3, 1, 1024, 1, 0, rua);
    media_proxy_callback(data, 3, 1, rua);
    media_proxy_callback(data, 3, 2, rua);
    EXPECT_TRUE(hqBufIsEmpty(rua->audio_queue));
    EXPECT_TRUE(hqBufIsEmpty(rua->meta_queue));

    rua->video_thread = 0;
    media_proxy_callback(data, 3, 0, rua);
    EXPECT_TRUE(hqBufIsEmpty(rua->video_queue));

    rua->video_thread = pthread_self();
    rua->state = 0;
    media_proxy_callback(data, 3, 0, rua);
    EXPECT_TRUE(hqBufIsEmpty(rua->video_queue));
}

TEST_F(HandOver, MetadataUsesTheSmallHeadroomAndEmptyDataIsAStopMarker)
{
    rua->media = RUA_MEDIA_METADATA;
    uint8_t doc[] = "<x/>";
    media_proxy_callback(doc, 4, 2, rua);
    media_proxy_callback(NULL, 0, 2, rua);
    std::vector<PUSHER_FRAME> got = take_all(rua->meta_queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, (uint8_t*)got[0].buf + META_HEADROOM);
    EXPECT_EQ(got[1].buf, nullptr);
    EXPECT_EQ(got[1].data, nullptr);
    EXPECT_EQ(got[1].len, 0);
    free(got[0].buf);
}

// ---------------------------------------------------------------------------
// Sender loop

class SenderLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_tx = &rec;
        rua = s.rua;
        rua->state = RUA_STATE_RUNNING;
        rua->video_queue = hqCreate(30, sizeof(PUSHER_FRAME), HQ_GET_WAIT | HQ_PUT_WAIT);
        media_sender_setup(rua, MEDIA_KIND_VIDEO, &sender);
        sender.tx = recording_tx;
    }
    void TearDown() override { g_tx = NULL; }

    void run()
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            media_sender_loop(rua, &sender);
            done = true;
        });
        bool ended = wait_for([&] { return done.load(); });
        if (!ended) {
            // Unblock the loop so the test fails instead of hanging.
            media_put_stop_marker(rua->video_queue);
        }
        t.join();
        EXPECT_TRUE(ended);
    }

    TxRecord rec;
    TestRua s;
    PUSHER_RUA* rua = NULL;
    MEDIA_SENDER sender;
};

TEST_F(SenderLoop, FramesQueuedBeforeTheStopMarkerAreAllSent)
{
    for (const char* p : {"a", "bb", "ccc"}) {
        ASSERT_TRUE(put_frame(rua->video_queue, p));
    }
    media_put_stop_marker(rua->video_queue);
    ASSERT_TRUE(put_frame(rua->video_queue, "after-marker"));
    run();
    EXPECT_EQ(rec.payloads, (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_TRUE(rua_running(rua)) << "a stop is not a failure";
    EXPECT_TRUE(hqBufIsEmpty(rua->video_queue)) << "what follows the marker is dropped";
}

TEST_F(SenderLoop, FailedSendCommitsOnceAndDrainsTheQueue)
{
    LogCapture log;
    rec.fail_at = 1;
    for (const char* p : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(put_frame(rua->video_queue, p));
    }
    run();
    EXPECT_EQ(rec.payloads.size(), 2u);
    EXPECT_FALSE(rua_running(rua));
    EXPECT_TRUE(hqBufIsEmpty(rua->video_queue));
    // No task queue in this test: the report itself fails, once.
    EXPECT_EQ(log.count("media_commit_reconn, hqBufPut failed\r\n"), 1u);
}

TEST_F(SenderLoop, DestinationWithoutTransmitterEndsTheRunAtTheFirstFrame)
{
    rua->state = RUA_STATE_RUNNING | RUA_STATE_RTMP;
    rua->video_codec = VIDEO_CODEC_MP4;
    sender.tx = media_video_tx_select(rua);
    ASSERT_EQ(sender.tx, nullptr);
    ASSERT_TRUE(put_frame(rua->video_queue, "mpeg4"));
    ASSERT_TRUE(put_frame(rua->video_queue, "mpeg4"));
    run();
    EXPECT_FALSE(rua_running(rua));
    EXPECT_TRUE(hqBufIsEmpty(rua->video_queue));
}

TEST_F(SenderLoop, GeneratorSendsEventsUntilItsStopRequest)
{
    // RUNNING stays set, as at the end of a file: only the stop marker of
    // media_metadata_stop can end a generating sender.
    sender.generate = 1;
    sender.interval_us = 20000;
    std::atomic<bool> done{false};
    std::thread t([&] {
        media_sender_loop(rua, &sender);
        done = true;
    });
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lk(rec.mu);
        return rec.frames.size() >= 2;
    }));
    media_put_stop_marker(rua->video_queue);
    EXPECT_TRUE(wait_for([&] { return done.load(); }));
    if (!done) {
        rua->state = 0;  // let the loop end so the test can fail cleanly
    }
    t.join();
    EXPECT_TRUE(rua_running(rua));
    std::lock_guard<std::mutex> lk(rec.mu);
    for (const std::string& doc : rec.payloads) {
        EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    }
}

TEST(MediaTxSelect, ByDestinationAndCodec)
{
    struct Case {
        uint8_t dest;
        int video;
        int audio;
        bool video_tx;
        bool audio_tx;
    };
    const Case cases[] = {
        {RUA_STATE_RTMP, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, true, true},
        {RUA_STATE_RTMP, VIDEO_CODEC_H265, AUDIO_CODEC_G711A, true, true},
        {RUA_STATE_RTMP, VIDEO_CODEC_MP4, AUDIO_CODEC_G711U, false, true},
        {RUA_STATE_RTMP, VIDEO_CODEC_JPEG, AUDIO_CODEC_OPUS, false, false},
        {RUA_STATE_SRT, VIDEO_CODEC_MP4, AUDIO_CODEC_AAC, true, true},
        {RUA_STATE_SRT, VIDEO_CODEC_H265, AUDIO_CODEC_G711A, true, false},
        {RUA_STATE_SRT, VIDEO_CODEC_JPEG, AUDIO_CODEC_G722, false, false},
        {RUA_STATE_RTSP, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, false, false},
        {0, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, false, false},
    };
    for (const Case& c : cases) {
        TestRua s;
        s.rua->state = c.dest;
        s.rua->video_codec = c.video;
        s.rua->audio_codec = c.audio;
        EXPECT_EQ(media_video_tx_select(s.rua) != NULL, c.video_tx) << (int)c.dest << "/" << c.video;
        EXPECT_EQ(media_audio_tx_select(s.rua) != NULL, c.audio_tx) << (int)c.dest << "/" << c.audio;
    }
}

TEST(MediaSenderSetup, EachMediumDrainsItsOwnQueueAtItsOwnPace)
{
    struct Case {
        int kind;
        uint8_t dest;
        double framerate;
        const char* name;
        bool tx;
        int rate;
        int64_t interval_us;
        int generate;
    };
    const Case cases[] = {
        {MEDIA_KIND_VIDEO, RUA_STATE_RTMP, 25, "media_video_thread", true, 0, 40000, 0},
        {MEDIA_KIND_VIDEO, RUA_STATE_SRT, 0, "media_video_thread", true, 0, 0, 0},
        {MEDIA_KIND_AUDIO, RUA_STATE_SRT, 25, "media_audio_thread", true, 48000, 0, 0},
        {MEDIA_KIND_METADATA, RUA_STATE_RTSP, 0, "media_metadata_thread", false, 0, 40000, 1},
        {MEDIA_KIND_METADATA, RUA_STATE_RTSP, 10, "media_metadata_thread", false, 0, 100000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.framerate);
        TestRua s;
        s.rua->state = c.dest;
        s.rua->video_codec = VIDEO_CODEC_H264;
        s.rua->audio_codec = AUDIO_CODEC_AAC;
        s.rua->samplerate = 48000;
        s.rua->framerate = c.framerate;
        MEDIA_SENDER sender;
        media_sender_setup(s.rua, c.kind, &sender);
        std::atomic<HQUEUE*>* queues[] = {&s.rua->video_queue, &s.rua->audio_queue, &s.rua->meta_queue};
        std::atomic<pthread_t>* threads[] = {&s.rua->video_thread, &s.rua->audio_thread, &s.rua->meta_thread};
        EXPECT_STREQ(sender.name, c.name);
        EXPECT_EQ(sender.queue, queues[c.kind]);
        EXPECT_EQ(sender.thread, threads[c.kind]);
        EXPECT_EQ(sender.tx != NULL, c.tx);
        EXPECT_EQ(sender.rate, c.rate);
        EXPECT_EQ(sender.interval_us, c.interval_us);
        EXPECT_EQ(sender.generate, c.generate);
    }
}

// ---------------------------------------------------------------------------
// Sender threads and their stops

TEST(MediaSenderThreads, StopEndsIdleSendersAndDeletesTheirQueues)
{
    TestRua s;
    PUSHER_RUA* rua = s.rua;
    rua->state = RUA_STATE_RUNNING;
    rua->media = RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO;
    media_queue_init(rua, 30, HQ_PUT_WAIT | HQ_GET_WAIT);
    ASSERT_NE(rua->video_queue.load(), nullptr);
    ASSERT_NE(rua->audio_queue.load(), nullptr);
    EXPECT_EQ(rua->meta_queue.load(), nullptr);

    // Both senders block on their empty queues; the stop markers wake them.
    media_video_stop(rua);
    media_audio_stop(rua);
    media_metadata_stop(rua);  // no metadata sender: nothing to do
    EXPECT_EQ(rua->video_thread.load(), 0u);
    EXPECT_EQ(rua->audio_thread.load(), 0u);
    EXPECT_EQ(rua->video_queue.load(), nullptr);
    EXPECT_EQ(rua->audio_queue.load(), nullptr);
    EXPECT_TRUE(rua_running(rua));
}

namespace {

// A destination that stopped reading: every send hangs until it is released.
std::atomic<bool> g_tx_released{false};
std::atomic<int> g_tx_calls{0};

int hanging_tx(PUSHER_RUA*, PUSHER_FRAME*, int)
{
    g_tx_calls++;
    wait_for([] { return g_tx_released.load(); });
    return 0;
}

}  // namespace

TEST(MediaSenderThreads, StopReleasesAFileReaderBlockedOnAFullQueue)
{
    g_tx_released = false;
    g_tx_calls = 0;
    TestRua s;
    PUSHER_RUA* rua = s.rua;
    rua->state = RUA_STATE_RUNNING;
    rua->media = RUA_MEDIA_VIDEO;
    rua->framerate = 25;
    rua->video_queue = hqCreate(30, sizeof(PUSHER_FRAME), HQ_PUT_WAIT | HQ_GET_WAIT);
    MEDIA_SENDER sender;
    media_sender_setup(rua, MEDIA_KIND_VIDEO, &sender);
    sender.tx = hanging_tx;
    rua->video_thread = pthread_self();
    std::atomic<bool> sender_done{false};
    std::thread video([&] {
        media_sender_loop(rua, &sender);
        rua->video_thread = 0;
        sender_done = true;
    });

    // The reader of a file: the sender hangs on the first frame, 29 more fill
    // the queue and the 31st put waits.
    std::atomic<int> handed{0};
    std::atomic<bool> reader_done{false};
    std::thread reader([&] {
        uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
        for (int i = 0; i < 40; i++) {
            media_file_callback(frame, sizeof(frame), 0, 0, 1, 0, rua);
            handed++;
        }
        reader_done = true;
    });
    EXPECT_TRUE(wait_for([&] { return handed.load() == 30; }));
    EXPECT_FALSE(reader_done.load());

    // SIGTERM now: RUNNING goes, then the send returns.
    rua_clear_bits(rua->state, RUA_STATE_RUNNING);
    g_tx_released = true;
    EXPECT_TRUE(wait_for([&] { return sender_done.load() && reader_done.load(); }));
    if (!reader_done) {
        media_clear_queue(rua->video_queue);  // let the test fail instead of hanging
    }
    reader.join();
    video.join();
    media_video_stop(rua);
    EXPECT_EQ(rua->video_queue.load(), nullptr);
    EXPECT_EQ(g_tx_calls.load(), 1) << "nothing is sent once RUNNING is clear";
}

TEST(MediaSenderThreads, SilenceFeedsTheAudioSenderUntilTheSourceEnds)
{
    TxRecord rec;
    g_tx = &rec;
    TestRua s;
    PUSHER_RUA* rua = s.rua;
    rua->state = RUA_STATE_RUNNING;
    rua->src_kind = RUA_SRC_SILENT_AUDIO;
    rua->audio_codec = AUDIO_CODEC_AAC;
    rua->samplerate = 44100;
    rua->channels = 2;

    // A stand-in audio sender with a recording transmitter.
    rua->audio_queue = hqCreate(10, sizeof(PUSHER_FRAME), HQ_GET_WAIT | HQ_PUT_WAIT);
    MEDIA_SENDER sender;
    media_sender_setup(rua, MEDIA_KIND_AUDIO, &sender);
    sender.tx = recording_tx;
    rua->audio_thread = pthread_self();
    std::thread audio([&] {
        media_sender_loop(rua, &sender);
        rua->audio_thread = 0;
    });

    ASSERT_TRUE(media_start_thread(&rua->aux_thread, media_silent_audio_thread, rua));
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lk(rec.mu);
        return rec.frames.size() >= 3;
    }));
    // End of the file: RUNNING still set, the generator is told to end.
    media_aux_stop(rua);
    EXPECT_EQ(rua->aux_thread.load(), 0u);
    EXPECT_EQ(rua->audio_queue.load(), nullptr) << "the silence thread stops its audio sender";
    audio.join();
    EXPECT_TRUE(rua_running(rua));

    std::lock_guard<std::mutex> lk(rec.mu);
    for (size_t i = 0; i < rec.frames.size(); i++) {
        EXPECT_EQ(rec.payloads[i], std::string("\x21\x10\x04\x60\x8C\x1C", 6));
        EXPECT_EQ(rec.frames[i].samples, 1024);
        EXPECT_EQ(rec.frames[i].pace, 1);
    }
    g_tx = NULL;
}

TEST(MediaSilence, FramesPerCodec)
{
    uint8_t out[MEDIA_SILENCE_MAX_BYTES];
    struct Case {
        int codec;
        int channels;
        int len;
        uint8_t fill;  // every byte, 0 = not checked
    };
    const Case cases[] = {
        {AUDIO_CODEC_G711A, 1, 1024, 0xD5},
        {AUDIO_CODEC_G711U, 1, 1024, 0xFF},
        {AUDIO_CODEC_G711U, 2, 2048, 0xFF},
        {AUDIO_CODEC_G711A, 6, 4096, 0xD5},
        {AUDIO_CODEC_AAC, 2, 6, 0},
        {AUDIO_CODEC_AAC, 1, 4, 0},
        {AUDIO_CODEC_OPUS, 2, 0, 0},
    };
    for (const Case& c : cases) {
        memset(out, 0, sizeof(out));
        int len = media_build_silence(c.codec, c.channels, out);
        EXPECT_EQ(len, c.len) << c.codec << "/" << c.channels;
        for (int i = 0; c.fill != 0 && i < len; i++) {
            ASSERT_EQ(out[i], c.fill) << c.codec;
        }
    }
    media_build_silence(AUDIO_CODEC_AAC, 1, out);
    EXPECT_EQ(0, memcmp(out, "\x01\x40\x20\x07", 4));
}

// ---------------------------------------------------------------------------
// Audio parameters

TEST(MediaSetAudioParams, DefaultsAndNormalisation)
{
    struct Case {
        int cfg_codec, cfg_rate, cfg_channels, cfg_bitrate;  // what the session has
        int codec, rate, channels;                           // the call
        int want_codec, want_rate, want_channels, want_bitrate;
    };
    const Case cases[] = {
        // Nothing configured: the call's values, AAC by default.
        {0, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_AAC, 44100, 2, 0},
        {0, 0, 0, 0, 0, 44100, 2, AUDIO_CODEC_AAC, 44100, 2, 0},
        // Configured values win, channels capped at 2.
        {AUDIO_CODEC_AAC, 22050, 6, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_AAC, 22050, 2, 0},
        // Odd rates go up to the next standard one.
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 50000, 2, AUDIO_CODEC_AAC, 96000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 100000, 2, AUDIO_CODEC_AAC, 48000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 7000, 1, AUDIO_CODEC_AAC, 8000, 1, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 44101, 2, AUDIO_CODEC_AAC, 48000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 11025, 2, AUDIO_CODEC_AAC, 11025, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 96000, 2, AUDIO_CODEC_AAC, 96000, 2, 0},
        // G.711 is 8000 Hz mono whatever the source.
        {AUDIO_CODEC_G711A, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G711A, 8000, 1, 0},
        {AUDIO_CODEC_G711U, 48000, 2, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G711U, 8000, 1, 0},
        {AUDIO_CODEC_G726, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G726, 8000, 1, 16},
        {AUDIO_CODEC_G726, 0, 0, 32, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G726, 8000, 1, 32},
        {AUDIO_CODEC_G722, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G722, 16000, 1, 0},
        {AUDIO_CODEC_OPUS, 8000, 1, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_OPUS, 48000, 2, 0},
    };
    for (const Case& c : cases) {
        TestRua s;
        s.rua->audio_codec = c.cfg_codec;
        s.rua->samplerate = c.cfg_rate;
        s.rua->channels = c.cfg_channels;
        s.rua->audio_bitrate = c.cfg_bitrate;
        media_set_audio_params(s.rua, c.codec, c.rate, c.channels);
        SCOPED_TRACE(testing::Message() << "cfg " << c.cfg_codec << "/" << c.cfg_rate << " call " << c.rate);
        EXPECT_EQ(s.rua->audio_codec, c.want_codec);
        EXPECT_EQ(s.rua->samplerate, c.want_rate);
        EXPECT_EQ(s.rua->channels, c.want_channels);
        EXPECT_EQ(s.rua->audio_bitrate, c.want_bitrate);
    }
}

// ---------------------------------------------------------------------------
// ONVIF event document

namespace {

const char* attr(XML_NODE* node, const char* name)
{
    for (XML_NODE* a = node->first_attr; a != NULL; a = a->next) {
        if (strcmp(a->name, name) == 0) {
            return a->data;
        }
    }
    return NULL;
}

XML_NODE* child(XML_NODE* node, const char* name)
{
    XML_NODE* c = node ? xml_node_get(node, name) : NULL;
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Runs with a local time zone far from UTC so that local time would show.
class FarTimeZone {
public:
    FarTimeZone()
    {
        const char* tz = getenv("TZ");
        had_ = tz != NULL;
        if (had_) {
            old_ = tz;
        }
        setenv("TZ", "XYZ-05:30", 1);
        tzset();
    }
    ~FarTimeZone()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(MediaBuildEvent, WellFormedDocumentStampedInUtc)
{
    FarTimeZone tz;
    TestRua s;
    PUSHER_FRAME f;
    time_t before = time(NULL);
    ASSERT_TRUE(media_build_event(s.rua, &f));
    time_t after = time(NULL);
    std::unique_ptr<void, void (*)(void*)> hold(f.buf, free);

    EXPECT_EQ(f.data, (uint8_t*)f.buf + META_HEADROOM);
    EXPECT_EQ(f.pace, 1);
    std::string text((char*)f.data, (size_t)f.len);
    EXPECT_EQ(strlen((char*)f.data), (size_t)f.len);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream", 0), 0u) << text;
    EXPECT_EQ(text.find_first_of(" \r\n\t", text.find("?>")), text.find(" xmlns:tt")) << "no white space between elements";

    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    XML_NODE* root = xxx_hxml_parse(buf.data(), (int)text.size());
    ASSERT_NE(root, nullptr) << text;
    EXPECT_STREQ(root->name, "tt:MetadataStream");
    EXPECT_STREQ(attr(root, "xmlns:tt"), "http://www.onvif.org/ver10/schema");
    XML_NODE* notif = child(child(root, "tt:Event"), "wsnt:NotificationMessage");
    ASSERT_NE(notif, nullptr);
    EXPECT_STREQ(attr(notif, "xmlns:wsnt"), "http://docs.oasis-open.org/wsn/b-2");
    XML_NODE* topic = child(notif, "wsnt:Topic");
    ASSERT_NE(topic, nullptr);
    EXPECT_STREQ(attr(topic, "Dialect"), "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet");
    EXPECT_STREQ(topic->data, "tns1:Device/Trigger/DigitalInput");
    XML_NODE* msg = child(child(notif, "wsnt:Message"), "tt:Message");
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(attr(msg, "PropertyOperation"), "Changed");
    XML_NODE* source = child(child(msg, "tt:Source"), "tt:SimpleItem");
    XML_NODE* data = child(child(msg, "tt:Data"), "tt:SimpleItem");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(attr(source, "Name"), "InputToken");
    EXPECT_STREQ(attr(source, "Value"), "DIGIT_INPUT_000");
    EXPECT_STREQ(attr(data, "Name"), "LogicalState");
    EXPECT_STREQ(attr(data, "Value"), "true");

    const char* utc = attr(msg, "UtcTime");
    ASSERT_NE(utc, nullptr);
    ASSERT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << utc;
    bool matches = false;
    for (time_t t = before; t <= after; t++) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char want[32];
        strftime(want, sizeof(want), "%Y-%m-%dT%H:%M:%SZ", &tm);
        matches = matches || strcmp(want, utc) == 0;
    }
    EXPECT_TRUE(matches) << utc;
    xml_free_tree(root);
}

// ---------------------------------------------------------------------------
// Channel dispatch

TEST(MediaChannelOpen, DispatchByPrefix)
{
    struct Case {
        const char* dst;
        uint8_t state_bit;  // destination bit set by the dispatch
        bool keeps_metadata;
        const char* log;  // a line the failure must leave, or NULL
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:1/live", RUA_STATE_RTSP, true, "media_channel_open, rtsp publishing is not available"},
        {"rtmp://127.0.0.1:1/live/x", RUA_STATE_RTMP, false, NULL},
        {"srt://127.0.0.1:1", RUA_STATE_SRT, false, NULL},  // no streamid: refused before connecting
        {"RTMP://127.0.0.1:1/live/x", 0, true, "media_channel_open, unsupported destination RTMP://"},
        {"ftp://u:secret@127.0.0.1/x", 0, true, "media_channel_open, unsupported destination ftp://u:***@"},
        {"", 0, true, "unsupported destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        LogCapture log;
        TestRua s;
        snprintf(s.rua->dsturl, sizeof(s.rua->dsturl), "%s", c.dst);
        s.rua->media = RUA_MEDIA_VIDEO | RUA_MEDIA_METADATA;
        s.rua->video_codec = VIDEO_CODEC_H264;
        s.rua->width = 640;
        s.rua->height = 360;
        EXPECT_FALSE(media_channel_open(s.rua));
        EXPECT_EQ(s.rua->state.load() & (RUA_STATE_RTMP | RUA_STATE_RTSP | RUA_STATE_SRT), c.state_bit);
        EXPECT_EQ((s.rua->media.load() & RUA_MEDIA_METADATA) != 0, c.keeps_metadata);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
        EXPECT_FALSE(log.has("secret"));
        media_channel_close(s.rua);
        EXPECT_EQ(s.rua->rtmp, nullptr);
        EXPECT_EQ(s.rua->rtmp_mutex, nullptr);
        EXPECT_EQ(s.rua->srt_sock, 0);
    }
}

TEST(MediaChannelClose, ReleasesWhatTheSessionHolds)
{
    TestRua s;
    s.rua->rtmp_mutex = sys_os_create_mutex();
    s.rua->rtp[0].fd = 7;
    s.rua->rtp[3].rtcp_fd = 9;
    media_channel_close(s.rua);
    EXPECT_EQ(s.rua->rtmp_mutex, nullptr);
    EXPECT_EQ(s.rua->rtp[0].fd, 0);
    EXPECT_EQ(s.rua->rtp[3].rtcp_fd, 0);
    media_channel_close(s.rua);  // twice is harmless
}
