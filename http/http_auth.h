// HTTP Basic and Digest authentication (RFC 7617, RFC 7616 / RFC 2617),
// shared by the HTTP client and the RTSP client: challenge parsing, Digest
// responses for MD5, MD5-sess, SHA-256 and SHA-256-sess, and the texts of
// the Authorization values.
#pragma once

#include <stdint.h>

#include "http/http_msg.h"

struct AUTH_INFO {
    char user[64];
    char pass[64];
    char uri[256];       // digest-uri: the Request-URI of the request answered
    char qop[32];        // "auth" or empty
    char nonce[128];
    char cnonce[128];    // new for every response
    char realm[128];
    char algorithm[32];  // as the challenge named it, may be empty
    int opaque_flag;
    char opaque[128];
    int nc_count;        // requests answered with the current nonce
    char nc[12];
    char response[100];  // lower-case hex
};

// Parameters of a Digest challenge (the text after the word "Digest"):
// realm and nonce are required; qop becomes "auth" when the list offers it,
// else empty. A nonce other than the stored one restarts the nonce count.
bool http_parse_digest_params(const char* text, int len, AUTH_INFO* auth);

// First usable Digest challenge among the WWW-Authenticate headers of rsp
// (algorithm empty, MD5* or SHA-256*). Clears auth->response first.
bool http_get_digest_info(HTTPMSG* rsp, AUTH_INFO* auth);
// true when rsp offers a Basic challenge. Credentials go out in Basic form
// only then: a server that asked for Digest alone never sees the password.
bool http_has_basic_challenge(HTTPMSG* rsp);

// Counts the request, draws a new cnonce and computes auth->response for
// method and auth->uri. false for an unknown algorithm.
bool http_calc_auth_digest(AUTH_INFO* auth, const char* method);

// Authorization values without the header name and line end:
// "Digest username=..." (computes a new response) and "Basic <base64>".
// Length written, 0 when it does not fit or a field holds a control
// character (which would split the header).
int http_auth_digest_value(AUTH_INFO* auth, const char* method, char* buf, int size);
int http_auth_basic_value(const AUTH_INFO* auth, char* buf, int size);

// Unpredictable bytes from the kernel (getrandom). false when none came.
bool http_random_bytes(uint8_t* buf, int len);

// Test hook: every cnonce is this text until called again with NULL. Not for
// production use; it makes responses reproducible for known-answer checks.
void http_auth_set_fixed_cnonce(const char* cnonce);
