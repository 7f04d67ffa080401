/*
 * Builds Authorization header values for Basic and Digest. next_challenge splits a
 * WWW-Authenticate value into challenges, and find_challenge offers them in order to a test.
 * take_digest copies the parameters of the first usable Digest challenge into an AUTH_INFO through
 * http_parse_digest_params. http_auth_digest_value checks the fields, computes the response with
 * http_calc_auth_digest (MD5 or SHA-256, optionally -sess, with or without qop=auth) and formats
 * the value; the nonce count in AUTH_INFO carries over between requests on the same nonce.
 * http_auth_basic_value encodes user and password in Base64.
 */
#include "http/http_auth.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/sha256.h"
#include "base/tokenizer.h"

namespace {

// Set only by tests, before any response is computed.
char g_fixed_cnonce[128] = "";
// When set, http_calc_auth_digest uses g_fixed_cnonce instead of random bytes, so the response can
// be repeated.
bool g_use_fixed_cnonce = false;

// A Digest hash of either family, fed piece by piece.
struct DigestHash {
    // Selects which of the two contexts is in use; the other is never initialised.
    bool sha256;
    md5_ctx md5;
    sha256_ctx sha;
};

void dh_init(DigestHash* h, bool sha256)
{
    h->sha256 = sha256;
    if (sha256) {
        sha256_init(&h->sha);
    } else {
        md5_init(&h->md5);
    }
}

void dh_update(DigestHash* h, const char* text)
{
    // The terminating NUL is not hashed.
    unsigned len = (unsigned)strlen(text);
    if (h->sha256) {
        sha256_update(&h->sha, (const uint8_t*)text, len);
    } else {
        md5_update(&h->md5, (const uint8_t*)text, len);
    }
}

// Lower-case hex of H(parts[0] ":" parts[1] ":" ...). out holds 65 bytes.
void hash_join(bool sha256, const char* const* parts, int n, char* out, int size)
{
    DigestHash h;
    dh_init(&h, sha256);
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            dh_update(&h, ":");
        }
        dh_update(&h, parts[i]);
    }
    // Sized for SHA-256; MD5 fills 16 bytes and gives 32 hex digits.
    uint8_t digest[32];
    if (sha256) {
        sha256_final(&h.sha, digest);
        bin_to_hex(digest, 32, out, size);
    } else {
        md5_final(&h.md5, digest);
        bin_to_hex(digest, 16, out, size);
    }
}

// qop becomes "auth" when the list offers it as a whole token; "auth-int"
// alone (which we do not implement) leaves no qop.
void reduce_qop(char* qop)
{
    bool offered = false;
    const char* p = qop;
    while (*p != '\0' && !offered) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
        }
        const char* s = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') {
            p++;
        }
        // Only a whole "auth" token counts, so "auth-int" does not match; "auth-int, auth" is
        // reduced to "auth".
        offered = (p - s == 4 && strncasecmp(s, "auth", 4) == 0);
    }
    if (offered) {
        strcpy(qop, "auth");
    } else {
        qop[0] = '\0';
    }
}

// Rejects C0 control characters and DEL, which in a header value could end the line or break a
// quoted string.
bool has_ctl(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            return true;
        }
    }
    return false;
}

// Quoted-string escaping (RFC 7230 §3.2.6) of our own user name.
bool escape_quoted(const char* in, char* out, int size)
{
    int n = 0;
    for (const char* p = in; *p != '\0'; p++) {
        int need = (*p == '"' || *p == '\\') ? 2 : 1;
        // Keeps a byte for the NUL; false when the escaped text would not fit, so size 130 holds
        // at most 129 characters.
        if (n + need >= size) {
            return false;
        }
        if (need == 2) {
            out[n++] = '\\';
        }
        out[n++] = *p;
    }
    out[n] = '\0';
    return true;
}

// The token characters of RFC 7230. The NUL test keeps strchr from matching the terminator of its
// own string.
bool is_tchar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One challenge of a WWW-Authenticate value, which may list several
// (RFC 7235 §4.1): "Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"".
struct Challenge {
    const char* scheme;
    int scheme_len;
    const char* params;
    int params_len;
};

// pos is on an opening quote. Returns the index after the closing quote, skipping backslash pairs,
// or len when the string is never closed.
int skip_quoted(const char* v, int pos, int len)
{
    pos++;  // the opening quote
    while (pos < len) {
        if (v[pos] == '\\' && pos + 1 < len) {
            pos += 2;
            continue;
        }
        if (v[pos] == '"') {
            return pos + 1;
        }
        pos++;
    }
    return len;
}

