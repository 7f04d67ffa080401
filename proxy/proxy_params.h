// Parameter sets handed to each subscriber of a proxy before the pictures
// that need them: a subscriber that joins in mid-stream gets them before its
// first frame, and every subscriber again before each key frame that does
// not directly follow another one (or sets it was given).
#pragma once

#include <stdint.h>

#include "clients/video_au.h"

// What the walk over a frame found.
enum {
    VIDEO_SCAN_PICTURE = 0x01,  // a slice: the frame shows a picture
    VIDEO_SCAN_KEY = 0x02,      // ... an IDR (H.264) or IRAP (H.265) one
    VIDEO_SCAN_PARAMS = 0x04,   // parameter sets ahead of any picture
};

// Walks an Annex B H.264 or H.265 frame up to its first slice, whose bytes
// are not read: stores the parameter sets in front of it in store (may be
// NULL) and returns VIDEO_SCAN_* of what it holds. 0 for other codecs.
int proxy_video_scan(int codec, const uint8_t* data, int len, PARAM_STORE* store);

// What a subscriber's decoder has been given so far.
struct PROXY_SUB_STATE {
    uint8_t needParams;  // 1 until its first frame
    uint8_t primed;      // the last frame carried or followed parameter sets
};

// Whether the stored parameter sets go to the subscriber in front of a frame
// of this scan; updates the subscriber's state.
bool proxy_params_due(int scan, PROXY_SUB_STATE* sub);
