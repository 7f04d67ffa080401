#include "proxy/proxy_params.h"

#include <stddef.h>

#include "base/media_types.h"
#include "media/frame_key.h"
#include "media/nal_util.h"

static bool is_avc(int codec)
{
    return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
}

// VPS, SPS or PPS (ITU-T H.264 table 7-1, H.265 table 7-1).
static bool is_param_set(bool hevc, int type)
{
    return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

int proxy_video_kind(int codec, const uint8_t* data, int len)
{
    if (!is_avc(codec) || data == NULL || len <= 0) {
        return VIDEO_KIND_NONE;
    }
    bool hevc = codec == VIDEO_CODEC_H265;
    int first = hevc ? h265_first_nal_type(data, len) : h264_first_nal_type(data, len);
    if (is_param_set(hevc, first)) {
        return VIDEO_KIND_PARAMS;
    }
    return video_frame_is_key(codec, data, len, 0) ? VIDEO_KIND_KEY : VIDEO_KIND_OTHER;
}

bool proxy_params_due(int codec, int kind, PROXY_SUB_STATE* sub)
{
    if (!is_avc(codec) || kind == VIDEO_KIND_NONE) {
        return false;
    }
    bool due = true;
    if (kind == VIDEO_KIND_PARAMS || sub->lastKind == VIDEO_KIND_KEY) {
        due = false;  // it carries its own, or the key frame before had them
    } else if (kind != VIDEO_KIND_KEY && !sub->needParams) {
        due = false;
    }
    sub->lastKind = (uint8_t)kind;
    sub->needParams = 0;
    return due;
}

bool proxy_params_only(int codec, const uint8_t* data, int len)
{
    if (!is_avc(codec) || data == NULL || len <= 0) {
        return false;
    }
    bool hevc = codec == VIDEO_CODEC_H265;
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    bool any = false;
    while (nal_iter_next(&it, &u)) {
        if (u.len <= 0) {
            continue;
        }
        if (!is_param_set(hevc, nal_unit_type(hevc, u.data))) {
            return false;
        }
        any = true;
    }
    return any;
}
