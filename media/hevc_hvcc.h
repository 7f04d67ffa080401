// Collector for the HEVC decoder configuration record (ISO/IEC 14496-15
// 8.3.3.1), merged from the stream's VPS and PPS units.
#pragma once

#include <stdint.h>

struct HVCC_INFO {
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags;  // 48 bits used
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
};

// All zero except the flags that the parsers AND into (all set),
// min_spatial_segmentation_idc 4097 (above the legal range: "not yet seen")
// and lengthSizeMinusOne 3.
void hevc_hvcc_init(HVCC_INFO* hvcc);

// data: the VPS or PPS NAL unit after its start code and two-byte header,
// emulation-prevention bytes in place. 0, or -1 when len exceeds 512.
// The VPS gives the general profile, tier and level and numTemporalLayers,
// the PPS parallelismType; the SPS fields (chromaFormat, bit depths,
// temporalIdNested) are left for the caller to fill.
int hevc_vps_parse(HVCC_INFO* hvcc, const uint8_t* data, int len);
int hevc_pps_parse(HVCC_INFO* hvcc, const uint8_t* data, int len);
