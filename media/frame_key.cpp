/*
 * Decides from the bitstream whether an encoded video frame is one decoding can start from. JPEG
 * frames always are, and MPEG-4 Part 2 frames are judged by the coding type of their first VOP.
 * H.264 and H.265 frames are walked unit by unit with the shared NAL iterator, and the walk stops
 * at the first key unit.
 */
#include "media/frame_key.h"

#include <stddef.h>

#include "base/media_types.h"
#include "media/nal_util.h"

static bool mpeg4_has_i_vop(const uint8_t* data, int len)
{
    // vop_start_code 00 00 01 B6, then vop_coding_type in the top two bits
    // (ISO/IEC 14496-2 6.2.5): 0 is an intra VOP.
    for (int i = 0; i + 4 < len; i++) {
        // The bound i + 4 < len keeps data[i + 4] inside the buffer, so for len 5 only i = 0 is
        // tried.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            // Only the first VOP start code decides, so a frame whose first VOP is predicted
            // counts as not key even if a later VOP is intra.
            return (data[i + 4] >> 6) == 0;
        }
    }
    return false;
}

bool video_frame_is_key(int codec, const uint8_t* data, int len, int lengthSize)
{
    if (data == NULL || len <= 0) {
        return false;
    }
    switch (codec) {
    case VIDEO_CODEC_JPEG:
        return true;
    case VIDEO_CODEC_MP4:
        return mpeg4_has_i_vop(data, len);
    case VIDEO_CODEC_H264:
    case VIDEO_CODEC_H265: {
        bool hevc = codec == VIDEO_CODEC_H265;
        NAL_ITER it;
        NAL_UNIT u;
        // nal_iter_init treats a lengthSize outside 1..4 as Annex B.
        nal_iter_init(&it, data, len, lengthSize);
        while (nal_iter_next(&it, &u)) {
            int type = nal_unit_type(hevc, u.data);
            if (hevc ? (type >= 16 && type <= 23) : type == 5) {
                return true;
            }
        }
        return false;
    }
    default:
        return false;
    }
}
