// FLV tag bodies carried in RTMP audio, video and data messages: video and
// audio prefixes, the AVC/HEVC/AAC sequence headers, onMetaData, and the
// conversion of Annex B access units to length-prefixed NAL units.
#pragma once

#include <stdint.h>

// FLV video tag header in front of an AVC/HEVC packet: frame type and codec
// id, AVCPacketType, CompositionTime (FLV spec E.4.3.1).
#define FLV_VIDEO_PREFIX_SIZE 5

// FLV codec ids.
#define FLV_VIDEO_CODEC_AVC 7
#define FLV_VIDEO_CODEC_HEVC 12
#define FLV_AUDIO_FORMAT_G711A 7
#define FLV_AUDIO_FORMAT_G711U 8
#define FLV_AUDIO_FORMAT_AAC 10

// Largest sequence header body: HEVC with three 256-byte parameter sets.
#define FLV_SEQ_HEADER_MAX 1024
// Largest onMetaData body.
#define FLV_METADATA_MAX 512

// What onMetaData announces.
struct FLV_META_INFO {
    int has_video;
    int video_codec;  // VIDEO_CODEC_*
    int width;
    int height;
    double framerate;  // 0: announced as 25
    int has_audio;
    int audio_codec;  // AUDIO_CODEC_*
    int samplerate;
    int channels;
};

// Writes the 5-byte video prefix: key or inter frame of codec (VIDEO_CODEC_H264
// or VIDEO_CODEC_H265), packet type 1 (NAL units) and cts clamped to a signed
// 24-bit value.
void flv_video_prefix(uint8_t* out, int codec, bool key, int cts);

// AVC sequence header: prefix 17 00 000000 and the AVCDecoderConfigurationRecord
// (ISO/IEC 14496-15 5.3.3.1) of one SPS and one PPS, given without start code.
// Returns the body length, -1 when out is too small or a unit too short.
int flv_avc_sequence_header(uint8_t* out, int size, const uint8_t* sps, int sps_len, const uint8_t* pps,
                            int pps_len);

// HEVC sequence header (codec id 12): prefix 1C 00 000000 and the
// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1) of one VPS, SPS
// and PPS, each given with its two-byte NAL header and without start code.
// -1 when out is too small, a unit too short or the SPS unreadable.
int flv_hevc_sequence_header(uint8_t* out, int size, const uint8_t* vps, int vps_len, const uint8_t* sps,
                             int sps_len, const uint8_t* pps, int pps_len);

// The audio tag byte (FLV spec E.4.2.1) of AAC or G.711; -1 for other codecs.
int flv_audio_tag_byte(int codec, int samplerate, int channels);

// AAC sequence header: tag byte, 00, and the two-byte AAC-LC
// AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1). Returns 4, or -1 when size < 4.
int flv_aac_sequence_header(uint8_t* out, int size, int samplerate, int channels);

// "@setDataFrame", "onMetaData" and the stream's properties in AMF0.
// Returns the body length, -1 when out is too small.
int flv_metadata_body(uint8_t* out, int size, const FLV_META_INFO* info);

// Bytes needed in front of data to give every NAL unit of an Annex B buffer
// its own 4-byte length: 4 minus the start code length for each non-empty
// unit (0 when every start code has 4 bytes).
int flv_avcc_extra(const uint8_t* data, int len);

// Rewrites an Annex B buffer into length-prefixed NAL units (4-byte lengths),
// in place: 4-byte start codes become the length of their unit; units behind
// shorter start codes are moved towards the front, into the room bytes before
// data, which must hold flv_avcc_extra(data, len) bytes. Empty units vanish.
// On success *out is the first length, *key tells whether an H.264 IDR or an
// H.265 IRAP unit (types 16-23) is present, and the result is the converted
// length. -1 (nothing touched) when room is too small or no unit remains.
int flv_avcc_convert(uint8_t* data, int len, int room, int codec, uint8_t** out, bool* key);
