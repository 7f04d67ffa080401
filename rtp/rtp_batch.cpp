/*
 * Gathers packets into b->iov, copying each head into the heads arena, and writes them in one call
 * when a limit would be crossed or on rtp_batch_flush.
 */
#include "rtp/rtp_batch.h"

#include <string.h>

void rtp_batch_init(RTP_BATCH* b)
{
    b->n = 0;
    b->head_used = 0;
    b->bytes = 0;
}

int rtp_batch_flush(RTP_BATCH* b, RtpBatchWrite write, void* user)
{
    if (b->n == 0) {
        return 0;
    }
    int ret = write(b->iov, b->n, user);
    // The batch is emptied even when the write fails, so failed packets are not retried.
    rtp_batch_init(b);
    return ret < 0 ? -1 : 0;
}

int rtp_batch_add(RTP_BATCH* b, const struct iovec* iov, int iovcnt, RtpBatchWrite write, void* user)
{
    int head = (int)iov[0].iov_len;
    int len = 0;
    for (int i = 0; i < iovcnt; i++) {
        len += (int)iov[i].iov_len;
    }
    if (iovcnt > RTP_BATCH_IOV || head > RTP_BATCH_HEADS || len > RTP_BATCH_BYTES) {
        // Larger than a batch: goes alone.
        if (rtp_batch_flush(b, write, user) < 0) {
            return -1;
        }
        return write(iov, iovcnt, user) < 0 ? -1 : 0;
    }
    // Exceeding any one of the three limits (pieces, head bytes, total bytes) writes the batch
    // first.
    if ((b->n + iovcnt > RTP_BATCH_IOV || b->head_used + head > RTP_BATCH_HEADS || b->bytes + len > RTP_BATCH_BYTES) &&
        rtp_batch_flush(b, write, user) < 0) {
        return -1;
    }
    // Head copies stay valid until a flush resets head_used.
    uint8_t* copy = b->heads + b->head_used;
    memcpy(copy, iov[0].iov_base, (size_t)head);
    b->head_used += head;
    b->iov[b->n].iov_base = copy;
    b->iov[b->n].iov_len = (size_t)head;
    b->n++;
    for (int i = 1; i < iovcnt; i++) {
        b->iov[b->n++] = iov[i];
    }
    b->bytes += len;
    return 0;
}
