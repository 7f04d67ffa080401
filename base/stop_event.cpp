/*
 * Implements STOP_EVENT as an atomic flag plus a semaphore: setting raises the flag and posts
 * once, and waiters check the flag before sleeping on the semaphore.
 */
#include "base/stop_event.h"

#include "base/sys_os.h"

bool stop_event_init(STOP_EVENT* ev)
{
    ev->set.store(false);
    ev->sig = sys_os_create_sig();
    return ev->sig != NULL;
}

void stop_event_destroy(STOP_EVENT* ev)
{
    sys_os_destroy_sem(ev->sig);
    ev->sig = NULL;
}

void stop_event_set(STOP_EVENT* ev)
{
    // exchange lets only the first set post, so repeated sets do not pile up posts.
    if (!ev->set.exchange(true)) {
        sys_os_post_sig(ev->sig);
    }
}

bool stop_event_is_set(const STOP_EVENT* ev)
{
    return ev->set.load();
}

bool stop_event_wait_until(STOP_EVENT* ev, int64_t deadline_us)
{
    if (ev->set.load()) {
        return true;
    }
    int r = sys_os_wait_sig_until(ev->sig, deadline_us);
    if (r == 0) {
        // A semaphore wakes one waiter: pass the wake-up on to the next.
        sys_os_post_sig(ev->sig);
        return true;
    }
    return ev->set.load();
}

bool stop_event_wait_for(STOP_EVENT* ev, int64_t us)
{
    return stop_event_wait_until(ev, sys_os_get_us() + (us > 0 ? us : 0));
}
