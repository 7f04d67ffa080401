#include "base/hqueue.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/log.h"
#include "base/sys_os.h"

// Header of the single allocation; the unit storage follows at data_offset.
struct HQUEUE {
    uint32_t flags;
    uint32_t unit_num;
    uint32_t unit_size;
    // Each counter is written by one side only and read by the other without
    // a lock: release on the store publishes the unit copied before it.
    std::atomic<uint32_t> get_count;
    std::atomic<uint32_t> put_count;
    uint32_t data_offset;
    std::atomic<uint32_t> put_fail_count;
    void* put_mutex;
    // Each event is posted once per wait, only when its side announced it
    // waits: a post per unit would pile up stale wake-ups.
    void* get_event;
    void* put_event;
    std::atomic<int> get_waiting;
    std::atomic<int> put_waiting;
    std::atomic<uint32_t> wake_count;
};

static inline uint8_t* hq_slot(HQUEUE* q, uint32_t count)
{
    return (uint8_t*)q + q->data_offset + (size_t)(count % q->unit_num) * q->unit_size;
}

// The waiting side announces itself, then looks once more (the other side
// may have moved between the first look and the announcement). The counters
// and flags use sequentially consistent operations, so at least one of the
// two sides sees the other: either the waiter finds the change, or the
// other side finds the flag and posts. 0 when ready, -1 when the wait failed.
template <typename Ready>
static int hq_wait(std::atomic<int>* waiting, void* event, Ready ready)
{
    waiting->store(1);
    if (ready()) {
        // Withdrawn; if the other side took the flag meanwhile, its post is
        // consumed here so that it cannot wake a later wait for nothing.
        if (waiting->exchange(0) == 0) {
            sys_os_wait_sig(event);
        }
        return 0;
    }
    return sys_os_wait_sig(event) == 0 ? 0 : -1;
}

static void hq_wake(HQUEUE* q, std::atomic<int>* waiting, void* event)
{
    if (waiting->load() != 0 && waiting->exchange(0) != 0) {
        q->wake_count.fetch_add(1, std::memory_order_relaxed);
        sys_os_post_sig(event);
    }
}

static void hq_destroy_events(HQUEUE* q)
{
    sys_os_destroy_sem(q->put_mutex);
    sys_os_destroy_sem(q->get_event);
    sys_os_destroy_sem(q->put_event);
}

HQUEUE* hqCreate(unsigned unit_num, unsigned unit_size, unsigned flags)
{
    // One slot always stays free, so fewer than two slots hold nothing.
    if (unit_num < 2 || unit_size == 0) {
        log_print(LOG_ERROR, "%s, invalid unit_num %u or unit_size %u\r\n", __FUNCTION__, unit_num,
                  unit_size);
        return NULL;
    }
    const size_t align = alignof(max_align_t);
    size_t offset = (sizeof(HQUEUE) + align - 1) / align * align;
    size_t total = offset + (size_t)unit_num * (size_t)unit_size;

    void* mem = malloc(total);
    if (!mem) {
        log_print(LOG_ERROR, "%s, malloc HQUEUE fail\r\n", __FUNCTION__);
        return NULL;
    }
    HQUEUE* q = new (mem) HQUEUE();
    q->flags = flags;
    q->unit_num = unit_num;
    q->unit_size = unit_size;
    q->get_count.store(0, std::memory_order_relaxed);
    q->put_count.store(0, std::memory_order_relaxed);
    q->data_offset = (uint32_t)offset;
    q->put_fail_count.store(0, std::memory_order_relaxed);
    q->put_mutex = NULL;
    q->get_event = NULL;
    q->put_event = NULL;
    q->get_waiting.store(0);
    q->put_waiting.store(0);
    q->wake_count.store(0);

    if (!(flags & HQ_NO_EVENT)) {
        q->put_mutex = sys_os_create_mutex();
        q->get_event = sys_os_create_sig();
        q->put_event = sys_os_create_sig();
        if (!q->put_mutex || !q->get_event || !q->put_event) {
            log_print(LOG_ERROR, "%s, create semaphores failed\r\n", __FUNCTION__);
            hq_destroy_events(q);
            q->~HQUEUE();
            free(mem);
            return NULL;
        }
    }
    return q;
}

void hqDelete(HQUEUE* q)
{
    if (!q) {
        return;
    }
    hq_destroy_events(q);
    q->~HQUEUE();
    free(q);
}

int hqBufPut(HQUEUE* q, const void* unit)
{
    if (!q || !unit) {
        return 0;
    }
    const bool events = !(q->flags & HQ_NO_EVENT);
    if (events && sys_os_lock_mutex(q->put_mutex) != 0) {
        return 0;
    }

    // put_count only changes under put_mutex (or with a single producer).
    uint32_t put = q->put_count.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t get = q->get_count.load(std::memory_order_acquire);
        if (put - get < q->unit_num - 1) {
            break;
        }
        if (!events) {
            q->put_fail_count.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        if (q->flags & HQ_PUT_WAIT) {
            // Waiting while holding put_mutex lines the other producers up behind.
            if (hq_wait(&q->put_waiting, q->put_event, [&] {
                    return put - q->get_count.load() < q->unit_num - 1;
                }) == 0) {
                continue;
            }
        } else {
            q->put_fail_count.fetch_add(1, std::memory_order_relaxed);
        }
        sys_os_unlock_mutex(q->put_mutex);
        return 0;
    }

    memcpy(hq_slot(q, put), unit, q->unit_size);
    q->put_count.store(put + 1);

    if (events) {
        hq_wake(q, &q->get_waiting, q->get_event);
        sys_os_unlock_mutex(q->put_mutex);
    }
    return 1;
}

int hqBufGet(HQUEUE* q, void* unit)
{
    if (!q || !unit) {
        return 0;
    }
    const bool events = !(q->flags & HQ_NO_EVENT);

    // Single consumer: get_count only changes here.
    uint32_t get = q->get_count.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t put = q->put_count.load(std::memory_order_acquire);
        if (put != get) {
            break;
        }
        if (!events || !(q->flags & HQ_GET_WAIT)) {
            return 0;
        }
        if (hq_wait(&q->get_waiting, q->get_event, [&] { return q->put_count.load() != get; }) != 0) {
            return 0;
        }
    }

    memcpy(unit, hq_slot(q, get), q->unit_size);
    q->get_count.store(get + 1);

    if (events) {
        hq_wake(q, &q->put_waiting, q->put_event);
    }
    return 1;
}

int hqBufIsEmpty(HQUEUE* q)
{
    if (!q) {
        return 1;
    }
    return q->put_count.load(std::memory_order_acquire) ==
                   q->get_count.load(std::memory_order_acquire)
               ? 1
               : 0;
}

uint32_t hqBufPutFailCount(HQUEUE* q)
{
    if (!q) {
        return 0;
    }
    return q->put_fail_count.load(std::memory_order_relaxed);
}

uint32_t hqBufWakeCount(HQUEUE* q)
{
    if (!q) {
        return 0;
    }
    return q->wake_count.load(std::memory_order_relaxed);
}
