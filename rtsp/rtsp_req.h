// Builders of the client's RTSP requests. Each takes a message from the pool,
// writes the first line and the header lines in a fixed order and returns
// it; the caller sends it with rcua_send_rtsp_msg and frees it. None changes
// cseq: the caller counts. Authorization is added once a 401 asked for it.
// NULL when no message is free or a line does not fit (logged).
#pragma once

#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"

RTSP_MSG* rcua_build_options(RCUA* p_rua);
RTSP_MSG* rcua_build_describe(RCUA* p_rua);
// Body: the description of the tracks; Content-Length counts its bytes as
// rcua_send_rtsp_msg writes them.
RTSP_MSG* rcua_build_announce(RCUA* p_rua);
// SETUP of tracks[track]: a ctl that is an rtsp:// URL is used alone, else it
// is joined to url with one "/". Transport by the mode flags (interleaved,
// multicast or UDP client ports); a push SETUP asks for mode=record.
RTSP_MSG* rcua_build_setup(RCUA* p_rua, int track);
// Range "npt=<npt_start in seconds, 3 decimals>-"; no Range when
// npt_start is negative (resume a paused stream).
RTSP_MSG* rcua_build_play(RCUA* p_rua);
RTSP_MSG* rcua_build_record(RCUA* p_rua);
RTSP_MSG* rcua_build_pause(RCUA* p_rua);
RTSP_MSG* rcua_build_get_parameter(RCUA* p_rua);
RTSP_MSG* rcua_build_teardown(RCUA* p_rua);

// Request-URI of tracks[track] for SETUP into buf; false when it does not fit.
bool rcua_track_url(RCUA* p_rua, int track, char* buf, int size);
