#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/tokenizer.h"
#include "http/http_msg.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_send.h"

namespace {

const char kDelims[] = " \t\r\n,:{}()'\"?<>=;";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_break(char c)
{
    return c == '\r' || c == '\n';
}

// Received text can carry the master keys of a pulled SRTP stream
// ("a=crypto:" lines) and URLs with credentials: only a masked copy is logged.
void log_received(const char* prefix, const char* text)
{
    char copy[RTSP_RCV_BUF_SIZE + 256];
    rtsp_log_copy(text, copy, sizeof(copy));
    log_print(LOG_DEBUG, "%s%s\r\n", prefix, copy);
}

bool scan_content_headers(RTSP_MSG* msg)
{
    bool ok = true;
    bool has_len = false;
    HDRV* h = (HDRV*)pps_lookup_start(&msg->hdr_ctx);
    while (h != NULL) {
        if (strcasecmp(h->header, "Content-Length") == 0) {
            // Never more than a message buffer holds, so that sums with
            // header lengths stay small; two differing lengths leave the
            // framing undefined: refuse.
            int v = http_parse_content_length(h->value_string, RTSP_RCV_BUF_SIZE);
            if (v < 0 || (has_len && v != msg->ctt_len)) {
                log_print(LOG_ERROR, "%s, bad Content-Length[%.32s]\r\n", "rtsp_msg_parse_part1",
                          h->value_string);
                ok = false;
                break;
            }
            msg->ctt_len = v;
            has_len = true;
        } else if (strcasecmp(h->header, "Content-Type") == 0) {
            char word[256];
            int next = 0;
            get_line_word(h->value_string, 0, (int)strlen(h->value_string), word, sizeof(word), &next,
                          LINE_WORD_TEXT);
            msg->ctt_type = strcasecmp(word, "application/sdp") == 0 ? RTSP_CTT_SDP : RTSP_CTT_NULL;
        }
        h = (HDRV*)pps_lookup_next(&msg->hdr_ctx, h);
    }
    pps_lookup_end(&msg->hdr_ctx);
    return ok;
}

// First line, NUL-terminated at flen: "METHOD url RTSP/1.0" or
// "RTSP/1.0 code reason".
bool parse_first_line(char* line, int flen, RTSP_MSG* msg)
{
    char word[256];
    int next = 0;
    get_line_word(line, 0, flen, word, sizeof(word), &next, LINE_WORD_TEXT);
    int wlen = (int)strlen(word);
    if (wlen < 1 || wlen > 30 || strchr(kDelims, word[0]) != NULL) {
        return false;
    }
    memcpy(msg->fline_name, word, wlen + 1);
    int rest = next;
    while (rest < flen && is_blank(line[rest])) {
        rest++;
    }
    msg->fline_value = line + rest;

    if (strcasecmp(word, "RTSP/1.0") != 0) {
        msg->msg_type = RTSP_MSG_REQUEST;
        msg->msg_sub_type = (uint32_t)rtsp_get_method_code(word);
        return true;
    }
    char code[256];
    int after = next;
    get_line_word(line, next, flen, code, sizeof(code), &after, LINE_WORD_NUMBER);
    // Status codes have three digits (RFC 2326 §7.1.1).
    int clen = (int)strlen(code);
    if (clen == 0 || clen > 3) {
        return false;
    }
    msg->msg_type = RTSP_MSG_RESPONSE;
    msg->msg_sub_type = (uint32_t)atoi(code);
    return true;
}

}  // namespace

int rtsp_line_parse(char* text, int len, char separator, PPSN_CTX* list)
{
    if (text == NULL || len <= 0 || list == NULL) {
        return -1;
    }
    int pos = 0;
    while (pos < len && text[pos] != '\0') {
        char* line = text + pos;
        int avail = len - pos;
        int line_len = 0;
        bool has_next = true;
        if (!get_line_len(line, avail, &line_len, &has_next)) {
            log_print(LOG_ERROR, "%s, get line error!!!\r\n", "rtsp_line_parse");
            return -1;
        }
        // The blank line ends the block; get_line_len has put NULs over its
        // break, so an empty text marks it.
        int text_len = (int)strnlen(line, line_len);
        if (text_len == 0) {
            return pos + line_len;
        }
        // A line ending in "," at the very end of the data has no terminator
        // yet: the block is incomplete.
        if (line_len == avail && line[line_len - 1] != '\0') {
            log_print(LOG_ERROR, "%s, get line error!!!\r\n", "rtsp_line_parse");
            return -1;
        }

        if (!hdrv_add_line(list, line, text_len, separator, "rtsp_line_parse")) {
            return -1;
        }

        pos += line_len;
        if (!has_next) {
            break;
        }
    }
    return pos;
}

