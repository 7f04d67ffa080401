#include "media/nal_util.h"

#include <stddef.h>
#include <string.h>

static inline bool is_startcode3(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// First 00 00 01 in [p, end), or end. Looks at four bytes at a time once p is
// aligned: a word without a zero byte cannot hold the start of a start code.
static const uint8_t* find_startcode3(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) {
        return end;
    }
    const uint8_t* last = end - 3;  // last position a start code can begin at

    while (p <= last && ((uintptr_t)p & 3) != 0) {
        if (is_startcode3(p)) {
            return p;
        }
        p++;
    }

    // Each step inspects p[0..5]: a start code beginning at any of the four
    // positions of the word needs at most two bytes beyond it.
    while (end - p >= 6) {
        uint32_t x;
        memcpy(&x, p, 4);
        if (((x - 0x01010101u) & ~x & 0x80808080u) != 0) {
            if (p[1] == 0) {
                if (p[0] == 0 && p[2] == 1) {
                    return p;
                }
                if (p[2] == 0 && p[3] == 1) {
                    return p + 1;
                }
            }
            if (p[3] == 0) {
                if (p[2] == 0 && p[4] == 1) {
                    return p + 2;
                }
                if (p[4] == 0 && p[5] == 1) {
                    return p + 3;
                }
            }
        }
        p += 4;
    }

    for (; p <= last; p++) {
        if (is_startcode3(p)) {
            return p;
        }
    }
    return end;
}

const uint8_t* nal_find_startcode(const uint8_t* p, const uint8_t* end)
{
    if (!p || !end || p >= end) {
        return end;
    }
    const uint8_t* out = find_startcode3(p, end);
    if (out < end && out > p && out[-1] == 0) {
        out--;
    }
    return out;
}

const uint8_t* nal_next_unit(const uint8_t* data, int len, int* startCodeLen, int* unitLen)
{
    int sc = 0;
    if (!data || len <= 0) {
        if (startCodeLen) {
            *startCodeLen = 0;
        }
        if (unitLen) {
            *unitLen = len > 0 ? len : 0;
        }
        return NULL;
    }

    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        sc = 4;
    } else if (len >= 3 && is_startcode3(data)) {
        sc = 3;
    }

    const uint8_t* end = data + len;
    const uint8_t* next = nal_find_startcode(data + sc, end);
    if (startCodeLen) {
        *startCodeLen = sc;
    }
    if (next >= end) {
        if (unitLen) {
            *unitLen = len;
        }
        return NULL;
    }
    if (unitLen) {
        *unitLen = (int)(next - data);
    }
    return next;
}

unsigned nal_unescape(uint8_t* dst, unsigned dstSize, const uint8_t* src, unsigned srcSize)
{
    if (!dst || !src || srcSize == 0 || dstSize < 2) {
        return 0;
    }

    unsigned out = 0;
    unsigned zeros = 0;
    for (unsigned i = 0; i < srcSize && out < dstSize; i++) {
        uint8_t b = src[i];
        // H.264 7.4.1: emulation_prevention_three_byte after two zeros
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        dst[out++] = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
}

int hevc_extract_rbsp(const uint8_t* src, int len, uint8_t* dst, int dstSize)
{
    if (!src || !dst || len <= 0 || dstSize <= 0) {
        return 0;
    }

    int out = 0;
    int i = 0;
    while (i < len && out < dstSize) {
        if (i + 2 < len && src[i] == 0 && src[i + 1] == 0) {
            if (src[i + 2] == 3) {
                dst[out++] = 0;
                if (out < dstSize) {
                    dst[out++] = 0;
                }
                i += 3;
                continue;
            }
            if (src[i + 2] <= 2) {
                break;  // the next start code (or forbidden 00 00 00/02)
            }
        }
        dst[out++] = src[i++];
    }
    return out;
}

static int first_nal_header(const uint8_t* data, int len)
{
    if (!data || len <= 0) {
        return -1;
    }
    if (data[0] != 0) {
        return data[0];
    }
    if (len >= 5 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return data[4];
    }
    if (len >= 4 && data[1] == 0 && data[2] == 1) {
        return data[3];
    }
    return -1;
}

int h264_first_nal_type(const uint8_t* data, int len)
{
    int header = first_nal_header(data, len);
    return header < 0 ? 0 : (header & 0x1F);
}

int h265_first_nal_type(const uint8_t* data, int len)
{
    int header = first_nal_header(data, len);
    return header < 0 ? 0 : ((header >> 1) & 0x3F);
}
