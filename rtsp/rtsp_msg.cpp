/*
 * Holds the pool of RTSP message records and the helpers that build outgoing messages and read
 * header values from parsed ones. rtsp_msg_buf_init must run before rtsp_get_msg_buf hands out
 * records, each zeroed and given a net_buf. Outgoing text is laid out in that buffer as
 * NUL-terminated lines one after another, buf_offset marking the next free byte, and HDRV entries
 * in hdr_ctx and sdp_ctx point at those lines. rtsp_free_msg returns the entries, wipes and
 * releases the buffer and pushes the record back. The readers look headers up by name and copy or
 * parse their values into caller buffers with length checks.
 */
#include "rtsp/rtsp_msg.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/tokenizer.h"

namespace {

// Process-wide free list of RTSP_MSG records; NULL until rtsp_msg_buf_init and after
// rtsp_msg_buf_deinit.
PPSN_CTX* g_rtsp_msg_fl = NULL;

// name_len is each name's length, used by rtsp_is_rtsp_msg for prefix matching on data that has no
// terminator.
const RTSP_METHOD kMethods[] = {
    {RTSP_MT_DESCRIBE, "DESCRIBE", 8},
    {RTSP_MT_ANNOUNCE, "ANNOUNCE", 8},
    {RTSP_MT_OPTIONS, "OPTIONS", 7},
    {RTSP_MT_PAUSE, "PAUSE", 5},
    {RTSP_MT_PLAY, "PLAY", 4},
    {RTSP_MT_RECORD, "RECORD", 6},
    {RTSP_MT_REDIRECT, "REDIRECT", 8},
    {RTSP_MT_SETUP, "SETUP", 5},
    {RTSP_MT_SET_PARAMETER, "SET_PARAMETER", 13},
    {RTSP_MT_GET_PARAMETER, "GET_PARAMETER", 13},
    {RTSP_MT_TEARDOWN, "TEARDOWN", 8},
};

void copy_name(char* dst, const char* name)
{
    if (name == NULL) {
        dst[0] = '\0';
        return;
    }
    // At most 31 characters go into the 32-byte name field, always terminated; a 40-character name
    // keeps its first 31, and NULL gives an empty name.
    strncpy(dst, name, 31);
    dst[31] = '\0';
}

// Formats one line into msg_buf at buf_offset; the text stays terminated and
// whole, or nothing is taken.
char* format_line(RTSP_MSG* msg, const char* func, const char* fmt, va_list ap)
{
    int space = RTSP_TX_TEXT_MAX - msg->buf_offset;
    // No space is left, so nothing is formatted; the log reports a return of -1.
    if (space <= 0) {
        log_print(LOG_ERROR, "%s, vsnprintf return %d !!!\r\n", func, -1);
        return NULL;
    }
    char* at = msg->msg_buf + msg->buf_offset;
    int n = vsnprintf(at, space, fmt, ap);
    if (n < 0 || n >= space) {
        // A cut header would go out as a different value: drop the line.
        at[0] = '\0';
        log_print(LOG_ERROR, "%s, vsnprintf return %d !!!\r\n", func, n);
        return NULL;
    }
    // The +1 keeps each line's terminator, so the next line starts after it and every value stays
    // its own C string; from buf_offset 0, a 5-character value moves buf_offset to 6.
    msg->buf_offset += n + 1;
    return at;
}

bool add_line(RTSP_MSG* msg, PPSN_CTX* list, const char* func, const char* name, const char* fmt,
              va_list ap)
{
    // The HDRV is taken first and returned if formatting fails, so a failed line leaves neither an
    // entry nor text behind.
    HDRV* h = hdrv_buf_get_idle();
    if (h == NULL) {
        log_print(LOG_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", func);
        return false;
    }
    char* value = format_line(msg, func, fmt, ap);
    if (value == NULL) {
        hdrv_buf_free(h);
        return false;
    }
    copy_name(h->header, name);
    h->value_string = value;
    pps_ctx_ul_add(list, h);
    return true;
}

}  // namespace

bool rtsp_msg_buf_init(int num)
{
    if (g_rtsp_msg_fl != NULL) {
        return true;
    }
    // A second call returns before this point, so num cannot resize an existing pool.
    g_rtsp_msg_fl = pps_ctx_fl_init(num, sizeof(RTSP_MSG), true);
    if (g_rtsp_msg_fl == NULL) {
        log_print(LOG_ERROR, "%s, pps_ctx_fl_init failed!!!\r\n", "rtsp_msg_buf_init");
        return false;
    }
    return true;
}

void rtsp_msg_buf_deinit()
{
    pps_fl_free(g_rtsp_msg_fl);
    // Resetting to NULL lets rtsp_msg_buf_init build the pool again, and rtsp_get_msg_buf returns
    // NULL until then.
    g_rtsp_msg_fl = NULL;
}

RTSP_MSG* rtsp_get_msg_buf()
{
    if (g_rtsp_msg_fl == NULL) {
        return NULL;
    }
    RTSP_MSG* msg = (RTSP_MSG*)pps_fl_pop(g_rtsp_msg_fl);
    if (msg == NULL) {
        return NULL;
    }
    // Zeroing clears buf_offset, lengths and pointers from the record's previous use; msg_type is
    // then set to unknown, since 0 would mean a request.
    memset(msg, 0, sizeof(*msg));
    msg->msg_type = RTSP_MSG_UNKNOWN;
    msg->msg_buf = net_buf_get_idle();
    if (msg->msg_buf == NULL) {
        // The record goes back to the pool when no net_buf is left, so a failed call holds
        // nothing.
        pps_fl_push(g_rtsp_msg_fl, msg);
        return NULL;
    }
    msg->msg_buf[0] = '\0';
    // The list heads are initialised after memset, which wiped whatever state they held.
    hdrv_ctx_ul_init(&msg->hdr_ctx);
    hdrv_ctx_ul_init(&msg->sdp_ctx);
    return msg;
}

void rtsp_free_msg(RTSP_MSG* msg)
{
    if (msg == NULL) {
        return;
    }
    hdrv_ctx_free(&msg->hdr_ctx);
    hdrv_ctx_free(&msg->sdp_ctx);
    // The text may hold an Authorization line or SRTP master keys; the pool
    // keeps the buffer until some later message overwrites it.
    if (msg->msg_buf != NULL) {
        explicit_bzero(msg->msg_buf, net_buf_get_size());
    }
    net_buf_free(msg->msg_buf);
    msg->msg_buf = NULL;
    // fline_value pointed into the released buffer, so it is cleared along with msg_buf.
    msg->fline_value = NULL;
    pps_fl_push(g_rtsp_msg_fl, msg);
}

bool rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* name, const char* fmt, ...)
{
    if (msg == NULL || msg->msg_buf == NULL || fmt == NULL) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    // The first line takes no HDRV: its value goes into the buffer and its name into fline_name.
    char* value = format_line(msg, "rtsp_add_tx_msg_fline", fmt, ap);
    va_end(ap);
    if (value == NULL) {
        return false;
    }
    copy_name(msg->fline_name, name);
    msg->fline_value = value;
    return true;
}

