/*
 * Reads a session description held in an RTSP message, and builds one for sending.
 * rtsp_read_sdp_media first lets rtsp_parse_sdp_tracks copy each media section's payload types,
 * port and following lines into the three tracks. The codec, dimension, fmtp and parameter-set
 * functions then work only on those stored lines, not on the message. Parameter sets are decoded
 * from Base64 behind a 4-byte start code and either copied to caller buffers or handed to the
 * video callback; MP4V-ES and AAC configs are decoded from hex into heap buffers owned by the
 * RCUA. Every walk over msg->sdp_ctx is closed with pps_lookup_end.
 */
#include "rtsp/rtsp_sdp.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_srtp.h"

namespace {

// Largest sprop / config texts taken from a description.
#define SPROP_TEXT_SIZE 1000
// Size of each of the three VPS/SPS/PPS texts read for H.265.
#define H265_SPROP_TEXT_SIZE 512
// A decoded set buffer is 4 + PARAM_SET_MAX bytes: the start code plus at most 996 bytes of set.
#define PARAM_SET_MAX 996

// Index i here is the index of the track filled from the section of that media in
// rtsp_parse_sdp_tracks.
const char* const kMediaNames[3] = {"video", "audio", "application"};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Decimal at p of at most 9 digits, so the value cannot overflow; a longer
// number is no value we accept. Returns the digits read, 0 (and *out
// untouched) when there is no acceptable number.
int read_number(const char* p, int* out)
{
    int n = 0;
    int v = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        // A tenth digit rejects the whole number: "123456789" gives 9 and 123456789, "1234567890"
        // gives 0, and "12ab" gives 2 and 12.
        if (n == 9) {
            return 0;
        }
        v = v * 10 + (p[n] - '0');
        n++;
    }
    if (n > 0) {
        *out = v;
    }
    return n;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_type(const HDRV* h, char type)
{
    // Matches only single-letter line types with a value, so callers may read value_string without
    // a NULL check.
    return h->header[0] == type && h->header[1] == '\0' && h->value_string != NULL;
}

// Length of the first blank-delimited word of value.
int first_word_len(const char* value)
{
    int n = 0;
    while (value[n] != '\0' && !is_blank(value[n])) {
        n++;
    }
    return n;
}

HDRV* next_line(RTSP_MSG* msg, HDRV* h)
{
    return (HDRV*)pps_lookup_next(&msg->sdp_ctx, h);
}

// Value of "name=" inside a format-parameter list ("a=b; name=value; ..."):
// the name must start the list or follow ';' or a blank, and the value ends
// at ';', a blank or the end. false when absent or when the value does not
// fit into buf with its NUL.
bool fmtp_param(const char* fmtp, const char* name, char* buf, int size)
{
    if (size <= 0) {
        return false;
    }
    buf[0] = '\0';
    int nlen = (int)strlen(name);
    for (const char* p = fmtp; *p != '\0'; p++) {
        // Requiring a boundary before the name keeps "config=" from matching inside "xconfig=".
        if (p != fmtp && p[-1] != ';' && !is_blank(p[-1])) {
            continue;
        }
        // Callers pass the name with its '=', so "config=" does not match "configuration=".
        if (strncasecmp(p, name, nlen) != 0) {
            continue;
        }
        const char* v = p + nlen;
        int n = 0;
        while (v[n] != '\0' && v[n] != ';' && !is_blank(v[n])) {
            n++;
        }
        // Only the first match counts: a value that is too long fails with buf empty, and later
        // matches are not tried.
        if (n >= size) {
            log_print(LOG_WARN, "%s, %s len(%d) >= size(%d)\r\n", "fmtp_param", name, n, size);
            return false;
        }
        memcpy(buf, v, n);
        buf[n] = '\0';
        return true;
    }
    return false;
}

// Encoding word of an "a=rtpmap:<pt> <encoding>" slot; *pt receives the
// payload type. NULL when the slot is no rtpmap line.
const char* rtpmap_encoding(const char* line, int* pt)
{
    // For "a=rtpmap:96 H264/90000" this returns a pointer to "H264/90000" and sets *pt to 96; *pt
    // is left untouched on failure.
    if (strncasecmp(line, "a=rtpmap:", 9) != 0) {
        return NULL;
    }
    const char* p = line + 9;
    while (is_blank(*p)) {
        p++;
    }
    int v = -1;
    int n = read_number(p, &v);
    // The payload type must be followed by a blank, so "a=rtpmap:96H264" is no rtpmap line.
    if (n == 0 || !is_blank(p[n])) {
        return NULL;
    }
    p += n;
    while (is_blank(*p)) {
        p++;
    }
    *pt = v;
    return p;
}

bool encoding_is(const char* enc, const char* name)
{
    // The whole first word must match: "H264/90000" matches, "H264/900001" or "H264/90000/x" do
    // not.
    int n = first_word_len(enc);
    return n == (int)strlen(name) && strncasecmp(enc, name, n) == 0;
}

// Format parameters of the track's rtpmap matching encoding (compared over
// the length of encoding, case-insensitive).
bool track_fmtp(const RTSP_TRACK* track, const char* encoding, int* pt, char* buf, int size)
{
    if (buf == NULL || size <= 0 || encoding == NULL) {
        return false;
    }
    buf[0] = '\0';
    int elen = (int)strlen(encoding);
    int found = -1;
    // The first rtpmap whose encoding starts with the given text wins, so "MPEG4-GENERIC" takes
    // "MPEG4-GENERIC/44100/2". Payload type 0 is never chosen.
    for (int i = 0; i < RTSP_MAX_A_LINES && found < 0; i++) {
        int p = -1;
        const char* enc = rtpmap_encoding(track->a_lines[i], &p);
        if (enc != NULL && strncasecmp(enc, encoding, elen) == 0 && p >= 1) {
            found = p;
        }
    }
    if (found < 0) {
        return false;
    }
    if (pt != NULL) {
        *pt = found;
    }
    char prefix[32];
    // For payload type 96 the prefix is "a=fmtp:96", of length 9.
    int plen = snprintf(prefix, sizeof(prefix), "a=fmtp:%d", found);
    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        const char* line = track->a_lines[i];
        if (strncasecmp(line, prefix, plen) != 0) {
            continue;
        }
        // "a=fmtp:96" must not take the line of payload type 961.
        const char* v = line + plen;
        if (*v != '\0' && !is_blank(*v)) {
            continue;
        }
        // Exactly one blank after the payload type is skipped; any further blanks stay in the
        // value.
        if (is_blank(*v)) {
            v++;
        }
        int n = (int)strlen(v);
        if (n >= size) {
            log_print(LOG_WARN, "%s, fmtp len(%d) >= size(%d)\r\n", "track_fmtp", n, size);
            return false;
        }
        // Copies the terminating NUL too.
        memcpy(buf, v, n + 1);
        return true;
    }
    // An rtpmap without a matching fmtp line still yields true, with buf empty and *pt set.
    return true;
}

