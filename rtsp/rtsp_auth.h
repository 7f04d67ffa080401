// RTSP authorization (RFC 2326 §16.2 with the HTTP schemes): the answer to a
// 401, and the Authorization line of every later request. Basic goes out only
// to a server that offered Basic; Digest (MD5, MD5-sess, SHA-256,
// SHA-256-sess) answers each request with its own Request-URI.
#pragma once

#include "http/http_auth.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"

// 401 answers in a row that are answered with credentials; the next one
// ends the attempt with RTSP_EV_AUTH_FAILED.
#define RTSP_AUTH_MAX_TRIES 3

// Adds "Authorization" to msg when auth_required is set: Digest computed for
// method and the Request-URI of msg's first line, or Basic. true when the
// line was added or none is needed; false when it could not be made (logged).
bool rcua_add_auth_line(RCUA* p_rua, RTSP_MSG* msg, const char* method);

// First usable Digest challenge among msg's WWW-Authenticate headers into
// auth (algorithm empty, MD5* or SHA-256*).
bool rtsp_get_digest_info(RTSP_MSG* msg, AUTH_INFO* auth);
// msg offers a Basic challenge.
bool rtsp_has_basic_challenge(RTSP_MSG* msg);

// Handles a 401 answer: picks the scheme from the challenges, counts the
// answer and sends the request of the current state again with credentials.
// false ends the connection: after RTSP_AUTH_MAX_TRIES answers in a row,
// when no challenge can be answered (both reported as RTSP_EV_AUTH_FAILED),
// or when the state has no request to repeat.
bool rtsp_unauth_res(RCUA* p_rua, RTSP_MSG* msg);
