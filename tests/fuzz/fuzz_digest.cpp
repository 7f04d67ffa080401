// Digest challenges (RFC 7616, RFC 2617): the parameters after "Digest" as
// a server writes them (quoted and bare values, escapes, lists, unknown
// parameters, any order), then the response computed for two requests in
// a row (the nonce count) and the Authorization value built from what the
// challenge left in the record.
//
// Input: the challenge text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_util.h"
#include "http/http_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    http_auth_set_fixed_cnonce("0a4f113b");
    FuzzInput in(data, size);
    std::vector<char> text = in.text();
    AUTH_INFO auth;
    memset(&auth, 0, sizeof(auth));
    strcpy(auth.user, "admin");
    strcpy(auth.pass, "secret");
    strcpy(auth.uri, "rtsp://127.0.0.1:8554/live/trackID=0");
    if (http_parse_digest_params(text.data(), (int)size, &auth)) {
        char value[1024];
        http_auth_digest_value(&auth, "DESCRIBE", value, sizeof(value));
        http_auth_digest_value(&auth, "SETUP", value, sizeof(value));
        // A second challenge with the same nonce keeps counting.
        http_parse_digest_params(text.data(), (int)size, &auth);
        http_auth_digest_value(&auth, "PLAY", value, sizeof(value));
    }
    return 0;
}
