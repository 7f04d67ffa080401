// RTMP publishing channel: the librtmp connection of a session and the FLV
// messages built in the headroom in front of each frame.
#pragma once

#include <stdint.h>

#include "pusher/pusher_rua.h"

// Send time limit on the connection: a destination that stops reading makes
// the send fail instead of holding rtmp_mutex for ever.
#define RTMP_SEND_TIMEOUT_MS 10000
// Outgoing chunk size announced after the connect.
#define RTMP_OUT_CHUNK_SIZE 4096

// Chunk streams of the published messages.
#define RTMP_CS_CONTROL 2
#define RTMP_CS_METADATA 5
#define RTMP_CS_VIDEO 6
#define RTMP_CS_AUDIO 7

// Connects to dsturl, starts publishing and sends onMetaData. On success the
// session holds the connection (rua->rtmp, closed by RTMP_Close and
// RTMP_Free), rtmp_mutex and rtmp_base_ms.
bool media_rtmp_channel_open(PUSHER_RUA* rua);

// Set Chunk Size (RTMP spec 5.4.1); 0 or -1.
int rtmp_set_chunk_size(RTMP* r, int size);
// onMetaData of the session's media; 0 or -1.
int rtmp_send_metadata(PUSHER_RUA* rua);
// Video sequence headers at timestamp 0; units without start code, HEVC
// ones with their NAL header. 0, or -1 when the header cannot be built or sent.
int rtmp_send_avc_header(RTMP* r, const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len);
int rtmp_send_hevc_header(RTMP* r, const uint8_t* vps, int vps_len, const uint8_t* sps, int sps_len,
                          const uint8_t* pps, int pps_len);

// One H.264 or H.265 access unit in Annex B form, behind FRAME_HEADROOM free
// bytes, sent as one video message with every NAL unit length-prefixed.
// Until the parameter sets are complete nothing is sent; the first complete
// set goes out as the sequence header (timestamp 0). Later buffers without a
// picture send nothing, except a new sequence header at ts_ms when they hold
// a changed complete set. pts_offset_ms becomes the CompositionTime. The
// buffer is overwritten. 0 or -1 (send failed).
int rtmp_video_tx(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms, int pts_offset_ms);
// One raw AAC frame; the AAC sequence header goes first once. 0 or -1.
int rtmp_aac_audio_tx(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms);
// One AAC or G.711 frame as an audio message, behind FRAME_HEADROOM free
// bytes. 0 or -1.
int rtmp_send_audio(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms);

// Stores the session's first VPS/SPS/PPS (at most 256 bytes each) found in an
// Annex B buffer, in order, until the set of the session's codec is complete.
// Returns the offset of the data behind the unit that completed the set, or
// -1 when the buffer ended first.
int rtmp_collect_param_sets(PUSHER_RUA* rua, const uint8_t* data, int len);
