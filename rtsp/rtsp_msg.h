// RTSP 1.0 messages (RFC 2326) held in one pooled record: the first line,
// the header lines and the body lines as HDRV lists that point into one
// net_buf holding the text. Received messages are parsed in place; outgoing
// ones are assembled line by line into the same kind of buffer.
#pragma once

#include <stdint.h>

#include "base/ppstack.h"
#include "base/sys_buf.h"

struct RCUA;

enum {
    RTSP_MSG_UNKNOWN = -1,
    RTSP_MSG_REQUEST = 0,
    RTSP_MSG_RESPONSE = 1,
};

// Request method codes (msg_sub_type of a request).
enum {
    RTSP_MT_NULL = 0,
    RTSP_MT_DESCRIBE = 1,
    RTSP_MT_ANNOUNCE = 2,
    RTSP_MT_OPTIONS = 3,
    RTSP_MT_PAUSE = 4,
    RTSP_MT_PLAY = 5,
    RTSP_MT_RECORD = 6,
    RTSP_MT_REDIRECT = 7,
    RTSP_MT_SETUP = 8,
    RTSP_MT_SET_PARAMETER = 9,
    RTSP_MT_GET_PARAMETER = 10,
    RTSP_MT_TEARDOWN = 11,
};

enum {
    RTSP_CTT_NULL = 0,
    RTSP_CTT_SDP = 2,
};

// Bytes of an outgoing message's lines together (first line, headers, body).
#define RTSP_TX_TEXT_MAX 1600

// Receive buffer of a client; a whole message must fit with a spare byte.
#define RTSP_RCV_BUF_SIZE 2048

struct RTSP_MSG {
    int msg_type;           // RTSP_MSG_*
    uint32_t msg_sub_type;  // RTSP_MT_* of a request, status code of a response
    char fline_name[32];    // method name, or "RTSP/1.0"
    char* fline_value;      // rest of the first line, in msg_buf
    PPSN_CTX hdr_ctx;       // header lines: header = name, value_string = value
    PPSN_CTX sdp_ctx;       // body lines: header = line type ("" = verbatim line)
    int hdr_len;            // header bytes parsed, blank line included
    int sdp_len;            // body bytes parsed
    int ctt_type;           // RTSP_CTT_*
    int ctt_len;            // Content-Length, 0 when absent
    char* msg_buf;          // net_buf with the text
    int buf_offset;         // bytes of msg_buf used while building
};

// Method table row.
struct RTSP_METHOD {
    int code;
    char name[32];
    int name_len;
};

// Pool of message records, created once; later calls succeed at once.
bool rtsp_msg_buf_init(int num);
void rtsp_msg_buf_deinit();

// Zeroed record with a net_buf and empty line lists, or NULL when the records
// or the net_bufs ran out. Logs nothing: the caller names itself.
RTSP_MSG* rtsp_get_msg_buf();
// Returns the lines, the net_buf (wiped) and the record. NULL is ignored.
void rtsp_free_msg(RTSP_MSG* msg);

// Building an outgoing message: each formats into msg_buf at buf_offset.
// false when the text does not fit or no HDRV is left (the line is dropped).
bool rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool rtsp_add_tx_msg_sdp_line(RTSP_MSG* msg, const char* type, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Method code of a method name (case-insensitive), 0 when unknown.
int rtsp_get_method_code(const char* name);

// true when buf begins (case-sensitive) with a method name or "RTSP/1.0";
// tells RTSP text from interleaved binary data on a TCP stream. len bytes
// are looked at, at most.
bool rtsp_is_rtsp_msg(const char* buf, int len);
// Whole length (4-byte prefix included) of the interleaved frame at buf, 0
// when its prefix is not complete yet, -1 when buf does not start with '$'.
int rtsp_interleaved_frame_len(const char* buf, int len);

// Parses the first line and the header lines in place (text is modified);
// returns first-line length + hdr_len, or -1.
int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg);
// Parses len bytes of body (NUL-terminated by the caller) into sdp_ctx;
// returns the bytes consumed (also in sdp_len), or -1.
int rtsp_msg_parse_part2(char* text, int len, RTSP_MSG* msg);
// "name<separator> value" lines into list up to a blank line or the end of
// the text; returns the bytes consumed or -1.
int rtsp_line_parse(char* text, int len, char separator, PPSN_CTX* list);

// Takes one complete message from the client's receive buffer (rcv_buf,
// rcv_dlen of p_rua), parses it and hands it to p_rua->res_handler. Returns 0
// while the message is incomplete, 1 when the handler accepted it, -1 when
// the message was refused or the handler failed (the connection then ends).
int rtsp_msg_parser(RCUA* p_rua);

// Header accessors: names compared case-insensitively, the first match wins.
HDRV* rtsp_find_headline(RTSP_MSG* msg, const char* name);
bool rtsp_get_headline_string(RTSP_MSG* msg, const char* name, char* buf, int size);
bool rtsp_is_line_exist(RTSP_MSG* msg, const char* name, const char* token);
bool rtsp_get_cseq(RTSP_MSG* msg, char* buf, int size);
// *timeout (may be NULL) is changed only when the value has "timeout=".
bool rtsp_get_session_info(RTSP_MSG* msg, char* session, int size, int* timeout);
bool rtsp_get_tcp_transport_info(RTSP_MSG* msg, uint16_t* interleaved);
bool rtsp_get_udp_transport_info(RTSP_MSG* msg, uint16_t* client_port, uint16_t* server_port);
// destination holds 32 bytes; a longer group is not taken (left empty).
bool rtsp_get_mc_transport_info(RTSP_MSG* msg, char* destination, uint16_t* port);
bool rtsp_get_content_base(RTSP_MSG* msg, char* buf, int size);
bool rtsp_msg_with_sdp(RTSP_MSG* msg);
