/*
 * Checks the sys_os wrappers: semaphores that act as mutexes (count 1) and signals (count 0),
 * thread start, the millisecond, rate and NTP clocks, the parsing of /proc/uptime text, and errno
 * reporting. Two local helpers give independent views. sem_value reads a handle's count straight
 * from POSIX, and mono_ms is a 64-bit monotonic reference that the wrapping 32-bit clocks are
 * compared against modulo 2^32.
 */
#include "base/sys_os.h"

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Casts the opaque handle to sem_t*, so these checks hold only while the handles are POSIX
// semaphores. v stays -1 if sem_getvalue fails.
int sem_value(void* s)
{
    int v = -1;
    sem_getvalue((sem_t*)s, &v);
    return v;
}

uint64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250 ms. It is kept in 64 bits, so unlike
    // sys_os_get_ms it does not wrap.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

TEST(SysOsSem, NullHandlesFailOrAreIgnored)
{
    // With null handles, lock and wait report -1, while unlock, post and destroy return nothing
    // and must simply return.
    EXPECT_EQ(-1, sys_os_lock_mutex(NULL));
    EXPECT_EQ(-1, sys_os_wait_sig(NULL));
    sys_os_unlock_mutex(NULL);
    sys_os_post_sig(NULL);
    sys_os_destroy_sem(NULL);
}

TEST(SysOsSem, InitialValues)
{
    void* m = sys_os_create_mutex();
    void* s = sys_os_create_sig();
    ASSERT_NE(nullptr, m);
    ASSERT_NE(nullptr, s);
    // A free mutex counts 1, and a lock takes it to 0.
    EXPECT_EQ(1, sem_value(m));
    EXPECT_EQ(0, sem_value(s));
    EXPECT_EQ(0, sys_os_lock_mutex(m));
    EXPECT_EQ(0, sem_value(m));
    sys_os_unlock_mutex(m);
    EXPECT_EQ(1, sem_value(m));
    sys_os_destroy_sem(m);
    sys_os_destroy_sem(s);
}

// Posts that find no waiter are kept and satisfy later waits at once.
TEST(SysOsSem, SignalCountsPosts)
{
    void* s = sys_os_create_sig();
    ASSERT_NE(nullptr, s);
    sys_os_post_sig(s);
    sys_os_post_sig(s);
    // Two posts with no waiter leave the count at 2, so these two waits return 0 without blocking.
    EXPECT_EQ(0, sys_os_wait_sig(s));
    EXPECT_EQ(0, sys_os_wait_sig(s));
    // A third wait would block: nothing is left to take.
    EXPECT_EQ(0, sem_value(s));

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(0, sys_os_wait_sig(s));
        woke = true;
    });
    // The 20 ms pause lets the waiter reach its wait. woke still false shows it is blocked, until
    // the post below releases it.
    usleep(20 * 1000);
    EXPECT_FALSE(woke.load());
    sys_os_post_sig(s);
    waiter.join();
    EXPECT_TRUE(woke.load());
    sys_os_destroy_sem(s);
}

TEST(SysOsSem, MutexExcludesOtherThreads)
{
    void* m = sys_os_create_mutex();
    ASSERT_NE(nullptr, m);
    long counter = 0;  // deliberately plain: only the mutex protects it
    const int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                ASSERT_EQ(0, sys_os_lock_mutex(m));
                // The read and the write are separate steps, so any interleaving the mutex failed
                // to stop would lose increments and leave the total below 4 × 20000 = 80000.
                long v = counter;
                counter = v + 1;
                sys_os_unlock_mutex(m);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ((long)kThreads * kRounds, counter);
    sys_os_destroy_sem(m);
}

namespace {

struct ThreadArg {
    void* done;
    std::atomic<int> seen{0};
};

void* thread_entry(void* p)
{
    ThreadArg* a = (ThreadArg*)p;
    // seen is written before the post, and main reads it only after its wait returns.
    a->seen = 42;
    sys_os_post_sig(a->done);
    return NULL;
}

}  // namespace

TEST(SysOsThread, RunsEntryWithArgument)
{
    ThreadArg arg;
    arg.done = sys_os_create_sig();
    ASSERT_NE(nullptr, arg.done);
    pthread_t tid = sys_os_create_thread(thread_entry, &arg);
    EXPECT_NE((pthread_t)0, tid);
    EXPECT_EQ(0, sys_os_wait_sig(arg.done));
    EXPECT_EQ(42, arg.seen.load());
    sys_os_destroy_sem(arg.done);
}

TEST(SysOsClock, MsFollowsMonotonicClock)
{
    uint64_t before = mono_ms();
    uint32_t ms = sys_os_get_ms();
    uint64_t after = mono_ms();
    // Compare modulo 2^32: the function wraps, the reference does not.
    EXPECT_LE((uint32_t)(ms - (uint32_t)before), (uint32_t)(after - before));

    uint32_t a = sys_os_get_ms();
    usleep(20 * 1000);
    uint32_t b = sys_os_get_ms();
    // The unsigned difference stays correct across a wrap between a and b.
    EXPECT_GE((uint32_t)(b - a), 20u);
}

