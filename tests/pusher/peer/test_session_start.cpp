// Setting runs up, restarting them and stopping pushers, on generated clips.
#include "pusher/session.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.h"
#include "base/sys_os.h"
#include "pusher/media_source.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// Each row gives a retry interval, a count of runs in a row that never opened, and the delay
// tavrix_reconn_delay must return. The rows expect the delay to double per failure up to four
// times the interval, never above 300, and an interval of 0 to act as 1. For example, 15 gives 15,
// 30 and 60, then stays at 60. 2 stops at 8, while 100 with three failures stops at 300 instead of
// 400.
TEST(TavrixReconnDelay, DoublesAfterRunsThatNeverOpenedUpToFourTimes)
{
    const struct {
        int interval;
        int failures;
        int delay;
    } cases[] = {
        {15, 1, 15}, {15, 2, 30}, {15, 3, 60}, {15, 4, 60}, {15, 50, 60},
        {2, 1, 2},   {2, 3, 8},   {2, 9, 8},   {100, 3, 300}, {300, 5, 300},
        {0, 1, 1},   {1, 2, 2},
    };
    for (const auto& c : cases) {
        // The streamed interval and failure count name the row that failed.
        EXPECT_EQ(c.delay, tavrix_reconn_delay(c.interval, c.failures)) << c.interval << " " << c.failures;
    }
}

namespace {

// Makes three inputs under a temporary directory: a one-second 160x120 25 fps H.264 clip, the same
// picture as MPEG-4, and a text file with an .mp4 name.
struct Fixture {
    TempDir dir;
    std::string h264;
    std::string mpeg4;

    Fixture()
    {
        h264 = dir.file("h264.mp4");
        mpeg4 = dir.file("mpeg4.mp4");
        // timeout ends ffmpeg after 60 s and kills it 2 s later. -nostdin keeps it off the
        // terminal, and -y overwrites a file already there.
        std::string gen = "timeout -k 2 60 ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 ";
        EXPECT_EQ(0, system((gen + "-c:v libx264 -preset ultrafast " + h264).c_str()));
        EXPECT_EQ(0, system((gen + "-c:v mpeg4 " + mpeg4).c_str()));
        // text.mp4 has a media name but no media in it, for the "not media" row.
        FILE* f = fopen(dir.file("text.mp4").c_str(), "w");
        fputs("not a media file\n", f);
        fclose(f);
    }
};

// Zeroing the whole config first makes every field the rows don't set read as 0. snprintf
// truncates a URL longer than its array and always ends it with a NUL.
PUSHER_CFG make_cfg(const std::string& src, const std::string& dst, int flags, int vcodec)
{
    PUSHER_CFG c;
    memset(&c, 0, sizeof(c));
    snprintf(c.srcurl, sizeof(c.srcurl), "%s", src.c_str());
    snprintf(c.dsturl, sizeof(c.dsturl), "%s", dst.c_str());
    c.flags = (uint8_t)flags;
    c.video.codec = vcodec;
    return c;
}

}  // namespace

