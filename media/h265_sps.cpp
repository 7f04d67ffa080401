/*
 * Parses the leading fields of an H.265 SPS. The unit is first copied into a stack buffer with its
 * emulation-prevention bytes removed. It is then read bit by bit through profile_tier_level, the
 * chroma format, the picture size, the conformance window and the bit depths. Each checked field
 * is validated before it is stored, and a failure returns -1 at once, keeping whatever was stored
 * before it. Fields the SPS omits are never written: separate_colour_plane_flag is written only
 * for chroma 3, and the window offsets only when the flag is set. For that reason the caller's
 * zeroing of info matters.
 */
#include "media/h265_sps.h"

#include "base/log.h"
#include "media/bit_reader.h"
#include "media/nal_util.h"
#include "media/video_size.h"

// H.265 7.3.3 profile_tier_level(1, maxNumSubLayersMinus1).
static void skip_sub_layer_ptl(BIT_READER* br, int maxSubLayersMinus1)
{
    // Per-sub-layer presence flags. The caller rejects 7, so at most six of the eight entries are
    // filled.
    uint8_t profilePresent[8] = {0};
    uint8_t levelPresent[8] = {0};
    for (int i = 0; i < maxSubLayersMinus1; i++) {
        profilePresent[i] = (uint8_t)bit_read_bit(br);
        levelPresent[i] = (uint8_t)bit_read_bit(br);
    }
    if (maxSubLayersMinus1 > 0) {
        // When sub-layers exist, the flag pairs are padded to eight with 2-bit reserved fields so
        // that the sub-layer data starts byte-aligned. For example, with maxSubLayersMinus1 = 2
        // there are 4 flag bits plus 6 × 2 reserved bits, 16 bits in all.
        for (int i = maxSubLayersMinus1; i < 8; i++) {
            bit_skip_bits(br, 2);  // reserved_zero_2bits
        }
    }
    for (int i = 0; i < maxSubLayersMinus1; i++) {
        if (profilePresent[i]) {
            // 88 bits are the sub-layer profile space, tier and idc (8), the compatibility flags
            // (32) and the constraint flags (48). The level is the separate 8 bits below.
            bit_skip_bits(br, 88);
        }
        if (levelPresent[i]) {
            bit_skip_bits(br, 8);
        }
    }
}

int h265_parser_parse(H265_SPS_INFO* info, const uint8_t* data, int len)
{
    if (!info || !data || len <= 0 || len > H265_MAX_PS_SIZE) {
        return -1;
    }

    uint8_t rbsp[H265_MAX_PS_SIZE];
    // rbspLen can be below len: 03 bytes are dropped, and the copy also ends at any 00 00 00, 00
    // 00 01 or 00 00 02 inside the data.
    int rbspLen = hevc_extract_rbsp(data, len, rbsp, (int)sizeof(rbsp));

    BIT_READER br;
    bit_reader_init(&br, rbsp, rbspLen);

    bit_skip_bits(&br, 4);  // sps_video_parameter_set_id
    info->sps_max_sub_layers_minus1 = (int32_t)bit_read_bits(&br, 3);
    // The 3-bit field can hold 7, which is beyond the six sub-layers the syntax allows.
    if (info->sps_max_sub_layers_minus1 == 7) {
        log_print(LOG_ERROR, "%s, sps_max_sub_layers_minus1[%d]>6!!!\r\n", "h265_parser_parse",
                  info->sps_max_sub_layers_minus1);
        return -1;
    }
    bit_skip_bits(&br, 1);  // sps_temporal_id_nesting_flag

    bit_skip_bits(&br, 3);  // general_profile_space, general_tier_flag
    info->general_profile_idc = (int32_t)bit_read_bits(&br, 5);
    // These are 32 profile compatibility flags plus 48 bits of constraint flags, so
    // general_level_idc follows directly.
    bit_skip_bits(&br, 32 + 48);  // compatibility and constraint flags
    info->general_level_idc = (int32_t)bit_read_bits(&br, 8);
    skip_sub_layer_ptl(&br, info->sps_max_sub_layers_minus1);

    info->sps_seq_parameter_set_id = (int32_t)bit_read_ue(&br);
    uint32_t chroma = bit_read_ue(&br);
    if (chroma > 3) {
        log_print(LOG_ERROR, "%s, chroma_format_idc[%u]!!!\r\n", "h265_parser_parse", chroma);
        return -1;
    }
    info->chroma_format_idc = (int32_t)chroma;
    if (chroma == 3) {
        info->separate_colour_plane_flag = (int32_t)bit_read_bit(&br);
    }

    uint32_t width = bit_read_ue(&br);
    uint32_t height = bit_read_ue(&br);
    // The range is checked before the casts to int32_t, so a large ue value cannot turn negative.
    if (width < VIDEO_SIZE_MIN || width > VIDEO_SIZE_MAX || height < VIDEO_SIZE_MIN ||
        height > VIDEO_SIZE_MAX) {
        log_print(LOG_ERROR, "%s, picture size %ux%u out of range\r\n", "h265_parser_parse", width,
                  height);
        return -1;
    }
    info->pic_width_in_luma_samples = (int32_t)width;
    info->pic_height_in_luma_samples = (int32_t)height;

    info->conformance_window_flag = (int32_t)bit_read_bit(&br);
    if (info->conformance_window_flag) {
        // 64-bit offsets keep the sums and the doubling below from overflowing even for ue values
        // near 2^32.
        uint64_t left = bit_read_ue(&br);
        uint64_t right = bit_read_ue(&br);
        uint64_t top = bit_read_ue(&br);
        uint64_t bottom = bit_read_ue(&br);
        // 7.4.3.2: the window is in chroma units and must leave a picture
        uint64_t subWidth = (chroma == 1 || chroma == 2) && !info->separate_colour_plane_flag ? 2 : 1;
        uint64_t subHeight = chroma == 1 && !info->separate_colour_plane_flag ? 2 : 1;
        if (subWidth * (left + right) >= width || subHeight * (top + bottom) >= height) {
            log_print(LOG_ERROR, "%s, conformance window outside the picture\r\n",
                      "h265_parser_parse");
            return -1;
        }
        info->conf_win_left_offset = (int32_t)left;
        info->conf_win_right_offset = (int32_t)right;
        info->conf_win_top_offset = (int32_t)top;
        info->conf_win_bottom_offset = (int32_t)bottom;
    }
    uint32_t depthLuma = bit_read_ue(&br);
    uint32_t depthChroma = bit_read_ue(&br);
    if (depthLuma > 8 || depthChroma > 8) {  // 7.4.3.2: 0..8
        log_print(LOG_ERROR, "%s, bit_depth_minus8[%u,%u] invalid\r\n", "h265_parser_parse",
                  depthLuma, depthChroma);
        return -1;
    }
    info->bit_depth_luma_minus8 = (int32_t)depthLuma;
    info->bit_depth_chroma_minus8 = (int32_t)depthChroma;
    return 0;
}
