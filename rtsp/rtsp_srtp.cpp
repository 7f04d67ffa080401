/*
 * Maps SDES crypto suites to libsrtp2 policies and keeps the SRTP session of each track. One suite
 * table serves both the key-length check of rtsp_get_crypto and the policies of
 * rtsp_create_inbound_srtp, so a received crypto line is first parsed and stored and only then
 * turned into a session. Outbound sessions get random keys that rtsp_srtp_crypto_attr encodes for
 * the description. libsrtp2 is set up once per process through pthread_once, and both create paths
 * deallocate a track's previous session before making a new one.
 */
#include "rtsp/rtsp_srtp.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/base64.h"
#include "base/log.h"
#include "http/http_auth.h"

namespace {

typedef void (*PolicySetter)(srtp_crypto_policy_t* p);

// A supported suite: its RFC 4568 name, its alias, the policy setters for RTP and RTCP, and the
// byte count of master key plus salt.
struct SrtpSuite {
    const char* name;
    const char* alias;
    PolicySetter rtp;
    // SRTCP keeps the 80-bit tag also in the _32 suites (RFC 4568 §6.2.2,
    // RFC 6188 §3): a 32-bit RTCP tag would make every peer's RTCP fail.
    PolicySetter rtcp;
    int key_len;  // master key + 14-byte salt
};

void set_aes_cm_128_sha1_80(srtp_crypto_policy_t* p)
{
    srtp_crypto_policy_set_rtp_default(p);
}

// The 128-bit suites take the default RTCP policy and the 192 and 256-bit suites their _80 setter,
// so every RTCP tag is 80 bits.
const SrtpSuite k_suites[] = {
    {"AES_CM_128_HMAC_SHA1_80", "SRTP_AES128_CM_HMAC_SHA1_80", set_aes_cm_128_sha1_80,
     srtp_crypto_policy_set_rtcp_default, SRTP_AES_ICM_128_KEY_LEN_WSALT},
    {"AES_CM_128_HMAC_SHA1_32", "SRTP_AES128_CM_HMAC_SHA1_32",
     srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, srtp_crypto_policy_set_rtcp_default,
     SRTP_AES_ICM_128_KEY_LEN_WSALT},
    {"AES_CM_256_HMAC_SHA1_80", "SRTP_AES256_CM_HMAC_SHA1_80",
     srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80,
     SRTP_AES_ICM_256_KEY_LEN_WSALT},
    {"AES_CM_256_HMAC_SHA1_32", "SRTP_AES256_CM_HMAC_SHA1_32",
     srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80,
     SRTP_AES_ICM_256_KEY_LEN_WSALT},
    {"AES_CM_192_HMAC_SHA1_80", "SRTP_AES192_CM_HMAC_SHA1_80",
     srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80,
     SRTP_AES_ICM_192_KEY_LEN_WSALT},
    {"AES_CM_192_HMAC_SHA1_32", "SRTP_AES192_CM_HMAC_SHA1_32",
     srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32, srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80,
     SRTP_AES_ICM_192_KEY_LEN_WSALT},
};

// Case-insensitive match on name or alias, in table order; NULL when no entry matches.
const SrtpSuite* find_suite(const char* name)
{
    for (const SrtpSuite& s : k_suites) {
        if (strcasecmp(name, s.name) == 0 || strcasecmp(name, s.alias) == 0) {
            return &s;
        }
    }
    return NULL;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Parsed "a=crypto:" line (RFC 4568 §9.1):
// a=crypto:<tag> <crypto-suite> inline:<key||salt>[|lifetime][|MKI:length][;inline:...] [params]
struct CryptoLine {
    // suite holds at most 39 characters plus NUL; key holds the decoded key and salt, key_len
    // bytes of it.
    char suite[40];
    uint8_t key[100];
    int key_len;
};

// The caller has checked that line starts with "a=crypto:". On false, out may be partly filled.
bool parse_crypto_line(const char* line, CryptoLine* out)
{
    const char* p = line + strlen("a=crypto:");

    // tag = 1*9DIGIT
    const char* s = p;
    while (isdigit((unsigned char)*p)) {
        p++;
    }
    // The tag is 1 to 9 digits followed by a blank: "a=crypto:1 AES..." passes, "a=crypto:AES..."
    // and a ten-digit tag fail.
    if (p == s || p - s > 9 || !is_blank(*p)) {
        return false;
    }
    while (is_blank(*p)) {
        p++;
    }

    // crypto-suite = 1*(ALPHA / DIGIT / "_"); the name is also logged, so
    // nothing else may pass.
    s = p;
    while (isalnum((unsigned char)*p) || *p == '_') {
        p++;
    }
    int n = (int)(p - s);
    // A name of 40 or more characters is refused so that it fits suite with its NUL.
    if (n == 0 || n >= (int)sizeof(out->suite) || !is_blank(*p)) {
        return false;
    }
    memcpy(out->suite, s, n);
    out->suite[n] = '\0';
    while (is_blank(*p)) {
        p++;
    }

    if (strncmp(p, "inline:", 7) != 0) {
        return false;
    }
    p += 7;
    // The key ends where the lifetime, the MKI, the next key or the session
    // parameters begin.
    s = p;
    while (*p != '\0' && *p != '|' && *p != ';' && !is_blank(*p)) {
        p++;
    }
    n = (int)(p - s);
    // At most 99 Base64 characters, which decode to no more than 74 bytes, within key[100].
    if (n == 0 || n > 99) {
        return false;
    }
    out->key_len = base64_decode(s, (unsigned)n, out->key, sizeof(out->key));
    // A non-positive decode result counts as a failure.
    return out->key_len > 0;
}

// Clears and fills the track's policy for a session with its stored key.
void prepare_policy(RTSP_TRACK* t, srtp_ssrc_type_t ssrc_type)
{
    // The policy points at t->srtp_key instead of holding a copy, so the key must be in place
    // before srtp_create.
    memset(&t->srtp_policy, 0, sizeof(t->srtp_policy));
    t->srtp_policy.ssrc.type = ssrc_type;
    t->srtp_policy.key = t->srtp_key;
    t->srtp_policy.next = NULL;
}

pthread_once_t g_srtp_once = PTHREAD_ONCE_INIT;
bool g_srtp_ok = false;

void srtp_init_once()
{
    // A second srtp_init in one process answers bad_param (its debug module
    // is registered already): the library is usable all the same.
    srtp_err_status_t st = srtp_init();
    // The outcome is stored once and read by every later rtsp_srtp_init call.
    g_srtp_ok = st == srtp_err_status_ok || st == srtp_err_status_bad_param;
    if (!g_srtp_ok) {
        log_print(LOG_ERROR, "libsrtp init failed\r\n");
    }
}

}  // namespace

bool rtsp_srtp_init()
{
    pthread_once(&g_srtp_once, srtp_init_once);
    return g_srtp_ok;
}

bool rtsp_srtp_suite_policy(const char* suite, srtp_crypto_policy_t* rtp, srtp_crypto_policy_t* rtcp,
                            int* key_len)
{
    // A NULL suite is treated like an unknown one.
    const SrtpSuite* s = (suite != NULL) ? find_suite(suite) : NULL;
    if (s == NULL) {
        return false;
    }
    // Each output is optional; rtsp_get_crypto asks only for key_len to check a key's length.
    if (rtp != NULL) {
        s->rtp(rtp);
    }
    if (rtcp != NULL) {
        s->rtcp(rtcp);
    }
    if (key_len != NULL) {
        *key_len = s->key_len;
    }
    return true;
}

void rtsp_free_srtp(RTSP_TRACK* track)
{
    if (track == NULL) {
        return;
    }
    if (track->srtp != NULL) {
        srtp_dealloc(track->srtp);
        // Setting NULL makes a repeated free skip the deallocation.
        track->srtp = NULL;
    }
    // The key is wiped even without a session, as rtsp_get_crypto stores keys before any session
    // exists.
    explicit_bzero(track->srtp_key, sizeof(track->srtp_key));
    memset(&track->srtp_policy, 0, sizeof(track->srtp_policy));
}

void rtsp_free_all_srtp(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return;
    }
    for (int i = 0; i < RTSP_TRACK_NUM; i++) {
        rtsp_free_srtp(&p_rua->tracks[i]);
    }
}