TEST(SysOsClock, RateClockFollowsMonotonicClock)
{
    uint64_t before = mono_ms();
    uint32_t r = sys_os_get_rate_clock(1000);
    uint64_t after = mono_ms();
    // Rounding to the nearest tick may put it one millisecond ahead.
    EXPECT_LE((uint32_t)(r - (uint32_t)before), (uint32_t)(after - before) + 1);
    EXPECT_EQ(0u, sys_os_get_rate_clock(0));
}

TEST(SysOsClock, RateClockConversion)
{
    // Worked numbers: 10.5 s at 90000 Hz is 945000. Half a tick at 8000 Hz is 62500 ns, because
    // 62500 × 8000 is half of 10^9. 999999999 ns × 192000 needs 64 bits and rounds up to a full
    // second. 47722 × 90000 = 4294980000 wraps to 12704. A rate of zero or below gives 0.
    struct Case {
        int64_t sec;
        long nsec;
        int rate;
        uint32_t expect;
    } cases[] = {
        {10, 500000000, 90000, 10u * 90000u + 45000u},
        {0, 62500, 8000, 1},           // exactly half a tick rounds up
        {0, 62499, 8000, 0},           // just under half rounds down
        {3, 999999999, 192000, 4u * 192000u},  // rate × nsec needs 64 bits
        {47722, 0, 90000, (uint32_t)(47722ull * 90000ull)},  // the product wraps in 32 bits
        {5, 0, 0, 0},
        {5, 0, -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, sys_os_rate_clock_at(c.sec, c.nsec, c.rate))
            << c.sec << " s " << c.nsec << " ns at " << c.rate;
    }
}

TEST(SysOsClock, NtpIsWallClockSince1900InMs)
{
    time_t t0 = time(NULL);
    uint64_t ntp = sys_os_get_ntp_ms();
    time_t t1 = time(NULL);
    EXPECT_EQ(0u, ntp % 1000u);
    // Dropping six decimal digits and the 2208988800 seconds between 1900 and 1970 gives Unix
    // seconds, which must lie between the two time() readings taken around the call.
    uint64_t unix_s = ntp / 1000000u - 2208988800ull;
    EXPECT_GE(unix_s, (uint64_t)t0);
    EXPECT_LE(unix_s, (uint64_t)t1);
}

TEST(SysOsUptime, Parse)
{
    struct Case {
        const char* text;
        int64_t expect;  // -1: falls back to the wall clock
    } cases[] = {
        {"12345.67 54321.00\n", 12345},
        {"0.99 1.00\n", 0},
        {"7 ", 7},
        {"12345.67", -1},       // no space
        {"12345.67\n8 9", -1},  // line end before the space
        {"12\r 3", -1},
        {"", -1},
        {" 12", -1},            // nothing before the space
        {"abc 12", -1},
        {"-5 1", -1},
        {"1e300 1", -1},
        {"nan 1", -1},
    };
    // Only the integer part of the first field counts, and it must end at a space: "0.99 1.00"
    // gives 0. A row that falls back is checked by bracketing it between two wall-clock readings.
    for (const Case& c : cases) {
        time_t t0 = time(NULL);
        int64_t v = sys_os_parse_uptime(c.text);
        time_t t1 = time(NULL);
        if (c.expect >= 0) {
            EXPECT_EQ(c.expect, v) << "'" << c.text << "'";
        } else {
            EXPECT_GE(v, (int64_t)t0) << "'" << c.text << "'";
            EXPECT_LE(v, (int64_t)t1) << "'" << c.text << "'";
        }
    }
    time_t t0 = time(NULL);
    // NULL text falls back to the wall clock too.
    EXPECT_GE(sys_os_parse_uptime(NULL), (int64_t)t0);
}

TEST(SysOsUptime, MatchesProcUptime)
{
    FILE* fp = fopen("/proc/uptime", "rb");
    if (!fp) {
        // Skipped where there is no /proc, for example on systems without procfs.
        GTEST_SKIP() << "no /proc/uptime";
    }
    double up = 0;
    ASSERT_EQ(1, fscanf(fp, "%lf", &up));
    fclose(fp);
    int64_t v = sys_os_get_uptime();
    EXPECT_GE(v, (int64_t)up);
    // The upper bound only rules out a value taken from a wrong source such as the wall clock.
    EXPECT_LE(v, (int64_t)up + 60);  // generous: only catches a wrong source
}

TEST(SysOsErr, ReportsCallingThreadErrno)
{
    errno = ENOENT;
    EXPECT_EQ(ENOENT, sys_os_get_errno());
    // errno is set again so the second check does not depend on errno surviving the first
    // assertion.
    errno = ENOENT;
    EXPECT_EQ(std::string(strerror(ENOENT)), sys_os_get_errstr());
}
