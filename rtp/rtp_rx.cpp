#include "rtp/rtp_rx.h"

#include <stdlib.h>
#include <string.h>

#include "base/byte_order.h"
#include "base/log.h"

namespace {

// RFC 3550 §A.1: a packet this far ahead is a gap; one up to this far behind
// is late or duplicated; anything else is a restart of the sender.
const uint16_t k_max_dropout = 3000;
const uint16_t k_max_misorder = 100;

const uint8_t k_start_code[4] = {0, 0, 0, 1};

// Where the next frame starts: behind the bytes every frame begins with.
void reset_frame(RTP_RX_INFO* ctx)
{
    ctx->buf_len = ctx->buf_base;
    ctx->frag_open = 0;
}

}  // namespace

bool rtp_rx_init(RTP_RX_INFO* ctx, int size, RtpFrameCB cb, void* owner)
{
    if (ctx == NULL || size <= RTP_RX_HEADROOM) {
        return false;
    }
    memset(ctx, 0, sizeof(*ctx));
    ctx->mem = (uint8_t*)malloc(size);
    if (ctx->mem == NULL) {
        log_print(LOG_ERROR, "%s, malloc(%d) failed\r\n", "rtp_rx_init", size);
        return false;
    }
    ctx->buf = ctx->mem + RTP_RX_HEADROOM;
    ctx->buf_size = size - RTP_RX_HEADROOM;
    ctx->frame_cb = cb;
    ctx->owner = owner;
    return true;
}

void rtp_rx_deinit(RTP_RX_INFO* ctx)
{
    if (ctx == NULL) {
        return;
    }
    free(ctx->mem);
    memset(ctx, 0, sizeof(*ctx));
}

bool rtp_data_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    if (ctx == NULL || packet == NULL || len < 12 || (packet[0] >> 6) != 2) {
        return false;
    }
    int off = 12 + 4 * (packet[0] & 0x0f);
    if (off > len) {
        return false;
    }
    if (packet[0] & 0x10) {
        // Header extension: 16-bit profile field, 16-bit length in words.
        if (off + 4 > len) {
            return false;
        }
        off += 4 + 4 * get_be16(packet + off + 2);
        if (off > len) {
            return false;
        }
    }
    int plen = len - off;
    if (packet[0] & 0x20) {
        // The last byte counts the padding, itself included (RFC 3550 §5.1).
        int pad = packet[len - 1];
        if (pad == 0 || pad > plen) {
            return false;
        }
        plen -= pad;
    }

    uint8_t pt = packet[1] & 0x7f;
    if (!ctx->pt_known) {
        ctx->pt = pt;
        ctx->pt_known = 1;
    } else if (pt != ctx->pt) {
        return false;
    }

    uint16_t seq = get_be16(packet + 2);
    uint32_t ssrc = get_be32(packet + 8);
    // The first packet may come from the middle of a frame (we joined a
    // running stream): it is judged as if packets were missing before it.
    ctx->seq_state = ctx->seq_known ? RTP_SEQ_NEXT : RTP_SEQ_RESTART;
    if (ctx->seq_known && ssrc != ctx->ssrc) {
        log_print(LOG_WARN, "%s, prev ssrc[%u], cur ssrc[%u]!!!\r\n", "rtp_data_rx", ctx->ssrc, ssrc);
        ctx->seq_state = RTP_SEQ_RESTART;
    } else if (ctx->seq_known) {
        uint16_t delta = (uint16_t)(seq - ctx->seq);
        if (delta == 0 || delta > (uint16_t)(0 - k_max_misorder)) {
            // Its frame has been handed over or dropped already.
            log_print(LOG_DEBUG, "%s, late packet seq[%u] after [%u]\r\n", "rtp_data_rx", seq, ctx->seq);
            return false;
        }
        if (delta != 1) {
            log_print(LOG_WARN, "%s, prev seq[%u], cur seq[%u]!!!\r\n", "rtp_data_rx", ctx->seq, seq);
            ctx->seq_state = delta < k_max_dropout ? RTP_SEQ_GAP : RTP_SEQ_RESTART;
        }
    }
    ctx->seq_known = 1;
    ctx->seq = seq;
    ctx->ssrc = ssrc;
    ctx->ts = get_be32(packet + 4);
    ctx->marker = (packet[1] >> 7) & 1;
    ctx->payload = packet + off;
    ctx->payload_len = plen;
    return true;
}

