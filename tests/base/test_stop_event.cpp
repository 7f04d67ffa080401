#include "base/stop_event.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_os.h"

// A wait that nobody stops lasts its time, on the monotonic clock.
TEST(StopEvent, WaitLastsItsTimeUnlessStopped)
{
    STOP_EVENT ev;
    ASSERT_TRUE(stop_event_init(&ev));
    int64_t t0 = sys_os_get_us();
    EXPECT_FALSE(stop_event_wait_for(&ev, 50000));
    int64_t waited = sys_os_get_us() - t0;
    EXPECT_GE(waited, 50000);
    EXPECT_FALSE(stop_event_wait_until(&ev, t0));  // a deadline in the past returns at once
    EXPECT_FALSE(stop_event_is_set(&ev));
    stop_event_destroy(&ev);
}

// One set wakes every waiter at once, however many, and every later wait
// returns at once: a stop is never used up by the first thread it wakes.
TEST(StopEvent, SetWakesEveryWaiterForGood)
{
    STOP_EVENT ev;
    ASSERT_TRUE(stop_event_init(&ev));
    std::atomic<int> woken(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; i++) {
        waiters.emplace_back([&]() {
            if (stop_event_wait_for(&ev, 30000000)) {
                woken++;
            }
        });
    }
    usleep(100000);
    int64_t t0 = sys_os_get_us();
    stop_event_set(&ev);
    stop_event_set(&ev);  // a second set changes nothing
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(8, woken.load());
    EXPECT_LT(sys_os_get_us() - t0, 2000000);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(stop_event_wait_for(&ev, 30000000));
    }
    stop_event_destroy(&ev);
}

TEST(SysOsClock, MicrosecondsAreMonotonicAndMatchMilliseconds)
{
    int64_t us = sys_os_get_us();
    uint32_t ms = sys_os_get_ms();
    EXPECT_LE((uint32_t)(us / 1000) - ms + 1, 2u);
    int64_t prev = us;
    for (int i = 0; i < 1000; i++) {
        int64_t now = sys_os_get_us();
        ASSERT_GE(now, prev);
        prev = now;
    }
}
