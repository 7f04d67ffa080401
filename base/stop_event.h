// A one-way stop request that any number of threads can wait on with a
// deadline: set once, it stays set, and every wait (present or future)
// returns at once.
#pragma once

#include <stdint.h>

#include <atomic>

struct STOP_EVENT {
    std::atomic<bool> set;
    void* sig;  // semaphore; every woken waiter posts it again for the next
};

// false when the semaphore cannot be created.
bool stop_event_init(STOP_EVENT* ev);
void stop_event_destroy(STOP_EVENT* ev);
void stop_event_set(STOP_EVENT* ev);
bool stop_event_is_set(const STOP_EVENT* ev);
// Sleeps until the monotonic time deadline_us (sys_os_get_us) or the stop;
// true when stopped.
bool stop_event_wait_until(STOP_EVENT* ev, int64_t deadline_us);
// The same for a duration in microseconds.
bool stop_event_wait_for(STOP_EVENT* ev, int64_t us);
