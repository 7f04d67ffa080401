// The id field of a thread that others wait for: set by its creator before
// the thread can run, cleared by the thread as its very last action, polled
// by whoever waits for the end. After clearing it the thread must not touch
// the object that holds the field: the waiter may free it at once.
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/sys_os.h"

typedef std::atomic<pthread_t> THREAD_SLOT;

// Starts entry(arg) on a detached thread whose id goes into slot. false when
// the slot is taken (a thread still runs) or the thread cannot be created.
bool thread_slot_start(THREAD_SLOT* slot, sys_thread_entry entry, void* arg);
// The thread's last action.
void thread_slot_clear(THREAD_SLOT* slot);
// Waits in 10 ms steps until the slot is clear.
void thread_slot_wait(const THREAD_SLOT* slot);
bool thread_slot_busy(const THREAD_SLOT* slot);
