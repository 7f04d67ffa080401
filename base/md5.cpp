/*
 * Computes MD5 digests. md5_init loads the chaining values, and md5_update passes bytes to
 * digest_block_update, which buffers them and runs md5_compress on each full 64-byte block.
 * md5_final then pads, appends the bit length and writes out the four state words. Calls go init,
 * any number of updates, then final; final wipes the context, so hashing again needs a new
 * md5_init.
 */
#include "base/md5.h"

#include <stddef.h>
#include <string.h>

#include "base/digest_block.h"

namespace {

// floor(abs(sin(i + 1)) * 2^32), RFC 1321 §3.4.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round rotation amounts, four per round repeated over the round's 16 steps.
const int kShift[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

// n comes from kShift and is always between 4 and 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Bytes 01 02 03 04 give 0x04030201, because the message words are read little-endian.
inline uint32_t get_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void md5_compress(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = get_le32(block + 4 * i);
    }

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];

    // Each of the 64 steps shifts the roles of the registers (d takes c, c takes b, a takes the
    // old d) instead of unrolling. The round picks the boolean function, the order of message
    // words and the row of kShift; for example, i = 5 rotates by kShift[0][1] = 12.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        int round = i >> 4;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // For i = 17 this gives (85 + 1) & 15 = 6, so step 17 reads x[6]; step 16 reads x[1].
            g = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[round][i & 3]);
        a = t;
    }

    // Adding the block's result to the incoming state, modulo 2^32, chains each block to the ones
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_init(md5_ctx* ctx)
{
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void md5_update(md5_ctx* ctx, const uint8_t* data, unsigned len)
{
    digest_block_update(ctx->count, ctx->buffer, ctx->state, md5_compress, data, len);
}

void md5_final(md5_ctx* ctx, uint8_t digest[16])
{
    uint64_t bits = digest_block_pad(ctx->count, ctx->buffer, ctx->state, md5_compress);
    // The low and high words of the bit count fill bytes 56 to 63, the last eight of the final
    // block, before it is compressed.
    put_le32(ctx->buffer + 56, static_cast<uint32_t>(bits));
    put_le32(ctx->buffer + 60, static_cast<uint32_t>(bits >> 32));
    md5_compress(ctx->state, ctx->buffer);

    for (int i = 0; i < 4; i++) {
        put_le32(digest + 4 * i, ctx->state[i]);
    }
    // Digest inputs include passwords (RFC 7616 §3.4.2); leave nothing of them
    // or of the chaining words behind on the caller's stack.
    explicit_bzero(ctx, sizeof(*ctx));
}