// Decodes one Base64 parameter set behind a 4-byte start code into out;
// the bytes written, 0 when it is empty or does not decode into size.
int decode_param_set(const char* b64, int len, uint8_t* out, int size)
{
    // At most 4 bytes leave no room behind the start code.
    if (size <= 4 || len <= 0) {
        return 0;
    }
    // The set is decoded into the space behind the start code, so the start code is written only
    // once decoding has succeeded.
    int n = base64_decode(b64, (unsigned)len, out + 4, (unsigned)(size - 4));
    if (n <= 0) {
        return 0;
    }
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 1;
    return n + 4;
}

// The next comma-separated set of an H.264 "sprop-parameter-sets" text at
// *p (RFC 6184 §8.1), decoded behind a start code into set; *p moves
// behind it. The bytes written, 0 for a set that does not decode, -1 when
// no set is left.
int next_h264_set(const char** p, uint8_t* set, int size)
{
    // For "A,B" the first call takes "A" and leaves *p at "B"; the next takes "B" and leaves *p at
    // the end, and the call after that returns -1.
    const char* s = *p;
    if (*s == '\0') {
        return -1;
    }
    int n = 0;
    while (s[n] != '\0' && s[n] != ',') {
        n++;
    }
    // An empty piece, as in "A,,B", gives 0 but still advances, so a bad set does not end the
    // walk.
    int len = decode_param_set(s, n, set, size);
    s += n;
    if (*s == ',') {
        s++;
    }
    *p = s;
    return len;
}

// The "sprop-vps", "sprop-sps" and "sprop-pps" texts of the H.265 format
// parameters, in that order; a text that is missing or too long stays empty.
bool h265_sprop_texts(RCUA* p_rua, char text[3][H265_SPROP_TEXT_SIZE])
{
    for (int i = 0; i < 3; i++) {
        text[i][0] = '\0';
    }
    int pt = 0;
    int depack = 0;
    // The result is rtsp_get_h265_sprop's, true only when all three texts were found and fit.
    return rtsp_get_h265_sprop(p_rua, &pt, &depack, text[0], H265_SPROP_TEXT_SIZE, text[1],
                               H265_SPROP_TEXT_SIZE, text[2], H265_SPROP_TEXT_SIZE);
}

// AU-header field widths in bits (RFC 3640 §3.2.1); the depacketizer reads
// them from 16-bit AU headers, so anything wider is ignored.
void aac_field_length(const char* fmtp, const char* name, int* out)
{
    char num[16];
    int v = -1;
    // When the parameter is absent, not a number or wider than 16, *out keeps the caller's value,
    // so the caller's defaults survive.
    if (out != NULL && fmtp_param(fmtp, name, num, sizeof(num)) && read_number(num, &v) > 0 && v <= 16) {
        *out = v;
    }
}

