// MSB-first bit reader over a byte buffer for parameter-set parsing. Reads
// past the end deliver zero bits instead of failing, so a truncated parameter
// set parses as if padded with zeros; callers range-check what they use.
#pragma once

#include <stdint.h>

struct BIT_READER {
    const uint8_t* data;
    uint64_t size_bits;
    uint64_t pos;  // in bits; may run past size_bits
};

static inline void bit_reader_init(BIT_READER* br, const uint8_t* data, int len)
{
    br->data = data;
    br->size_bits = (data && len > 0) ? (uint64_t)len * 8 : 0;
    br->pos = 0;
}

static inline uint32_t bit_read_bit(BIT_READER* br)
{
    uint32_t bit = 0;
    if (br->pos < br->size_bits) {
        bit = (br->data[br->pos >> 3] >> (7 - (br->pos & 7))) & 1;
    }
    br->pos++;
    return bit;
}

// n from 0 to 32.
static inline uint32_t bit_read_bits(BIT_READER* br, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v = (v << 1) | bit_read_bit(br);
    }
    return v;
}

// n from 0 to 64.
static inline uint64_t bit_read_bits64(BIT_READER* br, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = (v << 1) | bit_read_bit(br);
    }
    return v;
}

static inline void bit_skip_bits(BIT_READER* br, uint32_t n)
{
    br->pos += n;
}

// ue(v), H.264 clause 9.1. At most 32 leading zeros are counted; a code that
// does not fit 32 bits (only possible on corrupt or truncated data) reads as
// 0xFFFFFFFF so that range checks reject it.
static inline uint32_t bit_read_ue(BIT_READER* br)
{
    int zeros = 0;
    while (zeros < 32 && bit_read_bit(br) == 0) {
        zeros++;
    }
    if (zeros == 32) {
        return 0xFFFFFFFFu;
    }
    uint64_t v = ((uint64_t)1 << zeros) - 1 + bit_read_bits(br, zeros);
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)v;
}

// se(v), H.264 clause 9.1.1, saturated to the int32 range.
static inline int32_t bit_read_se(BIT_READER* br)
{
    uint32_t k = bit_read_ue(br);
    if (k & 1) {
        uint64_t v = ((uint64_t)k + 1) / 2;
        return v > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)v;
    }
    return -(int32_t)(k / 2);
}
