// The parts of a multipart/x-mixed-replace body as the MJPEG client cuts
// it while it arrives: part heads (delimiter lines with any number of
// dashes, a boundary learnt from the first one or given by the answer,
// header lines, Content-Length or none), parts that end at the next
// delimiter, heads and parts cut by the reads.
//
// Input: a mode byte (bit 0: the answer named the boundary "ffmpeg";
// bits 1-7 modulo 9: reads of 16 << that bytes), then the body.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "http/http_msg.h"
#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    char boundary[256] = "";
    if (mode & 1) {
        strcpy(boundary, "ffmpeg");
    }
    // Every prefix the client parses is copied afresh below: reads of 16
    // bytes and up keep that affordable, and the cuts still fall anywhere
    // as heads and parts move through the input.
    size_t piece = (size_t)16 << ((mode >> 1) % 9);
    std::vector<char> buf;
    buf.reserve(in.n + 1);
    MULTIPART_HEAD head;
    memset(&head, 0, sizeof(head));
    bool have_head = false;
    int scan = 0;
    while (in.n > 0) {
        size_t len = piece;
        const uint8_t* p = in.take(&len);
        buf.insert(buf.end(), p, p + len);
        int blen = (int)buf.size();
        for (;;) {
            // What the client holds, exactly: its bytes and the NUL it
            // keeps behind them; a read past that is caught.
            std::vector<char> held(blen + 1, '\0');
            memcpy(held.data(), buf.data(), blen);
            if (!have_head) {
                int r = multipart_parse_head(held.data(), blen, boundary, &head);
                if (r < 0 || head.last) {
                    return 0;
                }
                if (r == 0) {
                    break;
                }
                if (head.head_len != r || r > blen) {
                    abort();
                }
                have_head = true;
                scan = head.head_len;
            }
            int used;
            int data_len;
            if (head.has_len) {
                used = head.head_len + head.len;
                if (blen < used) {
                    break;
                }
                data_len = head.len;
            } else {
                int end = multipart_find_delimiter(held.data(), blen, scan, boundary);
                if (end < 0) {
                    scan = blen - MULTIPART_MAX_HEAD > head.head_len ? blen - MULTIPART_MAX_HEAD : head.head_len;
                    break;
                }
                if (end < head.head_len || end > blen) {
                    abort();
                }
                used = end;
                data_len = end - head.head_len;
            }
            fuzz_touch((const uint8_t*)buf.data() + head.head_len, data_len);
            buf.erase(buf.begin(), buf.begin() + used);
            blen = (int)buf.size();
            have_head = false;
        }
    }
    return 0;
}
