// The srt:// URL reader that sources and destinations share (base/srt_url.h:
// stream ids with '&' inside, percent-decoded values, latency, passphrase,
// key length, connect time-out, mode) and the publishing channel's check on
// top of it (a stream id is required), with the reason in buffers of any
// size.
//
// Input: the URL text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/srt_url.h"
#include "fuzz_util.h"
#include "pusher/channel_srt.h"

namespace {

bool terminated(const char* s, size_t size)
{
    return memchr(s, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    std::vector<char> text = in.text();
    SRT_URL u;
    memset(&u, 0x5a, sizeof(u));
    char why[128];
    if (srt_url_parse(text.data(), &u, why, sizeof(why))) {
        size_t pass = strnlen(u.passphrase, sizeof(u.passphrase));
        if (u.port < 1 || u.port > 65535 || u.host[0] == '\0' || !terminated(u.host, sizeof(u.host)) ||
            !terminated(u.streamid, sizeof(u.streamid)) || pass == sizeof(u.passphrase) ||
            (pass != 0 && pass < 10) || (u.pbkeylen != -1 && u.pbkeylen != 0 && u.pbkeylen != 16 &&
                                         u.pbkeylen != 24 && u.pbkeylen != 32)) {
            __builtin_trap();
        }
    } else if (!terminated(why, sizeof(why)) || u.passphrase[0] != '\0') {
        // A refusal says why and leaves no passphrase behind.
        __builtin_trap();
    }
    srt_url_forget(&u);
    for (char c : u.passphrase) {
        if (c != '\0') {
            __builtin_trap();
        }
    }
    char small[4];
    srt_parse_destination(text.data(), &u, small, sizeof(small));
    srt_url_parse(text.data(), &u);
    return 0;
}
