#include "base/base64.h"

#include <stddef.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of an alphabet character, -1 for anything else (bytes >= 0x80
// included, so signed char never indexes anything).
int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int base64_encode(const uint8_t* src, unsigned len, char* dst, unsigned size)
{
    if (dst == NULL || size == 0 || (src == NULL && len > 0)) {
        return 0;
    }

    // 64-bit so that a length near 4 GiB cannot wrap the comparison.
    uint64_t need = 4ull * ((static_cast<uint64_t>(len) + 2) / 3);
    if (static_cast<uint64_t>(size) - 1 < need || need > 0x7fffffffull) {
        return 0;
    }

    char* out = dst;
    unsigned i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (static_cast<uint32_t>(src[i]) << 16) | (src[i + 1] << 8) | src[i + 2];
        *out++ = kAlphabet[(v >> 18) & 0x3f];
        *out++ = kAlphabet[(v >> 12) & 0x3f];
        *out++ = kAlphabet[(v >> 6) & 0x3f];
        *out++ = kAlphabet[v & 0x3f];
    }

    unsigned rest = len - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint32_t>(src[i]) << 16;
        if (rest == 2) {
            v |= src[i + 1] << 8;
        }
        *out++ = kAlphabet[(v >> 18) & 0x3f];
        *out++ = kAlphabet[(v >> 12) & 0x3f];
        *out++ = (rest == 2) ? kAlphabet[(v >> 6) & 0x3f] : '=';
        *out++ = '=';
    }

    *out = '\0';
    return static_cast<int>(out - dst);
}

int base64_decode(const char* src, unsigned len, uint8_t* dst, unsigned size)
{
    if (src == NULL || len == 0 || src[0] == '\0') {
        return 0;
    }
    if (dst == NULL) {
        size = 0;
    }

    unsigned in = 0;
    unsigned out = 0;
    int state = 0;  // position of the next character inside its group of four
    int prev = 0;   // 6-bit value of the previous character of the group

    while (in < len && out < size) {
        unsigned char c = static_cast<unsigned char>(src[in]);
        if (c == '\0') {
            return static_cast<int>(out);
        }
        in++;

        if (c == '=') {
            state = 0;
            continue;
        }
        int v = b64_value(c);
        if (v < 0) {
            continue;
        }

        switch (state) {
        case 0:
            break;
        case 1:
            dst[out++] = static_cast<uint8_t>((prev << 2) | (v >> 4));
            break;
        case 2:
            dst[out++] = static_cast<uint8_t>((prev << 4) | (v >> 2));
            break;
        default:
            dst[out++] = static_cast<uint8_t>((prev << 6) | v);
            break;
        }
        prev = v;
        state = (state + 1) & 3;
    }

    // The destination is full: only padding, blanks or the end may be left.
    // Padding after an exactly fitting group is consumed input, not overflow.
    for (; in < len && src[in] != '\0'; in++) {
        if (b64_value(static_cast<unsigned char>(src[in])) >= 0) {
            return -1;
        }
    }
    return static_cast<int>(out);
}
