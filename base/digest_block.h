// The 64-byte block buffering that MD5 and SHA-256 share: both absorb the
// message in 512-bit blocks and end it with 0x80, zeros and the 64-bit bit
// count (RFC 1321 §3.1-3.2, FIPS 180-4 §5.1.1); only the byte order of that
// count and of the words tells them apart.
#pragma once

#include <stdint.h>

// One hash's compression function over one 64-byte block.
typedef void (*digest_compress_fn)(uint32_t* state, const uint8_t* block);

// Absorbs len bytes: fills the partial block in buffer, compresses every
// whole block straight from data and keeps the rest. count holds the bytes
// absorbed so far, low word first; buffer holds count[0] % 64 of them.
void digest_block_update(uint32_t count[2], uint8_t buffer[64], uint32_t* state,
                         digest_compress_fn compress, const uint8_t* data, unsigned len);

// Pads the last block up to its length field (a block left without room for
// it is compressed first) and returns the message length in bits modulo
// 2^64. The caller stores it in bytes 56 to 63 in its own byte order and
// compresses the block.
uint64_t digest_block_pad(const uint32_t count[2], uint8_t buffer[64], uint32_t* state,
                          digest_compress_fn compress);
