#include "base/srt_url.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/url.h"

namespace {

const char* const kOptionNames[] = {"streamid", "latency", "passphrase", "pbkeylen", "conntimeo", "mode"};

// Matching ignores case and needs "=" right after the name, so "&latency=" counts but "&latencyx="
// does not.
bool is_option_at(const char* p)
{
    for (const char* name : kOptionNames) {
        size_t n = strlen(name);
        if (strncasecmp(p, name, n) == 0 && p[n] == '=') {
            return true;
        }
    }
    return false;
}

// End of an option value: the next "&" for ordinary options; for the stream
// id, the next "&" that starts a known option.
const char* value_end(const char* v, bool streamid)
{
    for (const char* p = v; *p != '\0'; p++) {
        if (*p == '&' && (!streamid || is_option_at(p + 1))) {
            return p;
        }
    }
    return v + strlen(v);
}

// Only 1 to 9 plain digits are accepted, which keeps the value below 10^9 so it cannot overflow
// int. Signs and empty values fail, and *out is written only on success; for example, "200" gives
// 200.
bool parse_int(const char* v, size_t n, int lo, int hi, int* out)
{
    if (n == 0 || n > 9) {
        return false;
    }
    int x = 0;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9') {
            return false;
        }
        x = x * 10 + (v[i] - '0');
    }
    if (x < lo || x > hi) {
        return false;
    }
    *out = x;
    return true;
}

// Percent-decodes n characters into dst (size bytes); false when they do not fit.
bool decode_into(char* dst, int size, const char* v, size_t n)
{
    // A value at least three times the field size is refused before anything is allocated; for the
    // 512-byte stream id, that limit is 1536 characters.
    if (n >= (size_t)size * 3) {
        return false;
    }
    char* tmp = (char*)malloc(n + 1);
    if (tmp == NULL) {
        return false;
    }
    int len = url_decode(tmp, v, (int)n);
    bool ok = len < size;
    if (ok) {
        memcpy(dst, tmp, (size_t)len + 1);
    }
    // The decoded copy may hold a passphrase, so it is zeroed before it goes back to the heap.
    memset(tmp, 0, n + 1);
    free(tmp);
    return ok;
}

bool refuse(char* why, int size, const char* text)
{
    if (why != NULL && size > 0) {
        snprintf(why, (size_t)size, "%s", text);
    }
    return false;
}

}  // namespace

bool srt_url_parse(const char* url, SRT_URL* out, char* why, int why_size)
{
    if (url == NULL || out == NULL) {
        return refuse(why, why_size, "no URL");
    }
    memset(out, 0, sizeof(*out));
    // -1 marks an option as absent, whereas zeroed memory would read as a real 0.
    out->latency_ms = -1;
    out->pbkeylen = -1;
    out->conntimeo_ms = -1;

    char scheme[32];
    char path[1024];
    int port = -1;
    // SRT has no user credentials: any userinfo in the URL is not even copied.
    url_split(url, scheme, sizeof(scheme), NULL, 0, NULL, 0, out->host, sizeof(out->host), &port, path,
              sizeof(path));
    if (strcasecmp(scheme, "srt") != 0) {
        return refuse(why, why_size, "not an srt:// URL");
    }
    if (out->host[0] == '\0') {
        return refuse(why, why_size, "no host");
    }
    if (port <= 0 || port > 65535) {
        return refuse(why, why_size, "no port");
    }
    out->port = port;

    const char* q = strchr(path, '?');
    const char* p = q != NULL ? q + 1 : "";
    while (*p != '\0') {
        if (*p == '&') {
            p++;
            continue;
        }
        const char* eq = strchr(p, '=');
        const char* amp = strchr(p, '&');
        if (eq == NULL || (amp != NULL && amp < eq)) {
            p = amp != NULL ? amp : p + strlen(p);  // a bare word: nothing to apply
            continue;
        }
        size_t key_len = (size_t)(eq - p);
        const char* v = eq + 1;
        bool sid = key_len == 8 && strncasecmp(p, "streamid", 8) == 0;
        // For "streamid=#!::r=a&m=publish&latency=200", the value runs to just before "&latency",
        // because "&m=" starts no known option.
        const char* end = value_end(v, sid);
        size_t n = (size_t)(end - v);
        char value[32];
        if (sid) {
            if (!decode_into(out->streamid, sizeof(out->streamid), v, n)) {
                srt_url_forget(out);
                return refuse(why, why_size, "streamid= over 511 characters");
            }
        } else if (key_len == 10 && strncasecmp(p, "passphrase", 10) == 0) {
            // libsrt takes 10 to 79 characters (SRTO_PASSPHRASE).
            size_t len = decode_into(out->passphrase, sizeof(out->passphrase), v, n) ? strlen(out->passphrase) : 80;
            // A decode that does not fit yields 80, which this check refuses like any other length
            // outside 10..79.
            if (len < 10 || len > 79) {
                srt_url_forget(out);
                return refuse(why, why_size, "a passphrase needs 10 to 79 characters");
            }
        } else if (key_len == 7 && strncasecmp(p, "latency", 7) == 0) {
            if (!parse_int(v, n, 0, 60000, &out->latency_ms)) {
                srt_url_forget(out);
                return refuse(why, why_size, "latency= takes 0 to 60000 ms");
            }
        } else if (key_len == 8 && strncasecmp(p, "pbkeylen", 8) == 0) {
            int k = 0;
            // 0 passes as well as 16, 24 and 32.
            if (!parse_int(v, n, 0, 32, &k) || (k != 0 && k != 16 && k != 24 && k != 32)) {
                srt_url_forget(out);
                return refuse(why, why_size, "pbkeylen= takes 16, 24 or 32");
            }
            out->pbkeylen = k;
        } else if (key_len == 9 && strncasecmp(p, "conntimeo", 9) == 0) {
            if (!parse_int(v, n, 100, 120000, &out->conntimeo_ms)) {
                srt_url_forget(out);
                return refuse(why, why_size, "conntimeo= takes 100 to 120000 ms");
            }
        } else if (key_len == 4 && strncasecmp(p, "mode", 4) == 0) {
            snprintf(value, sizeof(value), "%.*s", (int)(n < 31 ? n : 31), v);
            if (strcasecmp(value, "caller") != 0) {
                srt_url_forget(out);
                return refuse(why, why_size, "mode= other than caller (tavrix calls)");
            }
        }
        // end is at the "&" before the next pair or at the terminator, and the next pass steps
        // over the "&". A repeated key overwrites its earlier value.
        p = end;
    }
    return true;
}

void srt_url_forget(SRT_URL* u)
{
    if (u != NULL) {
        // The writes go through volatile, so the compiler cannot drop them as dead stores.
        volatile char* p = u->passphrase;
        for (size_t i = 0; i < sizeof(u->passphrase); i++) {
            p[i] = 0;
        }
    }
}
