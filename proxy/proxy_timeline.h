// The time line of a pulled source: each frame's own stamp (RTP, FLV
// milliseconds, PES 90 kHz ticks, arrival milliseconds) unwrapped to 64 bits
// and turned into microseconds on one line shared by the source's media,
// close to the monotonic clock (sys_os_get_us) of the frame's arrival.
//
// Only the first frame of a medium (and the first after a restart of the
// source or a jump of its stamps) is placed by its arrival; every later one
// keeps the spacing of the source's stamps, so frames that arrive in a burst
// after a stall keep the times they were captured at. Audio and video are
// aligned by the source's common clock (FLV, PES), else by RTCP sender
// reports when the source sends them, else by their first arrival. A
// re-anchored medium never goes back behind what it already handed out.
//
// One thread at a time (the source client's receive thread).
#pragma once

#include <stdint.h>

enum {
    TIMELINE_VIDEO = 0,
    TIMELINE_AUDIO = 1,
    TIMELINE_MEDIA = 2,
};

enum {
    TIMELINE_INDEPENDENT = 0,  // a clock per medium (RTP)
    TIMELINE_COMMON = 1,       // one clock for all media (FLV, PES)
};

// Decode times of a stream stamped with presentation times only (RTP video)
// trail them by this many frames at most; more is learnt when seen.
#define TIMELINE_MAX_REORDER 16
// A step of a medium's stamps beyond these is a jump (the source restarted
// its stamps), not a gap or a reordering.
#define TIMELINE_MAX_GAP_US 5000000
#define TIMELINE_MAX_BACK_US 3000000
// Sender reports move audio against video only when they disagree by more.
#define TIMELINE_SR_TOLERANCE_US 5000
// Arrival intervals the smoothing of arrival times looks at.
#define TIMELINE_SMOOTH_DELTAS 32

struct TIMELINE_MEDIUM {
    // The clock of the stamps.
    int bits;       // width of the raw stamps; 0: they do not wrap
    int rate;       // ticks per second
    bool pts_only;  // stamps are presentation times: decode times are derived
    int reorder;    // frames a decode time trails its presentation time by
    bool smooth;    // stamps are arrival times: their jitter is smoothed out

    bool has_raw;
    int64_t raw;     // last stamp, unwrapped
    int64_t src_us;  // the same in microseconds

    bool anchored;
    int64_t offset_us;   // line time = source time + offset
    int64_t anchor_at;   // arrival of the last anchoring
    int64_t last_dts;    // last decode time handed out; INT64_MIN before any
    int64_t lag_us;      // arrival minus line time of the last frame
    int64_t win[TIMELINE_MAX_REORDER + 1];  // the latest presentation times, ascending

    int64_t smooth_prev;  // smoothing: line time of the last arrival
    int64_t smooth_d[TIMELINE_SMOOTH_DELTAS];  // ... and the latest arrival intervals
    int smooth_n;         // intervals held (0 after an anchoring)
    int smooth_at;        // where the next one goes

    bool sr_valid;
    int64_t sr_ntp_us;  // wall clock of the last sender report
    int64_t sr_src_us;  // source time of its RTP stamp
};

struct PROXY_TIMELINE {
    int mode;  // TIMELINE_INDEPENDENT / _COMMON
    TIMELINE_MEDIUM m[TIMELINE_MEDIA];
    // Common clock: the latest anchoring, which the other medium follows.
    int anchor_medium;  // -1 when none since the last restart
    int64_t anchor_off;
    int64_t anchor_at;
    uint32_t jumps;       // stamps that jumped
    uint32_t sr_moves;    // audio moved by sender reports
    uint32_t dropped;     // audio frames behind what went out already
};

// An arrival-only clock for callers without stamps.
#define TIMELINE_NO_STAMP INT64_MIN

void timeline_init(PROXY_TIMELINE* tl, int mode);
// The clock of a medium's stamps; reorder: initial frames of reordering of a
// presentation-stamped stream (0 for one without B-frames).
void timeline_set_clock(PROXY_TIMELINE* tl, int medium, int bits, int rate, bool pts_only, int reorder);
// Stamps of a medium that are arrival times (MJPEG) carry every delay of the
// network and the machine: smoothed, they keep the stream's own rate (frames
// on a steady grid, whole frames skipped where the source lost some), and
// snap back to the arrivals after a stall.
void timeline_set_smoothing(PROXY_TIMELINE* tl, int medium, bool on);
// The source restarted (a new connection, new stamps): each medium is
// anchored again by its next frame.
void timeline_restart(PROXY_TIMELINE* tl);

// Places one frame. raw: its decode stamp (presentation stamp for a
// pts_only medium; TIMELINE_NO_STAMP: none, placed by arrival); pts_delta:
// presentation minus decode stamp in ticks. arrival_us: monotonic time the
// frame arrived. Gives the decode time on the line and the presentation
// offset (>= 0); false for a frame to drop (audio that would go back).
bool timeline_map(PROXY_TIMELINE* tl, int medium, int64_t raw, int64_t pts_delta, int64_t arrival_us,
                  int64_t* dts_us, int32_t* pts_offset_us);

// An RTCP sender report of a medium: its RTP stamp and its NTP time (RFC 3550
// 6.4.1). true when it moved the audio against the video.
bool timeline_sender_report(PROXY_TIMELINE* tl, int medium, uint32_t rtp_ts, uint64_t ntp);

// raw (bits wide) unwrapped to the 64-bit value nearest to prev.
int64_t timeline_unwrap(int64_t prev, int64_t raw, int bits);
// ticks of a rate in microseconds, without overflow for any 64-bit tick count.
int64_t timeline_ticks_to_us(int64_t ticks, int rate);