// Each reason a run cannot be set up, with the outcome that decides whether
// the pusher is tried again, and the one log line that says why.
TEST(MediaSessionCreate, OutcomesAndTheirReasons)
{
    Fixture fx;
    ENGINE_CTX ctx = {1, 2};
    const struct {
        const char* name;
        std::string src;
        std::string dst;
        int flags;
        int vcodec;
        int outcome;
        const char* log;
    } cases[] = {
        {"publishable", fx.h264, "rtmp://127.0.0.1:1/live/x", PUSHER_CFG_VIDEO, 0, SETUP_OK, ""},
        {"any case of the scheme", fx.h264, "RTMPS://127.0.0.1:1/live/x", PUSHER_CFG_VIDEO, 0, SETUP_OK, ""},
        {"missing file", fx.dir.file("none.mp4"), "rtmp://127.0.0.1:1/live/x", PUSHER_CFG_VIDEO, 0, SETUP_RETRY,
         "invalid src"},
        {"not media", fx.dir.file("text.mp4"), "rtmp://127.0.0.1:1/live/x", PUSHER_CFG_VIDEO, 0, SETUP_RETRY,
         "invalid src"},
        {"MPEG-4 to RTMP", fx.mpeg4, "rtmp://127.0.0.1:1/live/x", PUSHER_CFG_VIDEO, VIDEO_CODEC_MP4, SETUP_NEVER,
         "RTMP carries H.264 or H.265 video, not codec 2"},
        {"G.711 to SRT", fx.h264, "srt://127.0.0.1:1?streamid=x", PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO, 0,
         SETUP_NEVER, "SRT (MPEG-TS) carries AAC audio"},
        {"unknown destination", fx.h264, "ftp://127.0.0.1/x", PUSHER_CFG_VIDEO, 0, SETUP_NEVER,
         "tavrix cannot publish to ftp://127.0.0.1/x"},
        {"nothing the pusher publishes", fx.h264, "rtmp://127.0.0.1:1/live/x", 0, 0, SETUP_NEVER,
         "has none of the media the pusher publishes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PUSHER_CFG cfg = make_cfg(c.src, c.dst, c.flags, c.vcodec);
        // The row table has no audio codec column, so this row sets G.711 A-law after the config
        // is built, which gives the SRT check an audio codec to refuse.
        if (strcmp(c.name, "G.711 to SRT") == 0) {
            cfg.audio.codec = AUDIO_CODEC_G711A;
        }
        LogCapture log;
        PUSHER_RUA* rua = NULL;
        // 4 is the pusher number, which a created session must keep in rua->number.
        EXPECT_EQ(c.outcome, media_session_create(&cfg, 4, &ctx, &rua));
        // A session is handed back exactly when the outcome is SETUP_OK, and rua stays NULL for
        // the retry and never outcomes.
        EXPECT_EQ(c.outcome == SETUP_OK, rua != NULL);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        if (rua != NULL) {
            EXPECT_EQ(4, rua->number);
            EXPECT_EQ(AUDIO_CODEC_NONE, rua->format.media & MEDIA_SILENT_AUDIO);
            // Each created session is freed inside the loop, before the next row builds its own
            // config and log capture.
            media_session_free(rua);
        }
    }
}

// A pusher whose destination refuses every connection keeps retrying on its
// own timer, and stops within moments wherever it is: connecting or waiting.
TEST(TavrixPushers, RetryOnTheirOwnTimerAndStopAtOnce)
{
    Fixture fx;
    ENGINE_CTX ctx = {1, 1};
    // Nothing is expected to accept on loopback port 1, so every connect is refused at once and
    // each run fails without ever publishing.
    PUSHER_CFG cfg = make_cfg(fx.h264, "rtmp://127.0.0.1:1/live/refused", PUSHER_CFG_VIDEO, 0);
    LogCapture log;
    // One config gives one pusher, which starts connecting on its own without further calls.
    ASSERT_TRUE(tavrix_init(&cfg, 1, &ctx));
    EXPECT_EQ(1, tavrix_pusher_count());
    // Failures at 0 s, 1 s, 3 s (the delay doubles after runs that never
    // published): two restarts within 3.5 s.
    for (int i = 0; i < 70 && log.count("tavrix_reconn, exit") < 2; i++) {
        // Up to 70 waits of 50 ms give the 3.5 s the comment above counts on. The loop ends as
        // soon as two exits are logged.
        usleep(50000);
    }
    EXPECT_GE(log.count("tavrix_reconn, exit"), 2u) << log.text();
    EXPECT_GE(log.count("cannot connect to 127.0.0.1:1: connection refused"), 2u);
    int64_t t0 = sys_os_get_us();
    // Stopping is given 1500 but must succeed in under 0.5 s, measured by sys_os_get_us in
    // microseconds, whether the pusher was connecting or waiting out its delay.
    EXPECT_TRUE(tavrix_stop_pushers(1500));
    EXPECT_LT(sys_os_get_us() - t0, 500000);
    EXPECT_EQ(0, tavrix_pusher_count());
    // The pusher's task logs its exit as it stops, after which the pusher count reads 0.
    EXPECT_TRUE(log.has("tavrix_task, exit"));
}
