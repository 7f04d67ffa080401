/*
 * Builds an HEVC decoder configuration record step by step. hevc_hvcc_init must run first: the
 * parsers AND into the flag fields, which would otherwise stay zero. hevc_vps_parse then merges
 * each VPS in, keeping the maximum tier, level, profile idc and temporal layer count and ANDing
 * the compatibility and constraint flags. hevc_pps_parse overwrites parallelismType, so the last
 * PPS parsed decides it. Both parsers read from a stack RBSP copy set up by rbsp_reader.
 */
#include "media/hevc_hvcc.h"

#include <string.h>

#include "media/bit_reader.h"
#include "media/h265_sps.h"
#include "media/nal_util.h"

void hevc_hvcc_init(HVCC_INFO* hvcc)
{
    if (!hvcc) {
        return;
    }
    memset(hvcc, 0, sizeof(*hvcc));
    // All ones, so the first AND keeps exactly the first VPS's flags.
    hvcc->general_profile_compatibility_flags = 0xFFFFFFFFu;
    // All 48 constraint bits are set, matching the width read from the VPS.
    hvcc->general_constraint_indicator_flags = 0xFFFFFFFFFFFFull;
    hvcc->min_spatial_segmentation_idc = 4097;
    // 3 means 4-byte NAL length fields.
    hvcc->lengthSizeMinusOne = 3;
}

// Checks the arguments and sets br up over the unit's RBSP, copied into
// rbsp (H265_MAX_PS_SIZE bytes).
static bool rbsp_reader(const HVCC_INFO* hvcc, const uint8_t* data, int len, uint8_t* rbsp, BIT_READER* br)
{
    // len 0 with data NULL is accepted. hevc_extract_rbsp then yields 0 bytes and the reader
    // starts empty.
    if (!hvcc || len < 0 || len > H265_MAX_PS_SIZE || (!data && len > 0)) {
        return false;
    }
    int rbspLen = hevc_extract_rbsp(data, len, rbsp, H265_MAX_PS_SIZE);
    bit_reader_init(br, rbsp, rbspLen);
    return true;
}

int hevc_vps_parse(HVCC_INFO* hvcc, const uint8_t* data, int len)
{
    uint8_t rbsp[H265_MAX_PS_SIZE];
    BIT_READER br;
    if (!rbsp_reader(hvcc, data, len, rbsp, &br)) {
        return -1;
    }

    // vps_video_parameter_set_id, vps_base_layer_internal_flag,
    // vps_base_layer_available_flag, vps_max_layers_minus1
    bit_skip_bits(&br, 12);
    // The field is vps_max_sub_layers_minus1, so 0..7 gives 1..8 layers.
    uint8_t subLayers = (uint8_t)(bit_read_bits(&br, 3) + 1);
    if (hvcc->numTemporalLayers < subLayers) {
        hvcc->numTemporalLayers = subLayers;
    }
    bit_skip_bits(&br, 17);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits

    uint8_t profileSpace = (uint8_t)bit_read_bits(&br, 2);
    uint8_t tierFlag = (uint8_t)bit_read_bit(&br);
    uint8_t profileIdc = (uint8_t)bit_read_bits(&br, 5);
    uint32_t compat = bit_read_bits(&br, 32);
    uint64_t constraint = bit_read_bits64(&br, 48);
    uint8_t levelIdc = (uint8_t)bit_read_bits(&br, 8);

    // ISO/IEC 14496-15 8.3.3.1.2: the record carries the highest tier, and
    // the highest level within it, over all parameter sets.
    hvcc->general_profile_space = profileSpace;
    // A higher tier replaces the level outright even when it is lower. For example, stored tier 0
    // level 153 followed by tier 1 level 120 gives tier 1 level 120.
    if (hvcc->general_tier_flag < tierFlag) {
        hvcc->general_tier_flag = tierFlag;
        hvcc->general_level_idc = levelIdc;
    } else if (hvcc->general_level_idc < levelIdc) {
        hvcc->general_level_idc = levelIdc;
    }
    if (hvcc->general_profile_idc < profileIdc) {
        hvcc->general_profile_idc = profileIdc;
    }
    // Only flags set in every VPS seen survive.
    hvcc->general_profile_compatibility_flags &= compat;
    hvcc->general_constraint_indicator_flags &= constraint;
    return 0;
}

int hevc_pps_parse(HVCC_INFO* hvcc, const uint8_t* data, int len)
{
    uint8_t rbsp[H265_MAX_PS_SIZE];
    BIT_READER br;
    if (!rbsp_reader(hvcc, data, len, rbsp, &br)) {
        return -1;
    }

    bit_read_ue(&br);        // pps_pic_parameter_set_id
    bit_read_ue(&br);        // pps_seq_parameter_set_id
    bit_skip_bits(&br, 7);   // dependent_slice_segments_enabled_flag .. cabac_init_present_flag
    bit_read_ue(&br);        // num_ref_idx_l0_default_active_minus1
    bit_read_ue(&br);        // num_ref_idx_l1_default_active_minus1
    bit_read_se(&br);        // init_qp_minus26
    bit_skip_bits(&br, 2);   // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (bit_read_bit(&br)) { // cu_qp_delta_enabled_flag
        bit_read_ue(&br);    // diff_cu_qp_delta_depth
    }
    bit_read_se(&br);        // pps_cb_qp_offset
    bit_read_se(&br);        // pps_cr_qp_offset
    bit_skip_bits(&br, 4);   // slice chroma qp offsets, weighted pred/bipred, transquant bypass
    // These two bits are reached only by reading every variable-length field in front of them, so
    // skipping one wrong field shifts them.
    uint32_t tiles = bit_read_bit(&br);
    uint32_t entropySync = bit_read_bit(&br);

    // The values are the parallelismType codes of the configuration record.
    if (tiles && entropySync) {
        hvcc->parallelismType = 0;  // mixed
    } else if (entropySync) {
        hvcc->parallelismType = 3;  // wavefront
    } else if (tiles) {
        hvcc->parallelismType = 2;  // tiles
    } else {
        hvcc->parallelismType = 1;  // slices
    }
    return 0;
}
