/*
 * Maps the program's codec constants to FFmpeg codec ids and back by a linear search through one
 * small table per media type, so both directions come from a single list of pairs.
 */
#include "media/codec_map.h"

#include <stddef.h>

#include "base/media_types.h"

namespace {

struct CODEC_PAIR {
    int codec;
    AVCodecID id;
};

const CODEC_PAIR k_video[] = {
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
};

const CODEC_PAIR k_audio[] = {
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},
    {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},
    {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
};

// The first matching entry wins; a codec missing from the table gives AV_CODEC_ID_NONE.
template <size_t N>
AVCodecID find_id(const CODEC_PAIR (&table)[N], int codec) {
    for (const CODEC_PAIR& p : table) {
        if (p.codec == codec) {
            return p.id;
        }
    }
    return AV_CODEC_ID_NONE;
}

template <size_t N>
int find_codec(const CODEC_PAIR (&table)[N], AVCodecID id) {
    // NONE is never looked up, so it always yields 0, the same as an unknown id.
    if (id == AV_CODEC_ID_NONE) {
        return 0;
    }
    for (const CODEC_PAIR& p : table) {
        if (p.id == id) {
            return p.codec;
        }
    }
    return 0;
}

}  // namespace

AVCodecID video_codec_to_avcodec_id(int codec) { return find_id(k_video, codec); }
AVCodecID audio_codec_to_avcodec_id(int codec) { return find_id(k_audio, codec); }
// For example, AV_CODEC_ID_HEVC gives VIDEO_CODEC_H265, while AV_CODEC_ID_OPUS passed here gives
// 0.
int avcodec_id_to_video_codec(AVCodecID id) { return find_codec(k_video, id); }
int avcodec_id_to_audio_codec(AVCodecID id) { return find_codec(k_audio, id); }
