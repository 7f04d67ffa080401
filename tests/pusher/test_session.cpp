#include "pusher/session.h"

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "base/ppstack.h"
#include "support/log_capture.h"
#include "session_test_util.h"

namespace {

class SessionPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tavrixrua_pool_init()); }
    void TearDown() override { tavrixrua_pool_deinit(); }

    static uint32_t idle() { return pps_node_count(tavrixrua_free_list()); }
    static uint32_t used() { return pps_node_count(tavrixrua_used_list()); }

    static std::vector<PUSHER_RUA*> walk()
    {
        std::vector<PUSHER_RUA*> out;
        for (PUSHER_RUA* r = tavrixrua_lookup_start(); r != NULL; r = tavrixrua_lookup_next(r)) {
            out.push_back(r);
        }
        tavrixrua_lookup_end();
        return out;
    }

    static PUSHER_CFG make_cfg(const char* src, const char* dst, uint8_t flags)
    {
        PUSHER_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        snprintf(cfg.srcurl, sizeof(cfg.srcurl), "%s", src);
        snprintf(cfg.dsturl, sizeof(cfg.dsturl), "%s", dst);
        cfg.flags = flags;
        return cfg;
    }
};

}  // namespace

TEST(MediaParseUrl, NetworkSchemes)
{
    const char* network[] = {"rtsp://h/x", "http://h/x", "https://h/x", "rtmp://h/x",  "rtmpt://h/x", "rtmps://h/x",
                             "rtmpe://h/x", "rtmpfp://h/x", "rtmpte://h/x", "rtmpts://h/x", "srt://h:1"};
    for (const char* url : network) {
        EXPECT_TRUE(media_is_network_url(url)) << url;
    }
    const char* other[] = {"/tmp/clip.mp4", "clip.mkv", "RTSP://h/x", "rtsps://h/x", "ftp://h/x", "rtsp:/h", ""};
    for (const char* url : other) {
        EXPECT_FALSE(media_is_network_url(url)) << url;
    }
}

TEST_F(SessionPool, UnitsAreZeroedListedAndIndexed)
{
    LogCapture log;
    PUSHER_RUA* a = tavrixrua_get_idle_rua();
    PUSHER_RUA* b = tavrixrua_get_idle_rua();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tavrixrua_get_idle_rua(), nullptr);
    EXPECT_TRUE(log.has("tavrixrua_get_idle_rua, don't have idle rua!!!\r\n"));

    EXPECT_NE(tavrixrua_get_index(a), tavrixrua_get_index(b));
    EXPECT_EQ(tavrixrua_get_by_index(tavrixrua_get_index(a)), a);
    EXPECT_EQ(tavrixrua_get_by_index(tavrixrua_get_index(b)), b);
    EXPECT_EQ(tavrixrua_get_by_index(-1), nullptr);

    tavrixrua_set_online(a);
    EXPECT_TRUE(a->state.load() & RUA_STATE_USED);
    EXPECT_EQ(walk(), std::vector<PUSHER_RUA*>{a});

    // Dirty the unit; it comes back zeroed.
    snprintf(a->srcurl, sizeof(a->srcurl), "left over");
    a->samplerate = 44100;
    tavrixrua_free_rua(a);
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(idle(), 1u);
    PUSHER_RUA* again = tavrixrua_get_idle_rua();
    EXPECT_EQ(again, a) << "a freed unit goes back to the head of the free list";
    EXPECT_EQ(again->srcurl[0], '\0');
    EXPECT_EQ(again->samplerate, 0);
    EXPECT_EQ(again->state.load(), 0);

    tavrixrua_free_rua(again);
    tavrixrua_free_rua(b);
    EXPECT_EQ(idle(), (uint32_t)MAX_PUSHERS);
}

TEST_F(SessionPool, OnlyTheFirstFailureReportOfARunRestartsIt)
{
    LogCapture log;
    g_media_cfg.reconn_interval = 0;  // no sleep in the restart
    ASSERT_TRUE(tavrix_task_init());

    PUSHER_RUA* rua = tavrixrua_get_idle_rua();
    ASSERT_NE(rua, nullptr);
    tavrixrua_set_online(rua);
    rua_set_bits(rua->state, RUA_STATE_RUNNING);

    // Two threads of the session fail at once; a third report comes late.
    media_commit_reconn(rua);
    media_commit_reconn(rua);
    EXPECT_FALSE(rua_running(rua));
    EXPECT_TRUE(wait_for([&] { return log.has("tavrix_reconn, exit"); }));
    media_commit_reconn(rua);  // the unit is free and zeroed: not running

    tavrix_task_stop();
    tavrix_task_deinit();
    EXPECT_EQ(log.count("tavrix_reconn, enter\r\n"), 1u);
    EXPECT_TRUE(log.has("tavrix_task, exit\r\n"));
    EXPECT_EQ(idle(), (uint32_t)MAX_PUSHERS) << "the failed run's unit is back in the pool";
    EXPECT_EQ(used(), 0u);
}

TEST_F(SessionPool, StopDiscardsQueuedReconnects)
{
    LogCapture log;
    g_media_cfg.reconn_interval = 1;
    ASSERT_TRUE(tavrix_task_init());
    PUSHER_RUA* a = tavrixrua_get_idle_rua();
    PUSHER_RUA* b = tavrixrua_get_idle_rua();
    tavrixrua_set_online(a);
    tavrixrua_set_online(b);
    a->state.fetch_or(RUA_STATE_RUNNING);
    b->state.fetch_or(RUA_STATE_RUNNING);
    media_commit_reconn(a);
    media_commit_reconn(b);
    // The first restart may be under way (its sleep finishes first); the
    // second one is never started.
    tavrix_task_stop();
    tavrix_task_deinit();
    EXPECT_LE(log.count("tavrix_reconn, enter\r\n"), 1u);
    EXPECT_EQ(log.count("tavrix_reconn, enter\r\n"), log.count("tavrix_reconn, exit\r\n"));
}

TEST_F(SessionPool, StartFailuresReleaseTheUnitAndMaskPasswords)
{
    struct Case {
        const char* src;
        uint8_t flags;
        const char* log;
        const char* out;  // standard output, or NULL
    };
    const Case cases[] = {
        {"/nonexistent/dir/clip.mp4", PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO,
         "tavrix_init, invalid src /nonexistent/dir/clip.mp4\r\n", "/nonexistent/dir/clip.mp4 open failed!!!\r\n"},
        {"rtsp://viewer:secret@127.0.0.1:1/cam", PUSHER_CFG_VIDEO,
         "tavrix_init, rtsp://viewer:***@127.0.0.1:1/cam, media_media_init failed\r\n", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        LogCapture log;
        PUSHER_CFG cfg = make_cfg(c.src, "rtmp://127.0.0.1:1/live/x", c.flags);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tavrix_init(&cfg));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.has(c.log)) << log.text();
        if (c.out) {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("start pusher"), std::string::npos);
        EXPECT_FALSE(log.has("secret"));
        EXPECT_EQ(idle(), (uint32_t)MAX_PUSHERS);
        EXPECT_EQ(used(), 0u);
    }
}

TEST_F(SessionPool, UninitOfAnEntryWithoutSessionDoesNothing)
{
    PUSHER_CFG cfg = make_cfg("/x.mp4", "rtmp://127.0.0.1/live/x", 0);
    tavrix_uninit(&cfg);
    EXPECT_EQ(idle(), (uint32_t)MAX_PUSHERS);
}
