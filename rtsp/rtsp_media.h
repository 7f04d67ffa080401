// Media of a pulled session on its way from the transports to the owner:
// the depacketizer of each track, SRTP unprotection, and the routing of RTP
// and RTCP packets by track or interleaved channel.
#pragma once

#include <stdint.h>

#include "rtsp/rtsp_rcua.h"

// Creates the depacketizers of the tracks that exist (by v_codec, a_codec;
// metadata for track 2), delivering to the owner's callbacks. false when a
// buffer cannot be allocated; an audio track whose AU-header sizes are
// unusable is received without a depacketizer (logged).
bool rtsp_create_depacketizers(RCUA* p_rua);
void rtsp_free_depacketizers(RCUA* p_rua);

// One RTP or RTCP packet of a track (RTCP by its packet type, RFC 5761 §4).
void rtsp_media_rx(RCUA* p_rua, uint8_t* packet, int len, int track);
// One whole interleaved frame ('$', channel, length, packet), unprotected
// when its track uses SRTP and routed by channel.
void rtsp_tcp_rtp_rx(RCUA* p_rua, uint8_t* frame, int len);
// One datagram from socket fd (a track's RTP or RTCP socket).
void rtsp_udp_rx(RCUA* p_rua, int fd, uint8_t* packet, int len);
