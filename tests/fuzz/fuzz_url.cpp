// URLs from the configuration and from servers (Content-Base, redirects):
// the split into scheme, credentials, host, port and path with fields of
// any size, percent-decoding, the masking of secrets in every printed URL,
// and the HTTP client's reading of an http(s) URL into a request.
//
// Input: a byte that scales the field sizes, then the URL text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/url.h"
#include "fuzz_util.h"
#include "http/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t sel = in.byte();
    std::vector<char> text = in.text();
    const char* url = text.data();

    // Field sizes from 1 byte up: a field cut anywhere must stay terminated.
    int fs = 1 + (sel & 0x3F) * 4;
    std::vector<char> scheme(fs), user(fs), pass(fs), host(fs), path(fs * 2);
    int port = 0;
    url_split(url, scheme.data(), fs, user.data(), fs, pass.data(), fs, host.data(), fs, &port, path.data(),
              fs * 2);
    for (std::vector<char>* f : {&scheme, &user, &pass, &host, &path}) {
        if (memchr(f->data(), '\0', f->size()) == NULL) {
            __builtin_trap();
        }
    }
    if (port < -1 || port > 65535) {
        __builtin_trap();
    }
    url_split(url, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, NULL, 0);

    std::vector<char> masked(fs * 4);
    url_mask_password(url, masked.data(), (int)masked.size());
    url_password_needs_encoding(url);

    int len = (int)strlen(url);
    std::vector<char> dec(len + 1);
    url_decode(dec.data(), url, len);
    url_userinfo_decode(dec.data(), (int)dec.size(), url, len);

    HTTPREQ req;
    memset(&req, 0, sizeof(req));
    http_cln_setup_url(&req, url, "user", "pass");
    return 0;
}
