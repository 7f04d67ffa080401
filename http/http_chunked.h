// Decoder of the chunked transfer coding (RFC 7230 §4.1) that works in
// place on a stream read piece by piece: chunk-size lines, extensions and
// the CR LF behind each chunk are removed, the chunk data closes up.
#pragma once

#include <stdint.h>

// Largest chunk accepted; a longer size line is a hostile or broken peer.
#define HTTP_CHUNK_MAX (64 * 1024 * 1024)

enum {
    HTTP_CHUNKED_SIZE = 0,  // reading the chunk-size digits
    HTTP_CHUNKED_EXT,       // chunk extension up to the line end
    HTTP_CHUNKED_SIZE_LF,
    HTTP_CHUNKED_DATA,
    HTTP_CHUNKED_DATA_CR,   // the CR LF behind the data
    HTTP_CHUNKED_DATA_LF,
    HTTP_CHUNKED_TRAILER,   // after the last chunk: trailer lines
    HTTP_CHUNKED_DONE,      // the body ended
    HTTP_CHUNKED_ERROR,
};

struct HTTP_CHUNKED {
    int state;
    uint32_t left;   // size digits read, or data bytes still to come
    int digits;
    int line_len;    // extension or trailer line length so far
};

void http_chunked_init(HTTP_CHUNKED* c);
// Decodes data[0..len) in place; the body bytes it held are at data's start
// afterwards. Returns their count, or -1 for malformed coding (an empty or
// too long size, a missing CR LF, a line above 4 KiB). Bytes after the
// last chunk's trailer are ignored (state HTTP_CHUNKED_DONE).
int http_chunked_decode(HTTP_CHUNKED* c, uint8_t* data, int len);
