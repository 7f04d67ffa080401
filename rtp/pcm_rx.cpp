#include "rtp/pcm_rx.h"

bool pcm_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    return rtp_rx_init(ctx, RTP_RX_AUDIO_BUF, cb, owner);
}

void pcm_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

bool pcm_data_rx(RTP_RX_INFO* ctx)
{
    if (ctx->payload_len <= 0) {
        return false;
    }
    // A lost packet costs its own samples only: the next one carries its own
    // timestamp, so the gap stays visible to whoever plays the frames.
    return rtp_rx_deliver_copy(ctx, ctx->payload, ctx->payload_len, ctx->ts, "pcm_data_rx");
}

bool pcm_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && pcm_data_rx(ctx);
}
