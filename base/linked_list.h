// Doubly linked list of opaque pointers with an optional lock; a walk holds
// the lock from lookup_start to lookup_end.
#pragma once

struct LINKED_NODE {
    LINKED_NODE* next;
    LINKED_NODE* prev;
    void* data;  // malloc-allocated; freed with free() by linked_list_free
};

struct LINKED_LIST {
    LINKED_NODE* head;
    LINKED_NODE* tail;
    void* lock;  // sys_os mutex, or NULL for an unlocked list
};

LINKED_LIST* linked_list_create(bool with_lock);
void linked_list_free(LINKED_LIST* list);
bool linked_list_add_tail(LINKED_LIST* list, void* data);
// Unlinks and frees the node (not its data); takes no lock: call it inside a walk.
bool linked_list_remove(LINKED_LIST* list, LINKED_NODE* node);
LINKED_NODE* linked_list_lookup_start(LINKED_LIST* list);
LINKED_NODE* linked_list_lookup_next(LINKED_LIST* list, LINKED_NODE* node);
void linked_list_lookup_end(LINKED_LIST* list);