void deliver_video(RCUA* p_rua, uint8_t* data, int len)
{
    // The callback is read and called under cb_mutex, so it cannot be swapped or cleared while a
    // set is being delivered.
    sys_os_lock_mutex(p_rua->cb_mutex);
    if (p_rua->video_cb != NULL) {
        p_rua->video_cb(data, len, 0, 0, p_rua->user_data);
    }
    sys_os_unlock_mutex(p_rua->cb_mutex);
}

bool copy_param_set(const uint8_t* src, int len, uint8_t* dst, int size, int* out_len)
{
    // A set longer than the caller's buffer is refused rather than cut; the copy includes the
    // start code.
    if (dst == NULL || out_len == NULL || len > size) {
        return false;
    }
    memcpy(dst, src, len);
    *out_len = len;
    return true;
}

bool load_hex_config(const char* text, uint8_t** dst, int* dst_len)
{
    int n = (int)strlen(text);
    // Two hex digits make one byte, so an empty or odd-length text is refused before anything is
    // allocated.
    if (n == 0 || (n & 1) != 0) {
        return false;
    }
    uint8_t* bin = (uint8_t*)malloc(n / 2);
    if (bin == NULL) {
        log_print(LOG_ERROR, "%s, malloc failed\r\n", "load_hex_config");
        return false;
    }
    int len = rtsp_hex_decode(text, bin, n / 2);
    if (len <= 0) {
        free(bin);
        return false;
    }
    // The old config is freed and replaced only after a successful decode; on any failure *dst
    // keeps its previous buffer.
    free(*dst);
    *dst = bin;
    *dst_len = len;
    return true;
}

}  // namespace

bool rtsp_build_sdp(RCUA* p_rua, RTSP_MSG* msg)
{
    if (p_rua == NULL || msg == NULL) {
        return false;
    }
    // Each later line is added only while every earlier one succeeded, so ok reports the first
    // line that did not fit.
    bool ok = rtsp_add_tx_msg_sdp_line(msg, "v", "0");

    char addr[INET6_ADDRSTRLEN] = "0.0.0.0";
    const char* family = "IP4";
    if (p_rua->server_addr.hasV4) {
        inet_ntop(AF_INET, &p_rua->server_addr.addr4.sin_addr, addr, sizeof(addr));
    } else if (p_rua->server_addr.hasV6) {
        inet_ntop(AF_INET6, &p_rua->server_addr.addr6.sin6_addr, addr, sizeof(addr));
        family = "IP6";
    }
    ok = ok && rtsp_add_tx_msg_sdp_line(msg, "o", "- 0 0 IN %s %s", family, addr);
    ok = ok && rtsp_add_tx_msg_sdp_line(msg, "c", "IN %s %s", family, addr);
    ok = ok && rtsp_add_tx_msg_sdp_line(msg, "s", "%s", p_rua->session_name[0] != '\0' ? p_rua->session_name : "session");
    ok = ok && rtsp_add_tx_msg_sdp_line(msg, "t", "0 0");
    ok = ok && rtsp_add_tx_msg_sdp_line(msg, "a", "control:*");

    for (int i = 0; i < RTSP_TRACK_NUM && ok; i++) {
        RTSP_TRACK* t = &p_rua->tracks[i];
        if (t->pt_num <= 0) {
            continue;
        }
        char pts[128];
        int plen = 0;
        int count = t->pt_num < RTSP_MAX_PT ? t->pt_num : RTSP_MAX_PT;
        for (int k = 0; k < count; k++) {
            // Payload types 96 and 97 give "96 97 ", whose trailing blank is then replaced by the
            // terminator.
            plen += snprintf(pts + plen, sizeof(pts) - plen, "%u ", t->pt[k]);
        }
        if (plen > 0) {
            pts[plen - 1] = '\0';
        }
        const char* media = "audio";
        if (i == RTSP_TRACK_VIDEO) {
            media = "video";
        } else if (i == RTSP_TRACK_METADATA) {
            media = "application";
        }
        const char* proto = p_rua->srtp_mode ? "RTP/SAVP" : "RTP/AVP";
        ok = rtsp_add_tx_msg_sdp_line(msg, "m", "%s %u %s %s", media, t->l_port, proto, pts);
        for (int k = 0; k < RTSP_MAX_A_LINES && ok; k++) {
            if (t->a_lines[k][0] != '\0') {
                // Stored lines already carry their "a=" or other type prefix, so they are added
                // with an empty type.
                ok = rtsp_add_tx_msg_sdp_line(msg, "", "%s", t->a_lines[k]);
            }
        }
        ok = ok && rtsp_add_tx_msg_sdp_line(msg, "a", "control:%s", t->ctl);
        if (ok && p_rua->srtp_mode) {
            char crypto[128];
            if (rtsp_srtp_crypto_attr(t, crypto, sizeof(crypto)) > 0) {
                ok = rtsp_add_tx_msg_sdp_line(msg, "a", "%s", crypto);
            }
            // The buffer is wiped whether or not the attribute was produced or added.
            explicit_bzero(crypto, sizeof(crypto));  // the master key in Base64
        }
    }
    if (!ok) {
        log_print(LOG_ERROR, "%s, description does not fit!!!\r\n", "rtsp_build_sdp");
    }
    return ok;
}

