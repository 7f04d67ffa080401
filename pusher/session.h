// The sessions of the configured pushers: each pusher has a slot and a
// thread of its own that starts its runs, restarts a failed run on its own
// timer (so one failing pusher never delays another) and ends at the
// daemon's stop.
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/stop_event.h"
#include "pusher/pusher_rua.h"

struct PUSHER_CFG;

// The engine settings every session takes (copied from the configuration).
struct ENGINE_CTX {
    int loop_nums;        // plays of a file source
    int reconn_interval;  // seconds between a failure and the restart
};

// Results of setting a run up.
enum {
    SETUP_OK = 0,
    SETUP_RETRY = 1,  // failed now, may work later (a file missing for the moment)
    SETUP_NEVER = 2,  // can never work (a destination that cannot carry the codecs)
};

// Classifies the source, opens it, settles the formats and checks the
// destination can carry them. On SETUP_OK *out is a run ready to start;
// every failure is logged once. quit (may be NULL): the pusher's stop, which
// ends a source's waits while the run is set up.
int media_session_create(PUSHER_CFG* cfg, int number, const ENGINE_CTX* ctx, PUSHER_RUA** out,
                         STOP_EVENT* quit = NULL);
// Releases the source and channel of a run that has ended (or never ran).
void media_session_free(PUSHER_RUA* rua);

// One run: prints the start line, opens the channel, feeds it from the
// source, closes it and prints the end line; RUN_*.
int media_run(PUSHER_RUA* rua);
// Reports a failure of a running session: the run ends and is restarted.
// Only the first report of a run counts. Any thread.
void media_commit_reconn(PUSHER_RUA* rua);
// Ends a run from outside: sets its stop and wakes a blocked send or
// connect. Any thread, while the run exists.
void media_stop(PUSHER_RUA* rua);

// True for srcurl schemes pulled over the network.
bool media_is_network_url(const char* url);

// The pause before restart n (1 for the first restart after a run that
// published): reconn_interval, doubling for every further restart that
// follows a run which never got its destination open, up to four times the
// interval (at most 300 s).
int tavrix_reconn_delay(int reconn_interval, int failures);

// One slot per configured pusher.
struct PUSHER_SLOT {
    PUSHER_CFG* cfg;
    int number;
    const ENGINE_CTX* ctx;
    STOP_EVENT quit;                // the daemon's stop, for this pusher
    std::atomic<pthread_t> thread;  // tavrix_task; cleared by the thread as its last action
    void* lock;                     // guards rua against the stop
    PUSHER_RUA* rua;                // the run in progress, NULL between runs
};

// Starts a pusher: sets its first run up on the calling thread and hands
// it to the pusher's own thread. false (logged) when the first run cannot
// be set up; such a pusher is not retried.
bool tavrix_init(PUSHER_CFG* cfg, int number, const ENGINE_CTX* ctx);
// The pusher's thread: runs, restarts, ends at the stop.
void* tavrix_task(void* slot);
// Stops every pusher and waits for their threads, at most timeout_ms in
// all; false when one did not end in time (its resources stay).
bool tavrix_stop_pushers(int timeout_ms);
// The number of started pushers (tests).
int tavrix_pusher_count();
