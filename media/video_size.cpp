/*
 * Reads the picture width and height out of codec headers. An H.264 SPS is unescaped and walked
 * with exp-Golomb reads up to its frame size and cropping. An MPEG-4 VOL header is walked to its
 * fixed-width size fields, and a JPEG is scanned segment by segment for its SOF0.
 * avc_parse_video_size picks the reader by codec; for Annex-B data, walk_units hands each NAL unit
 * to a per-codec visitor that stops at the first usable SPS, with H.265 sent to h265_parser_parse.
 * H.264, MPEG-4 and JPEG sizes pass size_in_range before they are written, so on failure those
 * outputs stay untouched.
 */
#include "media/video_size.h"

#include <string.h>

#include "base/log.h"
#include "base/media_types.h"
#include "media/bit_reader.h"
#include "media/h265_sps.h"
#include "media/nal_util.h"

// Parameter sets are tiny; anything beyond this is ignored (reads as zeros).
#define SPS_RBSP_MAX 512

// True only when both sides lie within VIDEO_SIZE_MIN..VIDEO_SIZE_MAX. The int64_t parameters let
// the H.264 path pass a crop result that went negative, or a coded size beyond int range, without
// wrapping first.
static bool size_in_range(int64_t width, int64_t height)
{
    return width >= VIDEO_SIZE_MIN && width <= VIDEO_SIZE_MAX && height >= VIDEO_SIZE_MIN &&
           height <= VIDEO_SIZE_MAX;
}

// H.264 7.3.2.1.1.1: each list is coded as deltas until the next scale is 0.
static void skip_scaling_list(BIT_READER* br, int size)
{
    // Both start at 8. If the first delta is -8, (8 - 8) mod 256 gives 0, so the loop ends after a
    // single code.
    int64_t lastScale = 8;
    int64_t nextScale = 8;
    for (int j = 0; j < size; j++) {
        if (nextScale != 0) {
            int64_t delta = bit_read_se(br);
            // The double modulo keeps the value in 0..255 for negative deltas: lastScale 8 with
            // delta -20 gives (-12 % 256 + 256) % 256 = 244.
            nextScale = ((lastScale + delta) % 256 + 256) % 256;
        }
        if (nextScale == 0) {
            break;  // the rest of the list repeats lastScale, nothing coded
        }
        lastScale = nextScale;
    }
}

