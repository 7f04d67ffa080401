// Helpers of the session and pipeline tests: a bounded wait and a session
// unit outside the pool.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "base/hqueue.h"
#include "pusher/media_pipeline.h"
#include "pusher/pusher_rua.h"

// Polls cond every 10 ms for at most seconds; a lost wake-up fails the test
// instead of hanging it.
template <typename F>
bool wait_for(F cond, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (cond()) {
            return true;
        }
        usleep(10000);
    }
    return cond();
}

// A zeroed session on the heap (it holds atomics: zeroed like the pool does);
// queues left behind by a test are emptied and deleted with it.
struct TestRua {
    PUSHER_RUA* rua;
    TestRua() : rua((PUSHER_RUA*)calloc(1, sizeof(PUSHER_RUA))) {}
    ~TestRua()
    {
        for (std::atomic<HQUEUE*>* q : {&rua->video_queue, &rua->audio_queue, &rua->meta_queue}) {
            if (q->load() != NULL) {
                media_clear_queue(q->load());
                hqDelete(q->load());
            }
        }
        free(rua);
    }
    TestRua(const TestRua&) = delete;
    TestRua& operator=(const TestRua&) = delete;
};
