// The media clock of a session: one epoch on the monotonic clock that turns
// every frame's media time into the instant it is due. All media of a
// session share it, so a stall delays them together and never shifts one
// against the other; timestamps on the wire come from the media time alone.
#pragma once

#include <stdint.h>

#include <atomic>

// How far the session may fall behind its media before the clock gives up
// catching up and moves its epoch (late frames go out at once until then).
#define MEDIA_CLOCK_MAX_LAG_US 3000000

struct MEDIA_CLOCK {
    std::atomic<int64_t> epoch_us;  // monotonic time of media time 0; INT64_MIN before the first frame
    std::atomic<uint32_t> reanchors;
    int session;                    // for the log line
};

void media_clock_init(MEDIA_CLOCK* clock, int session);

// The monotonic instant media time t_us is due at, now_us being the present.
// The first call anchors the clock (t_us is due now). When t_us is already
// more than MEDIA_CLOCK_MAX_LAG_US late the epoch moves so that it is due
// now, for every medium at once; that is logged.
int64_t media_clock_deadline(MEDIA_CLOCK* clock, int64_t t_us, int64_t now_us);

// Wall-clock time (microseconds since 1970) of the instant media time t_us
// is due at on the clock, read now; anchors the clock when nothing did yet
// (a live session whose frames are never paced), and never moves it.
int64_t media_clock_wall_us(MEDIA_CLOCK* clock, int64_t t_us);
