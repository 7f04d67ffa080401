#include "base/hqueue.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Aborts the test binary when a blocking test has not finished in time, so
// a lost wake-up shows up as a failure instead of a hang.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lk(mu_);
              if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "watchdog: test blocked for %d s\n", seconds);
                  abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Unit {
    uint32_t producer;
    uint32_t seq;
    uint64_t payload;
};

Unit make_unit(uint32_t producer, uint32_t seq)
{
    return Unit{producer, seq, ((uint64_t)producer << 32) | seq};
}

}  // namespace

TEST(HQueue, RejectsUnusableShapes)
{
    EXPECT_EQ(nullptr, hqCreate(0, 8, 0));
    EXPECT_EQ(nullptr, hqCreate(1, 8, 0));
    EXPECT_EQ(nullptr, hqCreate(4, 0, 0));
}

TEST(HQueue, NullArguments)
{
    Unit u = make_unit(0, 0);
    EXPECT_EQ(0, hqBufPut(NULL, &u));
    EXPECT_EQ(0, hqBufGet(NULL, &u));
    EXPECT_EQ(1, hqBufIsEmpty(NULL));
    EXPECT_EQ(0u, hqBufPutFailCount(NULL));
    hqDelete(NULL);

    HQUEUE* q = hqCreate(4, sizeof(Unit), 0);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, hqBufPut(q, NULL));
    EXPECT_EQ(0, hqBufGet(q, NULL));
    hqDelete(q);
}

// Without HQ_PUT_WAIT a full queue refuses at once; it holds unit_num - 1.
TEST(HQueue, CapacityAndImmediateRefusal)
{
    for (unsigned flags : {0u, (unsigned)HQ_GET_WAIT, (unsigned)HQ_NO_EVENT}) {
        SCOPED_TRACE(flags);
        HQUEUE* q = hqCreate(4, sizeof(Unit), flags);
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(1, hqBufIsEmpty(q));
        for (uint32_t i = 0; i < 3; i++) {
            Unit u = make_unit(0, i);
            EXPECT_EQ(1, hqBufPut(q, &u));
        }
        EXPECT_EQ(0, hqBufIsEmpty(q));
        Unit extra = make_unit(0, 99);
        EXPECT_EQ(0, hqBufPut(q, &extra));
        EXPECT_EQ(0, hqBufPut(q, &extra));
        EXPECT_EQ(2u, hqBufPutFailCount(q));
        for (uint32_t i = 0; i < 3; i++) {
            Unit u = {};
            ASSERT_EQ(1, hqBufGet(q, &u));
            EXPECT_EQ(i, u.seq);
            EXPECT_EQ(((uint64_t)0 << 32) | i, u.payload);
        }
        EXPECT_EQ(1, hqBufIsEmpty(q));
        hqDelete(q);
    }
}

// Without HQ_GET_WAIT an empty queue returns at once.
TEST(HQueue, EmptyGetReturnsAtOnce)
{
    for (unsigned flags : {0u, (unsigned)HQ_PUT_WAIT, (unsigned)(HQ_NO_EVENT | HQ_GET_WAIT)}) {
        SCOPED_TRACE(flags);
        HQUEUE* q = hqCreate(4, sizeof(Unit), flags);
        ASSERT_NE(nullptr, q);
        Unit u = make_unit(7, 7);
        EXPECT_EQ(0, hqBufGet(q, &u));
        EXPECT_EQ(7u, u.seq);  // untouched
        hqDelete(q);
    }
}

// Slots are reused many times around the ring without losing order.
TEST(HQueue, FifoAcrossManyWraps)
{
    HQUEUE* q = hqCreate(5, sizeof(Unit), 0);
    ASSERT_NE(nullptr, q);
    uint32_t next_put = 0, next_get = 0;
    for (int round = 0; round < 50; round++) {
        int n = 1 + round % 4;
        for (int i = 0; i < n; i++) {
            Unit u = make_unit(1, next_put);
            ASSERT_EQ(1, hqBufPut(q, &u));
            next_put++;
        }
        for (int i = 0; i < n; i++) {
            Unit u = {};
            ASSERT_EQ(1, hqBufGet(q, &u));
            ASSERT_EQ(next_get, u.seq);
            next_get++;
        }
    }
    EXPECT_EQ(1, hqBufIsEmpty(q));
    hqDelete(q);
}

TEST(HQueue, BlockingGetResumesOnPut)
{
    Watchdog dog(30);
    HQUEUE* q = hqCreate(4, sizeof(Unit), HQ_GET_WAIT);
    ASSERT_NE(nullptr, q);
    std::atomic<bool> got{false};
    Unit out = {};
    std::thread consumer([&] {
        EXPECT_EQ(1, hqBufGet(q, &out));
        got = true;
    });
    usleep(20 * 1000);
    EXPECT_FALSE(got.load());  // nothing was put yet
    Unit in = make_unit(3, 42);
    EXPECT_EQ(1, hqBufPut(q, &in));
    consumer.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(42u, out.seq);
    EXPECT_EQ(3u, out.producer);
    hqDelete(q);
}

