// Session descriptions (RFC 4566) of an RTSP session: the description of our
// tracks sent with ANNOUNCE, and the readers of a DESCRIBE answer that fill
// the tracks and derive codecs, clock rates and parameter sets from it.
#pragma once

#include <stdint.h>

#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_track.h"

// Writes the description of the tracks with pt_num > 0 into msg's body
// lines: RTP/SAVP with one "a=crypto:" line per track when srtp_mode is set,
// else RTP/AVP. false when a line could not be added.
bool rtsp_build_sdp(RCUA* p_rua, RTSP_MSG* msg);

// Fills tracks[0..2] (payload types, port, attribute lines) from the
// "video", "audio" and "application" media of msg's body. false without body.
bool rtsp_parse_sdp_tracks(RTSP_TRACK* tracks, RTSP_MSG* msg);

// The "m" line at or after from (NULL = first body line) whose media word
// equals media (case-insensitive); with attr, the media description must
// also hold an "a" line whose value starts with attr. *pos (may be NULL)
// receives the offset behind the media word in value_string.
HDRV* rtsp_find_mdesc(RTSP_MSG* msg, HDRV* from, const char* media, int* pos, const char* attr);

// Port and payload types of media's "m" line. The protocol must be RTP/
// followed by A, V, P, F, S only. More than RTSP_MAX_PT payload types fail
// with the first ones kept in pt and *port left alone.
bool rtsp_get_remote_cap(RTSP_MSG* msg, const char* media, int* pt_num, uint8_t* pt,
                         uint16_t* port, const char* attr);
// Copies the lines of media's description (behind its "m" line) as "t=value"
// into the slots, at most RTSP_MAX_A_LINES; true when one was copied.
bool rtsp_get_sdp_lines(RTSP_MSG* msg, const char* media, char a_lines[][RTSP_A_LINE_SIZE],
                        const char* attr);
// Value of media's first "a=control:" line, into ctl of size bytes; false
// when absent or too long.
bool rtsp_get_track_ctl(RTSP_MSG* msg, char* ctl, int size, const char* media, const char* attr);
// A session-level "a" line contains "type:broadcast".
bool rtsp_sdp_is_broadcast(RTSP_MSG* msg);

// Codecs of tracks 0 and 1 into v_codec / a_codec, a_samplerate, a_channels,
// a_bits.
bool rtsp_get_video_codec(RCUA* p_rua);
bool rtsp_get_audio_codec(RCUA* p_rua);
// mjpeg_width / mjpeg_height from the video track's "a=x-dimensions:".
bool rtsp_get_mjpeg_size(RCUA* p_rua);
// The DESCRIBE reading after the controls: tracks, codecs and, for JPEG, the
// picture size. false when the answer has no description.
bool rtsp_read_sdp_media(RCUA* p_rua, RTSP_MSG* msg);

// Format parameters of the track-0 / track-1 rtpmap whose encoding name
// starts with encoding (case-insensitive): its payload type into *pt and the
// text behind "a=fmtp:<pt> " into buf (empty when there is no fmtp line).
bool rtsp_get_video_fmtp(RCUA* p_rua, const char* encoding, int* pt, char* buf, int size);
bool rtsp_get_audio_fmtp(RCUA* p_rua, const char* encoding, int* pt, char* buf, int size);

// Parameter readers: each fails when the parameter is missing or its value
// does not fit the buffer.
bool rtsp_get_h264_sprop(RCUA* p_rua, int* pt, char* buf, int size);
bool rtsp_get_h265_sprop(RCUA* p_rua, int* pt, int* depack_nalus, char* vps, int vps_size,
                         char* sps, int sps_size, char* pps, int pps_size);
bool rtsp_get_mp4_config(RCUA* p_rua, int* pt, char* buf, int size);
// sizelength, indexlength, indexdeltalength are changed only when present.
bool rtsp_get_aac_config(RCUA* p_rua, int* pt, int* sizelength, int* indexlength,
                         int* indexdeltalength, char* buf, int size);

// Parameter sets of the description, each behind 00 00 00 01, into caller
// buffers of the given sizes. false when the description has none (or they
// do not fit); the client then falls back to the sets seen in the stream.
bool rtsp_get_h264_params(RCUA* p_rua, uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps,
                          int pps_size, int* pps_len);
bool rtsp_get_h265_params(RCUA* p_rua, uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps,
                          int pps_size, int* pps_len, uint8_t* vps, int vps_size, int* vps_len);

// Delivers the description's parameter sets as video frames (timestamp 0,
// sequence 0) through video_cb under cb_mutex. Returns the frames delivered.
int rtsp_send_h264_params(RCUA* p_rua);
int rtsp_send_h265_params(RCUA* p_rua);

// Decodes the MPEG-4 "config=" into mp4_config / the AAC "config=" into
// aac_config (heap, replacing what was there) and, for AAC, the AU-header
// sizes (13, 3, 3 unless given). false when missing or not hex.
bool rtsp_load_mp4_config(RCUA* p_rua);
bool rtsp_load_aac_config(RCUA* p_rua);

// Two hex digits per byte, either case; -1 for an odd length, a non-hex
// character or a too small dst, else the bytes written.
int rtsp_hex_decode(const char* hex, uint8_t* dst, int size);
