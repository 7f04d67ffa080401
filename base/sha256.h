// SHA-256 (FIPS 180-4) with the usual streaming interface, for the SHA-256
// algorithms of HTTP and RTSP Digest authentication (RFC 7616).
#pragma once

#include <stdint.h>

struct sha256_ctx {
    uint32_t count[2];  // bytes absorbed so far, low word first
    uint32_t state[8];
    uint8_t buffer[64];  // partial block, count[0] % 64 bytes valid
};

void sha256_init(sha256_ctx* ctx);
// Length 0 does nothing.
void sha256_update(sha256_ctx* ctx, const uint8_t* data, unsigned len);
// Writes the 32-byte digest; the context must be initialised again before reuse.
void sha256_final(sha256_ctx* ctx, uint8_t digest[32]);
