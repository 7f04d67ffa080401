// The walks over the NAL units of a picture, in every form they arrive
// in: Annex B from network sources and TS, 1- to 4-byte length prefixes
// from files and FLV (converted in place or rebuilt, as the file demuxer
// and the RTMP client do), the access-unit filter of the pull clients, and
// the key-frame and first-unit tests run on every frame.
//
// Input: a selector byte (bits 0-1: codec H.264, H.265, MPEG-4, MJPEG;
// bits 2-4: length size 0 = Annex B, 1 to 4), then the picture.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/media_types.h"
#include "clients/flv_parse.h"
#include "clients/video_au.h"
#include "fuzz_util.h"
#include "media/frame_key.h"
#include "media/nal_length.h"
#include "media/nal_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t sel = in.byte();
    static const int codecs[4] = {VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_MP4, VIDEO_CODEC_JPEG};
    int codec = codecs[sel & 3];
    int ls = (sel >> 2) & 7;
    if (ls > 4) {
        ls = 4;
    }
    std::vector<uint8_t> pic(in.p, in.p + in.n);
    int len = (int)pic.size();

    NAL_ITER it;
    nal_iter_init(&it, pic.data(), len, ls);
    NAL_UNIT u;
    while (nal_iter_next(&it, &u)) {
        if (u.data < pic.data() || u.len < 0 || u.data + u.len > pic.data() + len) {
            abort();
        }
        nal_unit_type(codec == VIDEO_CODEC_H265, u.data);
    }
    video_frame_is_key(codec, pic.data(), len, ls);
    h264_first_nal_type(pic.data(), len);
    h265_first_nal_type(pic.data(), len);

    if (ls == 0) {
        std::vector<uint8_t> au(pic);
        PARAM_SETS ps;
        memset(&ps, 0, sizeof(ps));
        bool changed = false;
        int n = annexb_filter_au(au.data(), len, codec == VIDEO_CODEC_H265 ? codec : VIDEO_CODEC_H264, &ps,
                                 &changed);
        if (n < 0 || n > len) {
            abort();
        }
        uint8_t block[3 * (PARAM_SET_MAX + 4)];
        param_sets_block(&ps, codec, block, sizeof(block));
        std::vector<uint8_t> rbsp(pic.size() + 1);
        nal_unescape(rbsp.data(), (unsigned)rbsp.size(), pic.data(), (unsigned)len);
        hevc_extract_rbsp(pic.data(), len, rbsp.data(), (int)rbsp.size());
        return 0;
    }
    // The file demuxer: 3- and 4-byte prefixes in place, others rebuilt.
    std::vector<uint8_t> conv(pic);
    nal_length_convert_inplace(conv.data(), len, ls);
    int bound = nal_length_rebuild_bound(len, ls);
    if (bound >= 0) {
        std::vector<uint8_t> out(bound > 0 ? bound : 1);
        nal_length_rebuild(pic.data(), len, ls, out.data(), bound);
    }
    // The RTMP client.
    int need = flv_annexb_size(pic.data(), len, ls);
    if (need >= 0) {
        std::vector<uint8_t> scratch(need > 0 ? need : 1);
        std::vector<uint8_t> src(pic);
        uint8_t* out = NULL;
        int n = flv_nalus_to_annexb(src.data(), len, ls, scratch.data(), need, &out);
        if (n > 0) {
            fuzz_touch(out, n);
        }
    }
    return 0;
}
