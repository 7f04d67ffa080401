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

// A media time that is not known.
#define ENC_NO_TIMESTAMP INT64_MIN

// From encoders and capture objects. For video param is 1 for a frame and 0
// for a block of parameter sets; for audio it is the samples per channel.
// ts_us is the frame's media time in microseconds on the timeline of the
// encoder's input (capture time for capture objects); our encoders make no
// B-frames, so it is decode and presentation time at once.
typedef void (*EncodedFrameCallback)(uint8_t* data, int len, int param, int64_t ts_us, void* userdata);

// Bits of MEDIA_FRAME::flags.
enum {
    MEDIA_FRAME_KEY = 0x01,              // a picture decoders can start from
    MEDIA_FRAME_PARAM_SETS = 0x02,       // only a block of parameter sets (Annex B)
    MEDIA_FRAME_LENGTH_PREFIXED = 0x04,  // NAL units behind 4-byte lengths instead of start codes
};

// Kinds of MEDIA_FRAME::type.
enum {
    MEDIA_TYPE_VIDEO = 0,
    MEDIA_TYPE_AUDIO = 1,
    MEDIA_TYPE_METADATA = 2,
};

// One encoded frame as a source hands it over; data is valid only during the
// call. Video is Annex B for H.264/H.265 unless flagged length-prefixed, an
// elementary stream for MPEG-4 and a whole JPEG picture for MJPEG; audio is
// one raw codec frame (AAC without ADTS header).
struct MEDIA_FRAME {
    uint8_t* data;
    int len;
    int type;               // MEDIA_TYPE_*
    int flags;              // MEDIA_FRAME_*
    int samples;            // audio: samples per channel in this frame, 0 when unknown
    int64_t dts_us;         // decode time on the source's media timeline, microseconds
    int32_t pts_offset_us;  // presentation minus decode time (B-frames), never negative
};

// From the file demuxer.
typedef void (*DemuxFrameCallback)(const MEDIA_FRAME* frame, void* userdata);

// From the media proxy: every frame of a pulled source with its type and its
// time on the proxy's timeline (see proxy/media_proxy.h).
typedef void (*ProxyFrameCallback)(const MEDIA_FRAME* frame, void* userdata);
