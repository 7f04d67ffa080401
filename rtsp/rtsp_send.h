// Turning a built request into wire text and sending it on the connection the
// client uses: the RTSP socket, the POST leg of an HTTP tunnel (Base64 text)
// or a WebSocket (one masked binary frame).
#pragma once

#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"

// Size of the text of one request on the wire.
#define RTSP_TX_BUF_SIZE 2048

// Wire text of msg: "%s %s\r\n" first line, "%s: %s\r\n" per header, a blank
// line, then "%s=%s\r\n" per body line ("%s\r\n" for a line without type).
// Length written (NUL-terminated), -1 when it does not fit whole into size.
int rtsp_msg_compose(RTSP_MSG* msg, char* buf, int size);

// Copy of a message text fit for the log: the Authorization line left out,
// the key of every "inline:" of an "a=crypto:" line and the password of every
// URL replaced by "***". Length written; the copy is cut at size - 1.
int rtsp_log_copy(const char* text, char* out, int size);

// Composes, logs ("TX >> ..." at debug level, masked) and sends msg. Bytes
// written on the connection, 0 when it is not open, -1 on failure (logged).
// The caller keeps msg and frees it.
int rcua_send_rtsp_msg(RCUA* p_rua, RTSP_MSG* msg);
