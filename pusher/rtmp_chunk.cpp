#include "pusher/rtmp_chunk.h"

#include <string.h>

#include "base/byte_order.h"

// Timestamps from 0xFFFFFF up travel in a 4-byte extended field (RTMP spec
// 5.3.1.3), repeated behind every type-3 header of the message.
static const uint32_t EXTENDED_TS = 0xFFFFFF;
static const int MAX_MESSAGE = 0xFFFFFF;

int rtmp_chunk_iov_bound(int len, int nbody, int chunk_size)
{
    if (chunk_size < 1) {
        return -1;
    }
    int chunks = len <= 0 ? 1 : (len + chunk_size - 1) / chunk_size;
    // Each chunk: its header, and a piece boundary may fall into it.
    return 2 * chunks + nbody;
}

int rtmp_chunk_iov(RTMP_CHUNK_HEADERS* h, int csid, uint32_t ts, int msg_type, uint32_t stream_id,
                   const struct iovec* body, int nbody, int chunk_size, struct iovec* out, int max_out)
{
    if (csid < 2 || csid > 63 || chunk_size < 1) {
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < nbody; i++) {
        total += body[i].iov_len;
    }
    if (total > (size_t)MAX_MESSAGE) {
        return -1;
    }
    bool ext = ts >= EXTENDED_TS;
    uint8_t* p = h->first;
    *p++ = (uint8_t)csid;  // fmt 0
    put_be24(p, ext ? EXTENDED_TS : ts);
    p += 3;
    put_be24(p, (uint32_t)total);
    p += 3;
    *p++ = (uint8_t)msg_type;
    // The message stream id alone is little-endian (RTMP spec 5.3.1.2.1).
    p[0] = (uint8_t)stream_id;
    p[1] = (uint8_t)(stream_id >> 8);
    p[2] = (uint8_t)(stream_id >> 16);
    p[3] = (uint8_t)(stream_id >> 24);
    p += 4;
    if (ext) {
        put_be32(p, ts);
        p += 4;
    }
    h->first_len = (int)(p - h->first);
    h->cont[0] = (uint8_t)(0xC0 | csid);
    h->cont_len = 1;
    if (ext) {
        put_be32(h->cont + 1, ts);
        h->cont_len = 5;
    }

    int n = 0;
    if (n >= max_out) {
        return -1;
    }
    out[n].iov_base = h->first;
    out[n].iov_len = (size_t)h->first_len;
    n++;
    int room = chunk_size;  // body bytes the current chunk still takes
    for (int i = 0; i < nbody; i++) {
        const uint8_t* src = (const uint8_t*)body[i].iov_base;
        size_t left = body[i].iov_len;
        while (left > 0) {
            if (room == 0) {
                if (n >= max_out) {
                    return -1;
                }
                out[n].iov_base = h->cont;
                out[n].iov_len = (size_t)h->cont_len;
                n++;
                room = chunk_size;
            }
            size_t take = left < (size_t)room ? left : (size_t)room;
            if (n >= max_out) {
                return -1;
            }
            out[n].iov_base = (void*)src;
            out[n].iov_len = take;
            n++;
            src += take;
            left -= take;
            room -= (int)take;
        }
    }
    return n;
}
