// RTSP over WebSocket against a hostile server: the input is what arrives
// on the upgraded connection (frames of any opcode, length form and mask,
// cut into reads of a size the input chooses). Each read goes through the
// tunnel's frame handling (RFC 6455 §5) into the RTSP client's control
// stream, a ping is answered on the connection.
//
// Input: a mode byte (RCUA_FUZZ_* bits; bits 4-7 pick the read size as in
// fuzz_rtsp_client), then the bytes of the connection.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rcua_harness.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_ws_tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    RcuaHarness h(mode & 0x0F);
    RCUA* rua = h.rua();
    if (!h.use_websocket() || !rtsp_send_first_options(rua)) {
        return 0;
    }
    int shift = mode >> 4;
    size_t piece = shift == 0 ? in.n : (size_t)1 << (shift - 1);
    while (in.n > 0) {
        size_t len = piece;
        const uint8_t* p = in.take(&len);
        int room = rua->ws_buf_size - rua->ws_buf_len;
        if ((int)len > room) {
            break;  // the tunnel ends such a connection
        }
        memcpy(rua->ws_buf + rua->ws_buf_len, p, len);
        rua->ws_buf_len += (int)len;
        if (!rtsp_ws_data_process(rua)) {
            break;
        }
        h.drain();
    }
    return 0;
}