// These are the profile_idc values whose SPS carries chroma_format_idc, bit depths and scaling
// matrices (H.264 7.3.2.1.1). For any other profile those fields are absent, and the caller keeps
// its 4:2:0 default.
static bool profile_has_chroma_info(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

int h264_sps_parse_size(const uint8_t* sps, int len, int* width, int* height)
{
    if (!sps || len <= 0 || !width || !height) {
        return -1;
    }

    // Emulation-prevention bytes are removed before any bit is read, so the exp-Golomb codes never
    // see the inserted bytes. An SPS longer than SPS_RBSP_MAX is cut at that size.
    uint8_t rbsp[SPS_RBSP_MAX];
    unsigned rbspLen = nal_unescape(rbsp, sizeof(rbsp), sps, (unsigned)len);

    BIT_READER br;
    bit_reader_init(&br, rbsp, (int)rbspLen);

    uint32_t profile = bit_read_bits(&br, 8);
    bit_skip_bits(&br, 16);  // constraint flags, level_idc
    bit_read_ue(&br);        // seq_parameter_set_id

    // These are the defaults for profiles without the chroma block: 4:2:0 with one colour plane.
    uint32_t chromaFormat = 1;
    uint32_t separateColourPlane = 0;
    if (profile_has_chroma_info(profile)) {
        chromaFormat = bit_read_ue(&br);
        // Returning here keeps an out-of-range chroma_format_idc away from the subsampling choice
        // below.
        if (chromaFormat > 3) {
            log_print(LOG_ERROR, "%s, chroma_format_idc[%u] invalid\r\n", "h264_sps_parse_size",
                      chromaFormat);
            return -1;
        }
        if (chromaFormat == 3) {
            separateColourPlane = bit_read_bit(&br);
        }
        bit_read_ue(&br);       // bit_depth_luma_minus8
        bit_read_ue(&br);       // bit_depth_chroma_minus8
        bit_skip_bits(&br, 1);  // qpprime_y_zero_transform_bypass_flag
        if (bit_read_bit(&br)) {  // seq_scaling_matrix_present_flag
            // 4:4:4 streams carry 12 lists and the others 8. The first 6 are 4x4 lists of 16
            // coefficients, the rest 8x8 lists of 64.
            int lists = (chromaFormat != 3) ? 8 : 12;
            for (int i = 0; i < lists; i++) {
                if (bit_read_bit(&br)) {
                    skip_scaling_list(&br, i < 6 ? 16 : 64);
                }
            }
        }
    }

    bit_read_ue(&br);  // log2_max_frame_num_minus4
    // Only types 0 and 1 carry extra fields; type 2 has nothing to skip.
    uint32_t pocType = bit_read_ue(&br);
    if (pocType == 0) {
        bit_read_ue(&br);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        bit_skip_bits(&br, 1);  // delta_pic_order_always_zero_flag
        bit_read_se(&br);       // offset_for_non_ref_pic
        bit_read_se(&br);       // offset_for_top_to_bottom_field
        uint32_t cycle = bit_read_ue(&br);
        if (cycle > 255) {  // 7.4.2.1.1: 0..255
            log_print(LOG_ERROR, "%s, num_ref_frames_in_pic_order_cnt_cycle[%u] invalid\r\n",
                      "h264_sps_parse_size", cycle);
            return -1;
        }
        for (uint32_t i = 0; i < cycle; i++) {
            bit_read_se(&br);  // offset_for_ref_frame
        }
    }
    bit_read_ue(&br);       // max_num_ref_frames
    bit_skip_bits(&br, 1);  // gaps_in_frame_num_value_allowed_flag
    // Both sizes are coded minus one. Widening to 64 bits before the +1 keeps a maximal ue value
    // from wrapping to 0.
    uint64_t widthMbs = (uint64_t)bit_read_ue(&br) + 1;
    uint64_t heightMapUnits = (uint64_t)bit_read_ue(&br) + 1;
    // A frame_mbs_only_flag of 0 means heightMapUnits counts field macroblock pairs, which doubles
    // the coded height below.
    uint32_t frameMbsOnly = bit_read_bit(&br);
    if (!frameMbsOnly) {
        bit_skip_bits(&br, 1);  // mb_adaptive_frame_field_flag
    }
    bit_skip_bits(&br, 1);  // direct_8x8_inference_flag

    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (bit_read_bit(&br)) {  // frame_cropping_flag
        cropLeft = bit_read_ue(&br);
        cropRight = bit_read_ue(&br);
        cropTop = bit_read_ue(&br);
        cropBottom = bit_read_ue(&br);
    }

    // 7.4.2.1.1: crop units follow ChromaArrayType (0 for separate planes).
    int64_t cropUnitX = 1;
    // Monochrome and separate-plane streams crop in single luma columns, and vertically in rows,
    // or in row pairs when field coded.
    int64_t cropUnitY = 2 - frameMbsOnly;
    if (chromaFormat != 0 && !separateColourPlane) {
        // 4:2:0 gives 2x2 crop units, 4:2:2 gives 2x1 and 4:4:4 gives 1x1, with the vertical unit
        // doubled when frames are field coded.
        int64_t subWidthC = (chromaFormat == 3) ? 1 : 2;
        int64_t subHeightC = (chromaFormat == 1) ? 2 : 1;
        cropUnitX = subWidthC;
        cropUnitY = subHeightC * (2 - frameMbsOnly);
    }

    // Worked example: 1080p in 4:2:0 with frame_mbs_only 1 codes 119 and 67. That gives 120x68
    // macroblocks, or 1920x1088, and crop_bottom 4 removes 2*4 = 8 rows, leaving 1920x1080.
    int64_t w = (int64_t)(16 * widthMbs) - cropUnitX * (int64_t)(cropLeft + cropRight);
    int64_t h = (int64_t)(16 * (2 - frameMbsOnly) * heightMapUnits) -
                cropUnitY * (int64_t)(cropTop + cropBottom);
    if (!size_in_range(w, h)) {
        log_print(LOG_ERROR, "%s, picture size %lldx%lld out of range\r\n", "h264_sps_parse_size",
                  (long long)w, (long long)h);
        return -1;
    }
    *width = (int)w;
    *height = (int)h;
    return 0;
}

// Walks the VOL syntax field by field without checking marker bits. Every optional field before
// the size has to be skipped by exactly its width, since one wrong count shifts the 13-bit width
// and height that follow.
int mpeg4_vol_parse_size(const uint8_t* vol, int len, int* width, int* height)
{
    if (!vol || len <= 0 || !width || !height) {
        return -1;
    }

    BIT_READER br;
    bit_reader_init(&br, vol, len);

    // ISO/IEC 14496-2 6.2.3 video_object_layer()
    bit_skip_bits(&br, 1);  // random_accessible_vol
    bit_skip_bits(&br, 8);  // video_object_type_indication
    uint32_t verid = 1;     // no identifier: version 1 syntax
    if (bit_read_bit(&br)) {  // is_object_layer_identifier
        verid = bit_read_bits(&br, 4);
        bit_skip_bits(&br, 3);  // video_object_layer_priority
    }
    if (bit_read_bits(&br, 4) == 15) {  // aspect_ratio_info: extended_PAR
        bit_skip_bits(&br, 16);         // par_width, par_height
    }
    if (bit_read_bit(&br)) {    // vol_control_parameters
        bit_skip_bits(&br, 3);  // chroma_format, low_delay
        if (bit_read_bit(&br)) {  // vbv_parameters
            // vbv_parameters spans 79 bits: the halves of the peak rate, buffer size and occupancy
            // fields together with their marker bits.
            bit_skip_bits(&br, 79);
        }
    }
    uint32_t shape = bit_read_bits(&br, 2);
    // The shape extension exists only in syntax after version 1.
    if (shape == 3 && verid != 1) {
        bit_skip_bits(&br, 4);  // video_object_layer_shape_extension
    }
    bit_skip_bits(&br, 1);  // marker
    uint32_t resolution = bit_read_bits(&br, 16);
    if (resolution == 0) {  // 6.3.3: zero is forbidden
        log_print(LOG_ERROR, "%s, vop_time_increment_resolution 0\r\n", "mpeg4_vol_parse_size");
        return -1;
    }
    bit_skip_bits(&br, 1);  // marker
    if (bit_read_bit(&br)) {  // fixed_vop_rate
        int bits = 1;
        // The loop counts the bits that code values 0 .. resolution - 1, with a minimum of 1. For
        // example, resolution 30000 stops at 15 bits because 1 << 15 = 32768 is not below 30000,
        // and resolution 1 keeps 1 bit.
        while (bits < 16 && (1u << bits) < resolution) {
            bits++;  // bits to code 0 .. resolution - 1
        }
        bit_skip_bits(&br, (uint32_t)bits);
    }
    if (shape != 0) {
        return -1;  // only rectangular layers carry a size
    }
    bit_skip_bits(&br, 1);  // marker
    uint32_t w = bit_read_bits(&br, 13);
    bit_skip_bits(&br, 1);  // marker
    uint32_t h = bit_read_bits(&br, 13);
    if (!size_in_range(w, h)) {
        log_print(LOG_ERROR, "%s, picture size %ux%u out of range\r\n", "mpeg4_vol_parse_size", w,
                  h);
        return -1;
    }
    *width = (int)w;
    *height = (int)h;
    return 0;
}

// Steps from marker to marker starting at the first byte. SOI is skipped as two bytes, SOF0 yields
// the size, and any other marker is skipped by its big-endian length, which counts its own two
// bytes but not the marker. Needing 9 bytes at each step keeps the SOF0 reads at pos+5..pos+8
// inside the buffer. A picture with only a progressive or other SOF finds no size.
int jpeg_sof_parse_size(const uint8_t* jpeg, int len, int* width, int* height)
{
    if (!jpeg || len <= 0 || !width || !height) {
        return -1;
    }

    int pos = 0;
    while (len - pos >= 9) {
        if (jpeg[pos] != 0xFF) {
            return -1;
        }
        uint8_t marker = jpeg[pos + 1];
        if (marker == 0xD8) {  // SOI has no length
            pos += 2;
            continue;
        }
        if (marker == 0xC0) {  // SOF0: length, precision, Y, X
            // In SOF0 the height comes before the width, each big-endian.
            int h = (jpeg[pos + 5] << 8) | jpeg[pos + 6];
            int w = (jpeg[pos + 7] << 8) | jpeg[pos + 8];
            if (!size_in_range(w, h)) {
                log_print(LOG_ERROR, "%s, picture size %dx%d out of range\r\n",
                          "jpeg_sof_parse_size", w, h);
                return -1;
            }
            *width = w;
            *height = h;
            return 0;
        }
        int segLen = (jpeg[pos + 2] << 8) | jpeg[pos + 3];
        if (segLen < 2) {
            return -1;  // the length counts itself: a smaller one is corrupt
        }
        // Example: an APP0 segment of length 16 at pos 2 moves pos to 2 + 2 + 16 = 20, where the
        // next marker starts.
        pos += 2 + segLen;
    }
    return -1;
}

// Hands each NAL unit of Annex-B data (from its header byte on) to visit,
// which returns 1 to go on, 0 when it found the size and -1 to give up.
template <typename Fn>
static int walk_units(const uint8_t* data, int len, Fn visit)
{
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    while (nal_iter_next(&it, &u)) {
        int result = visit(u.data, u.len);
        if (result <= 0) {
            return result;
        }
    }
    // Running off the end without a decision counts as failure, so data holding no SPS returns -1.
    return -1;
}

static int h264_video_size(const uint8_t* data, int len, int* width, int* height)
{
    // Only the first SPS counts: a later one is not tried when it fails.
    return walk_units(data, len, [&](const uint8_t* unit, int unitLen) {
        // The low five bits of the header byte are nal_unit_type, and 7 is an SPS. The header byte
        // is stripped before parsing.
        if (unitLen <= 0 || (unit[0] & 0x1F) != 7) {
            return 1;
        }
        if (h264_sps_parse_size(unit + 1, unitLen - 1, width, height) != 0) {
            return -1;
        }
        log_print(LOG_INFO, "%s, H264 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
        return 0;
    });
}

static int h265_video_size(const uint8_t* data, int len, int* width, int* height)
{
    return walk_units(data, len, [&](const uint8_t* unit, int unitLen) {
        // H.265 NAL headers are two bytes, with nal_unit_type in bits 1..6 of the first, and 33 is
        // an SPS. Both bytes are stripped before parsing.
        if (unitLen <= 2 || ((unit[0] >> 1) & 0x3F) != 33) {
            return 1;
        }
        H265_SPS_INFO info;
        // Zeroed first so that any field the parser leaves unset reads as 0.
        memset(&info, 0, sizeof(info));
        if (h265_parser_parse(&info, unit + 2, unitLen - 2) != 0) {
            return 1;  // an SPS this parser refuses: the next one may do
        }
        *width = info.pic_width_in_luma_samples;
        *height = info.pic_height_in_luma_samples;
        log_print(LOG_INFO, "%s, H265 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
        return 0;
    });
}

// Scans byte by byte for 00 00 01 followed by 0x20..0x2F, a VOL start code. The header runs to the
// next start code, and only the first VOL found is tried.
static int mpeg4_video_size(const uint8_t* data, int len, int* width, int* height)
{
    const uint8_t* end = data + len;
    // Four bytes must remain so the start-code compare stays inside the data.
    for (const uint8_t* p = data; end - p >= 4; p++) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0xF0) == 0x20) {
            const uint8_t* vol = p + 4;
            const uint8_t* volEnd = nal_find_startcode(vol, end);
            if (mpeg4_vol_parse_size(vol, (int)(volEnd - vol), width, height) != 0) {
                return -1;
            }
            log_print(LOG_INFO, "%s, MPEG4 width[%d],height[%d]\r\n", "avc_parse_video_size",
                      *width, *height);
            return 0;
        }
    }
    return -1;
}

static int jpeg_video_size(const uint8_t* data, int len, int* width, int* height)
{
    if (jpeg_sof_parse_size(data, len, width, height) != 0) {
        return -1;
    }
    log_print(LOG_INFO, "%s, MJPEG width[%d],height[%d]\r\n", "avc_parse_video_size", *width,
              *height);
    return 0;
}

int avc_parse_video_size(int type, const uint8_t* data, int len, int* width, int* height)
{
    if (!data || len <= 4 || !width || !height) {
        return -1;
    }
    switch (type) {
    case VIDEO_CODEC_H264:
        return h264_video_size(data, len, width, height);
    case VIDEO_CODEC_H265:
        return h265_video_size(data, len, width, height);
    case VIDEO_CODEC_MP4:
        return mpeg4_video_size(data, len, width, height);
    case VIDEO_CODEC_JPEG:
        return jpeg_video_size(data, len, width, height);
    default:
        return -1;
    }
}