// Next challenge from *pos on; false when the value holds no further one.
bool next_challenge(const char* v, int len, int* pos, Challenge* c)
{
    int p = *pos;
    while (p < len && (is_blank(v[p]) || v[p] == ',')) {
        p++;
    }
    int s = p;
    while (p < len && is_tchar(v[p])) {
        p++;
    }
    // No scheme token is left, so the value is used up.
    if (p == s) {
        *pos = len;
        return false;
    }
    c->scheme = v + s;
    c->scheme_len = p - s;

    while (p < len && is_blank(v[p])) {
        p++;
    }
    // params marks where the auth-params begin; the loop below finds where they end.
    int params = p;
    int end = len;
    while (p < len) {
        while (p < len && (is_blank(v[p]) || v[p] == ',')) {
            p++;
        }
        if (p >= len) {
            break;
        }
        int t = p;
        while (p < len && is_tchar(v[p])) {
            p++;
        }
        int r = p;
        while (r < len && is_blank(v[r])) {
            r++;
        }
        if (p > t && (r >= len || v[r] != '=')) {
            // A token without "=" after a comma starts the next challenge.
            end = t;
            break;
        }
        // An auth-param (or anything unreadable): skip to the next comma
        // outside a quoted string.
        p = r;
        while (p < len && v[p] != ',') {
            p = (v[p] == '"') ? skip_quoted(v, p, len) : p + 1;
        }
    }
    // Trailing blanks and commas are trimmed. In "Basic realm=\"a\", Digest realm=\"b\"", Basic
    // gets realm="a" and *pos is left on Digest.
    int e = end;
    while (e > params && (is_blank(v[e - 1]) || v[e - 1] == ',')) {
        e--;
    }
    c->params = v + params;
    c->params_len = e - params;
    *pos = end;
    return true;
}

bool scheme_is(const Challenge& c, const char* name)
{
    return (int)strlen(name) == c.scheme_len && strncasecmp(c.scheme, name, c.scheme_len) == 0;
}

bool usable_algorithm(const char* algorithm)
{
    // A prefix test, so MD5-sess and SHA-256-sess also pass; an empty algorithm means MD5.
    return algorithm[0] == '\0' || strncasecmp(algorithm, "MD5", 3) == 0 ||
           strncasecmp(algorithm, "SHA-256", 7) == 0;
}

// Offers every challenge of every WWW-Authenticate header of rsp, in order,
// to accept until it takes one; false when none was taken.
bool find_challenge(HTTPMSG* rsp, bool (*accept)(const Challenge& c, void* user), void* user)
{
    for (HDRV* h = http_find_header(rsp, "WWW-Authenticate"); h != NULL;
         h = http_find_next_header(rsp, "WWW-Authenticate", h)) {
        const char* v = h->value_string;
        int len = (int)strlen(v);
        int pos = 0;
        Challenge c;
        while (next_challenge(v, len, &pos, &c)) {
            if (accept(c, user)) {
                return true;
            }
        }
    }
    return false;
}

bool is_basic(const Challenge& c, void*)
{
    return scheme_is(c, "Basic");
}

// Takes a Digest challenge whose parameters parse and whose algorithm we
// can compute into the AUTH_INFO at user; an unusable one leaves it as it was.
bool take_digest(const Challenge& c, void* user)
{
    if (!scheme_is(c, "Digest")) {
        return false;
    }
    // The parameter reader wants a terminated text of its own.
    char params[1024];
    // Parameters longer than 1023 bytes are cut.
    int n = c.params_len < (int)sizeof(params) - 1 ? c.params_len : (int)sizeof(params) - 1;
    memcpy(params, c.params, n);
    params[n] = '\0';

    AUTH_INFO* auth = (AUTH_INFO*)user;
    // Parsing into a copy leaves auth unchanged when the challenge is refused. explicit_bzero then
    // wipes the copy, which also holds the password.
    AUTH_INFO trial = *auth;
    bool usable = http_parse_digest_params(params, n, &trial) && usable_algorithm(trial.algorithm);
    if (usable) {
        *auth = trial;
    }
    explicit_bzero(&trial, sizeof(trial));
    return usable;
}

}  // namespace

