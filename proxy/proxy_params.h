// Parameter sets handed to each subscriber of a proxy before the pictures
// that need them: a subscriber that joins in mid-stream gets them before its
// first frame, and every subscriber again before each key frame that does
// not directly follow another one.
#pragma once

#include <stdint.h>

// What a subscriber's decoder has been given so far.
struct PROXY_SUB_STATE {
    uint8_t needParams;  // 1 until the first frame
    uint8_t lastKind;    // VIDEO_KIND_* of the frame before
};

// What an H.264/H.265 frame is, for the injection.
enum {
    VIDEO_KIND_NONE = 0,
    VIDEO_KIND_PARAMS = 1,  // begins with a parameter set
    VIDEO_KIND_KEY = 2,     // holds an IDR (H.264) or IRAP (H.265) picture
    VIDEO_KIND_OTHER = 3,
};

int proxy_video_kind(int codec, const uint8_t* data, int len);

// Whether the stored parameter sets go to the subscriber in front of a frame
// of this kind; updates the subscriber's state. Only H.264 and H.265 are
// primed; other codecs get nothing.
bool proxy_params_due(int codec, int kind, PROXY_SUB_STATE* sub);

// True when an Annex B frame holds parameter sets (VPS, SPS, PPS) and no
// picture: such a block is flagged and never taken for a timed frame.
bool proxy_params_only(int codec, const uint8_t* data, int len);
