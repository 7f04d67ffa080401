// The timeline of a pulled source: stamps unwrapped past their wrap, the
// source's spacing kept through stalls and bursts, restarts and jumps placed
// anew without going back, audio lined up with video by a common clock, by
// sender reports or by first arrival, decode times derived for streams that
// carry presentation times only.
#include "proxy/proxy_timeline.h"

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

const int64_t T0 = 1000000000;  // an arrival time far from 0, like the monotonic clock's
const int64_t FRAME_US = 40000;
const int64_t FRAME_90K = 3600;

struct Out {
    bool ok;
    int64_t dts;
    int32_t off;
};

Out map(PROXY_TIMELINE* tl, int medium, int64_t raw, int64_t arrival, int64_t delta = 0)
{
    Out o;
    o.ok = timeline_map(tl, medium, raw, delta, arrival, &o.dts, &o.off);
    return o;
}

// An RTCP NTP time stamp of a wall-clock instant in microseconds.
uint64_t ntp_of_us(int64_t us)
{
    uint64_t sec = (uint64_t)(us / 1000000);
    uint64_t frac = ((uint64_t)(us % 1000000) << 32) / 1000000;
    return (sec << 32) | frac;
}

}  // namespace

TEST(TimelineUnwrap, NearestValueAcrossTheWrap)
{
    struct Case {
        const char* what;
        int64_t prev;
        int64_t raw;
        int bits;
        int64_t want;
    };
    const int64_t S32 = (int64_t)1 << 32;
    const int64_t S33 = (int64_t)1 << 33;
    const Case cases[] = {
        {"plain step", 1000, 4600, 32, 4600},
        {"forward over the 32-bit wrap", S32 - 256, 256, 32, S32 + 256},
        {"backward over the wrap (reordering)", S32 + 16, S32 - 16, 32, S32 - 16},
        {"second wrap", 2 * S32 - 10, 5, 32, 2 * S32 + 5},
        {"PES 33-bit wrap", S33 - 90, 90, 33, S33 + 90},
        {"PES backward over its wrap", S33 + 90, S33 - 90, 33, S33 - 90},
        {"below the first value", 5, S32 - 3, 32, -3},
        {"already 64 bits", 123456789012345LL, 123456789012399LL, 0, 123456789012399LL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, timeline_unwrap(c.prev, c.raw, c.bits)) << c.what;
    }
}

TEST(TimelineUnwrap, TicksToMicrosecondsKeepPrecisionForHugeCounts)
{
    EXPECT_EQ(1000000, timeline_ticks_to_us(90000, 90000));
    EXPECT_EQ(11, timeline_ticks_to_us(1, 90000));  // 11.1 us, truncated
    EXPECT_EQ(23219, timeline_ticks_to_us(1024, 44100));
    // Ten years of a 90 kHz clock: the product with 10^6 would overflow.
    int64_t ten_years = 90000LL * 3600 * 24 * 3653;
    EXPECT_EQ(1000000LL * 3600 * 24 * 3653, timeline_ticks_to_us(ten_years, 90000));
}

// A 90 kHz RTP clock running over its wrap, and a PES clock over its 2^33
// wrap: 25 fps stay 40 ms apart, every one of them.
TEST(TimelineMap, StampsKeepTheirSpacingOverTheWrap)
{
    struct Case {
        const char* what;
        int mode;
        int bits;
        int64_t first;
    };
    const Case cases[] = {
        {"RTP 32 bits", TIMELINE_INDEPENDENT, 32, ((int64_t)1 << 32) - 20 * FRAME_90K},
        {"PES 33 bits", TIMELINE_COMMON, 33, ((int64_t)1 << 33) - 20 * FRAME_90K},
    };
    for (const Case& c : cases) {
        PROXY_TIMELINE tl;
        timeline_init(&tl, c.mode);
        timeline_set_clock(&tl, TIMELINE_VIDEO, c.bits, 90000, false, 0);
        int64_t prev = 0;
        for (int i = 0; i < 50; i++) {
            int64_t raw = (c.first + i * FRAME_90K) & (((int64_t)1 << c.bits) - 1);
            Out o = map(&tl, TIMELINE_VIDEO, raw, T0 + i * FRAME_US + (i % 3) * 700);
            ASSERT_TRUE(o.ok);
            if (i == 0) {
                EXPECT_EQ(T0, o.dts) << c.what << ": the first frame is placed at its arrival";
            } else {
                EXPECT_EQ(FRAME_US, o.dts - prev) << c.what << " frame " << i;
            }
            prev = o.dts;
        }
        EXPECT_EQ(0u, tl.jumps) << c.what;
    }
}

