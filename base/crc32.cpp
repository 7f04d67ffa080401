/*
 * Builds the 256-entry table at compile time, then updates the CRC one byte per table lookup.
 */
#include "base/crc32.h"

#include <stddef.h>

namespace {

struct Crc32Table {
    uint32_t v[256];
};

constexpr Crc32Table make_table()
{
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; bit++) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        }
        t.v[i] = c;
    }
    return t;
}

constexpr Crc32Table kTable = make_table();

}  // namespace

uint32_t calc_crc32(const uint8_t* data, int len)
{
    uint32_t crc = 0xFFFFFFFFu;
    if (data == NULL || len < 1) {
        return crc;
    }
    for (int i = 0; i < len; i++) {
        // The top byte of crc XOR the data byte selects an entry that applies eight shift steps at
        // once.
        crc = (crc << 8) ^ kTable.v[((crc >> 24) ^ data[i]) & 0xff];
    }
    return crc;
}
