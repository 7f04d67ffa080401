/*
 * Splits a multipart body held in a byte buffer into its parts, one head at a time.
 * multipart_parse_head first skips the line breaks that ended the previous part. It then checks
 * the delimiter line with is_delimiter, which learns the boundary when it is handed an empty one.
 * Header lines are read with next_line up to the blank line, and only Content-Length and
 * Content-Type are kept. For a part without Content-Length, multipart_find_delimiter scans onward
 * to where the part's data ends. Neither function keeps state; the boundary buffer is the only
 * thing carried from one call to the next.
 */
#include "http/multipart.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "http/http_msg.h"

namespace {

// Length of the line at p (without its CR LF or LF) and of its line end;
// false when no line end is within len.
bool next_line(const char* p, int len, int* line, int* eol)
{
    const char* nl = (const char*)memchr(p, '\n', len);
    if (nl == NULL) {
        return false;
    }
    int n = (int)(nl - p);
    *eol = 1;
    if (n > 0 && p[n - 1] == '\r') {
        n--;
        *eol = 2;
    }
    *line = n;
    return true;
}

// The delimiter line: dashes, then the boundary, then "--" for the last
// one, then only blanks.
bool is_delimiter(const char* p, int n, char* boundary, int* last)
{
    int dashes = 0;
    while (dashes < n && p[dashes] == '-') {
        dashes++;
    }
    // Servers differ in how many dashes they send, so any run of two or more is taken, and the
    // boundary starts after the last dash.
    if (dashes < 2) {
        return false;
    }
    const char* b = p + dashes;
    int rest = n - dashes;
    if (boundary[0] == '\0') {
        // Learn it: the rest of the line, without a closing "--" or blanks.
        int k = rest;
        while (k > 0 && (b[k - 1] == ' ' || b[k - 1] == '\t')) {
            k--;
        }
        // The learnt boundary must fit the 256-byte buffer together with its NUL.
        if (k == 0 || k > 255) {
            return false;
        }
        memcpy(boundary, b, k);
        boundary[k] = '\0';
        *last = 0;
        return true;
    }
    int blen = (int)strlen(boundary);
    if (rest < blen || memcmp(b, boundary, blen) != 0) {
        return false;
    }
    int at = blen;
    *last = 0;
    // With boundary "abc", the line "--abc--" leaves rest 5 and blen 3, and the two trailing
    // dashes mark the last part. The line "--abcd" fails on the blank check below.
    if (rest - at >= 2 && b[at] == '-' && b[at + 1] == '-') {
        *last = 1;
        at += 2;
    }
    for (; at < rest; at++) {
        if (b[at] != ' ' && b[at] != '\t') {
            return false;
        }
    }
    return true;
}

bool header_is(const char* p, int n, const char* name)
{
    int k = (int)strlen(name);
    // n > k leaves room for the colon, so p[k] is read inside the line; "Content-Lengthx: 5" does
    // not match.
    return n > k && strncasecmp(p, name, k) == 0 && p[k] == ':';
}

// The value of a header line, without leading and trailing blanks, into out.
void header_value(const char* p, int n, int name_len, char* out, int size)
{
    int a = name_len + 1;
    while (a < n && (p[a] == ' ' || p[a] == '\t')) {
        a++;
    }
    int b = n;
    while (b > a && (p[b - 1] == ' ' || p[b - 1] == '\t')) {
        b--;
    }
    int k = b - a;
    // Longer values are cut to size - 1 bytes; the callers pass 128, so a value keeps at most 127
    // characters.
    if (k > size - 1) {
        k = size - 1;
    }
    memcpy(out, p + a, k);
    out[k] = '\0';
}

}  // namespace

int multipart_parse_head(const char* buf, int len, char* boundary, MULTIPART_HEAD* head)
{
    if (buf == NULL || boundary == NULL || head == NULL || len <= 0) {
        return 0;
    }
    memset(head, 0, sizeof(*head));
    int at = 0;
    // Leading CR and LF are the line break that ended the previous part's data. They count into
    // head_len, and more of them than a head may hold make the head malformed.
    while (at < len && (buf[at] == '\r' || buf[at] == '\n')) {
        at++;
        if (at > MULTIPART_MAX_HEAD) {
            return -1;
        }
    }
    int line = 0;
    int eol = 0;
    if (!next_line(buf + at, len - at, &line, &eol)) {
        // Without a whole delimiter line the head is not complete yet, unless the bytes already
        // waiting exceed the head limit.
        return len - at > MULTIPART_MAX_HEAD ? -1 : 0;
    }
    if (!is_delimiter(buf + at, line, boundary, &head->last)) {
        return -1;
    }
    at += line + eol;
    // The closing delimiter has no headers after it, so the head ends with its line.
    if (head->last) {
        head->head_len = at;
        return at;
    }
    for (;;) {
        if (at > MULTIPART_MAX_HEAD) {
            return -1;
        }
        if (!next_line(buf + at, len - at, &line, &eol)) {
            // A header line that is still incomplete means waiting for more data, unless the
            // buffer already holds more than a head may be.
            return len > MULTIPART_MAX_HEAD ? -1 : 0;
        }
        const char* p = buf + at;
        at += line + eol;
        if (line == 0) {
            break;
        }
        if (memchr(p, ':', line) == NULL) {
            return -1;
        }
        char value[128];
        if (header_is(p, line, "Content-Length")) {
            // 14 and 12 are the lengths of "Content-Length" and "Content-Type", so the value
            // starts right after the colon.
            header_value(p, line, 14, value, sizeof(value));
            int v = http_parse_content_length(value, MULTIPART_MAX_PART);
            // A repeated Content-Length is accepted only when it carries the same value.
            if (v < 0 || (head->has_len && v != head->len)) {
                return -1;
            }
            head->has_len = 1;
            head->len = v;
        } else if (header_is(p, line, "Content-Type")) {
            header_value(p, line, 12, value, sizeof(value));
            head->ctt_type = http_ctt_type_of(value);
        }
    }
    if (at > MULTIPART_MAX_HEAD) {
        return -1;
    }
    head->head_len = at;
    return at;
}

int multipart_find_delimiter(const char* buf, int len, int from, const char* boundary)
{
    int blen = boundary != NULL ? (int)strlen(boundary) : 0;
    if (buf == NULL || blen == 0 || from < 0) {
        return -1;
    }
    // A delimiter is recognised only after a LF, and "\n--" plus the boundary must fit before len.
    for (int i = from; i + 3 + blen <= len; i++) {
        if (buf[i] != '\n' || buf[i + 1] != '-' || buf[i + 2] != '-') {
            continue;
        }
        int d = i + 1;
        while (d < len && buf[d] == '-') {
            d++;
        }
        if (d + blen <= len && memcmp(buf + d, boundary, blen) == 0) {
            // A CR before the LF belongs to the line break too, unless it lies before from. For
            // example, data "xy\r\n--abc" searched from 0 returns 2, which is the data length.
            return (i > from && buf[i - 1] == '\r') ? i - 1 : i;
        }
    }
    return -1;
}
