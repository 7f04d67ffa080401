// Interleaved RTP packets gathered for one write: the packets of a frame go
// to the connection in one call (one system call, one hold of its send
// lock) instead of one each. The heads (prefix, RTP and payload headers, a
// few bytes) are copied; the payload slices stay where they are and must
// stay valid until the flush.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#define RTP_BATCH_IOV 128
#define RTP_BATCH_HEADS 4096
#define RTP_BATCH_BYTES (192 * 1024)

// Writes iovcnt pieces (whole packets) at once; bytes written or -1.
typedef int (*RtpBatchWrite)(const struct iovec* iov, int iovcnt, void* user);

struct RTP_BATCH {
    struct iovec iov[RTP_BATCH_IOV];
    int n;
    uint8_t heads[RTP_BATCH_HEADS];
    int head_used;
    int bytes;
};

void rtp_batch_init(RTP_BATCH* b);
// Adds one packet: iov[0] its head (copied), the others payload slices.
// Writes what was gathered first when the packet would not fit. 0, or -1
// when that write failed (the batch is empty afterwards either way).
int rtp_batch_add(RTP_BATCH* b, const struct iovec* iov, int iovcnt, RtpBatchWrite write, void* user);
// Writes what was gathered; 0 (also when nothing was) or -1.
int rtp_batch_flush(RTP_BATCH* b, RtpBatchWrite write, void* user);
