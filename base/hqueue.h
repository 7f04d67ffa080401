// Bounded ring of fixed-size units between threads; whether a full queue
// blocks the producer and an empty one the consumer is fixed at creation.
#pragma once

#include <stdint.h>

enum {
    HQ_PUT_WAIT = 1,  // a put on a full queue waits
    HQ_GET_WAIT = 2,  // a get on an empty queue waits
    HQ_NO_EVENT = 4,  // no semaphores at all: neither waiting nor locking
};

struct HQUEUE;

HQUEUE* hqCreate(unsigned unit_num, unsigned unit_size, unsigned flags);
void hqDelete(HQUEUE* q);
int hqBufPut(HQUEUE* q, const void* unit);  // 1 stored, 0 refused
int hqBufGet(HQUEUE* q, void* unit);        // 1 taken, 0 nothing taken
int hqBufIsEmpty(HQUEUE* q);                // 1 when empty or NULL
uint32_t hqBufPutFailCount(HQUEUE* q);      // puts refused on a full queue
uint32_t hqBufWakeCount(HQUEUE* q);         // waiters woken (one post each)
