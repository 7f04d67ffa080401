#include "rtp/h264_rx.h"

#include "base/byte_order.h"
#include "base/log.h"
#include "rtp/nal_rx.h"

namespace {

enum {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
    NAL_SPS_EXT = 13,
    NAL_PREFIX = 14,
    NAL_SUBSET_SPS = 15,
    NAL_STAP_A = 24,
    NAL_STAP_B = 25,
    NAL_MTAP16 = 26,
    NAL_MTAP24 = 27,
    NAL_FU_A = 28,
    NAL_FU_B = 29,
};

const char k_who[] = "h264_data_rx";

// rest: the bytes behind the NAL header.
bool nal_starts_au(int type, const uint8_t* rest, int n)
{
    switch (type) {
    case NAL_SEI:
    case NAL_SPS:
    case NAL_PPS:
    case NAL_AUD:
    case NAL_SPS_EXT:
    case NAL_PREFIX:
    case NAL_SUBSET_SPS:
        return true;
    case NAL_SLICE:
    case NAL_IDR:
        // first_mb_in_slice is ue(v): a leading 1 bit codes 0.
        return n > 0 && (rest[0] & 0x80) != 0;
    default:
        return false;
    }
}

void offer_param_set(RTP_RX_INFO* ctx, const uint8_t* nal, int len)
{
    int type = nal[0] & 0x1f;
    if (type == NAL_SPS) {
        rtp_param_cache_offer(&ctx->sps, nal, len);
    } else if (type == NAL_PPS) {
        rtp_param_cache_offer(&ctx->pps, nal, len);
    }
}

// FU-A, and FU-B whose start fragment carries a 16-bit DON behind the FU
// header (RFC 6184 §5.8). The NAL header is rebuilt in place in front of
// the data: F and NRI from the indicator, the type from the FU header.
bool fragment(RTP_RX_INFO* ctx, uint8_t* p, int n, bool fu_b)
{
    if (n < 2) {
        log_print(LOG_ERROR, "%s, fragment of %d bytes\r\n", k_who, n);
        return false;
    }
    bool start = (p[1] & 0x80) != 0;
    bool end = (p[1] & 0x40) != 0;
    if (!start) {
        return nal_rx_fragment(ctx, false, end, p + 2, n - 2, k_who);
    }
    int hdr = fu_b ? 3 : 1;
    if (n < hdr + 1) {
        log_print(LOG_ERROR, "%s, fragment of %d bytes\r\n", k_who, n);
        return false;
    }
    p[hdr] = (uint8_t)((p[0] & 0xe0) | (p[1] & 0x1f));
    return nal_rx_fragment(ctx, true, end, p + hdr, n - hdr, k_who);
}

}  // namespace

bool h264_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    return rtp_rx_init(ctx, RTP_RX_VIDEO_BUF, cb, owner);
}

void h264_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

bool h264_payload_starts_au(const uint8_t* p, int n)
{
    if (n < 1) {
        return false;
    }
    int type = p[0] & 0x1f;
    if (type == NAL_STAP_A) {
        return n >= 4 && nal_starts_au(p[3] & 0x1f, p + 4, n - 4);
    }
    if (type == NAL_FU_A || type == NAL_FU_B) {
        int off = type == NAL_FU_B ? 4 : 2;
        return n >= 2 && (p[1] & 0x80) != 0 && nal_starts_au(p[1] & 0x1f, p + off, n - off);
    }
    return nal_starts_au(type, p + 1, n - 1);
}

bool h264_data_rx(RTP_RX_INFO* ctx)
{
    uint8_t* p = ctx->payload;
    int n = ctx->payload_len;
    if (n < 1) {
        return false;
    }
    if (!rtp_rx_frame_begin(ctx, h264_payload_starts_au(p, n))) {
        return false;
    }
    int type = p[0] & 0x1f;
    bool ok;
    if (type >= 1 && type <= 23) {
        ok = nal_rx_unit(ctx, p, n, k_who);
        if (ok) {
            offer_param_set(ctx, p, n);
        }
    } else if (type == NAL_STAP_A) {
        ok = nal_rx_aggregate(ctx, p + 1, n - 1, 0, 1, offer_param_set, "h264_handle_aggregated_packet");
    } else if (type == NAL_FU_A || type == NAL_FU_B) {
        ok = fragment(ctx, p, n, type == NAL_FU_B);
    } else {
        // STAP-B and MTAP exist only in the interleaved mode, which we never
        // negotiate; 0, 30 and 31 are not defined.
        log_print(LOG_WARN, "%s, unsupported NAL type %d\r\n", k_who, type);
        ok = false;
    }
    return nal_rx_finish(ctx, ok);
}

bool h264_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && h264_data_rx(ctx);
}
