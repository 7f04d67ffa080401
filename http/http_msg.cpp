/*
 * Parses HTTP/1.x message heads. http_msg_parse_part1 reads the first line through
 * parse_first_line, splits the header lines into hdr_list through http_line_parse, then derives
 * length, content type, multipart boundary and keep-alive in scan_content_headers;
 * http_msg_parse_part2 attaches the body. HTTPMSG records come from a free list that
 * http_msg_buf_init must create before http_get_msg_buf is used, each with a text buffer taken
 * from the network buffer pool or the heap; http_free_msg returns both. Parsing writes into the
 * text it is given, replacing folded line breaks with blanks, so callers pass a writable buffer.
 */
#include "http/http_msg.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/tokenizer.h"

namespace {

// NULL until http_msg_buf_init; a second init keeps the first list and its count.
PPSN_CTX* g_http_msg_fl = NULL;

// A name of the protocol and our code for it.
struct NameCode {
    int code;
    const char* name;
};

// Method names are case-sensitive (RFC 7230 §3.1.1).
const NameCode kMethods[] = {
    {HTTP_MT_GET, "GET"},
    {HTTP_MT_HEAD, "HEAD"},
    {HTTP_MT_MPOST, "M-POST"},
    {HTTP_MT_MSEARCH, "M-SEARCH"},
    {HTTP_MT_NOTIFY, "NOTIFY"},
    {HTTP_MT_POST, "POST"},
    {HTTP_MT_SUBSCRIBE, "SUBSCRIBE"},
    {HTTP_MT_UNSUBSCRIBE, "UNSUBSCRIBE"},
};

// Several names share HTTP_CTT_XML; http_ctt_type_of compares them case-insensitively with the
// first word of a Content-Type value.
const NameCode kCttTypes[] = {
    {HTTP_CTT_SDP, "application/sdp"},
    {HTTP_CTT_TXT, "text/plain"},
    {HTTP_CTT_HTML, "text/html"},
    {HTTP_CTT_XML, "application/soap+xml"},
    {HTTP_CTT_XML, "text/xml"},
    {HTTP_CTT_XML, "application/xml"},
    {HTTP_CTT_BIN, "application/octet-stream"},
    {HTTP_CTT_JPG, "image/jpeg"},
    {HTTP_CTT_RTSP_TUNNELLED, "application/x-rtsp-tunnelled"},
    {HTTP_CTT_MULTIPART, "multipart/x-mixed-replace"},
    {HTTP_CTT_FLV, "video/x-flv"},
    {HTTP_CTT_JSON, "application/json"},
};

bool is_text_type(int ctt_type)
{
    // The range test relies on the codes from HTTP_CTT_SDP to HTTP_CTT_XML being contiguous.
    return (ctt_type >= HTTP_CTT_SDP && ctt_type <= HTTP_CTT_XML) || ctt_type == HTTP_CTT_JSON;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_break(char c)
{
    return c == '\r' || c == '\n';
}

// Obsolete line folding (RFC 7230 §3.2.4): a line break followed by a blank
// continues the field value. Replace such breaks in the line at p by blanks
// so that the line splitter sees one line; the blank line is never touched
// because the search stops at the first break that is not followed by one.
void unfold_line(char* p, int len)
{
    int i = 0;
    for (;;) {
        while (i < len && p[i] != '\0' && p[i] != '\n') {
            i++;
        }
        // Example: "A: b\r\n c\r\n\r\n" becomes "A: b   c\r\n\r\n"; the search stops at the break
        // whose next character is "\r".
        if (i >= len || p[i] == '\0' || i + 1 >= len || !is_blank(p[i + 1])) {
            return;
        }
        p[i] = ' ';
        // The CR of a CR LF break is blanked as well, so no stray CR stays inside the value.
        if (i > 0 && p[i - 1] == '\r') {
            p[i - 1] = ' ';
        }
        i++;
    }
}

// Copies the boundary parameter of a multipart Content-Type value: the text
// after "boundary=", without leading "-" and without surrounding quotes
// (RFC 2046 §5.1.1 allows a quoted boundary).
void take_boundary(const char* value, char* boundary, int size)
{
    boundary[0] = '\0';
    const char* p = value;
    const char* hit = NULL;
    for (; *p != '\0'; p++) {
        // The parameter name is matched anywhere in the value and in any case.
        if (strncasecmp(p, "boundary=", 9) == 0) {
            hit = p + 9;
            break;
        }
    }
    if (hit == NULL) {
        return;
    }
    bool quoted = (*hit == '"');
    if (quoted) {
        hit++;
    }
    // Example: boundary="--frame" gives "frame", and boundary=--myb;x gives "myb"; a longer
    // boundary is cut to size - 1 characters.
    while (*hit == '-') {
        hit++;
    }
    int n = 0;
    while (hit[n] != '\0' && n < size - 1) {
        char c = hit[n];
        if (quoted ? c == '"' : (c == ';' || c == ',' || is_blank(c) || c == '"')) {
            break;
        }
        n++;
    }
    memcpy(boundary, hit, n);
    boundary[n] = '\0';
}

// Content-Length, Content-Type and Connection after the header lines.
bool scan_content_headers(HTTPMSG* msg)
{
    bool ok = true;
    HDRV* h = (HDRV*)pps_lookup_start(&msg->hdr_list);
    while (h != NULL) {
        if (strcasecmp(h->header, "Content-Length") == 0) {
            int v = http_parse_content_length(h->value_string, HTTP_MAX_CTT_LEN);
            // Differing repeated lengths leave the framing undefined
            // (RFC 7230 §3.3.2): refuse the message.
            if (v < 0 || (msg->has_ctt_len && v != msg->ctt_len)) {
                log_print(LOG_ERROR, "%s, bad Content-Length[%.32s]\r\n", "http_msg_parse_part1",
                          h->value_string);
                ok = false;
                break;
            }
            msg->ctt_len = v;
            msg->has_ctt_len = 1;
        } else if (strcasecmp(h->header, "Content-Type") == 0) {
            // A repeated Content-Type overwrites the earlier one; the boundary is taken only for
            // the multipart type.
            msg->ctt_type = http_ctt_type_of(h->value_string);
            if (msg->ctt_type == HTTP_CTT_MULTIPART) {
                take_boundary(h->value_string, msg->boundary, sizeof(msg->boundary));
            }
        } else if (strcasecmp(h->header, "Connection") == 0) {
            // Only a value starting with "keep-alive" sets the flag; nothing here clears it.
            if (strncasecmp(h->value_string, "keep-alive", 10) == 0) {
                msg->keep_alive = 1;
            }
        }
        h = (HDRV*)pps_lookup_next(&msg->hdr_list, h);
    }
    pps_lookup_end(&msg->hdr_list);
    return ok;
}

// First line: "HTTP/1.x code reason" or "METHOD uri version". The line is
// NUL-terminated at flen.
bool parse_first_line(char* line, int flen, HTTPMSG* msg)
{
    char word[256];
    int next = 0;
    get_line_word(line, 0, flen, word, sizeof(word), &next, LINE_WORD_TEXT);
    int wlen = (int)strlen(word);
    // A first word is 1 to 29 characters and may not start with a blank, break or one of these
    // punctuation marks.
    if (wlen == 0 || wlen > 29 || strchr(" \t\r\n,:{}()'\"?<>=;", word[0]) != NULL) {
        return false;
    }
    memcpy(msg->first_word, word, wlen);
    if (next < flen) {
        // The character after the word is kept too, when the line goes on.
        msg->first_word[wlen] = line[next];
    }
    int rest = next;
    while (rest < flen && is_blank(line[rest])) {
        rest++;
    }
    msg->line_rest = line + rest;

    // The version is compared case-insensitively; any other word must be one of the listed
    // methods.
    if (strcasecmp(word, "HTTP/1.1") == 0 || strcasecmp(word, "HTTP/1.0") == 0) {
        char code[256];
        int after = next;
        get_line_word(line, next, flen, code, sizeof(code), &after, LINE_WORD_NUMBER);
        // A status code is three digits (RFC 7230 §3.1.2).
        int clen = (int)strlen(code);
        // Only the length of the digit run is checked, then atoi gives the status.
        if (clen == 0 || clen > 3) {
            return false;
        }
        msg->msg_sub_type = atoi(code);
        msg->msg_type = HTTP_MSG_RESPONSE;
        return true;
    }

    for (const NameCode& m : kMethods) {
        if (strcmp(word, m.name) == 0) {
            msg->msg_sub_type = m.code;
            msg->msg_type = HTTP_MSG_REQUEST;
            return true;
        }
    }
    return false;
}

}  // namespace

bool http_msg_buf_init(int count)
{
    if (g_http_msg_fl != NULL) {
        return true;
    }
    // Each record is sizeof(HTTPMSG); the pool holds count records.
    g_http_msg_fl = pps_ctx_fl_init(count, sizeof(HTTPMSG), true);
    if (g_http_msg_fl == NULL) {
        log_print(LOG_ERROR, "%s, pps_ctx_fl_init failed!!!\r\n", "http_msg_buf_init");
        return false;
    }
    return true;
}

void http_msg_buf_deinit()
{
    pps_fl_free(g_http_msg_fl);
    g_http_msg_fl = NULL;
}

HTTPMSG* http_get_msg_buf(int size)
{
    if (size < 0) {
        return NULL;
    }
    HTTPMSG* msg = (HTTPMSG*)pps_fl_pop(g_http_msg_fl);
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, pop null!!!\r\n", "http_get_msg_buf");
        return NULL;
    }
    memset(msg, 0, sizeof(*msg));
    // -1 marks a record that no parse has classified yet.
    msg->msg_type = -1;