bool rtp_rx_frame_begin(RTP_RX_INFO* ctx, bool first_of_frame)
{
    bool same_frame = ctx->frame_open && ctx->ts == ctx->frame_ts;
    if (ctx->seq_state != RTP_SEQ_NEXT) {
        if (same_frame) {
            rtp_rx_frame_drop(ctx);
        } else {
            // The open frame lost its tail; this one is whole only if nothing
            // of it can have been among the missing packets.
            reset_frame(ctx);
            ctx->frame_open = 1;
            ctx->frame_ts = ctx->ts;
            ctx->frame_bad = first_of_frame ? 0 : 1;
        }
    } else if (!same_frame) {
        // A new timestamp ends the open frame even when its marker never
        // came: some senders do not set it.
        if (ctx->frame_open) {
            rtp_rx_frame_deliver(ctx);
        }
        reset_frame(ctx);
        ctx->frame_open = 1;
        ctx->frame_ts = ctx->ts;
        ctx->frame_bad = 0;
    }
    if (ctx->frame_bad) {
        if (ctx->marker) {
            // The damaged frame is over; whatever comes next starts afresh.
            ctx->frame_open = 0;
        }
        return false;
    }
    return true;
}

void rtp_rx_frame_drop(RTP_RX_INFO* ctx)
{
    reset_frame(ctx);
    ctx->frame_open = 1;
    ctx->frame_ts = ctx->ts;
    ctx->frame_bad = 1;
}

void rtp_rx_frame_deliver(RTP_RX_INFO* ctx)
{
    // A unit still being collected is cut: the frame is not whole.
    if (ctx->frame_open && !ctx->frame_bad && !ctx->frag_open && ctx->buf_len > ctx->buf_base &&
        ctx->frame_cb != NULL) {
        ctx->frame_cb(ctx->buf, ctx->buf_len, ctx->frame_ts, ctx->seq, ctx->owner);
    }
    reset_frame(ctx);
    ctx->frame_open = 0;
    ctx->frame_bad = 0;
}

bool rtp_rx_deliver_copy(RTP_RX_INFO* ctx, const uint8_t* data, int len, uint32_t ts, const char* who)
{
    if (len < 0 || len > ctx->buf_size) {
        log_print(LOG_ERROR, "%s, buffer overflow! len=%d, buf_len=%d\r\n", who, len, ctx->buf_size);
        return false;
    }
    if (len > 0 && ctx->frame_cb != NULL) {
        memcpy(ctx->buf, data, len);
        ctx->frame_cb(ctx->buf, len, ts, ctx->seq, ctx->owner);
    }
    return true;
}

bool rtp_rx_append(RTP_RX_INFO* ctx, const uint8_t* data, int len, bool start_code)
{
    int need = len + (start_code ? 4 : 0);
    if (len < 0 || need > ctx->buf_size - ctx->buf_len) {
        return false;
    }
    uint8_t* p = ctx->buf + ctx->buf_len;
    if (start_code) {
        memcpy(p, k_start_code, 4);
        p += 4;
    }
    memcpy(p, data, len);
    ctx->buf_len += need;
    return true;
}

void rtp_param_cache_offer(RTP_PARAM_CACHE* cache, const uint8_t* nal, int len)
{
    if (len <= 0 || len > RTP_PARAM_SET_MAX || __atomic_load_n(&cache->len, __ATOMIC_ACQUIRE) != 0) {
        return;
    }
    memcpy(cache->data, k_start_code, 4);
    memcpy(cache->data + 4, nal, len);
    // Owners read the cache from their own thread: the length is published
    // after the bytes.
    __atomic_store_n(&cache->len, len + 4, __ATOMIC_RELEASE);
}

int rtp_param_cache_get(const RTP_PARAM_CACHE* cache, uint8_t* buf, int size)
{
    int len = __atomic_load_n(&cache->len, __ATOMIC_ACQUIRE);
    if (len <= 0 || buf == NULL || len > size) {
        return 0;
    }
    memcpy(buf, cache->data, len);
    return len;
}
