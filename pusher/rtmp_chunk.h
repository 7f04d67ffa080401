// RTMP chunking of one message into iovecs (RTMP spec 5.3): a type-0 header
// in front of the first chunk, a one-byte type-3 header (plus the extended
// timestamp when the message has one) in front of each later chunk, the body
// itself never copied. One sendmsg can then write a whole message.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

// Headers of one message; the iovecs point into it.
struct RTMP_CHUNK_HEADERS {
    uint8_t first[16];  // basic header, 11-byte message header, extended timestamp
    int first_len;
    uint8_t cont[5];    // type-3 basic header, extended timestamp
    int cont_len;
};

// Fills out with the chunks of a message of type msg_type on chunk stream
// csid (2..63) and message stream stream_id, whose body is the concatenation
// of the nbody pieces. Returns the number of iovecs, or -1 when max_out is
// too small or the body exceeds the 24-bit message length.
int rtmp_chunk_iov(RTMP_CHUNK_HEADERS* h, int csid, uint32_t ts, int msg_type, uint32_t stream_id,
                   const struct iovec* body, int nbody, int chunk_size, struct iovec* out, int max_out);

// iovecs rtmp_chunk_iov needs at most for a body of len bytes in nbody pieces.
int rtmp_chunk_iov_bound(int len, int nbody, int chunk_size);
