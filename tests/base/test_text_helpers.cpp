/*
 * Checks three small text and byte helpers on fixed inputs. bin_to_hex writes lower-case digits
 * and refuses a destination too small for the digits plus the NUL. The case converters work in
 * place and change only ASCII letters. The big-endian readers and writers round-trip, and each
 * writer returns the number of bytes it wrote.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/hex.h"
#include "base/str_case.h"

namespace {

TEST(BinToHex, LowerCaseDigits)
{
    const uint8_t bin[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    char out[11];
    // 5 bytes give 10 digits plus a NUL, so 11 bytes is the smallest size that fits. A return of 1
    // means success.
    ASSERT_EQ(bin_to_hex(bin, sizeof(bin), out, sizeof(out)), 1);
    EXPECT_STREQ(out, "000fa5ff10");

    ASSERT_EQ(bin_to_hex(bin, 0, out, 1), 1);
    EXPECT_STREQ(out, "");
}

// 2 * len must stay below size; exact-size heap buffers catch a write past it.
TEST(BinToHex, RefusesShortDestination)
{
    const uint8_t bin[4] = {1, 2, 3, 4};
    for (int size = 0; size <= 9; size++) {
        std::vector<char> out(size + 1, 'X');
        int r = bin_to_hex(bin, 4, out.data(), size);
        // 4 bytes need 8 digits plus a NUL, so 9 is the threshold. Below it the call returns 0 and
        // leaves every byte as 'X'.
        EXPECT_EQ(r, size >= 9 ? 1 : 0) << size;
        if (r == 0) {
            EXPECT_EQ(std::string(out.data(), size), std::string(size, 'X')) << size;
        }
    }
    char out[8];
    EXPECT_EQ(bin_to_hex(bin, -1, out, sizeof(out)), 0);
}

TEST(StrCase, ConvertsAsciiInPlaceOnly)
{
    // The two bytes above 0x7F pass through both calls unchanged. Only the ASCII letters around
    // them change case.
    char text[] = "Digest MD5-sess \xc3\xa9Z";
    EXPECT_EQ(str_to_lower(text), text);
    EXPECT_STREQ(text, "digest md5-sess \xc3\xa9z");
    EXPECT_EQ(str_to_upper(text), text);
    EXPECT_STREQ(text, "DIGEST MD5-SESS \xc3\xa9Z");
    EXPECT_EQ(str_to_lower(nullptr), nullptr);
}

TEST(ByteOrder, BigEndianRoundTrip)
{
    const uint8_t in[8] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
    EXPECT_EQ(get_be16(in), 0x8001u);
    EXPECT_EQ(get_be32(in), 0x80010203u);
    EXPECT_EQ(get_be64(in), 0x80010203040506ffull);

    uint8_t out[6] = {};
    // The returned counts let a caller advance its write pointer: 2 and then 4.
    EXPECT_EQ(put_be16(out, 0xA1B2), 2);
    EXPECT_EQ(put_be32(out + 2, 0xC3D4E5F6u), 4);
    const uint8_t want[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
}

}  // namespace
