/*
 * Tests the md5 and sha256 modules against known vectors and OpenSSL's EVP_Digest, across many
 * chunked updates, and over byte counts past 32 bits. Md5 and Sha256 give both digests the same
 * static interface, so the templates and typed tests run unchanged on each. The tests read and set
 * the contexts' count[0] and count[1] as the low and high words of the byte count, and their state
 * words as the chaining value.
 */
#include "base/md5.h"
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "base/hex.h"

namespace {

std::string to_hex(const uint8_t* bin, int len)
{
    // 64 hex characters for the larger digest plus the NUL; bin_to_hex returns 1 when it succeeds.
    char text[2 * 32 + 1];
    EXPECT_EQ(bin_to_hex(bin, len, text, sizeof(text)), 1);
    return text;
}

// The two digests behind one shape, so every test runs on both.
struct Md5 {
    static constexpr int kSize = 16;
    using Ctx = md5_ctx;
    static void init(Ctx* c) { md5_init(c); }
    static void update(Ctx* c, const uint8_t* d, unsigned n) { md5_update(c, d, n); }
    static void final(Ctx* c, uint8_t* out) { md5_final(c, out); }
    static const EVP_MD* evp() { return EVP_md5(); }
    // The chaining words as they appear in a digest.
    static void state_bytes(const Ctx& c, uint8_t* out)
    {
        // MD5 words are emitted little-endian, so 0x11223344 becomes 44 33 22 11.
        for (int i = 0; i < 4; i++) {
            for (int b = 0; b < 4; b++) {
                out[4 * i + b] = static_cast<uint8_t>(c.state[i] >> (8 * b));
            }
        }
    }
    static void put_bit_length(uint8_t* p, uint64_t bits)
    {
        // The bit length is placed little-endian in the last 8 bytes of the padding block.
        for (int b = 0; b < 8; b++) {
            p[b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
};

struct Sha256 {
    static constexpr int kSize = 32;
    using Ctx = sha256_ctx;
    static void init(Ctx* c) { sha256_init(c); }
    static void update(Ctx* c, const uint8_t* d, unsigned n) { sha256_update(c, d, n); }
    static void final(Ctx* c, uint8_t* out) { sha256_final(c, out); }
    static const EVP_MD* evp() { return EVP_sha256(); }
    static void state_bytes(const Ctx& c, uint8_t* out)
    {
        for (int i = 0; i < 8; i++) {
            for (int b = 0; b < 4; b++) {
                // SHA-256 words are emitted big-endian, so 0x11223344 becomes 11 22 33 44.
                out[4 * i + b] = static_cast<uint8_t>(c.state[i] >> (24 - 8 * b));
            }
        }
    }
    static void put_bit_length(uint8_t* p, uint64_t bits)
    {
        for (int b = 0; b < 8; b++) {
            // The bit length is placed big-endian here.
            p[b] = static_cast<uint8_t>(bits >> (56 - 8 * b));
        }
    }
};

template <typename D>
std::string digest_once(const uint8_t* data, size_t len)
{
    typename D::Ctx ctx;
    D::init(&ctx);
    D::update(&ctx, data, static_cast<unsigned>(len));
    uint8_t out[D::kSize];
    D::final(&ctx, out);
    return to_hex(out, D::kSize);
}

template <typename D>
std::string digest_in_pieces(const uint8_t* data, size_t len, size_t piece)
{
    typename D::Ctx ctx;
    D::init(&ctx);
    // The last piece takes what is left, e.g. length 130 in pieces of 64 gives 64, 64 and 2.
    for (size_t off = 0; off < len; off += piece) {
        size_t n = len - off < piece ? len - off : piece;
        D::update(&ctx, data + off, static_cast<unsigned>(n));
        // Empty updates between the pieces must change nothing.
        D::update(&ctx, data + off, 0);
    }
    uint8_t out[D::kSize];
    D::final(&ctx, out);
    return to_hex(out, D::kSize);
}

template <typename D>
std::string digest_openssl(const uint8_t* data, size_t len)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned out_len = 0;
    // A NULL engine selects the default implementation; 1 means success.
    EXPECT_EQ(EVP_Digest(data, len, out, &out_len, D::evp(), NULL), 1);
    EXPECT_EQ(out_len, static_cast<unsigned>(D::kSize));
    return to_hex(out, D::kSize);
}

std::string digest_text(const std::string& text, bool sha)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    // The sha flag picks the digest, so one table holds vectors for both.
    return sha ? digest_once<Sha256>(p, text.size()) : digest_once<Md5>(p, text.size());
}

struct KnownCase {
    bool sha;
    std::string text;
    const char* hex;
};

// RFC 1321 §A.5 test suite and the FIPS 180-2 Appendix B examples.
const KnownCase kKnown[] = {
    {false, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {false, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {false, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {false, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {false, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {false, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {false,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {false, std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    {true, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {true, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {true, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {true,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {true, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, KnownVectors)
{
    for (const KnownCase& c : kKnown) {
        EXPECT_EQ(digest_text(c.text, c.sha), c.hex)
            << (c.sha ? "sha256 of " : "md5 of ") << c.text.substr(0, 40) << " ("
            << c.text.size() << " bytes)";
    }
}

// Digest authentication hashes "user:realm:password" and friends; one such
// line checked against the RFC 2617 §3.5 example (HA1 of Mufasa).
TEST(Digest, Rfc2617Ha1)
{
    // HA1 is the MD5 of this colon-joined line.
    EXPECT_EQ(digest_text("Mufasa:testrealm@host.com:Circle Of Life", false),
              "939e7578ed9e3c518a452acee763bce9");
}

template <typename D>
class DigestStreaming : public ::testing::Test {};

using DigestTypes = ::testing::Types<Md5, Sha256>;
TYPED_TEST_SUITE(DigestStreaming, DigestTypes);

// Pieces around the 56-byte padding boundary and the 64-byte block, over
// lengths that put the final partial block on every side of both.
TYPED_TEST(DigestStreaming, PiecesMatchOneCallAndOpenssl)
{
    // A fixed seed keeps the data, and any failure, reproducible.
    std::mt19937 rng(20240611);
    std::vector<uint8_t> data(1200);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(rng());
    }

    std::vector<size_t> lengths;
    // Lengths 0 to 200 cover every remainder mod 64 over three blocks, on both sides of byte 56.
    for (size_t n = 0; n <= 200; n++) {
        lengths.push_back(n);
    }
    for (size_t n : {255u, 256u, 257u, 511u, 1000u, 1023u, 1024u, 1200u}) {
        lengths.push_back(n);
    }

    // Piece sizes just below, at and above 56 and 64 make updates end on and across those
    // boundaries.
    const size_t kPieces[] = {1, 55, 56, 63, 64, 65};
    for (size_t len : lengths) {
        std::string once = digest_once<TypeParam>(data.data(), len);
        ASSERT_EQ(once, digest_openssl<TypeParam>(data.data(), len)) << "length " << len;
        for (size_t piece : kPieces) {
            ASSERT_EQ(digest_in_pieces<TypeParam>(data.data(), len, piece), once)
                << "length " << len << " in pieces of " << piece;
        }
    }
}

// The byte count crosses 2^32 in the low word and must carry.
TYPED_TEST(DigestStreaming, ByteCountCarriesIntoHighWord)
{
    typename TypeParam::Ctx ctx;
    TypeParam::init(&ctx);
    // 0xffffffc0 + 64 = 0x100000000, so the low word wraps to 0 and the high word must become 1.
    ctx.count[0] = 0xffffffc0u;
    uint8_t block[64] = {};
    TypeParam::update(&ctx, block, 64);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

// The length field of the padding, for byte counts whose bit count no longer
// fits 32 bits: the digest after n bytes (n a multiple of 64, so the final
// block is padding only) equals the chaining state after compressing that
// padding block by hand.
TYPED_TEST(DigestStreaming, BitLengthUsesAll64Bits)
{
    // Every count is a multiple of 64. 0x20000000 bytes is the first count whose bit count needs
    // more than 32 bits.
    const uint64_t kCounts[] = {0, 64, 0x20000000ull, 0xffffffc0ull, 0x100000000ull,
                                0x123456789abcdec0ull};
    for (uint64_t count : kCounts) {
        typename TypeParam::Ctx ctx;
        TypeParam::init(&ctx);
        // With no data buffered and the chaining state still initial, final compresses exactly one
        // block of padding.
        ctx.count[0] = static_cast<uint32_t>(count);
        ctx.count[1] = static_cast<uint32_t>(count >> 32);
        uint8_t got[TypeParam::kSize];
        TypeParam::final(&ctx, got);

        // The padding block is 0x80, then zeros, then the bit length at offset 56.
        uint8_t pad[64] = {0x80};
        // Shifting by 3 turns bytes into bits, keeping the low 64 bits as the padding does.
        TypeParam::put_bit_length(pad + 56, count << 3);
        typename TypeParam::Ctx ref;
        TypeParam::init(&ref);
        // A full 64-byte update compresses the block at once, and state_bytes reads the chaining
        // words in the digest's byte order.
        TypeParam::update(&ref, pad, 64);
        uint8_t want[TypeParam::kSize];
        TypeParam::state_bytes(ref, want);

        EXPECT_EQ(to_hex(got, TypeParam::kSize), to_hex(want, TypeParam::kSize))
            << "byte count 0x" << std::hex << count;
    }
}

}  // namespace
