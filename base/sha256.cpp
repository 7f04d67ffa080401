/*
 * Computes SHA-256 digests in three steps that share one context: sha256_init sets the chaining
 * words and empties the counters, sha256_update feeds each span to the shared block helper with
 * sha256_compress as its per-block step, and sha256_final pads, compresses the last block and
 * writes the state out big-endian. A finished context must be initialised again before it is
 * reused.
 */
#include "base/sha256.h"

#include <stddef.h>
#include <string.h>

#include "base/byte_order.h"
#include "base/digest_block.h"

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64
// primes, FIPS 180-4 §4.2.2.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Only n from 1 to 31 is defined, because n = 0 would shift by 32; every call here passes 2 to 25.
inline uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void sha256_compress(uint32_t state[8], const uint8_t block[64])
{
    // The first 16 schedule words are the block read big-endian; each later word mixes four
    // earlier ones, so w[16] comes from w[0], w[1], w[9] and w[14].
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        w[i] = get_be32(block + 4 * i);
    }
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    uint32_t f = state[5];
    uint32_t g = state[6];
    uint32_t h = state[7];

    // Each round builds t1 and t2 from the working words, then shifts them down one place, with t1
    // added into e and t1 + t2 becoming a.
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
        uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    // Adding the round result onto the incoming state, rather than replacing it, chains each block
    // to every block before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256_init(sha256_ctx* ctx)
{
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void sha256_update(sha256_ctx* ctx, const uint8_t* data, unsigned len)
{
    digest_block_update(ctx->count, ctx->buffer, ctx->state, sha256_compress, data, len);
}

void sha256_final(sha256_ctx* ctx, uint8_t digest[32])
{
    // The padding step returns a 64-bit value, which is stored big-endian in the last eight bytes
    // with the high word at 56, before the final compression.
    uint64_t bits = digest_block_pad(ctx->count, ctx->buffer, ctx->state, sha256_compress);
    put_be32(ctx->buffer + 56, static_cast<uint32_t>(bits >> 32));
    put_be32(ctx->buffer + 60, static_cast<uint32_t>(bits));
    sha256_compress(ctx->state, ctx->buffer);

    for (int i = 0; i < 8; i++) {
        put_be32(digest + 4 * i, ctx->state[i]);
    }
    // Digest inputs include passwords (RFC 7616 §3.4.2); leave nothing of them
    // or of the chaining words behind on the caller's stack.
    explicit_bzero(ctx, sizeof(*ctx));
}
