/*
 * Both functions work on the caller's count, buffer and state. All data must pass through update
 * before pad, which reads the count and the buffered tail.
 */
#include "base/digest_block.h"

#include <stddef.h>
#include <string.h>

void digest_block_update(uint32_t count[2], uint8_t buffer[64], uint32_t* state,
                         digest_compress_fn compress, const uint8_t* data, unsigned len)
{
    if (len == 0 || data == NULL) {
        return;
    }

    // used must be read before count grows. It is the number of bytes of the partial block already
    // sitting in buffer.
    unsigned used = count[0] & 63;
    count[0] += len;
    // If the low word wrapped around, it is now below len, and the carry goes into the high word.
    if (count[0] < len) {
        count[1]++;
    }

    if (used) {
        unsigned room = 64 - used;
        if (len < room) {
            memcpy(buffer + used, data, len);
            return;
        }
        memcpy(buffer + used, data, room);
        compress(state, buffer);
        data += room;
        len -= room;
    }

    while (len >= 64) {
        compress(state, data);
        data += 64;
        len -= 64;
    }

    if (len) {
        memcpy(buffer, data, len);
    }
}

uint64_t digest_block_pad(const uint32_t count[2], uint8_t buffer[64], uint32_t* state,
                          digest_compress_fn compress)
{
    uint64_t bits = (((uint64_t)count[1] << 32) | count[0]) << 3;

    unsigned used = count[0] & 63;
    buffer[used++] = 0x80;
    // The 8-byte length needs room after the marker. For example, 60 bytes plus the 0x80 makes 61,
    // so that block is zero-filled and compressed, and the length goes into a fresh block.
    if (used > 56) {
        memset(buffer + used, 0, 64 - used);
        compress(state, buffer);
        used = 0;
    }
    memset(buffer + used, 0, 56 - used);
    return bits;
}