bool rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
{
    if (msg == NULL || msg->msg_buf == NULL || fmt == NULL) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    bool ok = add_line(msg, &msg->hdr_ctx, "rtsp_add_tx_msg_line", name, fmt, ap);
    va_end(ap);
    return ok;
}

bool rtsp_add_tx_msg_sdp_line(RTSP_MSG* msg, const char* type, const char* fmt, ...)
{
    if (msg == NULL || msg->msg_buf == NULL || fmt == NULL) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    // Same path as header lines, but into sdp_ctx; type is stored as the line's name.
    bool ok = add_line(msg, &msg->sdp_ctx, "rtsp_add_tx_msg_sdp_line", type, fmt, ap);
    va_end(ap);
    return ok;
}

int rtsp_get_method_code(const char* name)
{
    if (name == NULL) {
        return RTSP_MT_NULL;
    }
    for (const RTSP_METHOD& m : kMethods) {
        // The whole name is compared without case, so "play" gives RTSP_MT_PLAY while "PLAYX"
        // gives RTSP_MT_NULL.
        if (strcasecmp(name, m.name) == 0) {
            return m.code;
        }
    }
    return RTSP_MT_NULL;
}

bool rtsp_is_rtsp_msg(const char* buf, int len)
{
    if (buf == NULL || len <= 0) {
        return false;
    }
    for (const RTSP_METHOD& m : kMethods) {
        // Prefix test only, so "PLAYBACK" also matches PLAY; the len check keeps the comparison
        // inside the data.
        if (len >= m.name_len && memcmp(buf, m.name, m.name_len) == 0) {
            return true;
        }
    }
    // Responses are recognised by their version prefix.
    return len >= 8 && memcmp(buf, "RTSP/1.0", 8) == 0;
}

