/*
 * Assembles H.264 and H.265 NAL units into the context's frame buffer, each behind a 00 00 00 01
 * start code added by rtp_rx_append. A depacketizer calls one of the three append steps per packet
 * and passes its result to nal_rx_finish, which drops the frame on failure and delivers it on the
 * marker. frag_open in the context ties fragments together: a start fragment sets it, the end
 * fragment clears it, and a single unit or aggregate arriving while it is set fails.
 */
#include "rtp/nal_rx.h"

#include <stddef.h>

#include "base/byte_order.h"
#include "base/log.h"

namespace {

// Used by single units and fragments alike, so every overflow is logged with the caller's name.
bool append_logged(RTP_RX_INFO* ctx, const uint8_t* data, int len, bool start_code, const char* who)
{
    if (!rtp_rx_append(ctx, data, len, start_code)) {
        log_print(LOG_ERROR, "%s, fragment packet too big %d!!!\r\n", who, ctx->buf_len + len);
        return false;
    }
    return true;
}

}  // namespace

bool nal_rx_unit(RTP_RX_INFO* ctx, const uint8_t* nal, int len, const char* who)
{
    // The open fragmented unit would lose its end, so the packet is refused and nal_rx_finish
    // damages the frame.
    if (ctx->frag_open) {
        log_print(LOG_WARN, "%s, fragmented unit cut by a new one\r\n", who);
        return false;
    }
    return append_logged(ctx, nal, len, true, who);
}

bool nal_rx_aggregate(RTP_RX_INFO* ctx, const uint8_t* p, int n, int dond_len, int min_nal,
                      NalOfferFn offer, const char* who)
{
    if (ctx->frag_open) {
        log_print(LOG_WARN, "%s, fragmented unit cut by a new one\r\n", who);
        return false;
    }
    // Every size is checked before anything is copied, so that a broken
    // packet leaves no half of itself in the access unit.
    int pos = 0;
    int units = 0;
    // The first pass only validates. Example with dond_len 0 and n 10: a size of 3 at 0 moves pos
    // to 5, another 3 at 5 moves it to 10, giving two units.
    while (pos < n) {
        if (units > 0) {
            // DOND bytes come before every size but the first.
            pos += dond_len;
        }
        if (pos + 2 > n) {
            log_print(LOG_ERROR, "%s, nal size exceeds length: %d %d\n", who, 2, n - pos);
            return false;
        }
        int size = get_be16(p + pos);
        if (size < min_nal || size > n - pos - 2) {
            log_print(LOG_ERROR, "%s, nal size exceeds length: %d %d\n", who, size, n - pos - 2);
            return false;
        }
        pos += 2 + size;
        units++;
    }
    if (units == 0) {
        log_print(LOG_ERROR, "%s, empty aggregation packet\r\n", who);
        return false;
    }
    // Lets an overflow partway through take back the units this packet already appended.
    int start_len = ctx->buf_len;
    pos = 0;
    for (int i = 0; i < units; i++) {
        if (i > 0) {
            pos += dond_len;
        }
        int size = get_be16(p + pos);
        if (!rtp_rx_append(ctx, p + pos + 2, size, true)) {
            log_print(LOG_ERROR, "%s, packet too big %d!!!\r\n", who, ctx->buf_len + size);
            ctx->buf_len = start_len;
            return false;
        }
        // Each unit is offered once it is in the buffer.
        if (offer != NULL) {
            offer(ctx, p + pos + 2, size);
        }
        pos += 2 + size;
    }
    return true;
}

bool nal_rx_fragment(RTP_RX_INFO* ctx, bool start, bool end, const uint8_t* unit, int len,
                     const char* who)
{
    if (start) {
        if (ctx->frag_open) {
            log_print(LOG_WARN, "%s, fragmented unit cut by a new one\r\n", who);
            return false;
        }
        if (!append_logged(ctx, unit, len, true, who)) {
            return false;
        }
        // Set only after the append succeeded, so a failed start leaves no unit open.
        ctx->frag_open = 1;
    } else {
        if (!ctx->frag_open) {
            // Its start fragment never came (we joined in the middle).
            log_print(LOG_DEBUG, "%s, fragment without its start\r\n", who);
            return false;
        }
        // Continuations get no start code: their bytes extend the unit the start fragment opened.
        if (!append_logged(ctx, unit, len, false, who)) {
            return false;
        }
    }
    // A fragment with both bits opens and closes its unit in one packet.
    if (end) {
        ctx->frag_open = 0;
    }
    return true;
}

bool nal_rx_finish(RTP_RX_INFO* ctx, bool ok)
{
    if (!ok) {
        // Marks the frame of the current timestamp bad; with the marker that frame is over, so it
        // is closed and the next packet starts a fresh one.
        rtp_rx_frame_drop(ctx);
        if (ctx->marker) {
            ctx->frame_open = 0;
        }
        return false;
    }
    // Without the marker the access unit stays open for the following packets.
    if (ctx->marker) {
        rtp_rx_frame_deliver(ctx);
    }
    return true;
}