    int pool_size = net_buf_get_size();
    // Sizes up to the pool's buffer size use a pooled buffer, larger ones a heap block of exactly
    // size bytes.
    if (size <= pool_size) {
        msg->msg_buf = net_buf_get_idle();
        msg->buf_size = pool_size;
        if (msg->msg_buf == NULL) {
            log_print(LOG_ERROR, "%s, net_buf_get_idle failed\r\n", "http_get_msg_buf");
        }
    } else {
        // net_buf_free gives anything outside the pool back with free().
        msg->msg_buf = (char*)malloc(size);
        msg->buf_size = size;
        if (msg->msg_buf == NULL) {
            log_print(LOG_ERROR, "%s, malloc(%d) failed\r\n", "http_get_msg_buf", size);
        }
    }
    if (msg->msg_buf == NULL) {
        // Without a text buffer the record goes back to the free list, so a failure costs nothing.
        pps_fl_push(g_http_msg_fl, msg);
        return NULL;
    }
    msg->msg_buf[0] = '\0';
    hdrv_ctx_ul_init(&msg->hdr_list);
    hdrv_ctx_ul_init(&msg->ctt_list);
    return msg;
}

void http_free_msg(HTTPMSG* msg)
{
    // NULL is ignored, so callers can free a message that was never set.
    if (msg == NULL) {
        return;
    }
    hdrv_ctx_free(&msg->hdr_list);
    hdrv_ctx_free(&msg->ctt_list);
    net_buf_free(msg->msg_buf);
    msg->msg_buf = NULL;
    pps_fl_push(g_http_msg_fl, msg);
}