// NULL goes back to random cnonces; a longer value is cut to 127 characters.
void http_auth_set_fixed_cnonce(const char* cnonce)
{
    if (cnonce == NULL) {
        g_use_fixed_cnonce = false;
        g_fixed_cnonce[0] = '\0';
        return;
    }
    snprintf(g_fixed_cnonce, sizeof(g_fixed_cnonce), "%s", cnonce);
    g_use_fixed_cnonce = true;
}

// getrandom may return fewer bytes than asked or be interrupted, so it loops until len bytes are
// in; len 0 succeeds at once.
bool http_random_bytes(uint8_t* buf, int len)
{
    if (buf == NULL || len < 0) {
        return false;
    }
    int got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, (size_t)(len - got), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_print(LOG_ERROR, "%s, getrandom failed[%s]\r\n", "http_random_bytes", strerror(errno));
            return false;
        }
        got += (int)n;
    }
    return true;
}

// realm and nonce are required and an empty nonce is refused; auth is not written before both are
// found.
bool http_parse_digest_params(const char* text, int len, AUTH_INFO* auth)
{
    if (text == NULL || len <= 0 || auth == NULL) {
        return false;
    }
    char value[128];
    char realm[128];
    char nonce[128];

    if (!get_name_value(text, len, "realm", realm, sizeof(realm)) ||
        !get_name_value(text, len, "nonce", nonce, sizeof(nonce)) || nonce[0] == '\0') {
        return false;
    }
    // Absent parameters leave their fields empty; values are cut to fit.
    get_name_value(text, len, "algorithm", auth->algorithm, sizeof(auth->algorithm));
    memcpy(auth->realm, realm, sizeof(auth->realm));

    // The nonce count runs per nonce (RFC 7616 §3.4): a new nonce starts at 1.
    if (strcmp(auth->nonce, nonce) != 0) {
        auth->nc_count = 0;
    }
    memcpy(auth->nonce, nonce, sizeof(auth->nonce));

    // Reduced before it is cut: "auth" may come late in a long list.
    get_name_value(text, len, "qop", value, sizeof(value));
    reduce_qop(value);
    // Copies the 5 bytes of "auth" with its NUL, or the empty string.
    memcpy(auth->qop, value, sizeof("auth"));

    if (get_name_value(text, len, "opaque", value, sizeof(value))) {
        auth->opaque_flag = 1;
        memcpy(auth->opaque, value, sizeof(auth->opaque));
    } else {
        auth->opaque_flag = 0;
        auth->opaque[0] = '\0';
    }
    return true;
}

// Clears the previous response first; true when a Digest challenge was taken into auth.
bool http_get_digest_info(HTTPMSG* rsp, AUTH_INFO* auth)
{
    if (rsp == NULL || auth == NULL) {
        return false;
    }
    auth->response[0] = '\0';
    return find_challenge(rsp, take_digest, auth);
}

bool http_has_basic_challenge(HTTPMSG* rsp)
{
    return find_challenge(rsp, is_basic, NULL);
}

// HA1 is H(user:realm:pass), or H(HA1:nonce:cnonce) for -sess, and HA2 is H(method:uri). The
// response is H(HA1:nonce:nc:cnonce:qop:HA2) with a qop, or H(HA1:nonce:HA2) without one. Each
// call takes a new cnonce and raises nc_count.
bool http_calc_auth_digest(AUTH_INFO* auth, const char* method)
{
    if (auth == NULL || method == NULL) {
        return false;
    }
    bool sha256;
    // An unknown algorithm fails here, before the cnonce or nc_count change.
    if (auth->algorithm[0] == '\0' || strncasecmp(auth->algorithm, "MD5", 3) == 0) {
        sha256 = false;
    } else if (strncasecmp(auth->algorithm, "SHA-256", 7) == 0) {
        sha256 = true;
    } else {
        log_print(LOG_ERROR, "%s, unsupported algorithm[%s]\r\n", "http_calc_auth_digest",
                  auth->algorithm);
        return false;
    }

    if (g_use_fixed_cnonce) {
        snprintf(auth->cnonce, sizeof(auth->cnonce), "%s", g_fixed_cnonce);
    } else {
        // The cnonce guards against chosen-plaintext attacks by the server
        // (RFC 7616 §5.10): it must be unpredictable.
        uint8_t rnd[8];
        if (!http_random_bytes(rnd, sizeof(rnd))) {
            return false;
        }
        bin_to_hex(rnd, sizeof(rnd), auth->cnonce, sizeof(auth->cnonce));
    }
    // The third request on one nonce sends nc=00000003.
    auth->nc_count++;
    // nc-value is 8LHEX (RFC 7616 §3.4).
    snprintf(auth->nc, sizeof(auth->nc), "%08x", (unsigned)auth->nc_count);

    char ha1[65];
    char ha2[65];
    const char* a1[] = {auth->user, auth->realm, auth->pass};
    hash_join(sha256, a1, 3, ha1, sizeof(ha1));
    if (strcasecmp(auth->algorithm, "MD5-sess") == 0 ||
        strcasecmp(auth->algorithm, "SHA-256-sess") == 0) {
        char base[65];
        // base keeps the first HA1, because ha1 is also the output of the second hash.
        memcpy(base, ha1, sizeof(base));
        const char* s[] = {base, auth->nonce, auth->cnonce};
        hash_join(sha256, s, 3, ha1, sizeof(ha1));
    }
    const char* a2[] = {method, auth->uri};
    hash_join(sha256, a2, 2, ha2, sizeof(ha2));

    if (auth->qop[0] != '\0') {
        const char* r[] = {ha1, auth->nonce, auth->nc, auth->cnonce, auth->qop, ha2};
        hash_join(sha256, r, 6, auth->response, sizeof(auth->response));
    } else {
        const char* r[] = {ha1, auth->nonce, ha2};
        hash_join(sha256, r, 3, auth->response, sizeof(auth->response));
    }
    return true;
}

