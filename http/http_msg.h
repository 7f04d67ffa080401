// HTTP/1.x messages received by the HTTP clients, parsed in place into a
// pooled record: first line, header lines (HDRV units pointing into the
// message text), content type and length, and the body.
#pragma once

#include "base/ppstack.h"
#include "base/sys_buf.h"

enum {
    HTTP_MSG_REQUEST = 0,
    HTTP_MSG_RESPONSE = 1,
};

// Request method codes (msg_sub_type of a request).
enum {
    HTTP_MT_NULL = 0,
    HTTP_MT_GET = 1,
    HTTP_MT_HEAD = 2,
    HTTP_MT_MPOST = 3,
    HTTP_MT_MSEARCH = 4,
    HTTP_MT_NOTIFY = 5,
    HTTP_MT_POST = 6,
    HTTP_MT_SUBSCRIBE = 7,
    HTTP_MT_UNSUBSCRIBE = 8,
};

// Content-type ids. SDP, TXT, HTML, XML and JSON are the text types, whose
// body is checked against Content-Length.
enum {
    HTTP_CTT_NULL = 0,
    HTTP_CTT_SDP = 1,
    HTTP_CTT_TXT = 2,
    HTTP_CTT_HTML = 3,
    HTTP_CTT_XML = 4,
    HTTP_CTT_BIN = 5,
    HTTP_CTT_JPG = 6,
    HTTP_CTT_RTSP_TUNNELLED = 7,
    HTTP_CTT_MULTIPART = 8,
    HTTP_CTT_FLV = 9,
    HTTP_CTT_JSON = 10,
};

// Largest Content-Length the parser accepts at all; sums of it with a header
// length stay far from int overflow. The clients apply their own, smaller caps.
#define HTTP_MAX_CTT_LEN 0x3fffffff

struct HTTPMSG {
    int msg_type;         // HTTP_MSG_REQUEST, HTTP_MSG_RESPONSE, -1 not recognised
    int msg_sub_type;     // method code, or status code
    char first_word[32];  // first word of the first line and the character after it
    char* line_rest;      // rest of the first line after the first word and its blanks
    PPSN_CTX hdr_list;    // one HDRV per header line
    PPSN_CTX ctt_list;    // the body as one HDRV
    int hdr_len;          // header lines including the blank line
    int ctt_len;          // Content-Length, 0 when absent
    int has_ctt_len;      // 1 when a Content-Length header was present
    int ctt_type;         // HTTP_CTT_*
    char boundary[256];   // multipart boundary without leading "-"
    int keep_alive;       // Connection begins with keep-alive
    char* msg_buf;        // the message text
    int buf_size;         // capacity of msg_buf
};

// Pool of message records, created once; later calls succeed at once.
bool http_msg_buf_init(int count);
void http_msg_buf_deinit();

// A zeroed record whose text buffer holds size bytes: a net_buf when size
// fits one, else a heap block. NULL when the pool or the buffers ran out.
HTTPMSG* http_get_msg_buf(int size);
// Returns the header lines, the text buffer and the record. NULL is ignored.
void http_free_msg(HTTPMSG* msg);

// true when text begins with a request method or an HTTP/1.x version.
bool http_is_msg_start(const char* text);
// Offset just past the blank line that ends the header block (CR LF CR LF,
// LF LF or a mix of the two), 0 when there is none before the NUL.
int http_get_header_len(const char* text);

// Parses first line and header lines in place (text is modified); returns
// first-line length + hdr_len, or -1.
int http_msg_parse_part1(char* text, int len, HTTPMSG* msg);
// Attaches len bytes of body at text (NUL-terminated by the caller); returns
// the body length, which for text types is the string length of the body.
int http_msg_parse_part2(char* text, int len, HTTPMSG* msg);

// Header lookup by name, case-insensitive.
HDRV* http_find_header(HTTPMSG* msg, const char* name);
HDRV* http_find_next_header(HTTPMSG* msg, const char* name, HDRV* after);

// Parses "name<separator> value" lines into list until the blank line;
// returns the bytes consumed including the blank line, or -1.
int http_line_parse(char* text, int len, char separator, PPSN_CTX* list);

// Content-type id of a Content-Type value (its first word, case-insensitive).
int http_ctt_type_of(const char* value);
// Decimal Content-Length value: digits only, at most max; -1 otherwise.
int http_parse_content_length(const char* value, int max);
