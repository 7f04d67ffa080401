// The chunked transfer coding (RFC 7230 §4.1) as a body arrives in reads of
// any size: each read is decoded in place and its body bytes closed up
// behind the ones before. What comes out can never be more than went in.
//
// Input: a byte for the read size (1 to 256), then the coded body.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "http/http_chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    size_t piece = (size_t)in.byte() + 1;
    std::vector<uint8_t> body(in.p, in.p + in.n);
    HTTP_CHUNKED c;
    http_chunked_init(&c);
    size_t out = 0;
    size_t at = 0;
    while (at < body.size()) {
        size_t len = body.size() - at < piece ? body.size() - at : piece;
        // A read lands behind the body decoded so far, as in the client.
        memmove(body.data() + out, body.data() + at, len);
        at += len;
        int n = http_chunked_decode(&c, body.data() + out, (int)len);
        if (n < 0) {
            break;
        }
        if ((size_t)n > len) {
            abort();
        }
        fuzz_touch(body.data() + out, n);
        out += n;
        if (c.state == HTTP_CHUNKED_DONE) {
            break;
        }
    }
    return 0;
}