bool rtsp_create_outbound_srtp(RCUA* p_rua)
{
    if (p_rua == NULL || !rtsp_srtp_init()) {
        return false;
    }
    bool all = true;
    for (int i = 0; i < RTSP_TRACK_NUM; i++) {
        RTSP_TRACK* t = &p_rua->tracks[i];
        // A track without ctl gets no key and no session.
        if (t->ctl[0] == '\0') {
            continue;
        }
        // A repeated start must not leak the previous session.
        rtsp_free_srtp(t);

        prepare_policy(t, ssrc_any_outbound);
        // AES-CM 128 with HMAC-SHA1 80 for RTP and RTCP, the suite that rtsp_srtp_crypto_attr
        // offers.
        srtp_crypto_policy_set_rtp_default(&t->srtp_policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&t->srtp_policy.rtcp);
        // 30 random bytes of key and salt; when they cannot be drawn, srtp_create is not called.
        if (!http_random_bytes(t->srtp_key, RTSP_SRTP_OFFER_KEY_LEN) ||
            srtp_create(&t->srtp, &t->srtp_policy) != srtp_err_status_ok) {
            log_print(LOG_ERROR, "Error creating SRTP session\r\n");
            // The track is left without a session, so rtsp_srtp_crypto_attr offers nothing for it.
            t->srtp = NULL;
            explicit_bzero(t->srtp_key, sizeof(t->srtp_key));
            all = false;
        }
    }
    return all;
}

