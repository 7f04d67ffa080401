// SRT destination: one SRT caller connection carrying an MPEG-2 transport
// stream built by ts_mux (H.264, H.265 or MPEG-4 video and AAC audio).
#pragma once

#include <stdint.h>

struct PUSHER_RUA;

// Connects to the session's "srt://host:port?...streamid=..." destination
// and sends the first PAT and PMT. 1 when up, 0 otherwise (the socket is
// closed again on every failure after its creation).
int media_srt_channel_open(PUSHER_RUA* rua);
// Closes the session's SRT socket, if any, and clears it.
void media_srt_channel_close(PUSHER_RUA* rua);

// One video access unit (Annex B for H.264/H.265, elementary stream data for
// MPEG-4). pts_offset_ms is the frame's presentation minus decode time
// (B-frames), 0 when presentation follows decode order. Re-sends PAT and PMT
// every 2 seconds. 0, or -1 when the connection refused a datagram.
int srt_video_tx(PUSHER_RUA* rua, uint8_t* data, int len, int pts_offset_ms);
// One AAC frame, raw or with its ADTS header. Re-sends the tables only for a
// session without video. 0 or -1.
int srt_audio_tx(PUSHER_RUA* rua, uint8_t* data, int len);

// PES and TS packetization of one frame, without the table check. 0 or -1.
int srt_send_video(PUSHER_RUA* rua, uint8_t* data, int len, int pts_offset_ms);
int srt_send_audio(PUSHER_RUA* rua, uint8_t* data, int len);
// One table packet each; 0 when all 188 bytes were accepted, -1 otherwise.
int srt_send_pat(PUSHER_RUA* rua);
int srt_send_pmt(PUSHER_RUA* rua);
