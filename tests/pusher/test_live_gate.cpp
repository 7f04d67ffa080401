// Where a live source's frames begin on a session's clock: from the first key
// frame, parameter sets kept for it, audio not before it, times relative to
// the session's origin with the source's spacing, and a lost picture making
// video wait for the next key frame.
#include "pusher/live_gate.h"

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

const int64_t SRC = 7000000000LL;  // source times, on the proxy's line
const int64_t START = 100000000LL;  // when the session's pipeline started

uint8_t payload[64] = {1, 2, 3};
uint8_t sets[16] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};

MEDIA_FRAME frame(int type, int flags, int64_t t)
{
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = (flags & MEDIA_FRAME_PARAM_SETS) ? sets : payload;
    f.len = (flags & MEDIA_FRAME_PARAM_SETS) ? 12 : 64;
    f.type = type;
    f.flags = flags;
    f.dts_us = t;
    return f;
}

struct Passed {
    int type;
    int flags;
    int64_t t;
};

std::vector<Passed> pass(LIVE_GATE* g, const MEDIA_FRAME& in, int64_t now)
{
    MEDIA_FRAME out[2];
    int n = live_gate_pass(g, &in, now, out);
    std::vector<Passed> v;
    for (int i = 0; i < n; i++) {
        v.push_back({out[i].type, out[i].flags, out[i].dts_us});
    }
    return v;
}

}  // namespace

TEST(LiveGate, VideoBeginsAtAKeyFrameWithItsParameterSets)
{
    LIVE_GATE g;
    ASSERT_TRUE(live_gate_init(&g, true, false, START));
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_PARAM_SETS, 0), START).empty()) << "held";
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_VIDEO, 0, SRC), START).empty()) << "a P picture cannot start";
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_AUDIO, 0, SRC + 10000), START).empty()) << "no audio before the picture";
    std::vector<Passed> v = pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_KEY, SRC + 40000), START + 500000);
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(MEDIA_FRAME_PARAM_SETS, v[0].flags);
    EXPECT_EQ(0, v[0].t);
    EXPECT_EQ(MEDIA_FRAME_KEY, v[1].flags);
    EXPECT_EQ(0, v[1].t) << "nothing else runs on the session's clock: it starts at 0";
    // Audio of the same instants, and frames of a burst, keep their spacing.
    v = pass(&g, frame(MEDIA_TYPE_AUDIO, 0, SRC + 60000), START + 900000);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(20000, v[0].t);
    v = pass(&g, frame(MEDIA_TYPE_VIDEO, 0, SRC + 80000), START + 900000);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(40000, v[0].t);
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_AUDIO, 0, SRC + 30000), START + 900000).empty())
        << "sound from before the first picture";
    live_gate_free(&g);
}

// With silence generated on the session's clock from the pipeline's start,
// the first picture is placed at its arrival on that clock.
TEST(LiveGate, AlignedToTheSessionClockWhenItGeneratesMedia)
{
    LIVE_GATE g;
    ASSERT_TRUE(live_gate_init(&g, true, true, START));
    std::vector<Passed> v = pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_KEY, SRC), START + 1500000);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(1500000, v[0].t);
    live_gate_free(&g);
}

TEST(LiveGate, AudioOnlySessionsBeginWithTheFirstSound)
{
    LIVE_GATE g;
    ASSERT_TRUE(live_gate_init(&g, false, false, START));
    std::vector<Passed> v = pass(&g, frame(MEDIA_TYPE_AUDIO, 0, SRC), START);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(0, v[0].t);
    live_gate_free(&g);
}

// A picture that could not be queued leaves the next ones undecodable:
// video waits for a key frame (its sets held for it), audio goes on.
TEST(LiveGate, LostPictureWaitsForTheNextKeyFrame)
{
    LIVE_GATE g;
    ASSERT_TRUE(live_gate_init(&g, true, false, START));
    ASSERT_EQ(1u, pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_KEY, SRC), START).size());
    live_gate_lost(&g, MEDIA_TYPE_VIDEO);
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_VIDEO, 0, SRC + 40000), START).empty());
    EXPECT_EQ(1u, pass(&g, frame(MEDIA_TYPE_AUDIO, 0, SRC + 50000), START).size());
    EXPECT_TRUE(pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_PARAM_SETS, SRC + 80000), START).empty());
    std::vector<Passed> v = pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_KEY, SRC + 80000), START);
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(MEDIA_FRAME_PARAM_SETS, v[0].flags);
    EXPECT_EQ(80000, v[1].t);
    // Sets in mid-stream go on at once, never before the last picture.
    v = pass(&g, frame(MEDIA_TYPE_VIDEO, MEDIA_FRAME_PARAM_SETS, SRC), START);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(80000, v[0].t);
    live_gate_free(&g);
}
