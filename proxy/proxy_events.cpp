/*
 * Keeps a bounded ring of 16 ints behind a mutex, with a signal that only wakes the waiter. Post
 * appends under the lock and signals after unlocking. Wait takes from the head, or sleeps on the
 * signal until the deadline and looks again. Clear empties the ring and leaves the signal as it
 * is. Init must succeed before any other call.
 */
#include "proxy/proxy_events.h"

#include <string.h>

#include "base/sys_os.h"

bool proxy_events_init(PROXY_EVENTS* ev)
{
    memset(ev, 0, sizeof(*ev));
    ev->lock = sys_os_create_mutex();
    ev->sig = sys_os_create_sig();
    // If either handle is missing the pair is unusable, so free drops both and leaves them NULL.
    if (ev->lock == NULL || ev->sig == NULL) {
        proxy_events_free(ev);
        return false;
    }
    return true;
}

void proxy_events_free(PROXY_EVENTS* ev)
{
    sys_os_destroy_sem(ev->lock);
    sys_os_destroy_sem(ev->sig);
    ev->lock = NULL;
    ev->sig = NULL;
}

void proxy_events_post(PROXY_EVENTS* ev, int event)
{
    sys_os_lock_mutex(ev->lock);
    // When the ring is full, the oldest slot is dropped by moving head on, so the new event always
    // fits, and lost counts the drops. For example, with head 3 and count 16, head becomes 4 and
    // the event goes to slot (4 + 15) % 16 = 3.
    if (ev->count == PROXY_EVENT_SLOTS) {
        ev->head = (ev->head + 1) % PROXY_EVENT_SLOTS;
        ev->count--;
        ev->lost++;
    }
    ev->ring[(ev->head + ev->count) % PROXY_EVENT_SLOTS] = event;
    ev->count++;
    sys_os_unlock_mutex(ev->lock);
    sys_os_post_sig(ev->sig);
}

bool proxy_events_wait(PROXY_EVENTS* ev, int64_t deadline_us, int* event)
{
    for (;;) {
        sys_os_lock_mutex(ev->lock);
        if (ev->count > 0) {
            *event = ev->ring[ev->head];
            ev->head = (ev->head + 1) % PROXY_EVENT_SLOTS;
            ev->count--;
            sys_os_unlock_mutex(ev->lock);
            return true;
        }
        sys_os_unlock_mutex(ev->lock);
        // The signal may count events taken already (cleared or taken after
        // a timed-out wait): the ring decides, the signal only wakes.
        if (sys_os_wait_sig_until(ev->sig, deadline_us) != 0) {
            return false;
        }
    }
}

void proxy_events_clear(PROXY_EVENTS* ev)
{
    sys_os_lock_mutex(ev->lock);
    ev->head = 0;
    ev->count = 0;
    sys_os_unlock_mutex(ev->lock);
}
