// The session table: a fixed pool of MAX_PUSHERS session units, the start
// and stop of one session, and the task thread that restarts failed ones.
#pragma once

#include "pusher/pusher_rua.h"

struct PPSN_CTX;
struct PUSHER_CFG;

enum {
    TASK_RECONN = 1,
    TASK_EXIT = 4,
};

// Unit of the task queue.
struct PUSHER_TASK_MSG {
    int type;   // TASK_*
    int index;  // pool index of the session (TASK_RECONN)
};

// The session pool: free list and used list, both locked.
bool tavrixrua_pool_init();
void tavrixrua_pool_deinit();
PPSN_CTX* tavrixrua_free_list();
PPSN_CTX* tavrixrua_used_list();

// Takes and zeroes a free unit; NULL (logged) when none is left.
PUSHER_RUA* tavrixrua_get_idle_rua();
// Unlinks from the used list, zeroes and returns to the free list.
void tavrixrua_free_rua(PUSHER_RUA* rua);
// Appends to the used list and marks the unit in use.
void tavrixrua_set_online(PUSHER_RUA* rua);
int tavrixrua_get_index(PUSHER_RUA* rua);
PUSHER_RUA* tavrixrua_get_by_index(int index);
// Walk of the used list; the list stays locked from start to end.
PUSHER_RUA* tavrixrua_lookup_start();
PUSHER_RUA* tavrixrua_lookup_next(PUSHER_RUA* rua);
void tavrixrua_lookup_end();

// The task queue and its thread.
bool tavrix_task_init();
// Discards pending reconnects and ends the task thread; a reconnect in
// progress finishes first. The queue stays until tavrix_task_deinit, as
// sessions still running may report into it.
void tavrix_task_stop();
void tavrix_task_deinit();
void* tavrix_task(void* arg);
void tavrix_reconn(PUSHER_RUA* rua);

// Reports a failure of a running session; only the first report of a run
// posts a reconnect.
void media_commit_reconn(PUSHER_RUA* rua);

// Starts one session for a configuration entry; false when not started.
bool tavrix_init(PUSHER_CFG* cfg);
// Stops and releases the running session of this entry, if any.
void tavrix_uninit(PUSHER_CFG* cfg);

// Classifies the source and creates the file demuxer.
bool media_parse_url(PUSHER_RUA* rua, PUSHER_CFG* cfg);
// True for srcurl schemes pulled over the network.
bool media_is_network_url(const char* url);
bool media_media_init(PUSHER_RUA* rua, PUSHER_CFG* cfg);
// Sets RUNNING, prints the start line, starts the source thread.
void media_start(PUSHER_RUA* rua);
// Clears RUNNING and waits until the source thread has ended.
void media_stop(PUSHER_RUA* rua);