int rtsp_interleaved_frame_len(const char* buf, int len)
{
    if (buf == NULL || len <= 0 || buf[0] != '$') {
        return -1;
    }
    // A '$' with fewer than 4 bytes cannot give its length yet, so 0 tells the caller to wait for
    // more.
    if (len < 4) {
        return 0;
    }
    // RFC 2326 §10.12: '$', channel, 16-bit length in network order.
    return 4 + (((uint8_t)buf[2] << 8) | (uint8_t)buf[3]);
}

HDRV* rtsp_find_headline(RTSP_MSG* msg, const char* name)
{
    if (msg == NULL || name == NULL) {
        return NULL;
    }
    // The walk is bracketed by pps_lookup_start and pps_lookup_end, and the found entry is
    // returned after the end call.
    HDRV* h = (HDRV*)pps_lookup_start(&msg->hdr_ctx);
    while (h != NULL && strcasecmp(h->header, name) != 0) {
        h = (HDRV*)pps_lookup_next(&msg->hdr_ctx, h);
    }
    pps_lookup_end(&msg->hdr_ctx);
    return h;
}

bool rtsp_get_headline_string(RTSP_MSG* msg, const char* name, char* buf, int size)
{
    if (buf == NULL || size <= 0) {
        return false;
    }
    // buf is emptied first, so it reads as an empty string on every false return from here on.
    buf[0] = '\0';
    HDRV* h = rtsp_find_headline(msg, name);
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    int len = (int)strlen(h->value_string);
    // A value that does not fit fails whole instead of being cut; a 10-character value needs size
    // 11.
    if (len >= size) {
        log_print(LOG_ERROR, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n",
                  "rtsp_get_headline_string", name, h->value_string, len, size);
        return false;
    }
    memcpy(buf, h->value_string, len + 1);
    return true;
}

bool rtsp_is_line_exist(RTSP_MSG* msg, const char* name, const char* token)
{
    if (token == NULL) {
        return false;
    }
    char value[256];
    // Values of 256 characters or more make the copy fail, so such a header reads as not having
    // the token.
    if (!rtsp_get_headline_string(msg, name, value, sizeof(value))) {
        return false;
    }
    char tok[256];
    int tlen = (int)strlen(token);
    if (tlen >= (int)sizeof(tok)) {
        return false;
    }
    // The loop includes the terminator (i == tlen), so tok is a whole lowercase copy.
    for (int i = 0; i <= tlen; i++) {
        tok[i] = (char)tolower((unsigned char)token[i]);
    }
    for (char* p = value; *p != '\0'; p++) {
        *p = (char)tolower((unsigned char)*p);
    }
    // Substring match on lowercase copies: token "tcp" is found in "RTP/AVP/TCP;unicast".
    return strstr(value, tok) != NULL;
}

bool rtsp_get_cseq(RTSP_MSG* msg, char* buf, int size)
{
    if (buf == NULL || size <= 0) {
        return false;
    }
    buf[0] = '\0';
    HDRV* h = rtsp_find_headline(msg, "CSeq");
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    const char* v = h->value_string;
    int n = 0;
    // Only the leading digits are taken: "12 abc" gives "12"; no digits, or size-1 digits or more,
    // fail.
    while (v[n] >= '0' && v[n] <= '9') {
        n++;
    }
    if (n == 0 || n >= size) {
        return false;
    }
    memcpy(buf, v, n);
    buf[n] = '\0';
    return true;
}

