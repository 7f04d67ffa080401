#include "base/url.h"

#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <strings.h>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes src[0..len) into at most size - 1 bytes plus a NUL.
// plus_is_space: only query/form text uses "+" for a blank; in userinfo it is
// an ordinary character (RFC 3986 §3.2.1).
int decode_into(char* dst, int size, const char* src, int len, bool plus_is_space)
{
    if (dst == NULL || size < 1) {
        return 0;
    }
    int out = 0;
    for (int i = 0; i < len && src[i] != '\0' && out < size - 1; i++) {
        char c = src[i];
        int hi = -1;
        if (c == '%' && i + 2 < len) {
            hi = hex_value(src[i + 1]);
        }
        if (hi >= 0) {
            int v = hi;
            int lo = hex_value(src[i + 2]);
            i++;
            if (lo >= 0) {
                v = v * 16 + lo;
                i++;
            }
            dst[out++] = static_cast<char>(v);
        } else if (c == '+' && plus_is_space) {
            dst[out++] = ' ';
        } else {
            dst[out++] = c;
        }
    }
    dst[out] = '\0';
    return out;
}

void copy_cut(char* dst, int size, const char* src, int len)
{
    if (dst == NULL || size < 1) {
        return;
    }
    if (len > size - 1) {
        len = size - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Digits only: a sign, blanks or a number beyond 65535 is no port.
int parse_port(const char* p, const char* end)
{
    int v = 0;
    const char* q = p;
    for (; q < end && *q >= '0' && *q <= '9'; q++) {
        v = v * 10 + (*q - '0');
        if (v > 65535) {
            return -1;
        }
    }
    return (q == p) ? -1 : v;
}

// Locates the password the way url_split reads it: it lies between *colon and
// *at (the last "@" of the authority). false when the URL carries none.
bool find_password(const char* url, const char** colon, const char** at)
{
    const char* p = strchr(url, ':');
    if (p == NULL) {
        return false;
    }
    p++;
    for (int i = 0; i < 2 && *p == '/'; i++) {
        p++;
    }
    const char* auth_end = p + strcspn(p, "/?");

    const char* last_at = NULL;
    for (const char* q = p; q < auth_end; q++) {
        if (*q == '@') {
            last_at = q;
        }
    }
    if (last_at == NULL) {
        return false;
    }
    const char* c = static_cast<const char*>(memchr(p, ':', last_at - p));
    if (c == NULL) {
        return false;
    }
    *colon = c;
    *at = last_at;
    return true;
}

// A password holding an unencoded '/' or '?' ends the authority early for
// url_split ("rtsp://u:pa/ss@host/x" reads as host "u", port "pa"), so the
// URL does not work; but it must not be printed either. Read the other way:
// the userinfo runs from the first ':' of the authority to the last '@' of
// the URL, unless what stands behind that ':' is a port number: paths and
// queries may hold an '@' ("/live/name@domain", an SRT stream id).
bool find_broken_password(const char* url, const char** colon, const char** at)
{
    const char* p = strchr(url, ':');
    if (p == NULL) {
        return false;
    }
    p++;
    for (int i = 0; i < 2 && *p == '/'; i++) {
        p++;
    }
    const char* auth_end = p + strcspn(p, "/?");
    const char* c = static_cast<const char*>(memchr(p, ':', auth_end - p));
    const char* last_at = strrchr(auth_end, '@');
    if (c == NULL || last_at == NULL) {
        return false;
    }
    size_t digits = strspn(c + 1, "0123456789");
    if (digits == static_cast<size_t>(auth_end - c - 1) && parse_port(c + 1, auth_end) >= 0) {
        return false;
    }
    *colon = c;
    *at = last_at;
    return true;
}

void append(char* out, int size, int* pos, const char* src, size_t len)
{
    size_t room = static_cast<size_t>(size - 1 - *pos);
    if (len > room) {
        len = room;
    }
    memcpy(out + *pos, src, len);
    *pos += static_cast<int>(len);
    out[*pos] = '\0';
}

}  // namespace

void url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size,
               char* pass, int pass_size, char* host, int host_size, int* port, char* path,
               int path_size)
{
    char* bufs[] = {scheme, user, pass, host, path};
    int sizes[] = {scheme_size, user_size, pass_size, host_size, path_size};
    for (int i = 0; i < 5; i++) {
        if (bufs[i] != NULL && sizes[i] > 0) {
            bufs[i][0] = '\0';
        }
    }
    if (port != NULL) {
        *port = -1;
    }
    if (url == NULL) {
        return;
    }

    const char* colon = strchr(url, ':');
    if (colon == NULL) {
        copy_cut(path, path_size, url, static_cast<int>(strlen(url)));
        return;
    }
    copy_cut(scheme, scheme_size, url, static_cast<int>(colon - url));

    const char* p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; i++) {
        p++;
    }
    const char* auth_end = p + strcspn(p, "/?");
    copy_cut(path, path_size, auth_end, static_cast<int>(strlen(auth_end)));
    if (auth_end == p) {
        return;
    }

    // Each "@" closes a userinfo; the last one that has a ":" wins.
    for (const char* at = p; at < auth_end; at++) {
        if (*at != '@') {
            continue;
        }
        const char* c = static_cast<const char*>(memchr(p, ':', at - p));
        if (c != NULL) {
            decode_into(user, user_size, p, static_cast<int>(c - p), false);
            decode_into(pass, pass_size, c + 1, static_cast<int>(at - c - 1), false);
        }
        p = at + 1;
    }

    if (*p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', auth_end - p));
        if (close == NULL) {
            // Unclosed IPv6 literal: keep what there is, no port.
            copy_cut(host, host_size, p + 1, static_cast<int>(auth_end - p - 1));
            return;
        }
        copy_cut(host, host_size, p + 1, static_cast<int>(close - p - 1));
        if (close + 1 < auth_end && close[1] == ':' && port != NULL) {
            *port = parse_port(close + 2, auth_end);
        }
        return;
    }

    const char* c = static_cast<const char*>(memchr(p, ':', auth_end - p));
    if (c == NULL) {
        copy_cut(host, host_size, p, static_cast<int>(auth_end - p));
        return;
    }
    copy_cut(host, host_size, p, static_cast<int>(c - p));
    if (port != NULL) {
        *port = parse_port(c + 1, auth_end);
    }
}

