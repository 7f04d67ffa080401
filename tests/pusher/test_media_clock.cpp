#include "pusher/media_clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

// The first frame anchors the clock; later frames are due at their media
// time from there, late or not, until the lag passes the limit: then the
// clock moves once, for everyone, and says so.
TEST(MediaClock, AnchorsOnceAndMovesOnlyAfterALongLag)
{
    MEDIA_CLOCK c;
    media_clock_init(&c, 7);
    const int64_t now0 = 1000000000;
    EXPECT_EQ(now0, media_clock_deadline(&c, 500000, now0)) << "the first frame is due now";
    EXPECT_EQ(now0 + 40000, media_clock_deadline(&c, 540000, now0));
    // Late by 2 s: still due where it was (it goes at once, the timeline stays).
    EXPECT_EQ(now0 + 100000, media_clock_deadline(&c, 600000, now0 + 2100000));
    EXPECT_EQ(0u, c.reanchors.load());

    LogCapture log;
    int64_t now = now0 + 100000 + MEDIA_CLOCK_MAX_LAG_US + 1000;
    EXPECT_EQ(now, media_clock_deadline(&c, 600000, now));
    EXPECT_EQ(1u, c.reanchors.load());
    EXPECT_EQ(1u, log.count("media_clock_deadline, session 7 fell 3001 ms behind its media")) << log.text();
    // The other medium, just as late before the move, now is not.
    EXPECT_EQ(now - 20000, media_clock_deadline(&c, 580000, now));
    EXPECT_EQ(1u, c.reanchors.load());
}

// Two senders noticing the same lag at once move the clock once.
TEST(MediaClock, ConcurrentLateSendersMoveItOnce)
{
    for (int round = 0; round < 50; round++) {
        MEDIA_CLOCK c;
        media_clock_init(&c, 1);
        media_clock_deadline(&c, 0, 0);
        std::atomic<int> go(0);
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++) {
            ts.emplace_back([&, i]() {
                while (go.load() == 0) {
                }
                media_clock_deadline(&c, 40000 * i, 10 * 1000000);
            });
        }
        go = 1;
        for (std::thread& t : ts) {
            t.join();
        }
        EXPECT_EQ(1u, c.reanchors.load());
    }
}
