// The events of a proxy's source client on their way from the client's
// threads to the proxy's event thread. Posting never waits: a client thread
// must not hang on its owner, who may be stopping that very client. When the
// ring is full the oldest event gives way (events only say that something
// happened; a full ring means the thread is in a back-off, after which the
// queued events are discarded anyway).
#pragma once

#include <stdint.h>

#define PROXY_EVENT_SLOTS 16

struct PROXY_EVENTS {
    void* lock;
    void* sig;
    int ring[PROXY_EVENT_SLOTS];
    int head;
    int count;
    uint32_t lost;
};

bool proxy_events_init(PROXY_EVENTS* ev);
void proxy_events_free(PROXY_EVENTS* ev);
// Any thread.
void proxy_events_post(PROXY_EVENTS* ev, int event);
// The next event, waiting until the monotonic time deadline_us at most;
// false when none came.
bool proxy_events_wait(PROXY_EVENTS* ev, int64_t deadline_us, int* event);
// Drops every queued event.
void proxy_events_clear(PROXY_EVENTS* ev);
