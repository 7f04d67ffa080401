/*
 * Tests the base64 encoder and decoder against fixed texts, destination size limits and a round
 * trip over many lengths. Encoding reports the text length without the NUL and refuses with 0 when
 * the text plus its NUL does not fit. Each decode case gives a destination size and the expected
 * return, where -1 means the destination filled before the text ended. In that case the bytes
 * already written are still checked.
 */
#include "base/base64.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct EncodeCase {
    const char* plain;
    const char* text;
};

// Each 3 input bytes become 4 characters; a 1-byte tail is padded with "==" and a 2-byte tail with
// "=", as in "f" to "Zg==" and "fo" to "Zm8=".
const EncodeCase kEncodeCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"abc", "YWJj"},
    {"foobar", "Zm9vYmFy"},
    {"user:pa ss", "dXNlcjpwYSBzcw=="},
};

TEST(Base64Encode, KnownTexts)
{
    for (const EncodeCase& c : kEncodeCases) {
        char out[64];
        // Prefilling with 'X' means EXPECT_STREQ below only passes if the encoder wrote its own
        // terminating NUL.
        memset(out, 'X', sizeof(out));
        int n = base64_encode(reinterpret_cast<const uint8_t*>(c.plain), strlen(c.plain), out,
                              sizeof(out));
        EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.plain;
        EXPECT_STREQ(out, c.text) << c.plain;
    }
}

TEST(Base64Encode, HighBytesUseWholeAlphabet)
{
    // The bits of 0xfb 0xff 0xbf split into the sextets 62, 63, 62, 63, which reach the last two
    // alphabet characters; the lone 0x00 gives "AA==".
    const uint8_t bin[] = {0xfb, 0xff, 0xbf, 0x00};
    char out[16];
    ASSERT_EQ(base64_encode(bin, sizeof(bin), out, sizeof(out)), 8);
    EXPECT_STREQ(out, "+/+/AA==");
}

// The NUL needs room too: a destination of exactly 4 * ceil(n / 3) is refused
// and nothing is written past it.
TEST(Base64Encode, DestinationMustHoldTextAndNul)
{
    const uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (unsigned n = 1; n <= sizeof(src); n++) {
        // Text length 4 * ceil(n / 3), e.g. n = 4 gives 4 * 2 = 8.
        unsigned need = 4 * ((n + 2) / 3);
        std::vector<char> exact(need, 'X');
        EXPECT_EQ(base64_encode(src, n, exact.data(), need), 0) << n;
        EXPECT_EQ(std::string(exact.data(), need), std::string(need, 'X')) << n;

        std::vector<char> fits(need + 1);
        EXPECT_EQ(base64_encode(src, n, fits.data(), need + 1), static_cast<int>(need)) << n;
        EXPECT_EQ(fits[need], '\0');
    }
    // Empty input still needs the NUL, so a 1-byte buffer is written and 0 is returned.
    char one[1] = {'X'};
    EXPECT_EQ(base64_encode(src, 0, one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    // A zero size or a null destination returns 0.
    EXPECT_EQ(base64_encode(src, 1, one, 0), 0);
    EXPECT_EQ(base64_encode(src, 1, nullptr, 16), 0);
}

struct DecodeCase {
    const char* name;
    std::string text;  // may hold NULs and bytes >= 0x80
    unsigned size;     // destination size
    int result;
    std::string bytes;
};

// These cases show that whitespace and non-alphabet bytes are skipped and that '=' closes the
// current group. In "Zm=9v", "Zm" gives 'f' and the new group "9v" gives (61 << 2) | (47 >> 4) =
// 0xf6. A NUL ends the text before the given length.
const DecodeCase kDecodeCases[] = {
    {"plain", "YWJj", 16, 3, "abc"},
    {"padding", "Zm8=", 16, 2, "fo"},
    {"unpadded tail", "Zm9vYg", 16, 4, "foob"},
    {"line breaks and blanks", "Zm9v\r\nYm\t Fy\n", 16, 6, "foobar"},
    {"non-alphabet bytes skipped", "Zm\x80\xff" "9v*", 16, 3, "foo"},
    {"equals restarts the group", "YQ==YmM=", 16, 3, "abc"},
    {"equals in mid group", "Zm=9v", 16, 2, "f\xf6"},
    {"nul ends the text", std::string("Zm9v\0YWJj", 9), 16, 3, "foo"},
    {"empty", "", 16, 0, ""},
    {"leading nul", std::string("\0YWJj", 5), 16, 0, ""},
    {"exact fit", "YWJj", 3, 3, "abc"},
    {"exact fit, padding left", "YQ==", 1, 1, "a"},
    {"exact fit, blanks left", "YWJj\r\n", 3, 3, "abc"},
    {"destination full", "YWJjZA==", 3, -1, "abc"},
    {"destination full on last group", "Zm9vYmFy", 5, -1, "fooba"},
    {"no destination", "YWJj", 0, -1, ""},
};

TEST(Base64Decode, Cases)
{
    for (const DecodeCase& c : kDecodeCases) {
        // Exact-size heap copies: the sanitizer build catches any read past
        // the length or write past the size.
        std::vector<char> in(c.text.begin(), c.text.end());
        std::vector<uint8_t> out(c.size);
        // An empty vector may have no storage, so "" and nullptr are passed in its place.
        int n = base64_decode(in.empty() ? "" : in.data(), in.size(), out.empty() ? nullptr : out.data(),
                              c.size);
        EXPECT_EQ(n, c.result) << c.name;
        // On success n bytes were produced; when the case expects -1, the whole destination is
        // compared, since it was filled before the refusal.
        size_t written = (n > 0) ? n : (c.result < 0 ? c.size : 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), written), c.bytes) << c.name;
    }
}

TEST(Base64Decode, StopsAtGivenLength)
{
    // "YWJjZGVm" limited to 4 characters.
    uint8_t out[16];
    // Only "YWJj" is read, so "ZGVm" after it has no effect.
    EXPECT_EQ(base64_decode("YWJjZGVm", 4, out, sizeof(out)), 3);
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
}

TEST(Base64, RoundTripAllLengths)
{
    std::vector<uint8_t> src(70);
    for (size_t i = 0; i < src.size(); i++) {
        src[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (unsigned n = 0; n <= src.size(); n++) {
        char text[128];
        int tn = base64_encode(src.data(), n, text, sizeof(text));
        ASSERT_EQ(tn, static_cast<int>(4 * ((n + 2) / 3)));
        std::vector<uint8_t> back(n + 1);
        // A destination of n + 1 bytes keeps every round trip away from the destination-full case.
        ASSERT_EQ(base64_decode(text, tn, back.data(), n + 1), static_cast<int>(n)) << n;
        EXPECT_EQ(memcmp(back.data(), src.data(), n), 0) << n;
    }
}

}  // namespace