bool rtsp_get_session_info(RTSP_MSG* msg, char* session, int size, int* timeout)
{
    if (session == NULL || size <= 0) {
        return false;
    }
    session[0] = '\0';
    HDRV* h = rtsp_find_headline(msg, "Session");
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    const char* v = h->value_string;
    int n = 0;
    // The id ends at ';' or after size-1 characters, whichever comes first, so a long id is cut
    // rather than refused; trailing spaces and tabs are then trimmed.
    while (v[n] != '\0' && v[n] != ';' && n < size - 1) {
        n++;
    }
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) {
        n--;
    }
    memcpy(session, v, n);
    session[n] = '\0';

    if (timeout != NULL) {
        const char* p = v;
        const char* hit = NULL;
        // "timeout=" is searched anywhere in the value, without case, so it is found after the
        // id's ';'.
        for (; *p != '\0'; p++) {
            if (strncasecmp(p, "timeout=", 8) == 0) {
                hit = p + 8;
                break;
            }
        }
        if (hit != NULL) {
            // Bounded digits: a long number must not overflow.
            long t = 0;
            int digits = 0;
            while (hit[digits] >= '0' && hit[digits] <= '9' && digits < 9) {
                t = t * 10 + (hit[digits] - '0');
                digits++;
            }
            // No digits or 0 fall back to 60, and values below 10 are raised to 10: "timeout=5"
            // gives 10. At most 9 digits are read, so "timeout=1234567890" gives 123456789.
            if (t <= 0) {
                t = 60;
            } else if (t < 10) {
                t = 10;
            }
            *timeout = (int)t;
        }
    }
    return true;
}

namespace {

// First number of a Transport parameter ("interleaved=2-3" gives 2).
bool transport_number(RTSP_MSG* msg, const char* param, uint16_t* out)
{
    HDRV* h = rtsp_find_headline(msg, "Transport");
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    char value[32];
    if (!get_name_value(h->value_string, (int)strlen(h->value_string), param, value,
                        sizeof(value))) {
        return false;
    }
    int n = 0;
    long v = 0;
    // Up to 6 digits are read, so values above 65535 are refused instead of wrapping:
    // "client_port=70000-70001" fails.
    while (value[n] >= '0' && value[n] <= '9' && n < 6) {
        v = v * 10 + (value[n] - '0');
        n++;
    }
    if (n == 0 || v > 65535) {
        return false;
    }
    *out = (uint16_t)v;
    return true;
}

}  // namespace

bool rtsp_get_tcp_transport_info(RTSP_MSG* msg, uint16_t* interleaved)
{
    if (interleaved == NULL) {
        return false;
    }
    return transport_number(msg, "interleaved", interleaved);
}

bool rtsp_get_udp_transport_info(RTSP_MSG* msg, uint16_t* client_port, uint16_t* server_port)
{
    // true when either port was found; each output is written only when its parameter parses.
    bool found = false;
    if (client_port != NULL && transport_number(msg, "client_port", client_port)) {
        found = true;
    }
    if (server_port != NULL && transport_number(msg, "server_port", server_port)) {
        found = true;
    }
    return found;
}

bool rtsp_get_mc_transport_info(RTSP_MSG* msg, char* destination, uint16_t* port)
{
    HDRV* h = rtsp_find_headline(msg, "Transport");
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    bool found = false;
    if (destination != NULL) {
        // destination reads as empty when the parameter is absent or too long.
        destination[0] = '\0';
        // A group address cut to the field would name another group.
        char value[64];
        if (get_name_value(h->value_string, (int)strlen(h->value_string), "destination", value,
                           sizeof(value)) &&
            strlen(value) < 32) {
            memcpy(destination, value, strlen(value) + 1);
            found = true;
        }
    }
    if (port != NULL && transport_number(msg, "port", port)) {
        found = true;
    }
    return found;
}

bool rtsp_get_content_base(RTSP_MSG* msg, char* buf, int size)
{
    return rtsp_get_headline_string(msg, "Content-Base", buf, size);
}

bool rtsp_msg_with_sdp(RTSP_MSG* msg)
{
    // A message counts as having SDP when at least one body line was parsed or added, whatever
    // ctt_type says.
    return msg != NULL && pps_node_count(&msg->sdp_ctx) > 0;
}
