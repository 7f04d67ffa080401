// H.265 sequence parameter set fields needed for the picture size and the
// HEVC decoder configuration record.
#pragma once

#include <stdint.h>

// Zero the whole record before parsing: fields the data does not reach stay 0.
struct H265_SPS_INFO {
    int32_t general_profile_idc;
    int32_t general_level_idc;
    int32_t separate_colour_plane_flag;
    int32_t pic_width_in_luma_samples;
    int32_t pic_height_in_luma_samples;
    int32_t sps_max_sub_layers_minus1;
    int32_t sps_seq_parameter_set_id;
    int32_t chroma_format_idc;
    int32_t conformance_window_flag;
    int32_t conf_win_left_offset;
    int32_t conf_win_right_offset;
    int32_t conf_win_top_offset;
    int32_t conf_win_bottom_offset;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t reserved;
};

// Largest parameter-set payload the H.265 parsers accept, in bytes.
#define H265_MAX_PS_SIZE 512

// data: the SPS NAL unit after its start code and its two-byte header,
// emulation-prevention bytes still in place, at most H265_MAX_PS_SIZE bytes.
// 0 on success; -1 for an oversized unit, more than 6 sub-layers, a
// chroma_format_idc above 3 or a picture size outside 1..16384.
int h265_parser_parse(H265_SPS_INFO* info, const uint8_t* data, int len);
