// The client's request/answer sequence (RFC 2326): what each answer means
// in the state that awaits it, and which request follows.
//   push: OPTIONS, ANNOUNCE, SETUP (mode=record) per track, RECORD
//   pull: OPTIONS, DESCRIBE, SETUP per track, PLAY
// Every function runs with req_mutex held; false ends the connection.
#pragma once

#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"

// The answer handler installed as res_handler: takes req_mutex and runs
// rtsp_client_res.
bool rtsp_client_res_locked(RCUA* p_rua, RTSP_MSG* msg);
// Any received message: answers by state, 401 to the authentication,
// requests of the server to rtsp_server_req.
bool rtsp_client_res(RCUA* p_rua, RTSP_MSG* msg);

bool rtsp_options_res(RCUA* p_rua, RTSP_MSG* msg);
bool rtsp_describe_res(RCUA* p_rua, RTSP_MSG* msg);
bool rtsp_announce_res(RCUA* p_rua, RTSP_MSG* msg);
bool rtsp_setup_res(RCUA* p_rua, RTSP_MSG* msg, int track);
bool rtsp_record_res(RCUA* p_rua, RTSP_MSG* msg);
bool rtsp_play_res(RCUA* p_rua, RTSP_MSG* msg);
// A request from the server: OPTIONS, GET_PARAMETER and SET_PARAMETER (a
// server's keep-alive) are answered 200; any other ends the connection.
bool rtsp_server_req(RCUA* p_rua, RTSP_MSG* msg);

// Prepares the transport of a track (interleaved channels, multicast port
// or a pair of UDP sockets) and sends its SETUP.
bool rtsp_setup_channel(RCUA* p_rua, int track);
// The first track from index from on that exists and is enabled, -1 if none.
int rtsp_next_track(RCUA* p_rua, int from);

// The first request on a new connection: OPTIONS with CSeq 1 (takes
// req_mutex).
bool rtsp_send_first_options(RCUA* p_rua);

// Builds the request of builder, sends it and frees it; false when it could
// not be built or sent.
bool rtsp_send_request(RCUA* p_rua, RTSP_MSG* (*builder)(RCUA*));
