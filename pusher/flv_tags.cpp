/*
 * Builds the FLV tag bodies that RTMP audio, video and data messages carry. The sequence-header
 * writers copy fields out of the parameter sets into a decoder configuration record, and parse the
 * SPS, VPS and PPS where the record needs more than their first bytes. The AMF0 helpers pass a
 * write cursor along that becomes NULL once a write does not fit, so flv_metadata_body checks for
 * room only at the end. flv_avcc_convert rewrites an Annex B buffer in place and uses
 * flv_avcc_extra to size the room it needs in front of the data.
 */
#include "pusher/flv_tags.h"

#include <string.h>

#include "base/byte_order.h"
#include "base/media_types.h"
#include "media/h265_sps.h"
#include "media/hevc_hvcc.h"
#include "media/bit_reader.h"
#include "media/nal_util.h"
#include "pusher/aac_config.h"

// out must hold FLV_VIDEO_PREFIX_SIZE bytes, and any codec other than H.265 is tagged AVC. For
// example, an H.264 key frame gives 0x17 and an H.265 inter frame gives 0x2C.
void flv_video_prefix(uint8_t* out, int codec, bool key, int cts)
{
    uint8_t id = (codec == VIDEO_CODEC_H265) ? FLV_VIDEO_CODEC_HEVC : FLV_VIDEO_CODEC_AVC;
    // Frame type 1 = key frame, 2 = inter frame (FLV spec E.4.3.1).
    out[0] = (uint8_t)((key ? 0x10 : 0x20) | id);
    // AVCPacketType 1 marks NAL units; the sequence headers below write 0 here in their own
    // prefix.
    out[1] = 0x01;
    // CompositionTime is SI24.
    if (cts > 0x7FFFFF) {
        cts = 0x7FFFFF;
    } else if (cts < -0x800000) {
        cts = -0x800000;
    }
    // The cast keeps the two's-complement bits, so cts -1 gives FF FF FF and cts 40 gives 00 00
    // 28.
    uint32_t v = (uint32_t)cts;
    out[2] = (uint8_t)(v >> 16);
    out[3] = (uint8_t)(v >> 8);
    out[4] = (uint8_t)v;
}