HDRV* rtsp_find_mdesc(RTSP_MSG* msg, HDRV* from, const char* media, int* pos, const char* attr)
{
    if (msg == NULL || media == NULL) {
        return NULL;
    }
    int mlen = (int)strlen(media);
    // A NULL from starts the walk at the first line of the description.
    HDRV* h = (from != NULL) ? from : (HDRV*)pps_lookup_start(&msg->sdp_ctx);
    HDRV* hit = NULL;
    while (h != NULL && hit == NULL) {
        // The media must equal the whole first word of the m= value, so "video" does not take
        // "videox".
        if (!is_type(h, 'm') || first_word_len(h->value_string) != mlen ||
            strncasecmp(h->value_string, media, mlen) != 0) {
            h = next_line(msg, h);
            continue;
        }
        HDRV* m = h;
        // h already points past the m= line, so when the attribute is not found the outer loop
        // resumes with the next media section.
        h = next_line(msg, h);
        if (attr == NULL) {
            hit = m;
            break;
        }
        int alen = (int)strlen(attr);
        for (; h != NULL && !is_type(h, 'm'); h = next_line(msg, h)) {
            // The attribute is matched as a prefix of the a= value, only inside this section.
            if (is_type(h, 'a') && strncasecmp(h->value_string, attr, alen) == 0) {
                hit = m;
                break;
            }
        }
    }
    pps_lookup_end(&msg->sdp_ctx);
    if (hit != NULL && pos != NULL) {
        *pos = mlen;
    }
    return hit;
}

bool rtsp_get_remote_cap(RTSP_MSG* msg, const char* media, int* pt_num, uint8_t* pt,
                         uint16_t* port, const char* attr)
{
    if (pt_num == NULL || pt == NULL) {
        return false;
    }
    *pt_num = 0;
    int pos = 0;
    HDRV* m = rtsp_find_mdesc(msg, NULL, media, &pos, attr);
    if (m == NULL) {
        return false;
    }
    // For "m=video 5000/2 RTP/AVP 96 97" the value is "video 5000/2 RTP/AVP 96 97" and p starts at
    // " 5000/2 ...".
    const char* p = m->value_string + pos;
    while (is_blank(*p)) {
        p++;
    }
    // Port, optionally followed by "/<number of ports>" (RFC 4566 §5.14).
    int port_v = 0;
    int n = read_number(p, &port_v);
    if (n == 0 || port_v > 65535) {
        return false;
    }
    p += n;
    // Skips "/2" or anything else stuck to the port up to the next blank.
    while (*p != '\0' && !is_blank(*p)) {
        p++;
    }
    while (is_blank(*p)) {
        p++;
    }

    int plen = first_word_len(p);
    // Accepts "RTP/" followed only by letters of AVPFS, such as RTP/AVP, RTP/SAVP or RTP/SAVPF;
    // "RTP/" alone is refused.
    bool proto_ok = plen > 4 && strncmp(p, "RTP/", 4) == 0;
    for (int i = 4; i < plen && proto_ok; i++) {
        proto_ok = strchr("AVPFS", p[i]) != NULL;
    }
    if (!proto_ok) {
        log_print(LOG_ERROR, "%s, unsupport type %.*s\r\n", "rtsp_get_remote_cap",
                  plen > 64 ? 64 : plen, p);
        return false;
    }
    p += plen;

    int count = 0;
    for (;;) {
        while (is_blank(*p)) {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        int v = -1;
        n = read_number(p, &v);
        // RTP payload types are 7 bits (RFC 3550 §5.1).
        if (n == 0 || v > 127 || (p[n] != '\0' && !is_blank(p[n]))) {
            log_print(LOG_ERROR, "%s, bad payload type in %s line\r\n", "rtsp_get_remote_cap", media);
            *pt_num = count;
            return false;
        }
        // One payload type more than RTSP_MAX_PT makes the whole line fail.
        if (count == RTSP_MAX_PT) {
            *pt_num = count;
            return false;
        }
        pt[count++] = (uint8_t)v;
        p += n;
    }
    *pt_num = count;
    // The port is written only when the whole line parsed.
    if (port != NULL) {
        *port = (uint16_t)port_v;
    }
    return true;
}

bool rtsp_get_sdp_lines(RTSP_MSG* msg, const char* media, char a_lines[][RTSP_A_LINE_SIZE],
                        const char* attr)
{
    if (a_lines == NULL) {
        return false;
    }
    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        a_lines[i][0] = '\0';
    }
    HDRV* m = rtsp_find_mdesc(msg, NULL, media, NULL, attr);
    if (m == NULL) {
        return false;
    }
    int slot = 0;
    // Every line of the section is stored, not only a= lines: "c=IN IP4 ..." or "b=AS:500" take
    // slots too.
    for (HDRV* h = next_line(msg, m); h != NULL && !is_type(h, 'm') && slot < RTSP_MAX_A_LINES;
         h = next_line(msg, h)) {
        if (h->value_string == NULL) {
            continue;
        }
        // Lines are stored as "type=value", such as "a=rtpmap:96 H264/90000", which is the form
        // rtpmap_encoding and rtsp_build_sdp expect.
        int n = snprintf(a_lines[slot], RTSP_A_LINE_SIZE, "%s=%s", h->header, h->value_string);
        if (n < 0 || n >= RTSP_A_LINE_SIZE) {
            // A cut fmtp would pass on broken parameter sets: leave it out.
            log_print(LOG_WARN, "%s, %s line of %d bytes dropped\r\n", "rtsp_get_sdp_lines", media, n);
            a_lines[slot][0] = '\0';
            // A dropped line does not use up a slot, so the next line takes its place.
            continue;
        }
        slot++;
    }
    pps_lookup_end(&msg->sdp_ctx);
    return slot > 0;
}

