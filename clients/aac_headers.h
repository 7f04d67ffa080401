// The two headers that describe an AAC stream on the wire: the ADTS frame
// header of transport streams (ISO/IEC 13818-7 6.2, 14496-3 1.A.2) and the
// AudioSpecificConfig of FLV sequence headers (ISO/IEC 14496-3 1.6.2.1).
#pragma once

#include <stdint.h>

#define ADTS_HEADER_SIZE 7      // protection_absent = 1
#define ADTS_HEADER_CRC_SIZE 9  // with the 16-bit CRC
#define AAC_SAMPLES_PER_FRAME 1024

struct ADTS_HEADER {
    int object_type;   // profile + 1 (2 = AAC LC)
    int freq_index;
    int sample_rate;
    int channels;      // channel_configuration; 0 = given in the stream
    int frame_length;  // header included
    int header_length; // 7 or 9
    int raw_blocks;    // number_of_raw_data_blocks_in_frame + 1
};

// Sample rate of a sampling_frequency_index, 0 for the reserved ones (13-15).
int aac_sample_rate(int freq_index);

// Channels of a channel_configuration: 1 to 6 are that many, 7 is eight
// (ISO/IEC 14496-3 table 1.19); 0 (a program config element) stays 0.
int aac_channel_count(int channel_config);

// Reads the ADTS header at data. false when len cannot hold it, the sync
// word is missing, the rate index is reserved, or frame_length is shorter
// than the header; frame_length may exceed len (the caller checks).
bool adts_parse_header(const uint8_t* data, int len, ADTS_HEADER* h);

// Two-byte AudioSpecificConfig (object type, rate index, channels) of an
// ADTS header, for an owner that describes the stream to a decoder or SDP.
void adts_to_asc(const ADTS_HEADER* h, uint8_t asc[2]);

// Sample rate and channel configuration (not the count) of an AudioSpecificConfig, with the
// escapes for object types above 30 and an explicit 24-bit rate. false when
// len is too short or the rate index is reserved.
bool aac_parse_asc(const uint8_t* asc, int len, int* sample_rate, int* channels);
