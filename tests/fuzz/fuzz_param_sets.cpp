// The readers of decoder configuration that network sources and files hand
// us: H.264 SPS, H.265 VPS, SPS and PPS, the MPEG-4 video object layer
// header, the JPEG frame header, and the "a=fmtp:" builders that read the
// same units (Annex B extradata, single units, MPEG-4 and AAC
// configurations) when a pulled stream is published again over RTSP.
//
// Input: a selector byte (which reader, see the switch), then the data.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/media_types.h"
#include "fuzz_util.h"
#include "media/h265_sps.h"
#include "media/hevc_hvcc.h"
#include "media/sdp_fmtp.h"
#include "media/video_size.h"

namespace {

void check_size(int r, int w, int h)
{
    // A size is only ever reported within the bounds every reader promises.
    if (r == 0 && (w < VIDEO_SIZE_MIN || w > VIDEO_SIZE_MAX || h < VIDEO_SIZE_MIN || h > VIDEO_SIZE_MAX)) {
        __builtin_trap();
    }
}

void fmtp(char* line)
{
    if (line != NULL) {
        fuzz_touch((const uint8_t*)line, (long)strlen(line));
        delete[] line;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t sel = in.byte();
    // The rest in a buffer of exactly its size.
    std::vector<uint8_t> buf(in.p, in.p + in.n);
    const uint8_t* p = buf.data();
    int len = (int)buf.size();
    // The size is read after the reader returns: the order in which a call's
    // arguments are evaluated is the compiler's (GCC goes right to left).
    int r = -1;
    int w = 0;
    int h = 0;
    switch (sel % 9) {
    case 0: {
        static const int codecs[4] = {VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_MP4, VIDEO_CODEC_JPEG};
        r = avc_parse_video_size(codecs[(sel / 9) % 4], p, len, &w, &h);
        check_size(r, w, h);
        break;
    }
    case 1:
        r = h264_sps_parse_size(p, len, &w, &h);
        check_size(r, w, h);
        break;
    case 2: {
        H265_SPS_INFO info;
        memset(&info, 0, sizeof(info));
        h265_parser_parse(&info, p, len);
        break;
    }
    case 3: {
        HVCC_INFO hvcc;
        hevc_hvcc_init(&hvcc);
        hevc_vps_parse(&hvcc, p, len);
        hevc_pps_parse(&hvcc, p, len);
        break;
    }
    case 4:
        r = mpeg4_vol_parse_size(p, len, &w, &h);
        check_size(r, w, h);
        break;
    case 5:
        r = jpeg_sof_parse_size(p, len, &w, &h);
        check_size(r, w, h);
        break;
    case 6:
        fmtp(sdp_h264_fmtp(96, p, len));
        fmtp(sdp_h265_fmtp(96, p, len));
        break;
    case 7: {
        // Units cut where the input says: VPS | SPS | PPS.
        int a = len > 0 ? (sel / 9) % (len + 1) : 0;
        int b = a + (len - a) / 2;
        fmtp(sdp_h264_fmtp_ps(96, p, a, p + a, len - a));
        fmtp(sdp_h265_fmtp_ps(96, p, a, p + a, b - a, p + b, len - b));
        break;
    }
    default:
        fmtp(sdp_mpeg4_fmtp(96, p, len));
        fmtp(sdp_aac_fmtp(97, p, len));
        break;
    }
    return 0;
}
