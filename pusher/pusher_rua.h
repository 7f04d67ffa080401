// One run of a pusher: its settings, its lifecycle, its media clock, and
// the source and channel it owns.
#pragma once

#include <stdint.h>

#include <atomic>

#include "base/stop_event.h"
#include "pusher/media_clock.h"
#include "pusher/media_frame.h"

struct PUSHER_CFG;
class CMediaSource;
class CMediaChannel;

// The lifecycle of one run. stop is the one switch every thread and wait of
// the run observes; failed tells a failure from a stop or an end.
struct SESSION_LIFE {
    STOP_EVENT stop;
    std::atomic<bool> failed;  // a failure was reported (only the first report counts)
    std::atomic<bool> opened;  // the channel opened: the run published something
};

struct PUSHER_RUA {
    PUSHER_RUA();
    ~PUSHER_RUA();
    PUSHER_RUA(const PUSHER_RUA&) = delete;
    PUSHER_RUA& operator=(const PUSHER_RUA&) = delete;

    int number;       // the pusher's place in the configuration, 1-based, for log lines
    PUSHER_CFG* cfg;  // the entry this run was started from
    char srcurl[256];
    char dsturl[256];
    char user[100];
    char pass[100];
    // srcurl and dsturl as every output shows them: passwords masked.
    char src_shown[320];
    char dst_shown[320];

    SESSION_LIFE life;
    // The pusher's own stop while a run is being set up (before anything
    // can reach life.stop); NULL when there is none.
    STOP_EVENT* quit;
    MEDIA_FORMAT format;  // settled by the source's init, fixed for the run
    MEDIA_CLOCK clock;
    CMediaSource* source;
    CMediaChannel* channel;
};

inline bool rua_stopping(PUSHER_RUA* rua)
{
    return stop_event_is_set(&rua->life.stop);
}
