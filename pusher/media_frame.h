// The frames a session sends and the formats it publishes, shared by its
// sources, its pipeline and its channels.
#pragma once

#include <stdint.h>

#include "base/media_types.h"

// Room in front of every payload handed to a channel, into which it may
// write protocol headers (or grow the payload when it rewrites start codes
// into lengths) instead of copying it.
#define FRAME_HEADROOM 256

// One frame on its way to the destination. The payload is writable and has
// FRAME_HEADROOM writable bytes in front; a channel may rewrite it in place.
// A descriptor without payload (buf and data NULL, len 0) is a stop marker.
struct PUSHER_FRAME {
    void* buf;              // the block the payload lives in (a queue block or a reused slot)
    uint8_t* data;
    int len;
    int type;               // MEDIA_TYPE_*
    int flags;              // MEDIA_FRAME_*
    int samples;            // audio: samples per channel, 0 when unknown
    int64_t dts_us;         // decode time on the session's media clock
    int32_t pts_offset_us;  // presentation minus decode time, >= 0
};

// Bits of MEDIA_FORMAT::media.
enum {
    MEDIA_HAS_VIDEO = 0x01,
    MEDIA_HAS_AUDIO = 0x02,     // audio from the source
    MEDIA_HAS_METADATA = 0x04,  // an ONVIF metadata track is asked for
    MEDIA_USE_SRTP = 0x08,
    MEDIA_SILENT_AUDIO = 0x10,  // audio asked for, the source has none: silence is sent
};

// What one run of a session publishes, settled before its channel opens and
// fixed for the run.
struct MEDIA_FORMAT {
    int media;  // MEDIA_HAS_* / MEDIA_*
    int video_codec;  // VIDEO_CODEC_*
    int width;
    int height;
    double framerate;
    int video_bitrate;  // kbit/s
    int audio_codec;    // AUDIO_CODEC_*
    int samplerate;
    int channels;
    int audio_bitrate;  // kbit/s
};

inline bool media_format_video(const MEDIA_FORMAT* f)
{
    return (f->media & MEDIA_HAS_VIDEO) != 0;
}

// Audio is published from the source or as silence.
inline bool media_format_audio(const MEDIA_FORMAT* f)
{
    return (f->media & (MEDIA_HAS_AUDIO | MEDIA_SILENT_AUDIO)) != 0;
}
