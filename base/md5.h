// MD5 (RFC 1321) with the usual streaming interface. Used only for the
// responses of HTTP and RTSP Digest authentication, never for integrity.
#pragma once

#include <stdint.h>

struct md5_ctx {
    uint32_t count[2];  // bytes absorbed so far, low word first
    uint32_t state[4];
    uint8_t buffer[64];  // partial block, count[0] % 64 bytes valid
};

void md5_init(md5_ctx* ctx);
// Length 0 does nothing.
void md5_update(md5_ctx* ctx, const uint8_t* data, unsigned len);
// Writes the 16-byte digest; the context must be initialised again before reuse.
void md5_final(md5_ctx* ctx, uint8_t digest[16]);
