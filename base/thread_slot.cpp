#include "base/thread_slot.h"

#include <unistd.h>

namespace {

// Held by the slot while the creator has not stored the real id yet: a
// thread that ends before that still finds a non-zero value to clear.
const pthread_t kStarting = (pthread_t)-1;

}  // namespace

bool thread_slot_start(THREAD_SLOT* slot, sys_thread_entry entry, void* arg)
{
    pthread_t idle = 0;
    if (!slot->compare_exchange_strong(idle, kStarting)) {
        return false;
    }
    pthread_t tid = sys_os_create_thread(entry, arg);
    if (tid == 0) {
        slot->store(0);
        return false;
    }
    // Only while the thread has not cleared the slot already.
    pthread_t expected = kStarting;
    slot->compare_exchange_strong(expected, tid);
    return true;
}

void thread_slot_clear(THREAD_SLOT* slot)
{
    slot->store(0);
}

void thread_slot_wait(const THREAD_SLOT* slot)
{
    while (slot->load() != 0) {
        usleep(10000);
    }
}

bool thread_slot_busy(const THREAD_SLOT* slot)
{
    return slot->load() != 0;
}
