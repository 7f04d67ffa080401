// Where a live source's frames begin on a session's media clock: video from
// its first key frame on (and again from the next key frame after a frame
// was lost), no audio before that first picture so that both media begin
// together, parameter sets held for the picture they go with, and every time
// made relative to the session's origin, the source's own spacing kept.
#pragma once

#include <stdint.h>

#include "base/media_types.h"

// Parameter-set blocks larger than this are not held (none that real
// streams send comes close).
#define LIVE_GATE_HELD_MAX 4096

struct LIVE_GATE {
    bool video;          // the session publishes video
    bool align;          // the session's clock began at start_us (generated media run on it)
    bool started;
    bool need_key;       // video waits for a key frame
    int64_t start_us;    // monotonic time the session's pipeline started
    int64_t origin_us;   // source time of session time 0
    int64_t last_video;  // session time of the last video frame
    uint8_t* held;       // the latest parameter sets not yet handed on
    int held_len;
};

// align: the session generates media on its clock from start_us on (silence):
// the first frame is placed at its arrival on that clock instead of at 0.
bool live_gate_init(LIVE_GATE* g, bool video, bool align, int64_t start_us);
void live_gate_free(LIVE_GATE* g);

// One frame of the source, its time on the source's line, arrived at now_us
// (monotonic). Fills out[] with what goes to the pipeline, in order, with
// session times, and returns their count: 0 (not yet started, before the
// session's clock, video waiting for a key frame), 1, or 2 (the held
// parameter sets, then the key frame). out[] points into the input frame or
// into the gate's own block, valid until the next call.
int live_gate_pass(LIVE_GATE* g, const MEDIA_FRAME* in, int64_t now_us, MEDIA_FRAME out[2]);
// A frame handed on could not be queued: for video, the pictures that
// follow cannot be decoded before the next key frame.
void live_gate_lost(LIVE_GATE* g, int type);