// Frames held up by a stall arrive together; they keep the times they were
// captured at instead of the time they came.
TEST(TimelineMap, BurstAfterAStallKeepsTheSourceSpacing)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_COMMON);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 1000, false, 0);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 32, 1000, false, 0);
    std::vector<int64_t> video;
    std::vector<int64_t> audio;
    for (int i = 0; i < 100; i++) {
        // Frames 50..99 (two seconds) stalled for 3 s, then came in one burst.
        int64_t arrival = i < 50 ? T0 + i * FRAME_US : T0 + 5000000 + (i - 50) * 100;
        Out v = map(&tl, TIMELINE_VIDEO, 5000 + i * 40, arrival, 80);
        Out a = map(&tl, TIMELINE_AUDIO, 5000 + i * 40 + 10, arrival);
        ASSERT_TRUE(v.ok && a.ok);
        EXPECT_EQ(80000, v.off) << "the composition time goes with the frame";
        video.push_back(v.dts);
        audio.push_back(a.dts);
    }
    for (int i = 1; i < 100; i++) {
        EXPECT_EQ(FRAME_US, video[i] - video[i - 1]) << "frame " << i;
        EXPECT_EQ(10000, audio[i] - video[i]) << "audio stays 10 ms after its picture, frame " << i;
    }
    EXPECT_EQ(0u, tl.jumps) << "a stall is no jump: the stamps did not move";
}

// A new connection brings new stamps: the first frame is placed at its
// arrival, but never before what went out already (a stream that ran ahead
// of the clock when it broke off).
TEST(TimelineMap, RestartPlacesAnewWithoutGoingBack)
{
    struct Case {
        const char* what;
        int64_t restart_arrival;  // relative to the last frame's time
        int64_t want_after_last;  // first time after the restart minus the last one
    };
    const Case cases[] = {
        {"restart after 4 s", 4000000, 4000000},
        {"restart while the old stream ran 2 s ahead", -2000000, 1000},
    };
    for (const Case& c : cases) {
        PROXY_TIMELINE tl;
        timeline_init(&tl, TIMELINE_INDEPENDENT);
        timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 90000, false, 0);
        Out last = {false, 0, 0};
        for (int i = 0; i < 25; i++) {
            last = map(&tl, TIMELINE_VIDEO, 777 + i * FRAME_90K, T0 + i * FRAME_US);
        }
        timeline_restart(&tl);
        Out o = map(&tl, TIMELINE_VIDEO, 3000000000u, last.dts + c.restart_arrival);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(c.want_after_last, o.dts - last.dts) << c.what;
        Out next = map(&tl, TIMELINE_VIDEO, 3000000000u + FRAME_90K, last.dts + c.restart_arrival + FRAME_US);
        EXPECT_EQ(FRAME_US, next.dts - o.dts) << c.what << ": spacing from the new stamps";
    }
}

// The stamps of a running connection jump (the stream behind an RTMP server
// was restarted and counts from 0 again): both media of the common clock
// are placed anew together, audio still with its picture, and nothing goes
// back.
TEST(TimelineMap, JumpOfACommonClockMovesBothMediaTogether)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_COMMON);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 1000, false, 0);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 32, 1000, false, 0);
    int64_t last_v = 0;
    int64_t last_a = 0;
    for (int i = 0; i < 50; i++) {
        last_v = map(&tl, TIMELINE_VIDEO, 600000 + i * 40, T0 + i * FRAME_US).dts;
        last_a = map(&tl, TIMELINE_AUDIO, 600000 + i * 40 + 20, T0 + i * FRAME_US).dts;
    }
    int64_t at = T0 + 50 * FRAME_US + 500000;
    Out v = map(&tl, TIMELINE_VIDEO, 0, at);
    Out a = map(&tl, TIMELINE_AUDIO, 20, at + 30000);  // audio's first new frame comes a little later
    ASSERT_TRUE(v.ok && a.ok);
    EXPECT_EQ(2u, tl.jumps);
    EXPECT_EQ(at, v.dts);
    EXPECT_EQ(20000, a.dts - v.dts) << "audio follows the video's new placement";
    EXPECT_GT(v.dts, last_v);
    EXPECT_GT(a.dts, last_a);
    Out v2 = map(&tl, TIMELINE_VIDEO, 40, at + 90000);
    EXPECT_EQ(FRAME_US, v2.dts - v.dts);
}