int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg)
{
    if (text == NULL || len <= 0 || msg == NULL) {
        return -1;
    }
    msg->msg_type = RTSP_MSG_UNKNOWN;

    int line_len = 0;
    bool has_next = true;
    if (!get_line_len(text, len, &line_len, &has_next)) {
        return -1;
    }
    if (!parse_first_line(text, (int)strnlen(text, line_len), msg)) {
        msg->msg_type = RTSP_MSG_UNKNOWN;
        return -1;
    }
    if (!has_next) {
        return -1;
    }
    int hdr_len = rtsp_line_parse(text + line_len, len - line_len, ':', &msg->hdr_ctx);
    if (hdr_len <= 0) {
        return -1;
    }
    msg->hdr_len = hdr_len;
    if (!scan_content_headers(msg)) {
        return -1;
    }
    // Every request and answer carries CSeq (RFC 2326 §12.17); without it an
    // answer cannot be matched to its request.
    if (rtsp_find_headline(msg, "CSeq") == NULL) {
        log_print(LOG_ERROR, "%s, no CSeq!!!\r\n", "rtsp_msg_parse_part1");
        return -1;
    }
    return line_len + hdr_len;
}

int rtsp_msg_parse_part2(char* text, int len, RTSP_MSG* msg)
{
    if (text == NULL || len <= 0 || msg == NULL) {
        return -1;
    }
    // A description has "t=value" lines; some answers (GET_PARAMETER) carry
    // "name: value" lines instead. The first line tells which: the text is
    // cut into lines in place, so it cannot be parsed twice.
    int pos = 0;
    while (pos < len && is_break(text[pos])) {
        pos++;
    }
    char word[256];
    int next = 0;
    get_line_word(text, pos, len, word, sizeof(word), &next, LINE_WORD_TEXT);
    char separator = (next < len && text[next] == ':') ? ':' : '=';

    // Blank lines inside a body end nothing; the text ends at len or a NUL.
    while (pos < len && text[pos] != '\0') {
        if (is_break(text[pos])) {
            pos++;
            continue;
        }
        // The caller terminates the body at text[len], so the last line ends
        // there even without its break.
        int n = rtsp_line_parse(text + pos, len - pos + 1, separator, &msg->sdp_ctx);
        if (n <= 0) {
            hdrv_ctx_free(&msg->sdp_ctx);
            msg->sdp_len = -1;
            return -1;
        }
        pos += n;
    }
    if (pos > len) {
        pos = len;
    }
    msg->sdp_len = pos;
    return pos;
}

int rtsp_msg_parser(RCUA* p_rua)
{
    if (p_rua == NULL || p_rua->rcv_dlen <= 0) {
        return 0;
    }
    if (p_rua->rcv_dlen > RTSP_RCV_BUF_SIZE) {
        p_rua->rcv_dlen = RTSP_RCV_BUF_SIZE;
    }
    char* rcv = p_rua->rcv_buf;
    int hdr_len = get_header_len(rcv, p_rua->rcv_dlen);
    if (hdr_len <= 0) {
        return 0;
    }

    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
        return -1;
    }
    int cap = net_buf_get_size();
    if (hdr_len + 1 > cap) {
        log_print(LOG_ERROR, "%s, header len %d too long!!!\r\n", "rtsp_msg_parser", hdr_len);
        rtsp_free_msg(msg);
        p_rua->rcv_dlen = 0;
        return -1;
    }
    memcpy(msg->msg_buf, rcv, hdr_len);
    msg->msg_buf[hdr_len] = '\0';
    log_received("RX << ", msg->msg_buf);

    int parsed = rtsp_msg_parse_part1(msg->msg_buf, hdr_len, msg);
    if (parsed != hdr_len) {
        log_print(LOG_ERROR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n", "rtsp_msg_parser",
                  parsed, hdr_len);
        rtsp_free_msg(msg);
        p_rua->rcv_dlen = 0;
        return -1;
    }

    int consumed = hdr_len;
    if (msg->ctt_len > 0) {
        // ctt_len is at most RTSP_RCV_BUF_SIZE, so the sum cannot overflow.
        int total = hdr_len + msg->ctt_len;
        if (total + 1 > cap || total > RTSP_RCV_BUF_SIZE) {
            log_print(LOG_ERROR, "%s, message len %d + %d exceeds buffer!!!\r\n", "rtsp_msg_parser",
                      hdr_len, msg->ctt_len);
            rtsp_free_msg(msg);
            p_rua->rcv_dlen = 0;
            return -1;
        }
        if (p_rua->rcv_dlen < total) {
            rtsp_free_msg(msg);
            return 0;
        }
        char* body = msg->msg_buf + hdr_len;
        memcpy(body, rcv + hdr_len, msg->ctt_len);
        body[msg->ctt_len] = '\0';
        log_received("", body);
        rtsp_msg_parse_part2(body, msg->ctt_len, msg);
        consumed = total;
    }

    while (consumed < p_rua->rcv_dlen &&
           (is_break(rcv[consumed]) || is_blank(rcv[consumed]))) {
        consumed++;
    }
    int left = p_rua->rcv_dlen - consumed;
    if (left > 0) {
        memmove(rcv, rcv + consumed, left);
    }
    p_rua->rcv_dlen = left;
    rcv[left] = '\0';

    bool ok = true;
    if (p_rua->res_handler != NULL) {
        ok = p_rua->res_handler(p_rua, msg);
    }
    rtsp_free_msg(msg);
    return ok ? 1 : -1;
}
