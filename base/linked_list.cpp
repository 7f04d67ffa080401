/*
 * Keeps a doubly linked list of caller-allocated pointers behind an optional mutex: writers lock
 * around their own relinking, and a reader walks from linked_list_lookup_start (which returns
 * holding the lock) to linked_list_lookup_end (which releases it).
 */
#include "base/linked_list.h"

#include <stdlib.h>

#include "base/log.h"
#include "base/sys_os.h"

LINKED_LIST* linked_list_create(bool with_lock)
{
    // calloc leaves head, tail and lock NULL, so a list made without a lock starts empty and has
    // no lock.
    LINKED_LIST* list = (LINKED_LIST*)calloc(1, sizeof(LINKED_LIST));
    if (!list) {
        log_print(LOG_ERROR, "%s, calloc failed\r\n", __FUNCTION__);
        return NULL;
    }
    if (with_lock) {
        list->lock = sys_os_create_mutex();
        if (!list->lock) {
            log_print(LOG_ERROR, "%s, create mutex failed\r\n", __FUNCTION__);
            free(list);
            return NULL;
        }
    }
    return list;
}

void linked_list_free(LINKED_LIST* list)
{
    if (!list) {
        return;
    }
    sys_os_lock_mutex(list->lock);
    LINKED_NODE* node = list->head;
    while (node) {
        LINKED_NODE* next = node->next;
        free(node->data);
        free(node);
        node = next;
    }
    list->head = NULL;
    list->tail = NULL;
    sys_os_unlock_mutex(list->lock);

    sys_os_destroy_sem(list->lock);
    free(list);
}

bool linked_list_add_tail(LINKED_LIST* list, void* data)
{
    if (!list || !data) {
        return false;
    }
    // NULL data is refused above. The node is allocated before the lock is taken, which keeps
    // malloc out of the locked section.
    LINKED_NODE* node = (LINKED_NODE*)malloc(sizeof(LINKED_NODE));
    if (!node) {
        log_print(LOG_ERROR, "%s, malloc failed\r\n", __FUNCTION__);
        return false;
    }
    node->data = data;
    node->next = NULL;

    sys_os_lock_mutex(list->lock);
    node->prev = list->tail;
    if (list->tail) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    sys_os_unlock_mutex(list->lock);
    return true;
}

bool linked_list_remove(LINKED_LIST* list, LINKED_NODE* node)
{
    if (!list || !node) {
        return false;
    }
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    // The node is freed here, so a walk that removes it must fetch the next node before this call.
    free(node);
    return true;
}

LINKED_NODE* linked_list_lookup_start(LINKED_LIST* list)
{
    if (!list) {
        return NULL;
    }
    // The lock stays held on return. Each call must be paired with linked_list_lookup_end, even
    // when head is NULL.
    sys_os_lock_mutex(list->lock);
    return list->head;
}

LINKED_NODE* linked_list_lookup_next(LINKED_LIST* list, LINKED_NODE* node)
{
    (void)list;
    return node ? node->next : NULL;
}

void linked_list_lookup_end(LINKED_LIST* list)
{
    if (list) {
        sys_os_unlock_mutex(list->lock);
    }
}
