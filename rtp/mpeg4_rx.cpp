/*
 * Collects the MPEG-4 Part 2 payloads of one frame in ctx->buf and delivers the frame when the
 * marker bit arrives. A payload that starts with a 00 00 01 start code may begin a frame; any
 * other payload only continues one. mpeg4_rx_set_config copies the decoder configuration to the
 * front of the buffer and records its length in buf_base.
 */
#include "rtp/mpeg4_rx.h"

#include <string.h>

#include "base/log.h"

bool mpeg4_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    return rtp_rx_init(ctx, RTP_RX_VIDEO_BUF, cb, owner);
}

void mpeg4_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

bool mpeg4_rx_set_config(RTP_RX_INFO* ctx, const uint8_t* config, int len)
{
    // The config may take at most half the buffer, which leaves at least half for frame data.
    if (ctx == NULL || ctx->buf == NULL || len < 0 || len > ctx->buf_size / 2) {
        return false;
    }
    memcpy(ctx->buf, config, len);
    ctx->buf_base = len;
    ctx->buf_len = len;
    return true;
}

bool mpeg4_data_rx(RTP_RX_INFO* ctx)
{
    const uint8_t* p = ctx->payload;
    int n = ctx->payload_len;
    if (n < 1) {
        return false;
    }
    // A frame's first packet starts with a start code (VOS, VO, VOL, GOV or
    // VOP header, RFC 6416 §5.1); a later one continues its bytes.
    bool starts = n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
    if (!rtp_rx_frame_begin(ctx, starts)) {
        return false;
    }
    if (!rtp_rx_append(ctx, p, n, false)) {
        log_print(LOG_ERROR, "%s, fragment packet too big %d!!!\r\n", "mpeg4_data_rx", ctx->buf_len + n);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    if (ctx->marker) {
        rtp_rx_frame_deliver(ctx);
    }
    return true;
}

bool mpeg4_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && mpeg4_data_rx(ctx);
}
