// The two readers of srt:// URLs: the pull client's (stream ids with '&'
// inside, latency, passphrase, key length, connect time-out, mode) and
// the publishing channel's (percent-decoded stream id, the checks that
// refuse a destination at start, with the reason).
//
// Input: the URL text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "clients/srt_client.h"
#include "fuzz_util.h"
#include "pusher/channel_srt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    std::vector<char> text = in.text();
    SRT_URL u;
    memset(&u, 0, sizeof(u));
    if (srt_url_parse(text.data(), &u) && (u.port < 1 || u.port > 65535 || u.host[0] == '\0')) {
        __builtin_trap();
    }
    SRT_URL_PARAMS params;
    memset(&params, 0, sizeof(params));
    char why[128];
    srt_parse_url(text.data(), &params, why, sizeof(why));
    char small[4];
    srt_parse_url(text.data(), &params, small, sizeof(small));
    return 0;
}