bool rtsp_get_track_ctl(RTSP_MSG* msg, char* ctl, int size, const char* media, const char* attr)
{
    if (ctl == NULL || size <= 0) {
        return false;
    }
    ctl[0] = '\0';
    HDRV* m = rtsp_find_mdesc(msg, NULL, media, NULL, attr);
    if (m == NULL) {
        return false;
    }
    bool ok = false;
    // Only the first a=control line of the section counts; when its value is too long the result
    // is false and later lines are not tried.
    for (HDRV* h = next_line(msg, m); h != NULL && !is_type(h, 'm'); h = next_line(msg, h)) {
        if (!is_type(h, 'a') || strncasecmp(h->value_string, "control:", 8) != 0) {
            continue;
        }
        const char* v = h->value_string + 8;
        while (is_blank(*v)) {
            v++;
        }
        int n = (int)strlen(v);
        if (n >= size) {
            log_print(LOG_ERROR, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n", "rtsp_get_track_ctl",
                      media, v, n, size);
        } else {
            memcpy(ctl, v, n + 1);
            ok = true;
        }
        break;
    }
    pps_lookup_end(&msg->sdp_ctx);
    return ok;
}

bool rtsp_sdp_is_broadcast(RTSP_MSG* msg)
{
    if (msg == NULL) {
        return false;
    }
    bool hit = false;
    // Only session-level lines are searched: the walk stops at the first m= line.
    for (HDRV* h = (HDRV*)pps_lookup_start(&msg->sdp_ctx); h != NULL && !is_type(h, 'm');
         h = next_line(msg, h)) {
        if (is_type(h, 'a') && strstr(h->value_string, "type:broadcast") != NULL) {
            hit = true;
            break;
        }
    }
    pps_lookup_end(&msg->sdp_ctx);
    return hit;
}

bool rtsp_parse_sdp_tracks(RTSP_TRACK* tracks, RTSP_MSG* msg)
{
    if (tracks == NULL || !rtsp_msg_with_sdp(msg)) {
        return false;
    }
    for (int i = 0; i < 3; i++) {
        RTSP_TRACK* t = &tracks[i];
        // Results are ignored: a media missing from the description leaves its track with pt_num 0
        // and every line slot empty.
        rtsp_get_remote_cap(msg, kMediaNames[i], &t->pt_num, t->pt, &t->r_port, NULL);
        rtsp_get_sdp_lines(msg, kMediaNames[i], t->a_lines, NULL);
    }
    return true;
}

bool rtsp_get_video_codec(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return false;
    }
    RTSP_TRACK* t = &p_rua->tracks[RTSP_TRACK_VIDEO];
    p_rua->v_codec = VIDEO_CODEC_NONE;
    if (t->pt_num <= 0) {
        return false;
    }
    // Payload type 26 gives JPEG even without an rtpmap line; a recognised rtpmap below overrides
    // it.
    if (t->pt[0] == 26) {
        p_rua->v_codec = VIDEO_CODEC_JPEG;  // static JPEG (RFC 3551 §6)
    }
    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        int pt = -1;
        const char* enc = rtpmap_encoding(t->a_lines[i], &pt);
        if (enc == NULL) {
            continue;
        }
        if (encoding_is(enc, "H264/90000")) {
            p_rua->v_codec = VIDEO_CODEC_H264;
        } else if (encoding_is(enc, "JPEG/90000")) {
            p_rua->v_codec = VIDEO_CODEC_JPEG;
        } else if (encoding_is(enc, "MP4V-ES/90000")) {
            p_rua->v_codec = VIDEO_CODEC_MP4;
        } else if (encoding_is(enc, "H265/90000")) {
            p_rua->v_codec = VIDEO_CODEC_H265;
        }
        // Only the first rtpmap line decides, even when its encoding is not recognised; its
        // payload type is not compared with pt[0].
        break;
    }
    return p_rua->v_codec != VIDEO_CODEC_NONE;
}

