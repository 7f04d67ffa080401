// The file source on generated clips, sending into a recording channel:
// pacing by the media clock, timestamps across loops, stalls, silence, and
// how runs end.
#include "pusher/source_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "pusher/fake_channel.h"
#include "pusher/media_clock.h"
#include "pusher/pusher_rua.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

const int kSeconds = 2;
const int kFps = 25;
const int64_t kFrameUs = 40000;

bool make_clip(const std::string& path, bool audio, const std::string& extra = "")
{
    std::string cmd = "timeout -k 2 60 ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=" +
                      std::to_string(kFps) + ":duration=" + std::to_string(kSeconds);
    if (audio) {
        cmd += " -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(kSeconds) +
               " -c:a aac";
    }
    cmd += " -c:v libx264 -preset ultrafast -g 25 -bf 2 -pix_fmt yuv420p " + extra + " " + path;
    return system(cmd.c_str()) == 0;
}

// One run of a file source into a fake channel.
struct SourceRun {
    PUSHER_RUA rua;
    FakeChannel* channel = new FakeChannel();
    CFileSource* source;

    SourceRun(const std::string& path, int loops, bool video, bool audio)
    {
        rua.number = 1;
        snprintf(rua.srcurl, sizeof(rua.srcurl), "%s", path.c_str());
        snprintf(rua.src_shown, sizeof(rua.src_shown), "%s", path.c_str());
        memset(&rua.format, 0, sizeof(rua.format));
        rua.format.media = (video ? MEDIA_HAS_VIDEO : 0) | (audio ? MEDIA_HAS_AUDIO : 0);
        media_clock_init(&rua.clock, 1);
        source = new CFileSource(loops);
        rua.source = source;
        rua.channel = channel;
    }
    ~SourceRun()
    {
        source->uninit();
        delete source;
        delete channel;
        rua.source = NULL;
        rua.channel = NULL;
    }
    int go()
    {
        t0 = sys_os_get_us();
        int r = source->run(&rua);
        took = sys_os_get_us() - t0;
        return r;
    }
    int64_t t0 = 0;
    int64_t took = 0;
};

class FileSource : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        ASSERT_TRUE(make_clip(dir_->file("av.mp4"), true));
        ASSERT_TRUE(make_clip(dir_->file("v.mp4"), false));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = NULL;
    }
    static TempDir* dir_;
};

TempDir* FileSource::dir_ = NULL;

}  // namespace

