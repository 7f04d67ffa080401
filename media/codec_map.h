// Translation between the program's codec ids (base/media_types.h) and
// FFmpeg's AVCodecID.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

// AV_CODEC_ID_NONE for 0 and for ids outside the known set.
AVCodecID video_codec_to_avcodec_id(int codec);
AVCodecID audio_codec_to_avcodec_id(int codec);

// VIDEO_CODEC_* / AUDIO_CODEC_* for an FFmpeg id, 0 (none) when the program
// does not handle that codec.
int avcodec_id_to_video_codec(AVCodecID id);
int avcodec_id_to_audio_codec(AVCodecID id);
