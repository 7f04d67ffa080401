/*
 * Writes two lower-case digits per byte, high nibble first, then a NUL.
 */
#include "base/hex.h"

#include <stddef.h>

int bin_to_hex(const uint8_t* bin, int len, char* dst, int size)
{
    static const char kDigits[] = "0123456789abcdef";

    if (dst == NULL || size <= 0 || len < 0 || (bin == NULL && len > 0)) {
        return 0;
    }
    // 2ll avoids int overflow for large len. For example, 16 bytes need a size of at least 33.
    if (2ll * len >= size) {
        return 0;
    }

    for (int i = 0; i < len; i++) {
        dst[2 * i] = kDigits[bin[i] >> 4];
        dst[2 * i + 1] = kDigits[bin[i] & 0x0f];
    }
    dst[2 * len] = '\0';
    return 1;
}
