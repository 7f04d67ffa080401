#include "media/nal_util.h"

#include <stddef.h>
#include <string.h>

static inline bool is_startcode3(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// First 00 00 01 in [p, end), or end. memchr finds the 01 bytes (rare in
// coded data and found many bytes at a time); only there are the two bytes
// in front looked at.
static const uint8_t* find_startcode3(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) {
        return end;
    }
    const uint8_t* q = p + 2;
    while (q < end) {
        q = (const uint8_t*)memchr(q, 1, (size_t)(end - q));
        if (q == NULL) {
            return end;
        }
        if (q[-1] == 0 && q[-2] == 0) {
            return q - 2;
        }
        q++;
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

void nal_iter_init(NAL_ITER* it, const uint8_t* data, int len, int length_size)
{
    it->p = data;
    it->end = data != NULL && len > 0 ? data + len : data;
    it->length_size = length_size >= 1 && length_size <= 4 ? length_size : 0;
}

static const uint8_t* strip_trailing_zeros(const uint8_t* from, const uint8_t* to)
{
    // A NAL unit never ends in a zero byte (its RBSP ends in a stop bit):
    // zeros there belong to the next start code (trailing_zero_8bits, H.264 B.1).
    while (to > from && to[-1] == 0) {
        to--;
    }
    return to;
}

bool nal_iter_next(NAL_ITER* it, NAL_UNIT* unit)
{
    while (it->p != NULL && it->p < it->end) {
        const uint8_t* p = it->p;
        if (it->length_size > 0) {
            if (it->end - p < it->length_size) {
                it->p = it->end;
                return false;
            }
            uint32_t n = 0;
            for (int i = 0; i < it->length_size; i++) {
                n = (n << 8) | p[i];
            }
            const uint8_t* nal = p + it->length_size;
            if (n > (uint32_t)(it->end - nal)) {
                it->p = it->end;  // a length past the end: nothing after it can be trusted
                return false;
            }
            it->p = nal + n;
            if (n == 0) {
                continue;
            }
            unit->data = nal;
            unit->len = (int)n;
            unit->prefix = it->length_size;
            return true;
        }

        const uint8_t* sc = find_startcode3(p, it->end);
        const uint8_t* nal;
        bool zeros_only = true;
        for (const uint8_t* z = p; z < sc && zeros_only; z++) {
            zeros_only = *z == 0;
        }
        if (sc == it->end || !zeros_only) {
            nal = p;  // bytes in front of the first start code form a unit of their own
        } else {
            nal = sc + 3;
        }
        const uint8_t* next = nal == p ? sc : find_startcode3(nal, it->end);
        const uint8_t* stop = strip_trailing_zeros(nal, next);
        if (stop <= nal) {
            // Nothing but zeros: they go with the next start code, as a
            // unit's trailing zeros do (its prefix counts them). Without a
            // start code behind them they are the end of the data.
            it->p = nal > p ? nal : next;
            continue;
        }
        it->p = stop;
        unit->data = nal;
        unit->len = (int)(stop - nal);
        unit->prefix = (int)(nal - p);
        return true;
    }
    return false;
}

int nal_unit_type(int codec_is_hevc, const uint8_t* nal)
{
    return codec_is_hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}
