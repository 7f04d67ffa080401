/*
 * Collects ONVIF metadata documents. onvif_rtp_rx checks the RTP header, then onvif_data_rx
 * appends the payload under rtp_rx_frame_begin's timestamp and loss rules, and delivers the
 * document on the marker. A packet that opens with the XML declaration or the root element counts
 * as a frame start, so after a loss a document beginning in that packet is kept.
 */
#include "rtp/onvif_rx.h"

#include <string.h>

#include "base/log.h"

namespace {

// A document starts with its XML declaration or its root element.
bool starts_document(const uint8_t* p, int n)
{
    static const char* const k_starts[] = {"<?xml", "<tt:MetadataStream"};
    for (const char* s : k_starts) {
        int len = (int)strlen(s);
        if (n >= len && memcmp(p, s, len) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool onvif_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    // With the audio-sized buffer, a document must fit in 8192 bytes minus the headroom.
    return rtp_rx_init(ctx, RTP_RX_AUDIO_BUF, cb, owner);
}

void onvif_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

bool onvif_data_rx(RTP_RX_INFO* ctx)
{
    const uint8_t* p = ctx->payload;
    int n = ctx->payload_len;
    if (n <= 0 || !rtp_rx_frame_begin(ctx, starts_document(p, n))) {
        return false;
    }
    if (!rtp_rx_append(ctx, p, n, false)) {
        log_print(LOG_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "onvif_data_rx",
                  ctx->buf_len, n, ctx->buf_size);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    if (ctx->marker) {
        rtp_rx_frame_deliver(ctx);
    }
    return true;
}

bool onvif_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && onvif_data_rx(ctx);
}