bool rtsp_get_audio_codec(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return false;
    }
    RTSP_TRACK* t = &p_rua->tracks[RTSP_TRACK_AUDIO];
    p_rua->a_codec = AUDIO_CODEC_NONE;
    // These defaults stay when no rtpmap line gives a rate or channel count.
    p_rua->a_samplerate = 8000;
    p_rua->a_channels = 1;
    if (t->pt_num <= 0) {
        return false;
    }
    // Static payload types of RFC 3551 §6.
    switch (t->pt[0]) {
    case 0:
        p_rua->a_codec = AUDIO_CODEC_G711U;
        break;
    case 8:
        p_rua->a_codec = AUDIO_CODEC_G711A;
        break;
    case 9:
        p_rua->a_codec = AUDIO_CODEC_G722;
        break;
    default:
        break;
    }

    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        int pt = -1;
        const char* enc = rtpmap_encoding(t->a_lines[i], &pt);
        if (enc == NULL) {
            continue;
        }
        char word[64];
        int n = first_word_len(enc);
        if (n >= (int)sizeof(word)) {
            n = sizeof(word) - 1;
        }
        // The encoding word is upper-cased and cut to 63 characters, so the substring tests below
        // ignore case.
        for (int k = 0; k < n; k++) {
            word[k] = (char)toupper((unsigned char)enc[k]);
        }
        word[n] = '\0';

        const char* g726 = strstr(word, "G726");
        if (g726 != NULL) {
            p_rua->a_codec = AUDIO_CODEC_G726;
            int rate = 0;
            if (g726[4] == '-') {
                read_number(g726 + 5, &rate);
            }
            // "G726-32/8000" gives rate 32 and 4 bits per sample; "G726/8000" gives rate 0, which
            // falls back to 2 bits.
            p_rua->a_bits = rate / 8;  // "G726-32": 32 kbit/s at 8 kHz, 4 bits
            if (p_rua->a_bits == 0) {
                p_rua->a_bits = 2;
            }
        } else if (strstr(word, "G722") != NULL) {
            p_rua->a_codec = AUDIO_CODEC_G722;
        } else if (strstr(word, "PCMU") != NULL) {
            p_rua->a_codec = AUDIO_CODEC_G711U;
        } else if (strstr(word, "PCMA") != NULL) {
            p_rua->a_codec = AUDIO_CODEC_G711A;
        } else if (strstr(word, "MPEG4-GENERIC") != NULL) {
            p_rua->a_codec = AUDIO_CODEC_AAC;
        } else if (strstr(word, "OPUS") != NULL) {
            p_rua->a_codec = AUDIO_CODEC_OPUS;
        }

        // For "L16/44100/2" the rate is 44100 and the channels 2; without a second slash the
        // channel count is reset to 1.
        const char* slash = strchr(word, '/');
        if (slash != NULL) {
            int rate = 0;
            if (read_number(slash + 1, &rate) > 0 && rate > 0) {
                p_rua->a_samplerate = rate;
            }
            const char* slash2 = strchr(slash + 1, '/');
            int ch = 0;
            p_rua->a_channels = 1;
            if (slash2 != NULL && read_number(slash2 + 1, &ch) > 0 && ch > 0) {
                p_rua->a_channels = ch;
            }
        }
        break;
    }

    // RFC 3551 §4.5.2: G.722 is sampled at 16 kHz but its RTP clock says
    // 8000; RFC 7587 §4.1: Opus always uses a 48 kHz clock.
    if (p_rua->a_codec == AUDIO_CODEC_G722) {
        p_rua->a_samplerate = 16000;
        p_rua->a_channels = 1;
    } else if (p_rua->a_codec == AUDIO_CODEC_OPUS) {
        p_rua->a_samplerate = 48000;
    }
    return p_rua->a_codec != AUDIO_CODEC_NONE;
}

bool rtsp_get_mjpeg_size(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return false;
    }
    RTSP_TRACK* t = &p_rua->tracks[RTSP_TRACK_VIDEO];
    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        const char* line = t->a_lines[i];
        if (strncasecmp(line, "a=x-dimensions:", 15) != 0) {
            continue;
        }
        const char* p = line + 15;
        while (is_blank(*p)) {
            p++;
        }
        int w = 0;
        int h = 0;
        int n = read_number(p, &w);
        // "a=x-dimensions:640,480" gives 640 by 480; a line that does not parse is skipped and the
        // next one is tried.
        if (n == 0 || p[n] != ',') {
            continue;
        }
        p += n + 1;
        while (is_blank(*p)) {
            p++;
        }
        if (read_number(p, &h) == 0 || w <= 0 || h <= 0 || w > 65535 || h > 65535) {
            continue;
        }
        p_rua->mjpeg_width = w;
        p_rua->mjpeg_height = h;
        return true;
    }
    return false;
}

