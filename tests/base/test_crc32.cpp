/*
 * Checks calc_crc32 against a bit-at-a-time CRC defined here, which starts from all ones, shifts
 * MSB first with polynomial 0x04C11DB7 and applies no final XOR. It also checks fixed values, the
 * empty-input result, the zero remainder of a section followed by its own CRC, and agreement over
 * many lengths.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base/byte_order.h"

namespace {

// Bit-at-a-time reference, independent of the table.
uint32_t crc32_mpeg2_bitwise(const uint8_t* data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        // Each byte enters the top 8 bits, and each of its 8 shifts either just shifts the
        // register or also XORs in the polynomial when the top bit was set.
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

struct CrcCase {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
};

TEST(CalcCrc32, KnownValues)
{
    const CrcCase cases[] = {
        // The catalogue check value of CRC-32/MPEG-2.
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0376E6E7u},
        {"one zero byte", {0x00}, crc32_mpeg2_bitwise((const uint8_t*)"\0", 1)},
        {"PAT section",
         {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20},
         0xA2C32941u},
    };
    for (const CrcCase& c : cases) {
        EXPECT_EQ(calc_crc32(c.data.data(), c.data.size()), c.crc) << c.name;
        EXPECT_EQ(crc32_mpeg2_bitwise(c.data.data(), c.data.size()), c.crc) << c.name;
    }
}

TEST(CalcCrc32, EmptyInputGivesInitialValue)
{
    const uint8_t b = 1;
    // A zero or negative length or a null pointer leaves the register at its starting value.
    EXPECT_EQ(calc_crc32(&b, 0), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32(&b, -5), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32(nullptr, 4), 0xFFFFFFFFu);
}

// What a demultiplexer checks: a section followed by its CRC, big-endian,
// leaves a remainder of 0.
TEST(CalcCrc32, SectionWithItsCrcChecksToZero)
{
    uint8_t pat[16] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20};
    // put_be32 reports 4 bytes written. Because no final XOR is applied, running the CRC over the
    // data plus its big-endian CRC gives 0.
    EXPECT_EQ(put_be32(pat + 12, calc_crc32(pat, 12)), 4);
    EXPECT_EQ(calc_crc32(pat, sizeof(pat)), 0u);
    // A single flipped bit must break the zero remainder.
    pat[9] ^= 0x01;
    EXPECT_NE(calc_crc32(pat, sizeof(pat)), 0u);
}

TEST(CalcCrc32, MatchesBitwiseReferenceOnAllByteValues)
{
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>((i * 151 + 7) ^ (i >> 3));
    }
    // Steps of 37 give the lengths 1, 38, 75, and so on up to 593.
    for (size_t n = 1; n <= data.size(); n += 37) {
        EXPECT_EQ(calc_crc32(data.data(), n), crc32_mpeg2_bitwise(data.data(), n)) << n;
    }
}

}  // namespace
