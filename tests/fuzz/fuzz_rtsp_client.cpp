// The RTSP client against a hostile server: the input is everything the
// server sends on the control connection (answers, its own requests and
// interleaved '$' frames), cut into reads of a size the input chooses. The
// session starts as the client starts one (OPTIONS goes out) and follows
// the answers through DESCRIBE or ANNOUNCE, SETUP, PLAY or RECORD,
// authentication and SRTP keys, into the depacketizers of the tracks the
// description set up.
//
// Input: a mode byte (RCUA_FUZZ_* bits; bits 4-7 pick the read size: 0 is
// everything at once, k reads of 1 << (k - 1) bytes), then the stream.
#include <stddef.h>
#include <stdint.h>

#include "rcua_harness.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_rx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    RcuaHarness h(mode & 0x0F);
    RCUA* rua = h.rua();
    if (!rtsp_send_first_options(rua)) {
        return 0;
    }
    int shift = mode >> 4;
    size_t piece = shift == 0 ? in.n : (size_t)1 << (shift - 1);
    while (in.n > 0) {
        size_t len = piece;
        const uint8_t* p = in.take(&len);
        if (rtsp_stream_feed(rua, p, (int)len) < 0) {
            break;
        }
        h.drain();
    }
    return 0;
}