bool rtsp_read_sdp_media(RCUA* p_rua, RTSP_MSG* msg)
{
    // The tracks must be filled first: the codec and dimension functions read only the stored
    // track lines.
    if (p_rua == NULL || !rtsp_parse_sdp_tracks(p_rua->tracks, msg)) {
        return false;
    }
    rtsp_get_video_codec(p_rua);
    rtsp_get_audio_codec(p_rua);
    // Dimensions are read only for JPEG video.
    if (p_rua->v_codec == VIDEO_CODEC_JPEG) {
        rtsp_get_mjpeg_size(p_rua);
    }
    return true;
}

bool rtsp_get_video_fmtp(RCUA* p_rua, const char* encoding, int* pt, char* buf, int size)
{
    return p_rua != NULL && track_fmtp(&p_rua->tracks[RTSP_TRACK_VIDEO], encoding, pt, buf, size);
}

bool rtsp_get_audio_fmtp(RCUA* p_rua, const char* encoding, int* pt, char* buf, int size)
{
    return p_rua != NULL && track_fmtp(&p_rua->tracks[RTSP_TRACK_AUDIO], encoding, pt, buf, size);
}

bool rtsp_get_h264_sprop(RCUA* p_rua, int* pt, char* buf, int size)
{
    char fmtp[RTSP_A_LINE_SIZE];
    if (!rtsp_get_video_fmtp(p_rua, "H264/90000", pt, fmtp, sizeof(fmtp))) {
        return false;
    }
    // The value is the raw comma-separated Base64 text, decoded later by next_h264_set.
    return fmtp_param(fmtp, "sprop-parameter-sets=", buf, size);
}

bool rtsp_get_h265_sprop(RCUA* p_rua, int* pt, int* depack_nalus, char* vps, int vps_size,
                         char* sps, int sps_size, char* pps, int pps_size)
{
    char fmtp[RTSP_A_LINE_SIZE];
    if (!rtsp_get_video_fmtp(p_rua, "H265/90000", pt, fmtp, sizeof(fmtp))) {
        return false;
    }
    if (depack_nalus != NULL) {
        char num[16];
        int v = 0;
        *depack_nalus = 0;
        // Any positive sprop-depack-buf-nalus sets the flag to 1; an absent, zero or malformed
        // value leaves 0.
        if (fmtp_param(fmtp, "sprop-depack-buf-nalus=", num, sizeof(num)) && read_number(num, &v) > 0 &&
            v > 0) {
            *depack_nalus = 1;
        }
    }
    bool ok = fmtp_param(fmtp, "sprop-vps=", vps, vps_size);
    // ok comes after each call, so every call runs and all three buffers are filled even when an
    // earlier one failed.
    ok = fmtp_param(fmtp, "sprop-sps=", sps, sps_size) && ok;
    ok = fmtp_param(fmtp, "sprop-pps=", pps, pps_size) && ok;
    return ok;
}

bool rtsp_get_mp4_config(RCUA* p_rua, int* pt, char* buf, int size)
{
    char fmtp[RTSP_A_LINE_SIZE];
    if (!rtsp_get_video_fmtp(p_rua, "MP4V-ES/90000", pt, fmtp, sizeof(fmtp))) {
        return false;
    }
    return fmtp_param(fmtp, "config=", buf, size);
}

bool rtsp_get_aac_config(RCUA* p_rua, int* pt, int* sizelength, int* indexlength,
                         int* indexdeltalength, char* buf, int size)
{
    char fmtp[RTSP_A_LINE_SIZE];
    if (!rtsp_get_audio_fmtp(p_rua, "MPEG4-GENERIC", pt, fmtp, sizeof(fmtp))) {
        return false;
    }
    // Field lengths are read before the config, so they are set even when the config is missing.
    aac_field_length(fmtp, "sizelength=", sizelength);
    aac_field_length(fmtp, "indexlength=", indexlength);
    aac_field_length(fmtp, "indexdeltalength=", indexdeltalength);
    return fmtp_param(fmtp, "config=", buf, size);
}

