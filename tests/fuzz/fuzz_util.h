// What the fuzz targets share: the message pools as the daemon creates them,
// a reader that takes the choices a target makes (a mode, a piece size) from
// the front of the input so that the fuzzer steers them too, and a sink
// that reads every byte handed out (a frame reaching past its buffer is
// then caught by the sanitizer where it is delivered).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/sys_buf.h"
#include "http/http_msg.h"

// The daemon's unit count of its message pools.
constexpr int FUZZ_POOL_UNITS = 8;

// The line and HTTP message pools (a pool that exists is kept).
inline void fuzz_init_pools()
{
    sys_buf_init(FUZZ_POOL_UNITS);
    http_msg_buf_init(FUZZ_POOL_UNITS);
}

// Takes bytes from the front of the input; past the end it gives zeros.
struct FuzzInput {
    const uint8_t* p;
    size_t n;

    FuzzInput(const uint8_t* data, size_t size) : p(data), n(size) {}

    uint8_t byte()
    {
        if (n == 0) {
            return 0;
        }
        n--;
        return *p++;
    }
    uint16_t u16()
    {
        uint16_t hi = byte();
        return (uint16_t)(hi << 8 | byte());
    }
    // The next len bytes (fewer at the end); advances.
    const uint8_t* take(size_t* len)
    {
        const uint8_t* at = p;
        if (*len > n) {
            *len = n;
        }
        p += *len;
        n -= *len;
        return at;
    }
    // The rest as a NUL-terminated text the parser may write into.
    std::vector<char> text() const
    {
        std::vector<char> t(p, p + n);
        t.push_back('\0');
        return t;
    }
};

// Reads all len bytes; the sum keeps the reads from being optimised away.
inline void fuzz_touch(const uint8_t* data, long len)
{
    uint8_t sum = 0;
    for (long i = 0; i < len; i++) {
        sum = (uint8_t)(sum + data[i]);
    }
    __asm__ volatile("" : : "r"(sum));
}