// Profiles whose SPS carries chroma_format_idc and the bit depths (ITU-T
// H.264 7.3.2.1.1); their AVCDecoderConfigurationRecord repeats those
// fields (ISO/IEC 14496-15 5.3.3.1.1).
static bool avc_high_profile(int profile)
{
    // Compared with profile_idc, which is sps[1] just behind the NAL header byte.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// chroma_format_idc and the bit depths of an SPS (given without start code,
// with its NAL header); false when unreadable.
static bool avc_sps_format(const uint8_t* sps, int sps_len, int* chroma, int* luma8, int* chroma8)
{
    // sps + 1 skips the one-byte NAL header. The fields read here sit near the start of the SPS,
    // so only a short unescaped prefix is decoded.
    uint8_t rbsp[64];
    int n = (int)nal_unescape(rbsp, sizeof(rbsp), sps + 1, (unsigned)(sps_len - 1));
    BIT_READER br;
    bit_reader_init(&br, rbsp, n);
    bit_skip_bits(&br, 24);  // profile_idc, constraint flags, level_idc
    bit_read_ue(&br);        // seq_parameter_set_id
    uint32_t cf = bit_read_ue(&br);
    if (cf > 3) {
        return false;
    }
    if (cf == 3) {
        bit_skip_bits(&br, 1);  // separate_colour_plane_flag
    }
    uint32_t l = bit_read_ue(&br);
    uint32_t c = bit_read_ue(&br);
    // A read position beyond size_bits means the Exp-Golomb reads ran off the unescaped data, so
    // the values are rejected. The bit depths minus 8 must be at most 6.
    if (l > 6 || c > 6 || br.pos > br.size_bits) {
        return false;
    }
    *chroma = (int)cf;
    *luma8 = (int)l;
    *chroma8 = (int)c;
    return true;
}

int flv_avc_sequence_header(uint8_t* out, int size, const uint8_t* sps, int sps_len, const uint8_t* pps,
                            int pps_len)
{
    // sps_len must be at least 4 because bytes 1 to 3 are copied into the record. Both lengths
    // must fit the 16-bit length fields.
    if (!out || !sps || !pps || sps_len < 4 || pps_len < 1 || sps_len > 0xFFFF || pps_len > 0xFFFF) {
        return -1;
    }
    bool high = avc_high_profile(sps[1]);
    int chroma = 1, luma8 = 0, chroma8 = 0;
    // Only high profiles need the SPS parsed, and one that cannot be parsed fails the whole
    // header.
    if (high && !avc_sps_format(sps, sps_len, &chroma, &luma8, &chroma8)) {
        return -1;
    }
    // The 5-byte prefix, 6 record bytes, a 2-byte SPS length, 1 PPS count and a 2-byte PPS length
    // make 16, plus 4 extension bytes for high profiles. For example, a 25-byte high-profile SPS
    // and a 4-byte PPS need 49 bytes.
    int total = 16 + sps_len + pps_len + (high ? 4 : 0);
    if (size < total) {
        return -1;
    }
    // The first five bytes are the video prefix: 0x17 is key frame plus AVC, then packet type 0
    // for a sequence header and composition time 0.
    uint8_t* p = out;
    *p++ = 0x17;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x01;    // configurationVersion
    *p++ = sps[1];  // AVCProfileIndication
    *p++ = sps[2];  // profile_compatibility
    *p++ = sps[3];  // AVCLevelIndication
    *p++ = 0xFF;    // reserved 6 bits, lengthSizeMinusOne 3
    *p++ = 0xE1;    // reserved 3 bits, one SPS
    p += put_be16(p, (uint16_t)sps_len);
    memcpy(p, sps, sps_len);
    p += sps_len;
    *p++ = 0x01;  // one PPS
    p += put_be16(p, (uint16_t)pps_len);
    memcpy(p, pps, pps_len);
    p += pps_len;
    // Reserved bits are set to 1 around chroma_format_idc (2 bits) and each bit depth minus 8 (3
    // bits).
    if (high) {
        *p++ = (uint8_t)(0xFC | chroma);
        *p++ = (uint8_t)(0xF8 | luma8);
        *p++ = (uint8_t)(0xF8 | chroma8);
        *p++ = 0;  // numOfSequenceParameterSetExt
    }
    // Equals total, as checked above.
    return (int)(p - out);
}

// Each array takes 5 bytes plus the unit, with numNalus fixed at 1. The caller's size check counts
// 3 * 5 for the three arrays.
static uint8_t* put_hvcc_array(uint8_t* p, uint8_t nal_type, const uint8_t* unit, int len)
{
    *p++ = (uint8_t)(nal_type & 0x3F);  // array_completeness 0, reserved 0
    p += put_be16(p, 1);
    p += put_be16(p, (uint16_t)len);
    memcpy(p, unit, len);
    return p + len;
}

int flv_hevc_sequence_header(uint8_t* out, int size, const uint8_t* vps, int vps_len, const uint8_t* sps,
                             int sps_len, const uint8_t* pps, int pps_len)
{
    // vps_len must be at least 4 because vps[3] is read directly. Each parser is handed its unit
    // minus 2 header bytes.
    if (!out || !vps || !sps || !pps || vps_len < 4 || sps_len < 3 || pps_len < 3 || vps_len > 0xFFFF ||
        sps_len > 0xFFFF || pps_len > 0xFFFF) {
        return -1;
    }
    // The 5-byte prefix plus the 23 fixed bytes of the HEVCDecoderConfigurationRecord, then each
    // array with its 5-byte header.
    int total = FLV_VIDEO_PREFIX_SIZE + 23 + 3 * 5 + vps_len + sps_len + pps_len;
    if (size < total) {
        return -1;
    }

    // The parsers take the units behind their two-byte NAL header.
    HVCC_INFO hvcc;
    // The VPS and PPS parsers fill hvcc directly. The SPS goes into its own struct, from which
    // only the chroma format and bit depths are copied.
    hevc_hvcc_init(&hvcc);
    if (hevc_vps_parse(&hvcc, vps + 2, vps_len - 2) < 0) {
        return -1;
    }
    H265_SPS_INFO sps_info;
    memset(&sps_info, 0, sizeof(sps_info));
    if (h265_parser_parse(&sps_info, sps + 2, sps_len - 2) < 0) {
        return -1;
    }
    if (hevc_pps_parse(&hvcc, pps + 2, pps_len - 2) < 0) {
        return -1;
    }
    hvcc.chromaFormat = (uint8_t)sps_info.chroma_format_idc;
    hvcc.bitDepthLumaMinus8 = (uint8_t)sps_info.bit_depth_luma_minus8;
    hvcc.bitDepthChromaMinus8 = (uint8_t)sps_info.bit_depth_chroma_minus8;
    // H.265 7.3.2.1: vps_temporal_id_nesting_flag is bit 15 of the VPS payload.
    hvcc.temporalIdNested = vps[3] & 0x01;
    // A value above 4096 is treated as unsignalled. Once it is 0, parallelismType is forced to
    // unknown as well.
    if (hvcc.min_spatial_segmentation_idc > 4096) {
        hvcc.min_spatial_segmentation_idc = 0;  // never signalled
    }
    if (hvcc.min_spatial_segmentation_idc == 0) {
        hvcc.parallelismType = 0;  // unknown
    }

    // 0x1C is key frame (1) with codec id 12; packet type 0 and composition time 0 follow.
    uint8_t* p = out;
    *p++ = 0x1C;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x01;  // configurationVersion
    *p++ = (uint8_t)(((hvcc.general_profile_space & 0x03) << 6) | ((hvcc.general_tier_flag & 0x01) << 5) |
                     (hvcc.general_profile_idc & 0x1F));
    p += put_be32(p, hvcc.general_profile_compatibility_flags);
    // The 48 constraint bits are split: the top 32 come from a 16-bit right shift, and the low 16
    // are written next.
    p += put_be32(p, (uint32_t)(hvcc.general_constraint_indicator_flags >> 16));
    p += put_be16(p, (uint16_t)hvcc.general_constraint_indicator_flags);
    *p++ = hvcc.general_level_idc;
    // The top 4 reserved bits are set to 1 and the segmentation idc fills the low 12.
    p += put_be16(p, (uint16_t)(0xF000 | (hvcc.min_spatial_segmentation_idc & 0x0FFF)));
    *p++ = (uint8_t)(0xFC | (hvcc.parallelismType & 0x03));
    *p++ = (uint8_t)(0xFC | (hvcc.chromaFormat & 0x03));
    *p++ = (uint8_t)(0xF8 | (hvcc.bitDepthLumaMinus8 & 0x07));
    *p++ = (uint8_t)(0xF8 | (hvcc.bitDepthChromaMinus8 & 0x07));
    // An avgFrameRate of 0 means unspecified.
    p += put_be16(p, 0);  // avgFrameRate
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne
    *p++ = (uint8_t)(((hvcc.numTemporalLayers & 0x07) << 3) | ((hvcc.temporalIdNested & 0x01) << 2) |
                     (hvcc.lengthSizeMinusOne & 0x03));
    *p++ = 3;  // numOfArrays
    // H.265 NAL unit types 32, 33 and 34 are the VPS, SPS and PPS.
    p = put_hvcc_array(p, 32, vps, vps_len);
    p = put_hvcc_array(p, 33, sps, sps_len);
    p = put_hvcc_array(p, 34, pps, pps_len);
    return (int)(p - out);
}

// Format in the high nibble, a 2-bit rate code, 0x02 for 16-bit samples, and bit 0 set for more
// than one channel. AAC at 44100 Hz stereo gives 0xAF; G.711 A-law at 8000 Hz mono gives 0x76.
int flv_audio_tag_byte(int codec, int samplerate, int channels)
{
    int format;
    if (codec == AUDIO_CODEC_AAC) {
        format = FLV_AUDIO_FORMAT_AAC;
    } else if (codec == AUDIO_CODEC_G711A) {
        format = FLV_AUDIO_FORMAT_G711A;
    } else if (codec == AUDIO_CODEC_G711U) {
        format = FLV_AUDIO_FORMAT_G711U;
    } else {
        return -1;
    }
    int rate;
    // Each threshold rounds a rate up to the nearest FLV rate code (5.5, 11, 22 or 44 kHz), so
    // 48000 also gets 3.
    if (samplerate <= 5500) {
        rate = 0;
    } else if (samplerate <= 11000) {
        rate = 1;
    } else if (samplerate <= 22000) {
        rate = 2;
    } else {
        rate = 3;
    }
    return (format << 4) | (rate << 2) | 0x02 | (channels > 1 ? 1 : 0);
}

int flv_aac_sequence_header(uint8_t* out, int size, int samplerate, int channels)
{
    if (!out || size < 4) {
        return -1;
    }
    // channelConfiguration 7 is the 7.1 layout (ISO/IEC 14496-3 1.6.3.5).
    int cfg = (channels == 8) ? 7 : (channels & 0x0F);
    int idx = aac_freq_index(samplerate);
    out[0] = (uint8_t)flv_audio_tag_byte(AUDIO_CODEC_AAC, samplerate, channels);
    // AACPacketType 0 marks a sequence header.
    out[1] = 0x00;
    // audioObjectType 5 bits (2 = AAC LC), samplingFrequencyIndex 4 bits,
    // channelConfiguration 4 bits, then three zero flag bits.
    out[2] = (uint8_t)((2 << 3) | (idx >> 1));
    // The low bit of idx is the top bit of byte 3. With idx 4 and 2 channels, bytes 2 and 3 are
    // 0x12 and 0x10.
    out[3] = (uint8_t)(((idx & 0x01) << 7) | (cfg << 3));
    return 4;
}

// AMF0 writers (AMF0 spec 2.2-2.5); each returns NULL once out of room.
static uint8_t* amf_name(uint8_t* p, const uint8_t* end, const char* name)
{
    // Writes a 16-bit length and the bytes with no type marker, the form of an object's property
    // names. A NULL cursor stays NULL, so one failed write carries through a whole chain of calls.
    int n = (int)strlen(name);
    if (!p || end - p < 2 + n) {
        return NULL;
    }
    p += put_be16(p, (uint16_t)n);
    memcpy(p, name, n);
    return p + n;
}

// 0x02 is the AMF0 string marker.
static uint8_t* amf_string(uint8_t* p, const uint8_t* end, const char* text)
{
    if (!p || end - p < 1) {
        return NULL;
    }
    *p++ = 0x02;
    return amf_name(p, end, text);
}

static uint8_t* amf_number(uint8_t* p, const uint8_t* end, const char* name, double v)
{
    p = amf_name(p, end, name);
    if (!p || end - p < 9) {
        return NULL;
    }
    // memcpy reads the double's IEEE bits, which follow marker 0x00 as two big-endian halves.
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    *p++ = 0x00;
    p += put_be32(p, (uint32_t)(bits >> 32));
    p += put_be32(p, (uint32_t)bits);
    return p;
}

static uint8_t* amf_bool(uint8_t* p, const uint8_t* end, const char* name, bool v)
{
    p = amf_name(p, end, name);
    if (!p || end - p < 2) {
        return NULL;
    }
    *p++ = 0x01;
    *p++ = v ? 1 : 0;
    return p;
}

int flv_metadata_body(uint8_t* out, int size, const FLV_META_INFO* info)
{
    if (!out || !info || size <= 0) {
        return -1;
    }
    const uint8_t* end = out + size;
    // Each writer returns NULL on a NULL cursor, so the calls below need no checks between them.
    uint8_t* p = amf_string(out, end, "@setDataFrame");
    p = amf_string(p, end, "onMetaData");
    if (!p || end - p < 1) {
        return -1;
    }
    *p++ = 0x03;  // object

    if (info->has_video) {
        p = amf_bool(p, end, "hasVideo", true);
        p = amf_number(p, end, "width", info->width);
        p = amf_number(p, end, "height", info->height);
        p = amf_number(p, end, "framerate", info->framerate != 0 ? info->framerate : 25.0);
        // A codec other than H.264 or H.265 gets no videocodecid property.
        if (info->video_codec == VIDEO_CODEC_H264) {
            p = amf_number(p, end, "videocodecid", FLV_VIDEO_CODEC_AVC);
        } else if (info->video_codec == VIDEO_CODEC_H265) {
            p = amf_number(p, end, "videocodecid", FLV_VIDEO_CODEC_HEVC);
        }
    }
    if (info->has_audio) {
        p = amf_bool(p, end, "hasAudio", true);
        p = amf_bool(p, end, "stereo", info->channels > 1);
        p = amf_number(p, end, "audiosamplerate", info->samplerate);
        p = amf_number(p, end, "audiosamplesize", 16);
        if (info->audio_codec == AUDIO_CODEC_AAC) {
            p = amf_number(p, end, "audiocodecid", FLV_AUDIO_FORMAT_AAC);
        } else if (info->audio_codec == AUDIO_CODEC_G711A) {
            p = amf_number(p, end, "audiocodecid", FLV_AUDIO_FORMAT_G711A);
        } else if (info->audio_codec == AUDIO_CODEC_G711U) {
            p = amf_number(p, end, "audiocodecid", FLV_AUDIO_FORMAT_G711U);
        }
    }
    // Three bytes close the object: an empty name (00 00) and the object-end marker 09.
    if (!p || end - p < 3) {
        return -1;
    }
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x09;  // object end
    return (int)(p - out);
}

int flv_avcc_extra(const uint8_t* data, int len)
{
    int extra = 0;
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    while (nal_iter_next(&it, &u)) {
        // A unit behind a 4-byte start code needs no extra room. For example, three units behind
        // 3-byte start codes need 3 bytes.
        if (u.prefix < 4) {
            extra += 4 - u.prefix;
        }
    }
    return extra;
}

int flv_avcc_convert(uint8_t* data, int len, int room, int codec, uint8_t** out, bool* key)
{
    if (!data || len <= 0 || !out || !key) {
        return -1;
    }
    // Computed again here so that a too-small room fails before any byte is touched.
    int extra = flv_avcc_extra(data, len);
    if (extra > room) {
        return -1;
    }

    // One pass from the front. The write position starts `extra` bytes before
    // data and gains (4 - prefix length) on the read position per unit, so it
    // never passes the unit being read: each unit moves at most once, and not
    // at all when its prefix already has 4 bytes.
    uint8_t* w = data - extra;
    bool has_key = false;
    bool hevc = codec == VIDEO_CODEC_H265;
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    while (nal_iter_next(&it, &u)) {
        // The iterator points into data itself, which this function rewrites.
        uint8_t* nal = (uint8_t*)u.data;
        int type = nal_unit_type(hevc, nal);
        has_key = has_key || (hevc ? (type >= 16 && type <= 23) : type == 5);
        // Since w + 4 never passes nal, writes end at or before the end of this unit. The
        // iterator's next scan therefore still finds the following start code intact.
        put_be32(w, (uint32_t)u.len);
        if (w + 4 != nal) {
            memmove(w + 4, nal, u.len);
        }
        w += 4 + u.len;
    }
    // No unit was written.
    if (w == data - extra) {
        return -1;
    }
    *out = data - extra;
    *key = has_key;
    // For example, units of 10 and 20 bytes behind 3-byte start codes (len 36, extra 2) give 4 +
    // 10 + 4 + 20 = 38.
    return (int)(w - (data - extra));
}