bool rtsp_get_h264_params(RCUA* p_rua, uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps,
                          int pps_size, int* pps_len)
{
    char sprop[SPROP_TEXT_SIZE];
    int pt = 0;
    if (!rtsp_get_h264_sprop(p_rua, &pt, sprop, sizeof(sprop))) {
        return false;
    }
    bool got_sps = false;
    bool got_pps = false;
    uint8_t set[4 + PARAM_SET_MAX];
    const char* p = sprop;
    int len = 0;
    while ((len = next_h264_set(&p, set, sizeof(set))) >= 0) {
        // The NAL type is the low five bits of the byte behind the start code; a set that did not
        // decode gets type -1 and is skipped.
        int type = (len > 4) ? (set[4] & 0x1f) : -1;
        if (type == 7 && !got_sps) {
            // Only the first SPS and first PPS count; when a copy fails, a later set of the same
            // type is still tried.
            got_sps = copy_param_set(set, len, sps, sps_size, sps_len);
        } else if (type == 8 && !got_pps) {
            got_pps = copy_param_set(set, len, pps, pps_size, pps_len);
        }
    }
    return got_sps && got_pps;
}

bool rtsp_get_h265_params(RCUA* p_rua, uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps,
                          int pps_size, int* pps_len, uint8_t* vps, int vps_size, int* vps_len)
{
    char text[3][H265_SPROP_TEXT_SIZE];
    if (!h265_sprop_texts(p_rua, text)) {
        return false;
    }
    uint8_t* dst[3] = {vps, sps, pps};
    const int sizes[3] = {vps_size, sps_size, pps_size};
    int* lens[3] = {vps_len, sps_len, pps_len};
    uint8_t set[4 + PARAM_SET_MAX];
    // VPS, SPS and PPS are copied in that order; a set that fails to decode or fit ends the call,
    // leaving earlier buffers filled.
    for (int i = 0; i < 3; i++) {
        int len = decode_param_set(text[i], (int)strlen(text[i]), set, sizeof(set));
        if (len <= 4 || !copy_param_set(set, len, dst[i], sizes[i], lens[i])) {
            return false;
        }
    }
    return true;
}

int rtsp_send_h264_params(RCUA* p_rua)
{
    char sprop[SPROP_TEXT_SIZE];
    int pt = 0;
    if (!rtsp_get_h264_sprop(p_rua, &pt, sprop, sizeof(sprop))) {
        return 0;
    }
    int sent = 0;
    uint8_t set[4 + PARAM_SET_MAX];
    const char* p = sprop;
    int len = 0;
    // Every decodable set goes out in text order, SPS and PPS alike; undecodable pieces are
    // skipped without stopping.
    while ((len = next_h264_set(&p, set, sizeof(set))) >= 0) {
        if (len > 4) {
            deliver_video(p_rua, set, len);
            sent++;
        }
    }
    return sent;
}

int rtsp_send_h265_params(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return 0;
    }
    char text[3][H265_SPROP_TEXT_SIZE];
    // Whatever the description holds goes out, up to the first gap.
    h265_sprop_texts(p_rua, text);
    int sent = 0;
    uint8_t set[4 + PARAM_SET_MAX];
    for (int i = 0; i < 3; i++) {
        int len = decode_param_set(text[i], (int)strlen(text[i]), set, sizeof(set));
        if (len <= 4) {
            break;  // VPS, SPS, PPS in order; a gap stops the sequence
        }
        deliver_video(p_rua, set, len);
        sent++;
    }
    return sent;
}

bool rtsp_load_mp4_config(RCUA* p_rua)
{
    char text[SPROP_TEXT_SIZE];
    int pt = 0;
    if (!rtsp_get_mp4_config(p_rua, &pt, text, sizeof(text))) {
        return false;
    }
    return load_hex_config(text, &p_rua->mp4_config, &p_rua->mp4_config_len);
}

bool rtsp_load_aac_config(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return false;
    }
    char text[SPROP_TEXT_SIZE];
    int pt = 0;
    // Field lengths used when the format parameters do not give them.
    int sizelength = 13;
    int indexlength = 3;
    int indexdeltalength = 3;
    bool ok = rtsp_get_aac_config(p_rua, &pt, &sizelength, &indexlength, &indexdeltalength, text,
                                  sizeof(text));
    // The lengths are stored even when the config is missing or does not decode.
    p_rua->aac_sizelength = sizelength;
    p_rua->aac_indexlength = indexlength;
    p_rua->aac_indexdeltalength = indexdeltalength;
    return ok && load_hex_config(text, &p_rua->aac_config, &p_rua->aac_config_len);
}

int rtsp_hex_decode(const char* hex, uint8_t* dst, int size)
{
    if (hex == NULL || dst == NULL) {
        return -1;
    }
    int n = (int)strlen(hex);
    // The whole output must fit before any byte is written; an empty text gives 0.
    if ((n & 1) != 0 || n / 2 > size) {
        return -1;
    }
    for (int i = 0; i < n; i += 2) {
        int hi = hex_digit(hex[i]);
        int lo = hex_digit(hex[i + 1]);
        // A bad digit fails the call, but bytes already decoded stay in dst.
        if (hi < 0 || lo < 0) {
            return -1;
        }
        // "0a1B" gives the bytes 0x0a and 0x1b and a result of 2.
        dst[i / 2] = (uint8_t)((hi << 4) | lo);
    }
    return n / 2;
}