int url_userinfo_decode(char* dst, int size, const char* src, int len)
{
    if (src == NULL || len < 0) {
        len = 0;
    }
    return decode_into(dst, size, src == NULL ? "" : src, len, false);
}

int url_decode(char* dst, const char* src, int len)
{
    if (dst == NULL) {
        return 0;
    }
    if (src == NULL || len <= 0) {
        dst[0] = '\0';
        return 0;
    }
    if (len > INT_MAX - 1) {
        len = INT_MAX - 1;
    }
    return decode_into(dst, len + 1, src, len, true);
}

// Query and librtmp option names whose values are secrets: SRT's
// passphrase, librtmp's pubPasswd, and the usual spellings.
static const char* const kSecretParams[] = {"passphrase", "pubpasswd", "passwd", "password", "pass", "pwd"};

static bool is_secret_param(const char* name, size_t len)
{
    for (const char* secret : kSecretParams) {
        if (strlen(secret) == len && strncasecmp(name, secret, len) == 0) {
            return true;
        }
    }
    return false;
}

// Appends text with the values of secret parameters ("?passphrase=x",
// "&pass=x", librtmp's " pubPasswd=x") replaced by "***".
static void append_masking_params(char* out, int size, int* pos, const char* text)
{
    const char* p = text;
    while (*p != '\0') {
        const char* sep = strpbrk(p, "?& ");
        if (sep == NULL) {
            append(out, size, pos, p, strlen(p));
            return;
        }
        append(out, size, pos, p, static_cast<size_t>(sep + 1 - p));
        const char* name = sep + 1;
        size_t name_len = strcspn(name, "=?& ");
        if (name[name_len] == '=' && is_secret_param(name, name_len)) {
            append(out, size, pos, name, name_len + 1);
            append(out, size, pos, "***", 3);
            p = name + name_len + 1;
            p += strcspn(p, "& ");
        } else {
            p = name;
        }
    }
}

int url_mask_password(const char* url, char* out, int size)
{
    if (out == NULL || size < 1) {
        return -1;
    }
    out[0] = '\0';
    if (url == NULL) {
        return 0;
    }

    int pos = 0;
    const char* colon;
    const char* at;
    if (!find_password(url, &colon, &at) && !find_broken_password(url, &colon, &at)) {
        append_masking_params(out, size, &pos, url);
        return pos;
    }
    append(out, size, &pos, url, static_cast<size_t>(colon + 1 - url));
    append(out, size, &pos, "***", 3);
    append_masking_params(out, size, &pos, at);
    return pos;
}

int url_strip_userinfo(const char* url, char* out, int size)
{
    if (out == NULL || size < 1) {
        return -1;
    }
    out[0] = '\0';
    if (url == NULL) {
        return 0;
    }
    int pos = 0;
    const char* p = strchr(url, ':');
    const char* rest = url;
    if (p != NULL) {
        p++;
        for (int i = 0; i < 2 && *p == '/'; i++) {
            p++;
        }
        const char* auth_end = p + strcspn(p, "/?");
        const char* at = NULL;
        for (const char* q = p; q < auth_end; q++) {
            if (*q == '@') {
                at = q;
            }
        }
        const char* colon;
        if (at == NULL && find_broken_password(url, &colon, &at) && colon < p) {
            at = NULL;
        }
        if (at != NULL) {
            append(out, size, &pos, url, static_cast<size_t>(p - url));
            rest = at + 1;
        }
    }
    append_masking_params(out, size, &pos, rest);
    return pos;
}

bool url_password_needs_encoding(const char* url)
{
    const char* colon;
    const char* at;
    return url != NULL && !find_password(url, &colon, &at) && find_broken_password(url, &colon, &at);
}
