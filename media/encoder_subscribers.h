// The subscribers of an encoder: (fn, userdata) pairs in the order they
// subscribed, behind one lock that makes delivery, subscription and removal
// mutually exclusive. Sessions subscribe and leave from their own threads
// while the producer thread delivers.
#pragma once

#include <stdint.h>

#include "base/linked_list.h"
#include "base/media_types.h"
#include "base/sys_os.h"

struct ENC_SUBSCRIBER {
    uint8_t first;  // 1 until the subscriber has been handed its first frame
    EncodedFrameCallback fn;
    void* userdata;
};

struct ENC_SUBSCRIBERS {
    void* mutex;
    LINKED_LIST* list;  // of ENC_SUBSCRIBER, guarded by mutex
};

void enc_subscribers_init(ENC_SUBSCRIBERS* subs);
void enc_subscribers_free(ENC_SUBSCRIBERS* subs);

// Appends the pair with first = 1 unless it is already subscribed; a NULL fn
// is ignored.
void enc_subscribers_add(ENC_SUBSCRIBERS* subs, EncodedFrameCallback fn, void* userdata);
void enc_subscribers_del(ENC_SUBSCRIBERS* subs, EncodedFrameCallback fn, void* userdata);

// Calls visit(ENC_SUBSCRIBER*) for every subscriber in subscription order
// with the lock held: visit must not add or remove subscribers.
template <typename Fn>
void enc_subscribers_each(ENC_SUBSCRIBERS* subs, Fn visit)
{
    sys_os_lock_mutex(subs->mutex);
    for (LINKED_NODE* node = linked_list_lookup_start(subs->list); node;
         node = linked_list_lookup_next(subs->list, node)) {
        ENC_SUBSCRIBER* sub = (ENC_SUBSCRIBER*)node->data;
        if (sub && sub->fn) {
            visit(sub);
        }
    }
    linked_list_lookup_end(subs->list);
    sys_os_unlock_mutex(subs->mutex);
}
