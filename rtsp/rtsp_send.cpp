/*
 * Turns a built RTSP_MSG into wire text, makes a masked copy of it for the debug log and writes
 * the text on the client's connection. rtsp_msg_compose appends the first line, the headers and
 * the body lines through a bounded Out appender, and refuses the whole text once any part was cut.
 * rtsp_log_copy walks that text line by line, drops Authorization lines and masks crypto keys and
 * URL passwords. rcua_send_rtsp_msg chains the two, hands the text to rtsp_conn_write and wipes
 * its stack buffer afterwards.
 */
#include "rtsp/rtsp_send.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "rtsp/rtsp_conn.h"

namespace {

// Bounded appender over a caller buffer: len counts the bytes written, the buffer stays
// NUL-terminated after every append, and full stays set once an append did not fit whole.
struct Out {
    char* buf;
    int size;
    int len;
    bool full;
};

void put(Out* o, const char* s, int n)
{
    if (o->full) {
        return;
    }
    // One byte is kept for the NUL: with size 10 and len 7, a 5-byte append is cut to 2 bytes (10
    // - 1 - 7) and sets full, so every later append is dropped.
    if (o->len + n >= o->size) {
        n = o->size - 1 - o->len;
        o->full = true;
    }
    if (n > 0) {
        memcpy(o->buf + o->len, s, n);
        o->len += n;
    }
    o->buf[o->len] = '\0';
}

void put_str(Out* o, const char* s)
{
    put(o, s, (int)strlen(s));
}

// An inline key ends at the lifetime or MKI separator '|', at the next key's ';', at a blank or at
// a line end.
bool ends_key(char c)
{
    return c == '\0' || c == '|' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool ends_authority(char c)
{
    return c == '\0' || c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' ||
           c == '\n' || c == '"' || c == '<' || c == '>';
}

// Copies the authority that follows a "://" at p, with the password of its
// userinfo masked; returns the position behind the authority.
const char* put_authority(Out* o, const char* p)
{
    // at ends on the last '@' before the authority's end, so "user:pa@ss@host" gives
    // "user:***@host"; the colon is searched only inside the userinfo, so "host:554" without '@'
    // is copied as it is.
    const char* end = p;
    const char* at = NULL;
    while (!ends_authority(*end)) {
        if (*end == '@') {
            at = end;
        }
        end++;
    }
    const char* colon = NULL;
    if (at != NULL) {
        colon = (const char*)memchr(p, ':', at - p);
    }
    if (colon == NULL) {
        put(o, p, (int)(end - p));
    } else {
        put(o, p, (int)(colon + 1 - p));
        put_str(o, "***");
        put(o, at, (int)(end - at));
    }
    return end;
}

// One line (without its line break) with keys and passwords masked.
void put_masked_line(Out* o, const char* line, int len)
{
    // Inline keys are masked only on crypto attribute lines; URL passwords are masked on every
    // line.
    bool crypto = strncmp(line, "a=crypto:", 9) == 0;
    const char* p = line;
    const char* end = line + len;
    while (p < end) {
        // "inline:KEY|2^20" becomes "inline:***|2^20": the key is skipped up to its ending
        // character and the rest of the line is copied.
        if (crypto && end - p >= 7 && strncmp(p, "inline:", 7) == 0) {
            put(o, p, 7);
            put_str(o, "***");
            p += 7;
            while (p < end && !ends_key(*p)) {
                p++;
            }
        } else if (end - p >= 3 && strncmp(p, "://", 3) == 0) {
            put(o, p, 3);
            p = put_authority(o, p + 3);
        } else {
            put(o, p, 1);
            p++;
        }
    }
}

// "Authorization" matches case-insensitively only when blanks and then ':' follow it, so
// "Authorization-Info:" stays in the log.
bool is_auth_line(const char* line, int len)
{
    const char* name = "Authorization";
    int n = (int)strlen(name);
    if (len < n || strncasecmp(line, name, n) != 0) {
        return false;
    }
    const char* p = line + n;
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    return *p == ':';
}

}  // namespace

int rtsp_msg_compose(RTSP_MSG* msg, char* buf, int size)
{
    if (msg == NULL || buf == NULL || size <= 0 || msg->fline_value == NULL) {
        return -1;
    }
    Out o = {buf, size, 0, false};
    buf[0] = '\0';
    put_str(&o, msg->fline_name);
    put_str(&o, " ");
    put_str(&o, msg->fline_value);
    put_str(&o, "\r\n");

    // Headers go out in the order of hdr_ctx; a NULL value is written as an empty one.
    for (HDRV* h = (HDRV*)pps_lookup_start(&msg->hdr_ctx); h != NULL;
         h = (HDRV*)pps_lookup_next(&msg->hdr_ctx, h)) {
        put_str(&o, h->header);
        put_str(&o, ": ");
        put_str(&o, h->value_string != NULL ? h->value_string : "");
        put_str(&o, "\r\n");
    }
    pps_lookup_end(&msg->hdr_ctx);
    put_str(&o, "\r\n");

    for (HDRV* h = (HDRV*)pps_lookup_start(&msg->sdp_ctx); h != NULL;
         h = (HDRV*)pps_lookup_next(&msg->sdp_ctx, h)) {
        // A body line with an empty type is written bare, without "=".
        if (h->header[0] != '\0') {
            put_str(&o, h->header);
            put_str(&o, "=");
        }
        put_str(&o, h->value_string != NULL ? h->value_string : "");
        put_str(&o, "\r\n");
    }
    pps_lookup_end(&msg->sdp_ctx);

    // A cut request would go out with a Content-Length that lies.
    if (o.full) {
        // The cut text may already hold credentials or keys, so the whole buffer is wiped before
        // -1 is returned.
        explicit_bzero(buf, size);
        buf[0] = '\0';
        return -1;
    }
    return o.len;
}

int rtsp_log_copy(const char* text, char* out, int size)
{
    if (out == NULL || size <= 0) {
        return 0;
    }
    out[0] = '\0';
    if (text == NULL) {
        return 0;
    }
    Out o = {out, size, 0, false};
    const char* p = text;
    while (*p != '\0' && !o.full) {
        const char* nl = strchr(p, '\n');
        const char* next = (nl != NULL) ? nl + 1 : p + strlen(p);
        int len = (int)(next - p);
        int body = len;
        // body leaves out the trailing CR and LF; they are copied back after masking, so "CSeq:
        // 2\r\n" keeps its "\r\n".
        while (body > 0 && (p[body - 1] == '\n' || p[body - 1] == '\r')) {
            body--;
        }
        // An Authorization line is dropped together with its line break.
        if (!is_auth_line(p, body)) {
            put_masked_line(&o, p, body);
            put(&o, p + body, len - body);
        }
        p = next;
    }
    return o.len;
}

int rcua_send_rtsp_msg(RCUA* p_rua, RTSP_MSG* msg)
{
    if (p_rua == NULL || msg == NULL) {
        return -1;
    }
    // Text longer than RTSP_TX_BUF_SIZE - 1 bytes is refused by rtsp_msg_compose and not sent at
    // all.
    char buf[RTSP_TX_BUF_SIZE];
    char* text = buf;
    int len = rtsp_msg_compose(msg, text, RTSP_TX_BUF_SIZE);
    if (len < 0) {
        log_print(LOG_ERROR, "%s, %s request longer than %d bytes, not sent\r\n",
                  "rcua_send_rtsp_msg", msg->fline_name, RTSP_TX_BUF_SIZE - 1);
        return -1;
    }

    {
        // Passwords and keys grow to at most "***", URLs' user names stay.
        char copy[RTSP_TX_BUF_SIZE + 256];
        rtsp_log_copy(text, copy, sizeof(copy));
        log_print(LOG_DEBUG, "TX >> %s\r\n", copy);
    }

    // The whole request goes as one iovec; rtsp_conn_write chooses how it travels on the
    // connection.
    iovec iov = {text, (size_t)len};
    int n = rtsp_conn_write(p_rua, &iov, 1);
    if (n < 0) {
        log_print(LOG_ERROR, "%s, slen=%d, send message failed!!!\r\n", "rcua_send_rtsp_msg", len);
    }
    // The text may hold credentials and SRTP master keys.
    explicit_bzero(buf, sizeof(buf));
    // The result of rtsp_conn_write is passed on unchanged, a negative one after it was logged.
    return n;
}
