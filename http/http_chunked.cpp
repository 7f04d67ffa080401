/*
 * Decodes the chunked transfer coding in place with a byte-driven state machine. Its state lives
 * in the HTTP_CHUNKED record between calls, so a size line or CR LF split across two reads is
 * resumed where it stopped. Chunk data is moved down over the framing bytes already consumed, and
 * the count of body bytes is returned. http_chunked_init must run first. After the empty line that
 * ends the trailer, later bytes are left unread.
 */
#include "http/http_chunked.h"

#include <string.h>

namespace {

// Longest extension or trailer line accepted; one more byte makes the stream an error.
const int kLineMax = 4096;

// Maps one hex digit of either case to its value, or returns -1 for any other byte, which ends the
// digits of a size line.
int hex_value(uint8_t ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// The size line ended: a size of 0 is the last chunk.
void size_done(HTTP_CHUNKED* c)
{
    // The extension state counted into line_len and the trailer counts from zero, so it is cleared
    // for both next states.
    c->line_len = 0;
    if (c->left == 0) {
        c->state = HTTP_CHUNKED_TRAILER;
    } else {
        c->state = HTTP_CHUNKED_DATA;
    }
}

}  // namespace

void http_chunked_init(HTTP_CHUNKED* c)
{
    memset(c, 0, sizeof(*c));
    c->state = HTTP_CHUNKED_SIZE;
}

int http_chunked_decode(HTTP_CHUNKED* c, uint8_t* data, int len)
{
    int out = 0;
    int i = 0;
    while (i < len) {
        if (c->state == HTTP_CHUNKED_ERROR) {
            return -1;
        }
        if (c->state == HTTP_CHUNKED_DONE) {
            break;
        }
        if (c->state == HTTP_CHUNKED_DATA) {
            int n = len - i;
            if ((uint32_t)n > c->left) {
                n = (int)c->left;
            }
            // out never exceeds i, so the copy only moves bytes down over framing already
            // consumed; the ranges can overlap, hence memmove.
            memmove(data + out, data + i, n);
            out += n;
            i += n;
            c->left -= n;
            if (c->left == 0) {
                c->state = HTTP_CHUNKED_DATA_CR;
            }
            continue;
        }
        uint8_t ch = data[i++];
        switch (c->state) {
        case HTTP_CHUNKED_SIZE: {
            int v = hex_value(ch);
            if (v >= 0) {
                // Checked before the shift so the 32-bit value cannot wrap. For example, "4000001"
                // passes this test at its 7th digit (0x400000 is not above the limit) but gives
                // 0x4000001, which the test after the switch rejects.
                if (c->left > (HTTP_CHUNK_MAX >> 4)) {
                    c->state = HTTP_CHUNKED_ERROR;
                    break;
                }
                c->left = (c->left << 4) | (uint32_t)v;
                c->digits++;
            } else if (c->digits == 0) {
                c->state = HTTP_CHUNKED_ERROR;
            } else if (ch == ';' || ch == ' ' || ch == '\t') {
                c->state = HTTP_CHUNKED_EXT;
                c->line_len = 0;
            } else if (ch == '\r') {
                c->state = HTTP_CHUNKED_SIZE_LF;
            } else if (ch == '\n') {
                size_done(c);
            } else {
                c->state = HTTP_CHUNKED_ERROR;
            }
            if (c->state != HTTP_CHUNKED_ERROR && c->left > HTTP_CHUNK_MAX) {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        }
        case HTTP_CHUNKED_EXT:
            if (ch == '\n') {
                size_done(c);
            } else if (++c->line_len > kLineMax) {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        case HTTP_CHUNKED_SIZE_LF:
            if (ch == '\n') {
                size_done(c);
            } else {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        // The CR LF after the data must come next; a bare LF is accepted too, and either one
        // resets left and digits for the next size line.
        case HTTP_CHUNKED_DATA_CR:
            if (ch == '\r') {
                c->state = HTTP_CHUNKED_DATA_LF;
            } else if (ch == '\n') {
                c->state = HTTP_CHUNKED_SIZE;
                c->left = 0;
                c->digits = 0;
            } else {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        case HTTP_CHUNKED_DATA_LF:
            if (ch == '\n') {
                c->state = HTTP_CHUNKED_SIZE;
                c->left = 0;
                c->digits = 0;
            } else {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        case HTTP_CHUNKED_TRAILER:
            if (ch == '\n') {
                // CR bytes are not counted, so a line of only CR LF has length 0 and ends the
                // trailer.
                if (c->line_len == 0) {
                    c->state = HTTP_CHUNKED_DONE;
                }
                c->line_len = 0;
            } else if (ch != '\r' && ++c->line_len > kLineMax) {
                c->state = HTTP_CHUNKED_ERROR;
            }
            break;
        default:
            c->state = HTTP_CHUNKED_ERROR;
            break;
        }
    }
    // On error the count of bytes already moved is not returned; -1 replaces it.
    return c->state == HTTP_CHUNKED_ERROR ? -1 : out;
}