// RTMP and SRT media share one clock: a picture and the sound stamped with
// the same time get the same time, however late either arrives.
TEST(TimelineMap, CommonClockAlignsMediaWhateverTheirArrival)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_COMMON);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 33, 90000, false, 0);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 33, 90000, false, 0);
    // Audio shows up first; the video of the same instants 700 ms later,
    // and the first video frame a whole 4 s after the audio began.
    Out a0 = map(&tl, TIMELINE_AUDIO, 900000, T0);
    for (int i = 1; i < 100; i++) {
        map(&tl, TIMELINE_AUDIO, 900000 + i * 1920, T0 + i * 21333);
    }
    Out v = map(&tl, TIMELINE_VIDEO, 900000 + 4 * 90000, T0 + 4700000, 7200);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(4000000, v.dts - a0.dts);
    EXPECT_EQ(80000, v.off);
}

// RTP media have a clock each with a random start: without reports they are
// lined up by their first arrival; sender reports then put audio where the
// sender's wall clock says, and audio that would go back is dropped rather
// than stacked on one time.
TEST(TimelineMap, SenderReportsLineUpAudioWithVideo)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_INDEPENDENT);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 90000, false, 0);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 32, 48000, false, 0);
    const uint32_t V0 = 4000000000u;  // wraps soon
    const uint32_t A0 = 12345;
    // Truth: video frame i and audio frame k (1024 samples) were captured
    // at wall time W + i * 40 ms and W + k * 21.333 ms. The audio path is
    // 150 ms slower, so first arrival puts audio 150 ms late.
    const int64_t W = 3900000000000000LL;
    Out v = {false, 0, 0};
    Out a = {false, 0, 0};
    for (int i = 0; i < 10; i++) {
        v = map(&tl, TIMELINE_VIDEO, (uint32_t)(V0 + i * FRAME_90K), T0 + i * FRAME_US);
        a = map(&tl, TIMELINE_AUDIO, A0 + i * 1024, T0 + 150000 + i * 21333);
    }
    int64_t first_v = v.dts - 9 * FRAME_US;
    int64_t first_a = a.dts - timeline_ticks_to_us(9 * 1024, 48000);
    EXPECT_EQ(150000, first_a - first_v) << "first-arrival alignment";

    // A report for each: video stamp V0 + 9 frames at W + 360 ms; audio
    // stamp A0 + 9216 samples at W + 192 ms.
    EXPECT_FALSE(timeline_sender_report(&tl, TIMELINE_VIDEO, (uint32_t)(V0 + 9 * FRAME_90K), ntp_of_us(W + 360000)));
    EXPECT_TRUE(timeline_sender_report(&tl, TIMELINE_AUDIO, A0 + 9 * 1024, ntp_of_us(W + 192000)));
    EXPECT_EQ(1u, tl.sr_moves);

    // The next audio frames would now go back behind what went out: dropped
    // until the audio catches up; then audio sits where the sender put it.
    int dropped = 0;
    Out next = {false, 0, 0};
    int k = 10;
    for (; k < 30; k++) {
        next = map(&tl, TIMELINE_AUDIO, A0 + k * 1024, T0 + 150000 + k * 21333);
        if (next.ok) {
            break;
        }
        dropped++;
    }
    ASSERT_TRUE(next.ok);
    EXPECT_GE(dropped, 6);  // 150 ms of 21.3 ms frames
    EXPECT_LE(dropped, 8);
    EXPECT_EQ((uint32_t)dropped, tl.dropped);
    // The first one kept may still lie a little behind (it moves a step past
    // the last one out); the next sits exactly where the sender put it.
    int64_t place = first_v + timeline_ticks_to_us((int64_t)k * 1024, 48000);
    EXPECT_GE(next.dts, place);
    EXPECT_LE(next.dts, place + 5000);
    next = map(&tl, TIMELINE_AUDIO, A0 + (k + 1) * 1024, T0 + 150000 + (k + 1) * 21333);
    place = first_v + timeline_ticks_to_us((int64_t)(k + 1) * 1024, 48000);
    EXPECT_NEAR(place, next.dts, 2) << "audio at its wall-clock place against the video";
    // Reports that agree move nothing.
    EXPECT_FALSE(timeline_sender_report(&tl, TIMELINE_AUDIO, A0 + 9 * 1024, ntp_of_us(W + 192000)));
}

