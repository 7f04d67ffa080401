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

// From the file demuxer: type 0 video, 1 audio; samples per channel for
// audio; param 1 for a frame, 0 for a block of parameter sets; pts_offset is
// the presentation minus decode time of a passed-through video frame in
// milliseconds (B-frames), 0 otherwise.
typedef void (*DemuxFrameCallback)(uint8_t* data, int len, int type, int samples, int param, int pts_offset,
                                   void* userdata);

// From the media proxy: type 0 video, 1 audio, 2 metadata.
typedef void (*ProxyFrameCallback)(uint8_t* data, int len, int type, void* userdata);
