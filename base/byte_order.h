// Big-endian (network order) access to unaligned bytes.
#pragma once

#include <stdint.h>

inline uint16_t get_be16(const uint8_t* p)
{
    // p[0] is promoted to int before the shift, so its bits survive. For example, bytes 0x12 0x34
    // give 0x1234.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_be32(const uint8_t* p)
{
    // Each byte is widened to uint32_t before shifting, because shifting a promoted byte of 0x80
    // or more left by 24 would overflow int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t get_be64(const uint8_t* p)
{
    // The first four bytes form the high word.
    return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}

// Each returns the number of bytes written.
inline int put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return 2;
}

inline int put_be24(uint8_t* p, uint32_t v)
{
    // Only the low 24 bits of v are stored, and the top byte is dropped.
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    return 3;
}

inline int put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return 4;
}