// RTP video carries presentation times: with B-frames they arrive out of
// order. Decode times are derived so that they never decrease and never pass
// the presentation time, which is kept exactly.
TEST(TimelineMap, DecodeTimesDerivedForReorderedPictures)
{
    struct Case {
        const char* what;
        int reorder;             // assumed at the start
        std::vector<int> order;  // presentation index of each frame in decode order
        int learning;            // frames at the start whose presentation may move while the depth is learnt
    };
    const Case cases[] = {
        {"no B-frames, none assumed", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"no B-frames, two assumed", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"B-frames (IPBB), depth assumed", 2, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11}, 0},
        // Once the P picture at 4 was decoded, the three B pictures before it
        // cannot be presented earlier: the first mini-GOP pays for the
        // learning, none after it.
        {"B-pyramid, depth learnt", 0, {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11, 16, 14, 13, 15}, 5},
    };
    for (const Case& c : cases) {
        PROXY_TIMELINE tl;
        timeline_init(&tl, TIMELINE_INDEPENDENT);
        timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 90000, true, c.reorder);
        int64_t last_dts = INT64_MIN;
        int64_t base = -1;
        int moved = 0;
        for (size_t i = 0; i < c.order.size(); i++) {
            int64_t raw = 90000 + c.order[i] * FRAME_90K;
            Out o = map(&tl, TIMELINE_VIDEO, raw, T0 + (int64_t)i * FRAME_US);
            ASSERT_TRUE(o.ok);
            EXPECT_GE(o.off, 0) << c.what;
            EXPECT_GE(o.dts, last_dts) << c.what << ": decode times never decrease, frame " << i;
            last_dts = o.dts;
            int64_t pts = o.dts + o.off;
            if (i == 0) {
                base = pts;
            }
            if (pts != base + c.order[i] * FRAME_US) {
                EXPECT_LT((int)i, c.learning) << c.what << ": presentation moved at frame " << i;
                moved++;
            }
        }
        if (c.learning == 0) {
            EXPECT_EQ(c.reorder, tl.m[TIMELINE_VIDEO].reorder) << c.what << ": nothing to learn";
        } else {
            EXPECT_GT(moved, 0) << c.what;
            EXPECT_GE(tl.m[TIMELINE_VIDEO].reorder, 2) << c.what;
        }
    }
}

// Frames without a stamp (a PES without PTS) are placed by their arrival,
// as far behind it as the stream runs, and never back.
TEST(TimelineMap, UnstampedFramesFollowTheStreamsLag)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_COMMON);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 33, 90000, false, 0);
    Out a = map(&tl, TIMELINE_VIDEO, 0, T0);
    Out b = map(&tl, TIMELINE_VIDEO, FRAME_90K, T0 + 300000);  // arrived 260 ms late
    Out c = map(&tl, TIMELINE_VIDEO, TIMELINE_NO_STAMP, T0 + 340000);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    EXPECT_EQ(b.dts + FRAME_US, c.dts);
    Out d = map(&tl, TIMELINE_VIDEO, TIMELINE_NO_STAMP, T0 + 200000);  // an arrival clock gone back
    EXPECT_EQ(c.dts + 1000, d.dts);
}

