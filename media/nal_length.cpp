/*
 * Turns length-prefixed NAL units into Annex B. The in-place variant overwrites each prefix with a
 * start code of the same size. nal_length_rebuild writes into a separate buffer with 4-byte start
 * codes, sized by nal_length_rebuild_bound. Both walk the input with the same big-endian length
 * read and the same fit check.
 */
#include "media/nal_length.h"

#include <string.h>

#include "base/log.h"

static inline uint32_t read_length(const uint8_t* p, int lengthSize) {
    uint32_t v = 0;
    for (int i = 0; i < lengthSize; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The unit at pos is usable when its length is positive and fits in what is
// left behind the prefix; the failure line names both numbers.
static bool unit_fits(uint32_t nal, int left) {
    if (nal == 0 || nal > (uint32_t)left) {
        // A length above INT_MAX prints as -1 so that the %d argument stays a valid int.
        log_print(LOG_DEBUG, "len=%d, pkt->size=%d\r\n", nal > 0x7FFFFFFFu ? -1 : (int)nal, left);
        return false;
    }
    return true;
}

int nal_length_convert_inplace(uint8_t* data, int len, int lengthSize) {
    if (data == NULL || len < 0 || (lengthSize != 3 && lengthSize != 4)) {
        return -1;
    }
    int pos = 0;
    // A tail shorter than one prefix ends the loop without error and is left unchanged.
    while (len - pos >= lengthSize) {
        uint32_t nal = read_length(data + pos, lengthSize);
        int left = len - pos - lengthSize;
        if (!unit_fits(nal, left)) {
            return -1;
        }
        memset(data + pos, 0, (size_t)lengthSize - 1);
        data[pos + lengthSize - 1] = 1;
        // The loop advances past the prefix and the unit, so the next length is read right behind
        // this unit.
        pos += lengthSize + (int)nal;
    }
    return 0;
}

int nal_length_rebuild_bound(int len, int lengthSize) {
    if (len < 0 || lengthSize < 1 || lengthSize > 4) {
        return -1;
    }
    // Every unit holds at least one byte besides its prefix.
    int64_t units = (int64_t)len / (lengthSize + 1);
    // Example: len 10 with lengthSize 1 allows at most 5 two-byte units, each growing by 3 bytes,
    // for a bound of 25.
    int64_t bound = (int64_t)len + units * (4 - lengthSize);
    return bound > 0x7FFFFFFF ? -1 : (int)bound;
}

int nal_length_rebuild(const uint8_t* src, int len, int lengthSize, uint8_t* dst, int dstSize) {
    int bound = nal_length_rebuild_bound(len, lengthSize);
    if (src == NULL || dst == NULL || bound < 0 || dstSize < bound) {
        return -1;
    }
    int pos = 0;
    int out = 0;
    while (len - pos >= lengthSize) {
        uint32_t nal = read_length(src + pos, lengthSize);
        int left = len - pos - lengthSize;
        if (!unit_fits(nal, left)) {
            // A bad length ends the walk without failing. The bytes from here on are copied raw
            // below.
            break;
        }
        dst[out] = 0;
        dst[out + 1] = 0;
        dst[out + 2] = 0;
        dst[out + 3] = 1;
        memcpy(dst + out + 4, src + pos + lengthSize, nal);
        out += 4 + (int)nal;
        pos += lengthSize + (int)nal;
    }
    if (pos < len) {
        memcpy(dst + out, src + pos, (size_t)(len - pos));
        out += len - pos;
    }
    return out;
}