bool http_is_msg_start(const char* text)
{
    if (text == NULL) {
        return false;
    }
    for (const NameCode& m : kMethods) {
        size_t n = strlen(m.name);
        // The method is followed by its blank; "GETX" is no method.
        if (strncmp(text, m.name, n) == 0 && text[n] == ' ') {
            return true;
        }
    }
    return strncmp(text, "HTTP/1.1", 8) == 0 || strncmp(text, "HTTP/1.0", 8) == 0;
}

int http_get_header_len(const char* text)
{
    if (text == NULL) {
        return 0;
    }
    // A lone LF is accepted as a line end (RFC 7230 §3.5): the header block
    // ends at a LF followed by LF or by CR LF.
    for (int i = 0; text[i] != '\0'; i++) {
        if (text[i] != '\n') {
            continue;
        }
        // Example: "HTTP/1.1 200 OK\r\n\r\n" has its first LF at 16 followed by CR LF, giving 19,
        // the whole text; 0 means the blank line has not arrived.
        if (text[i + 1] == '\n') {
            return i + 2;
        }
        // The string's terminator stops the && chain, so no byte past it is read.
        if (text[i + 1] == '\r' && text[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

int http_line_parse(char* text, int len, char separator, PPSN_CTX* list)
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

        if (is_break(line[0])) {
            // The blank line ends the block.
            if (!get_line_len(line, avail, &line_len, &has_next)) {
                log_print(LOG_ERROR, "%s, get sip line error!!!\r\n", "http_line_parse");
                return -1;
            }
            // The result includes the blank line, so it is the offset of the body.
            return pos + line_len;
        }

        unfold_line(line, avail);
        // A last line without its break (the splitter accepts one that ends
        // in ",") would leave the value unterminated: the block is incomplete.
        if (!get_line_len(line, avail, &line_len, &has_next) ||
            (line_len == avail && line[line_len - 1] != '\0')) {
            log_print(LOG_ERROR, "%s, get sip line error!!!\r\n", "http_line_parse");
            return -1;
        }
        int text_len = (int)strnlen(line, line_len);

        if (!hdrv_add_line(list, line, text_len, separator, "http_line_parse")) {
            return -1;
        }

        pos += line_len;
        // Without a next line the block ends without its blank line and the bytes consumed so far
        // are returned.
        if (!has_next) {
            break;
        }
    }
    return pos;
}

int http_msg_parse_part1(char* text, int len, HTTPMSG* msg)
{
    if (text == NULL || len <= 0 || msg == NULL) {
        return -1;
    }
    msg->msg_type = -1;

    int line_len = 0;
    bool has_next = true;
    if (!get_line_len(text, len, &line_len, &has_next)) {
        return -1;
    }
    // strnlen gives the first line without its break, since the line splitter terminates it.
    if (!parse_first_line(text, (int)strnlen(text, line_len), msg)) {
        msg->msg_type = -1;
        return -1;
    }
    // A first line with nothing after it has no header block and counts as incomplete.
    if (!has_next) {
        return -1;
    }

    int hdr_len = http_line_parse(text + line_len, len - line_len, ':', &msg->hdr_list);
    if (hdr_len <= 0) {
        return -1;
    }
    msg->hdr_len = hdr_len;
    if (!scan_content_headers(msg)) {
        return -1;
    }
    // The total is the first line plus the header block, blank line included.
    return line_len + hdr_len;
}

int http_msg_parse_part2(char* text, int len, HTTPMSG* msg)
{
    if (text == NULL || len < 0 || msg == NULL) {
        return -1;
    }
    HDRV* h = hdrv_buf_get_idle();
    if (h == NULL) {
        log_print(LOG_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "http_msg_parse_part2");
        return -1;
    }
    h->header[0] = '\0';
    // The body is not copied: the entry points into text and is added to ctt_list without a header
    // name.
    h->value_string = text;
    pps_ctx_ul_add(&msg->ctt_list, h);

    if (is_text_type(msg->ctt_type)) {
        int slen = (int)strnlen(text, len);
        // For a text type the length up to the first NUL is returned when it differs from
        // Content-Length.
        if (slen != msg->ctt_len) {
            log_print(LOG_WARN, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse_part2",
                      slen, msg->ctt_len);
            return slen;
        }
    }
    return len;
}

HDRV* http_find_header(HTTPMSG* msg, const char* name)
{
    return http_find_next_header(msg, name, NULL);
}

HDRV* http_find_next_header(HTTPMSG* msg, const char* name, HDRV* after)
{
    if (msg == NULL || name == NULL) {
        return NULL;
    }
    HDRV* h = (HDRV*)pps_lookup_start(&msg->hdr_list);
    if (after != NULL) {
        // If after is not in the list the walk runs off its end and the result is NULL.
        while (h != NULL && h != after) {
            h = (HDRV*)pps_lookup_next(&msg->hdr_list, h);
        }
        if (h != NULL) {
            h = (HDRV*)pps_lookup_next(&msg->hdr_list, h);
        }
    }
    // Names are compared case-insensitively; passing the previous result as after walks through
    // repeated headers.
    while (h != NULL && strcasecmp(h->header, name) != 0) {
        h = (HDRV*)pps_lookup_next(&msg->hdr_list, h);
    }
    pps_lookup_end(&msg->hdr_list);
    return h;
}

int http_ctt_type_of(const char* value)
{
    if (value == NULL) {
        return HTTP_CTT_NULL;
    }
    char word[256];
    int next = 0;
    get_line_word(value, 0, (int)strlen(value), word, sizeof(word), &next, LINE_WORD_TEXT);
    for (const NameCode& c : kCttTypes) {
        if (strcasecmp(word, c.name) == 0) {
            return c.code;
        }
    }
    return HTTP_CTT_NULL;
}

int http_parse_content_length(const char* value, int max)
{
    if (value == NULL || max < 0) {
        return -1;
    }
    const char* p = value;
    while (is_blank(*p)) {
        p++;
    }
    // Example: " 42 " gives 42, while "", "+5" and "-1" give -1.
    if (*p < '0' || *p > '9') {
        return -1;  // empty, signed or not a number
    }
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v never grows past max plus one digit and cannot overflow.
        if (v > max) {
            return -1;
        }
    }
    while (is_blank(*p)) {
        p++;
    }
    // Anything but blanks after the digits, as in "4 2", fails.
    return *p == '\0' ? (int)v : -1;
}