// Returns the length written, or 0 with buf empty on failure. nc_count is raised even when the
// buffer then proves too small.
int http_auth_digest_value(AUTH_INFO* auth, const char* method, char* buf, int size)
{
    if (auth == NULL || buf == NULL || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    if (has_ctl(auth->user) || has_ctl(auth->realm) || has_ctl(auth->nonce) ||
        has_ctl(auth->uri) || has_ctl(auth->opaque) || has_ctl(auth->algorithm)) {
        log_print(LOG_ERROR, "%s, control character in a field\r\n", "http_auth_digest_value");
        return 0;
    }
    char user[130];
    // A user name that does not fit in 129 characters once escaped is refused.
    if (!escape_quoted(auth->user, user, sizeof(user))) {
        return 0;
    }
    if (!http_calc_auth_digest(auth, method)) {
        return 0;
    }

    int n = snprintf(buf, size,
                     "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                     user, auth->realm, auth->nonce, auth->uri, auth->response);
    // Each part is appended only while the text so far fits. Once a part is cut, snprintf's return
    // makes n pass size, and the final check catches it.
    if (n > 0 && n < size && auth->opaque_flag) {
        n += snprintf(buf + n, size - n, ", opaque=\"%s\"", auth->opaque);
    }
    if (n > 0 && n < size && auth->qop[0] != '\0') {
        // nc is sent unquoted, as 8 hex digits.
        n += snprintf(buf + n, size - n, ", qop=\"%s\", cnonce=\"%s\", nc=%s", auth->qop,
                      auth->cnonce, auth->nc);
    }
    if (n > 0 && n < size && auth->algorithm[0] != '\0') {
        n += snprintf(buf + n, size - n, ", algorithm=%s", auth->algorithm);
    }
    if (n <= 0 || n >= size) {
        log_print(LOG_ERROR, "%s, buffer of %d too small\r\n", "http_auth_digest_value", size);
        buf[0] = '\0';
        return 0;
    }
    return n;
}

int http_auth_basic_value(const AUTH_INFO* auth, char* buf, int size)
{
    if (auth == NULL || buf == NULL || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    // A ":" in the user id cannot be told from the separator (RFC 7617 §2).
    if (has_ctl(auth->user) || has_ctl(auth->pass) || strchr(auth->user, ':') != NULL) {
        log_print(LOG_ERROR, "%s, user or password not allowed in Basic\r\n",
                  "http_auth_basic_value");
        return 0;
    }
    char plain[128];
    // user:pass is cut at 127 characters.
    snprintf(plain, sizeof(plain), "%s:%s", auth->user, auth->pass);
    char b64[180];
    // b64 holds the encoding of up to 127 bytes, which is 172 characters.
    if (base64_encode((const uint8_t*)plain, (unsigned)strlen(plain), b64, sizeof(b64)) <= 0) {
        explicit_bzero(plain, sizeof(plain));
        return 0;
    }
    int n = snprintf(buf, size, "Basic %s", b64);
    // Both buffers held the credentials and are wiped on every path that reaches here.
    explicit_bzero(plain, sizeof(plain));
    explicit_bzero(b64, sizeof(b64));
    if (n <= 0 || n >= size) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}