// Two plays: every frame once, decode times strictly increasing per medium
// and continuous across the loop, video leaving at the pace of its media
// time, audio never later than the video frame after it.
TEST_F(FileSource, FramesLeaveAtTheirMediaTimeAcrossLoops)
{
    SourceRun run(dir_->file("av.mp4"), 2, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    EXPECT_EQ(RUN_FINISHED, run.go());
    std::vector<FakeSent> v = run.channel->sent(MEDIA_TYPE_VIDEO);
    std::vector<FakeSent> a = run.channel->sent(MEDIA_TYPE_AUDIO);
    int pictures = 0;
    for (const FakeSent& s : v) {
        pictures += (s.flags & MEDIA_FRAME_PARAM_SETS) ? 0 : 1;
    }
    EXPECT_EQ(2 * kSeconds * kFps, pictures);
    EXPECT_GT(a.size(), (size_t)(2 * kSeconds * 46));

    // The second play joins the first picture to picture, audio and video
    // as far apart as in the first play.
    int64_t last = -1;
    std::vector<FakeSent> pics;
    for (const FakeSent& s : v) {
        if (s.flags & MEDIA_FRAME_PARAM_SETS) {
            continue;
        }
        EXPECT_GT(s.dts_us, last);
        if (last >= 0) {
            // At the loop the audio may outlast the video by part of a frame.
            EXPECT_LE(s.dts_us - last, 2 * kFrameUs) << "a gap in the video timeline at " << s.dts_us;
        }
        last = s.dts_us;
        pics.push_back(s);
    }
    const size_t boundary = (size_t)kSeconds * kFps;
    ASSERT_EQ(2 * boundary, pics.size());
    ASSERT_EQ(0u, a.size() % 2);
    int64_t play1 = a[0].dts_us - pics[0].dts_us;
    int64_t play2 = a[a.size() / 2].dts_us - pics[boundary].dts_us;
    EXPECT_LE(std::abs(play2 - play1), 1) << "A/V alignment of the second play";
    last = -1;
    for (const FakeSent& s : a) {
        EXPECT_GT(s.dts_us, last);
        last = s.dts_us;
    }
    // Paced: two plays take their media time, not less and not much more.
    EXPECT_GT(run.took, 2 * kSeconds * 1000000LL - 200000);
    EXPECT_LT(run.took, 2 * kSeconds * 1000000LL + 1500000);
    // Each video frame leaves within a frame interval of its due time.
    int64_t epoch = v.front().at_us - v.front().dts_us;
    for (const FakeSent& s : v) {
        EXPECT_LT(s.at_us - (epoch + s.dts_us), kFrameUs) << "video late at " << s.dts_us;
        EXPECT_GT(s.at_us - (epoch + s.dts_us), -5000) << "video early at " << s.dts_us;
    }
    for (const FakeSent& s : a) {
        EXPECT_LT(s.at_us - (epoch + s.dts_us), kFrameUs) << "audio late at " << s.dts_us;
        EXPECT_GT(s.at_us - (epoch + s.dts_us), -kFrameUs - 5000) << "audio early at " << s.dts_us;
    }
}

// A destination that blocks for 2 s: the frames behind it go at once until
// the session has caught up, their timestamps as they would have been, and
// the run ends on time: the stall moved nothing.
TEST_F(FileSource, StallIsCaughtUpWithoutMovingTheTimeline)
{
    SourceRun calm(dir_->file("av.mp4"), 1, true, true);
    ASSERT_TRUE(calm.source->init(&calm.rua));
    ASSERT_EQ(RUN_FINISHED, calm.go());

    SourceRun run(dir_->file("av.mp4"), 1, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    run.channel->stall_at = 30;
    run.channel->stall_us = 2000000;
    LogCapture log;
    ASSERT_EQ(RUN_FINISHED, run.go());
    std::vector<FakeSent> got = run.channel->sent();
    std::vector<FakeSent> want = calm.channel->sent();
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(want[i].type, got[i].type) << i;
        EXPECT_EQ(want[i].dts_us, got[i].dts_us) << i;
        EXPECT_EQ(want[i].pts_offset_us, got[i].pts_offset_us) << i;
    }
    EXPECT_LT(run.took, kSeconds * 1000000LL + 1000000) << "the stall must not add to the run";
    EXPECT_FALSE(log.has("fell")) << "2 s is caught up, not re-anchored";
}

// A stall longer than the clock follows: both media move on together (one
// log line), the timestamps still continuous.
TEST_F(FileSource, LongStallMovesTheClockForAllMedia)
{
    SourceRun run(dir_->file("av.mp4"), 1, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    run.channel->stall_at = 30;
    run.channel->stall_us = MEDIA_CLOCK_MAX_LAG_US + 1000000;
    LogCapture log;
    ASSERT_EQ(RUN_FINISHED, run.go());
    EXPECT_EQ(1u, log.count("media_clock_deadline, session 1 fell")) << log.text();
    EXPECT_EQ(1u, run.rua.clock.reanchors.load());
    std::vector<FakeSent> s = run.channel->sent();
    // After the stall video and audio are again each within a frame of
    // their due time on the moved clock.
    int64_t epoch = run.rua.clock.epoch_us.load();
    for (size_t i = 40; i < s.size(); i++) {
        EXPECT_LT(std::abs(s[i].at_us - (epoch + s[i].dts_us)), 2 * kFrameUs) << i;
    }
}

TEST_F(FileSource, StopEndsTheRunAtOnce)
{
    SourceRun run(dir_->file("av.mp4"), 100, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    std::thread stopper([&]() {
        usleep(500000);
        stop_event_set(&run.rua.life.stop);
    });
    int64_t t0 = sys_os_get_us();
    EXPECT_EQ(RUN_STOPPED, run.source->run(&run.rua));
    int64_t took = sys_os_get_us() - t0;
    stopper.join();
    EXPECT_LT(took, 700000);
}

// A failed send restarts the session; once the whole file has been read, a
// failure among the last frames ends it instead of playing it again.
TEST_F(FileSource, HowFailuresEndARun)
{
    {
        SourceRun run(dir_->file("av.mp4"), 1, true, true);
        ASSERT_TRUE(run.source->init(&run.rua));
        run.channel->fail_at = 20;
        EXPECT_EQ(RUN_FAILED, run.go());
        EXPECT_TRUE(run.rua.life.failed.load());
        EXPECT_EQ(21u, run.channel->sent().size());
    }
    {
        SourceRun count(dir_->file("av.mp4"), 1, true, true);
        ASSERT_TRUE(count.source->init(&count.rua));
        ASSERT_EQ(RUN_FINISHED, count.go());
        int total = (int)count.channel->sent().size();
        SourceRun run(dir_->file("av.mp4"), 1, true, true);
        ASSERT_TRUE(run.source->init(&run.rua));
        run.channel->fail_at = total - 2;
        LogCapture log;
        EXPECT_EQ(RUN_FINISHED, run.go());
        EXPECT_TRUE(log.has("the destination failed after the last play")) << log.text();
    }
}

// A file that breaks off half-way: a read error is a failure (restarted),
// never a quiet end of the pusher.
TEST_F(FileSource, ReadErrorFailsTheRun)
{
    std::string full = dir_->file("fast.mp4");
    ASSERT_TRUE(make_clip(full, true, "-movflags +faststart"));
    std::string cut = dir_->file("cut.mp4");
    FILE* in = fopen(full.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    std::vector<char> bytes(size / 2);
    ASSERT_EQ(bytes.size(), fread(bytes.data(), 1, bytes.size(), in));
    fclose(in);
    FILE* out = fopen(cut.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);

    SourceRun run(cut, 1, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    LogCapture log;
    EXPECT_EQ(RUN_FAILED, run.go());
    EXPECT_TRUE(log.has("media_file_thread, pusher 1: reading")) << log.text();
}

// A file without audio for a pusher that publishes audio: AAC silence from
// the media clock, spanning the video and no longer.
TEST_F(FileSource, SilenceSpansTheVideo)
{
    SourceRun run(dir_->file("v.mp4"), 1, true, true);
    ASSERT_TRUE(run.source->init(&run.rua));
    EXPECT_EQ(MEDIA_SILENT_AUDIO, run.rua.format.media & (MEDIA_SILENT_AUDIO | MEDIA_HAS_AUDIO));
    EXPECT_EQ(AUDIO_CODEC_AAC, run.rua.format.audio_codec);
    EXPECT_EQ(44100, run.rua.format.samplerate);
    ASSERT_EQ(RUN_FINISHED, run.go());
    std::vector<FakeSent> a = run.channel->sent(MEDIA_TYPE_AUDIO);
    std::vector<FakeSent> v = run.channel->sent(MEDIA_TYPE_VIDEO);
    ASSERT_FALSE(a.empty());
    for (size_t k = 0; k < a.size(); k++) {
        EXPECT_EQ((int64_t)k * 1024 * 1000000 / 44100, a[k].dts_us) << k;
        EXPECT_EQ(1024, a[k].samples);
    }
    int64_t video_end = v.back().dts_us + kFrameUs;
    EXPECT_GE(a.back().dts_us + 23220, video_end - 23220);
    EXPECT_LT(a.back().dts_us, video_end);
}

// A pusher with a metadata track and a file without metadata: one event
// document per video frame interval at its media time, spanning the media,
// each stamped with the UTC time that media time is due.
TEST_F(FileSource, EventDocumentsOnePerFrameInterval)
{
    SourceRun run(dir_->file("av.mp4"), 1, true, true);
    run.rua.format.media |= MEDIA_HAS_METADATA;
    run.channel->carries_metadata = true;
    ASSERT_TRUE(run.source->init(&run.rua));
    time_t before = time(NULL);
    ASSERT_EQ(RUN_FINISHED, run.go());
    std::vector<FakeSent> m = run.channel->sent(MEDIA_TYPE_METADATA);
    std::vector<FakeSent> v = run.channel->sent(MEDIA_TYPE_VIDEO);
    std::vector<FakeSent> a = run.channel->sent(MEDIA_TYPE_AUDIO);
    ASSERT_FALSE(v.empty() || a.empty());
    int64_t end = std::max(v.back().dts_us + kFrameUs,
                           a.back().dts_us + (int64_t)a.back().samples * 1000000 / run.rua.format.samplerate);
    ASSERT_EQ((size_t)((end + kFrameUs - 1) / kFrameUs), m.size()) << "from 0 to the end of the longer medium";
    for (size_t k = 0; k < m.size(); k++) {
        EXPECT_EQ((int64_t)k * kFrameUs, m[k].dts_us) << k;
        // Paced like the media: never early.
        EXPECT_GE(m[k].at_us - run.t0 + 5000, m[k].dts_us) << k;
    }
    std::vector<std::string> docs = run.channel->documents();
    size_t at = docs.front().find("UtcTime=\"");
    ASSERT_NE(std::string::npos, at);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    char zone = 0;
    ASSERT_EQ(7, sscanf(docs.front().c_str() + at, "UtcTime=\"%d-%d-%dT%d:%d:%d%c", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone));
    EXPECT_EQ('Z', zone);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    EXPECT_LE(llabs((long long)(timegm(&tm) - before)), 3) << docs.front();
    EXPECT_EQ(docs.front().size() - strlen("</tt:MetadataStream>"), docs.front().rfind("</tt:MetadataStream>"));

    // Without a channel that carries them, none.
    SourceRun plain(dir_->file("v.mp4"), 1, true, false);
    plain.rua.format.media |= MEDIA_HAS_METADATA;
    ASSERT_TRUE(plain.source->init(&plain.rua));
    ASSERT_EQ(RUN_FINISHED, plain.go());
    EXPECT_TRUE(plain.channel->sent(MEDIA_TYPE_METADATA).empty());
}