TEST(HQueue, BlockingPutResumesOnGet)
{
    Watchdog dog(30);
    HQUEUE* q = hqCreate(4, sizeof(Unit), HQ_PUT_WAIT | HQ_GET_WAIT);
    ASSERT_NE(nullptr, q);
    for (uint32_t i = 0; i < 3; i++) {
        Unit u = make_unit(0, i);
        ASSERT_EQ(1, hqBufPut(q, &u));
    }
    std::atomic<bool> stored{false};
    std::thread producer([&] {
        Unit u = make_unit(0, 3);
        EXPECT_EQ(1, hqBufPut(q, &u));
        stored = true;
    });
    usleep(20 * 1000);
    EXPECT_FALSE(stored.load());  // the queue is still full
    for (uint32_t i = 0; i < 4; i++) {
        Unit u = {};
        ASSERT_EQ(1, hqBufGet(q, &u));
        EXPECT_EQ(i, u.seq);
    }
    producer.join();
    EXPECT_TRUE(stored.load());
    EXPECT_EQ(0u, hqBufPutFailCount(q));
    hqDelete(q);
}

// Several producers into a small waiting queue: nothing lost, nothing
// duplicated, and each producer's units arrive in the order it put them.
TEST(HQueue, ManyProducersKeepTheirOrder)
{
    Watchdog dog(60);
    const uint32_t kProducers = 4, kPerProducer = 5000;
    HQUEUE* q = hqCreate(8, sizeof(Unit), HQ_PUT_WAIT | HQ_GET_WAIT);
    ASSERT_NE(nullptr, q);
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; p++) {
        producers.emplace_back([q, p] {
            for (uint32_t i = 0; i < kPerProducer; i++) {
                Unit u = make_unit(p, i);
                ASSERT_EQ(1, hqBufPut(q, &u));
            }
        });
    }
    std::vector<uint32_t> next(kProducers, 0);
    for (uint32_t n = 0; n < kProducers * kPerProducer; n++) {
        Unit u = {};
        ASSERT_EQ(1, hqBufGet(q, &u));
        ASSERT_LT(u.producer, kProducers);
        ASSERT_EQ(next[u.producer], u.seq) << "producer " << u.producer;
        ASSERT_EQ(((uint64_t)u.producer << 32) | u.seq, u.payload);
        next[u.producer]++;
    }
    for (auto& th : producers) {
        th.join();
    }
    EXPECT_EQ(1, hqBufIsEmpty(q));
    EXPECT_EQ(0u, hqBufPutFailCount(q));
    hqDelete(q);
}

// A post only wakes a waiter: frames that pass without anyone waiting leave
// no stale wake-ups behind, and a waiter is woken exactly once.
TEST(HQueue, WakesOnlyWhoWaits)
{
    Watchdog dog(20);
    HQUEUE* q = hqCreate(8, sizeof(Unit), HQ_GET_WAIT | HQ_PUT_WAIT);
    ASSERT_NE(nullptr, q);
    for (uint32_t i = 0; i < 1000; i++) {
        Unit u = make_unit(0, i);
        ASSERT_EQ(1, hqBufPut(q, &u));
        ASSERT_EQ(1, hqBufGet(q, &u));
        ASSERT_EQ(i, u.seq);
    }
    EXPECT_EQ(0u, hqBufWakeCount(q));

    std::atomic<int> got(0);
    std::thread consumer([&]() {
        Unit u = {};
        if (hqBufGet(q, &u) == 1 && u.seq == 42) {
            got = 1;
        }
    });
    usleep(100000);  // the consumer is waiting by now
    Unit u = make_unit(0, 42);
    ASSERT_EQ(1, hqBufPut(q, &u));
    consumer.join();
    EXPECT_EQ(1, got.load());
    EXPECT_EQ(1u, hqBufWakeCount(q));
    hqDelete(q);
}

// Producer and consumer racing on a tiny queue, each side waiting in turn:
// no wake-up is lost (the watchdog would fire) and nothing is reordered.
TEST(HQueue, NoLostWakeUpsUnderContention)
{
    Watchdog dog(60);
    HQUEUE* q = hqCreate(2, sizeof(Unit), HQ_GET_WAIT | HQ_PUT_WAIT);
    ASSERT_NE(nullptr, q);
    const uint32_t n = 200000;
    std::thread producer([&]() {
        for (uint32_t i = 0; i < n; i++) {
            Unit u = make_unit(1, i);
            hqBufPut(q, &u);
        }
    });
    uint32_t bad = 0;
    for (uint32_t i = 0; i < n; i++) {
        Unit u = {};
        ASSERT_EQ(1, hqBufGet(q, &u));
        bad += u.seq != i;
    }
    producer.join();
    EXPECT_EQ(0u, bad);
    hqDelete(q);
}
