/*
 * Keeps an encoder's subscribers as malloc'ed records in a linked list, with all access under one
 * mutex; add and delete search for the (fn, userdata) pair with the list's lookup walk, which each
 * must close with linked_list_lookup_end before unlocking.
 */
#include "media/encoder_subscribers.h"

#include <stdlib.h>

#include "base/log.h"

void enc_subscribers_init(ENC_SUBSCRIBERS* subs)
{
    subs->mutex = sys_os_create_mutex();
    subs->list = linked_list_create(false);
}

void enc_subscribers_free(ENC_SUBSCRIBERS* subs)
{
    if (subs->list) {
        // The entries are malloc'ed records: linked_list_free releases them.
        linked_list_free(subs->list);
        subs->list = NULL;
    }
    if (subs->mutex) {
        sys_os_destroy_sem(subs->mutex);
        subs->mutex = NULL;
    }
}

// The node holding the pair, or NULL; called with the lock held, inside a walk.
static LINKED_NODE* find_node(ENC_SUBSCRIBERS* subs, EncodedFrameCallback fn, void* userdata)
{
    // Returning here leaves the walk open; the caller ends it with linked_list_lookup_end.
    for (LINKED_NODE* node = linked_list_lookup_start(subs->list); node;
         node = linked_list_lookup_next(subs->list, node)) {
        ENC_SUBSCRIBER* sub = (ENC_SUBSCRIBER*)node->data;
        if (sub && sub->fn == fn && sub->userdata == userdata) {
            return node;
        }
    }
    return NULL;
}

void enc_subscribers_add(ENC_SUBSCRIBERS* subs, EncodedFrameCallback fn, void* userdata)
{
    if (fn == NULL) {
        return;
    }
    sys_os_lock_mutex(subs->mutex);
    bool found = find_node(subs, fn, userdata) != NULL;
    // The walk is ended before the add below changes the list.
    linked_list_lookup_end(subs->list);
    if (!found) {
        ENC_SUBSCRIBER* sub = (ENC_SUBSCRIBER*)malloc(sizeof(ENC_SUBSCRIBER));
        if (sub == NULL) {
            log_print(LOG_ERROR, "%s, malloc failed\r\n", "enc_subscribers_add");
        } else {
            sub->first = 1;
            sub->fn = fn;
            sub->userdata = userdata;
            // On a failed add the record is freed, so nothing leaks and the pair stays
            // unsubscribed.
            if (!linked_list_add_tail(subs->list, sub)) {
                log_print(LOG_ERROR, "%s, linked_list_add_tail failed\r\n", "enc_subscribers_add");
                free(sub);
            }
        }
    }
    sys_os_unlock_mutex(subs->mutex);
}

void enc_subscribers_del(ENC_SUBSCRIBERS* subs, EncodedFrameCallback fn, void* userdata)
{
    sys_os_lock_mutex(subs->mutex);
    LINKED_NODE* node = find_node(subs, fn, userdata);
    // An unknown pair, or one already removed, changes nothing.
    if (node) {
        // The record pointer is read out before the node is removed so the record can still be
        // freed.
        void* sub = node->data;
        linked_list_remove(subs->list, node);
        free(sub);
    }
    linked_list_lookup_end(subs->list);
    sys_os_unlock_mutex(subs->mutex);
}
