// Types shared by the configuration, the engine and every media module.
#pragma once

#include <stdint.h>

#define MAX_PUSHERS 2

// Codec ids; 0 means none or not set.
enum {
    VIDEO_CODEC_NONE = 0,
    VIDEO_CODEC_H264 = 1,
    VIDEO_CODEC_MP4 = 2,   // MPEG-4 Part 2
    VIDEO_CODEC_JPEG = 3,  // MJPEG
    VIDEO_CODEC_H265 = 4,
};

enum {
    AUDIO_CODEC_NONE = 0,
    AUDIO_CODEC_G711A = 1,
    AUDIO_CODEC_G711U = 2,
    AUDIO_CODEC_G726 = 3,
    AUDIO_CODEC_AAC = 4,
    AUDIO_CODEC_G722 = 5,
    AUDIO_CODEC_OPUS = 6,
};

// From encoders and capture objects. For video param is 1 for a frame and 0
// for a block of parameter sets; for audio it is the samples per channel.
typedef void (*EncodedFrameCallback)(uint8_t* data, int len, int param, void* userdata);