int rtsp_srtp_crypto_attr(const RTSP_TRACK* track, char* buf, int size)
{
    if (track == NULL || buf == NULL || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    if (track->srtp == NULL) {
        return 0;
    }
    // The 30 key bytes encode to 40 Base64 characters, which fit with their NUL.
    char b64[48];
    if (base64_encode(track->srtp_key, RTSP_SRTP_OFFER_KEY_LEN, b64, sizeof(b64)) <= 0) {
        return 0;
    }
    int n = snprintf(buf, size, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s", b64);
    explicit_bzero(b64, sizeof(b64));
    // A cut attribute would carry part of the key, so buf is wiped and 0 returned.
    if (n <= 0 || n >= size) {
        explicit_bzero(buf, size);
        buf[0] = '\0';
        return 0;
    }
    return n;
}

bool rtsp_get_crypto(RCUA* p_rua, int track)
{
    if (p_rua == NULL || track < 0 || track >= RTSP_TRACK_NUM) {
        return false;
    }
    RTSP_TRACK* t = &p_rua->tracks[track];
    const char* line = NULL;
    // Only the first crypto line counts; any later ones are ignored.
    for (int i = 0; i < RTSP_MAX_A_LINES && line == NULL; i++) {
        if (strncmp(t->a_lines[i], "a=crypto:", 9) == 0) {
            line = t->a_lines[i];
        }
    }
    if (line == NULL) {
        // Without a line, a track marked earlier keeps its stored suite and key.
        return (t->flags & RTSP_TRACK_FLAG_SRTP) != 0;
    }

    CryptoLine c;
    bool ok = parse_crypto_line(line, &c);
    int need = 0;
    // A key shorter than the suite needs would leave libsrtp reading stale
    // bytes as key material; an unknown suite is refused when the session is
    // made, with its name in the log.
    if (ok && rtsp_srtp_suite_policy(c.suite, NULL, NULL, &need) && c.key_len != need) {
        ok = false;
    }
    if (ok) {
        memcpy(t->crypto_suite, c.suite, sizeof(t->crypto_suite));
        // The whole key buffer is wiped first so a shorter key leaves no bytes of the previous one
        // behind.
        explicit_bzero(t->srtp_key, sizeof(t->srtp_key));
        memcpy(t->srtp_key, c.key, c.key_len);
        t->flags |= RTSP_TRACK_FLAG_SRTP;
    }
    // Wipes the stack copy of the decoded key.
    explicit_bzero(&c, sizeof(c));
    return ok;
}

bool rtsp_create_inbound_srtp(RCUA* p_rua, int track)
{
    if (p_rua == NULL || track < 0 || track >= RTSP_TRACK_NUM) {
        return false;
    }
    if (!rtsp_srtp_init()) {
        return false;
    }
    RTSP_TRACK* t = &p_rua->tracks[track];
    // Only the session is dropped; the key stored by rtsp_get_crypto is kept for the new one.
    if (t->srtp != NULL) {
        srtp_dealloc(t->srtp);
        t->srtp = NULL;
    }
    // Every pulled track receives: the session takes whatever SSRC the
    // server sends with.
    prepare_policy(t, ssrc_any_inbound);
    // On failure the policy points at the key but the track has no session.
    if (!rtsp_srtp_suite_policy(t->crypto_suite, &t->srtp_policy.rtp, &t->srtp_policy.rtcp, NULL)) {
        log_print(LOG_ERROR, "unsupport crypto suite : %s\r\n", t->crypto_suite);
        return false;
    }
    if (srtp_create(&t->srtp, &t->srtp_policy) != srtp_err_status_ok) {
        log_print(LOG_ERROR, "Error creating inbound SRTP session\r\n");
        t->srtp = NULL;
        return false;
    }
    return true;
}
