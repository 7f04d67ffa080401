// FLV tag bodies as RTMP audio and video messages carry them (FLV spec
// E.4.2, E.4.3, ISO/IEC 14496-15): the tag headers, the AVC and HEVC
// decoder configuration records, and the length-prefixed NAL units of a
// picture turned back into Annex B. Every length comes from the peer and is
// checked against the body that holds it.
#pragma once

#include <stdint.h>

#include "clients/video_au.h"

#define FLV_CODEC_AVC 7
#define FLV_CODEC_HEVC 12
#define FLV_SOUND_G711A 7
#define FLV_SOUND_G711U 8
#define FLV_SOUND_AAC 10

struct FLV_VIDEO_TAG {
    int frame_type;   // 1 key frame, 2 inter frame, ...
    int codec_id;     // FLV_CODEC_*
    int packet_type;  // AVC/HEVC: 0 sequence header, 1 NAL units, 2 end of sequence
    int32_t cts;      // CompositionTime, signed milliseconds
    uint8_t* data;    // behind the 5-byte header
    int len;
};

struct FLV_AUDIO_TAG {
    int sound_format;  // FLV_SOUND_*
    int stereo;        // bit 0 of the tag byte
    int aac_packet_type;  // AAC: 0 AudioSpecificConfig, 1 raw frame; -1 otherwise
    uint8_t* data;     // behind the tag byte (and the AAC packet type)
    int len;
};

// One number or boolean property of a top-level object or ECMA array of a
// script data message (onMetaData, FLV spec E.4.4; the values in AMF0).
struct FLV_SCRIPT_PROP {
    const char* name;  // not terminated
    int name_len;
    bool is_bool;
    double number;  // the number, or 1 / 0 for a boolean
};
typedef void (*FlvScriptPropFn)(const FLV_SCRIPT_PROP* prop, void* user);

// Deepest nesting of objects and arrays read.
#define FLV_SCRIPT_MAX_DEPTH 16

// Walks every AMF0 value of a script data message (AMF0 §2) and, once the
// whole body has proved readable, calls fn (may be NULL) for each number
// and boolean property of its top-level objects and ECMA arrays; nested
// values are checked and skipped. 0, or -1 (fn not called at all) when a
// value runs past the body, has a type that cannot be read (movie clip,
// record set, AVM+) or nests deeper than FLV_SCRIPT_MAX_DEPTH.
int flv_parse_script_data(const uint8_t* body, int len, FlvScriptPropFn fn, void* user);

// false when the body is too short for its header (1 byte; 5 for AVC and
// HEVC; 2 for AAC).
bool flv_parse_video_tag(uint8_t* body, int len, FLV_VIDEO_TAG* tag);
bool flv_parse_audio_tag(uint8_t* body, int len, FLV_AUDIO_TAG* tag);

// Stores the parameter sets of an AVCDecoderConfigurationRecord or an
// HEVCDecoderConfigurationRecord (the tag data of a sequence header) in ps.
// Returns the NAL length size the pictures will use (1 to 4), or -1 when a
// count or length runs past the record. *changed tells whether a stored set
// changed.
int flv_parse_avcc(const uint8_t* rec, int len, PARAM_SETS* ps, bool* changed);
int flv_parse_hvcc(const uint8_t* rec, int len, PARAM_SETS* ps, bool* changed);

// Bytes the Annex B form of length-prefixed NAL units needs (each length of
// length_size bytes replaced by a 4-byte start code), or -1 when a length
// runs past the data, is 0, or length_size is not 1 to 4.
int flv_annexb_size(const uint8_t* data, int len, int length_size);

// Turns length-prefixed NAL units into Annex B with 4-byte start codes: in
// place when length_size is 4 (*out = data), otherwise into scratch, which
// must hold flv_annexb_size bytes (*out = scratch). Data that already
// begins with 00 00 00 01 is taken as Annex B and left as it is. Returns the
// Annex B length, or -1 as flv_annexb_size (nothing usable).
int flv_nalus_to_annexb(uint8_t* data, int len, int length_size, uint8_t* scratch, int scratch_size,
                        uint8_t** out);