// A looped or re-muxed source repeats stamps: receivers reject two frames of
// a medium at one decode time, so each repeat goes a step later.
TEST(TimelineMap, RepeatedStampsStepOn)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_COMMON);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 32, 1000, false, 0);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 1000, false, 0);
    const int64_t stamps[] = {1000, 1021, 1043, 1043, 1064, 1062, 1085};
    int64_t last = INT64_MIN;
    for (int64_t s : stamps) {
        Out a = map(&tl, TIMELINE_AUDIO, s, T0 + (s - 1000) * 1000);
        ASSERT_TRUE(a.ok) << "a repeat is no reason to lose the frame";
        EXPECT_GT(a.dts, last);
        last = a.dts;
    }
    EXPECT_EQ(85000, last - T0) << "the stream goes on at its own place";
    Out v1 = map(&tl, TIMELINE_VIDEO, 2000, T0, 80);
    Out v2 = map(&tl, TIMELINE_VIDEO, 2000, T0, 80);
    EXPECT_EQ(v1.dts + 1000, v2.dts);
    EXPECT_EQ(79000, v2.off) << "the presentation time stays where it was";

    // A loop of a transport stream whose audio overlaps the loop before by
    // 20.5 ms: the frame 0.8 ms after the last one out would share its
    // millisecond on an FLV destination.
    PROXY_TIMELINE ts;
    timeline_init(&ts, TIMELINE_COMMON);
    timeline_set_clock(&ts, TIMELINE_AUDIO, 33, 90000, false, 0);
    Out a1 = map(&ts, TIMELINE_AUDIO, 90000, T0 + 100);
    Out lost = map(&ts, TIMELINE_AUDIO, 90000 - 1845, T0 + 200);
    Out a2 = map(&ts, TIMELINE_AUDIO, 90000 - 1845 + 1920, T0 + 300);
    EXPECT_FALSE(lost.ok) << "20.5 ms back: dropped";
    ASSERT_TRUE(a2.ok);
    EXPECT_EQ(a1.dts + 1000, a2.dts);
}

// MJPEG has no stamps: arrival times stand in, with all the network's jitter.
// Smoothed, the pictures keep the stream's rate, on whole intervals (a lost
// picture leaves its slot empty), near their arrival; after a stall they are
// placed at their arrival again.
TEST(TimelineMap, ArrivalStampsAreSmoothed)
{
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_INDEPENDENT);
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 1000, false, 0);
    timeline_set_smoothing(&tl, TIMELINE_VIDEO, true);
    // 25 fps captured, each arriving 0 to 30 ms late (a fixed pseudo-random
    // walk), picture 120 lost on the way.
    const int jitter[] = {0, 25, 3, 30, 12, 0, 28, 7, 19, 1, 30, 14, 22, 5, 27, 9, 0, 30, 16, 2};
    std::vector<int64_t> out;
    std::vector<int64_t> arrivals;
    int i = 0;
    for (; i < 200; i++) {
        if (i == 120) {
            continue;
        }
        int64_t arrival_ms = 7000 + i * 40 + jitter[i % 20];
        Out o = map(&tl, TIMELINE_VIDEO, arrival_ms, T0 + (arrival_ms - 7000) * 1000);
        ASSERT_TRUE(o.ok);
        out.push_back(o.dts);
        arrivals.push_back(T0 + (arrival_ms - 7000) * 1000);
    }
    int doubles = 0;
    // Once the rate is known (its mean over the last 32 intervals).
    for (size_t k = 40; k < out.size(); k++) {
        int64_t step = out[k] - out[k - 1];
        // A lost picture makes the mean a little long for 32 intervals.
        bool one = step >= 39000 && step <= 42000;
        bool two = step >= 78000 && step <= 84000;
        EXPECT_TRUE(one || two) << "frame " << k << " steps " << step;
        doubles += two ? 1 : 0;
        EXPECT_LE(llabs(out[k] - arrivals[k]), 60000) << "near its arrival, frame " << k;
    }
    // The lost picture's slot stays empty unless the grid ran that much
    // ahead of the arrivals.
    EXPECT_LE(doubles, 4);
    // Two seconds without pictures, then they come on time again.
    int64_t arrival_ms = 7000 + (i + 50) * 40;
    Out after = map(&tl, TIMELINE_VIDEO, arrival_ms, T0 + (arrival_ms - 7000) * 1000);
    EXPECT_EQ(T0 + (arrival_ms - 7000) * 1000, after.dts) << "placed at its arrival after the stall";
}
