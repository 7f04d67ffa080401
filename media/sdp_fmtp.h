// "a=fmtp:" lines announcing a track's decoder configuration: H.264
// (RFC 6184), H.265 (RFC 7798), MPEG-4 Visual (RFC 6416) and AAC in the
// AAC-hbr mode (RFC 3640).
//
// Every builder returns the line without CR/LF, allocated with new[] (the
// caller releases it with delete[]), or NULL when the data is missing, too
// short or malformed; the caller then leaves the fmtp line out.
#pragma once

#include <stdint.h>

// Largest parameter set or configuration accepted, in bytes.
#define SDP_FMTP_MAX_UNIT 65535

// extradata: Annex-B SPS and PPS (an encoder's global header, a stream's
// extradata after conversion to start codes). The last SPS and the last PPS
// are announced.
char* sdp_h264_fmtp(int payloadType, const uint8_t* extradata, int len);
// sps, pps: one unit each as a network source hands them out, bare or behind
// a start code.
char* sdp_h264_fmtp_ps(int payloadType, const uint8_t* sps, int spsLen, const uint8_t* pps,
                       int ppsLen);

// extradata: Annex-B VPS, SPS and PPS; the last of each is announced. Any
// data that can yield a line is well over 23 bytes (the VPS alone needs 18
// unescaped bytes), so encoder and demuxer share this one builder.
char* sdp_h265_fmtp(int payloadType, const uint8_t* extradata, int len);
// vps, sps, pps: one unit each, bare or behind a start code.
char* sdp_h265_fmtp_ps(int payloadType, const uint8_t* vps, int vpsLen, const uint8_t* sps,
                       int spsLen, const uint8_t* pps, int ppsLen);

// config: the decoder configuration (visual object sequence and VOL headers).
char* sdp_mpeg4_fmtp(int payloadType, const uint8_t* config, int len);
// params: the format parameters a pulled session announced for the track
// (the text after "a=fmtp:<pt> "), at most 1023 characters of printable text.
char* sdp_mpeg4_fmtp_params(int payloadType, const char* params);

// config: the AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1).
char* sdp_aac_fmtp(int payloadType, const uint8_t* config, int len);

// Two-byte AAC-LC AudioSpecificConfig for a source that announced only its
// rate and channel count. Unknown rate or channels (<= 0): 8000 Hz mono.
void aac_synth_config(int sampleRate, int channels, uint8_t config[2]);
