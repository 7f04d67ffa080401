#include "rtp/h265_rx.h"

#include "base/byte_order.h"
#include "base/log.h"
#include "rtp/nal_rx.h"

namespace {

enum {
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
    NAL_AUD = 35,
    NAL_PREFIX_SEI = 39,
    NAL_AP = 48,
    NAL_FU = 49,
    NAL_PACI = 50,
};

const char k_who[] = "h265_data_rx";

int nal_type(const uint8_t* p)
{
    return (p[0] >> 1) & 0x3f;
}

// rest: the bytes behind the 2-byte NAL header.
bool nal_starts_au(int type, const uint8_t* rest, int n)
{
    if (type == NAL_VPS || type == NAL_SPS || type == NAL_PPS || type == NAL_AUD ||
        type == NAL_PREFIX_SEI) {
        return true;
    }
    // VCL units: first_slice_segment_in_pic_flag is the first bit.
    return type < 32 && n > 0 && (rest[0] & 0x80) != 0;
}

void offer_param_set(RTP_RX_INFO* ctx, const uint8_t* nal, int len)
{
    int type = nal_type(nal);
    if (type == NAL_VPS) {
        rtp_param_cache_offer(&ctx->vps, nal, len);
    } else if (type == NAL_SPS) {
        rtp_param_cache_offer(&ctx->sps, nal, len);
    } else if (type == NAL_PPS) {
        rtp_param_cache_offer(&ctx->pps, nal, len);
    }
}

// FU: payload header (2), FU header (1), DONL (2, start fragment only, RFC
// 7798 §4.4.3), data. The NAL header is rebuilt in place just in front of
// the data: F, layer and temporal id from the payload header, the type from
// the FU header.
bool fragment(RTP_RX_INFO* ctx, uint8_t* p, int n)
{
    if (n < 3) {
        log_print(LOG_ERROR, "%s, fragment of %d bytes\r\n", k_who, n);
        return false;
    }
    bool start = (p[2] & 0x80) != 0;
    bool end = (p[2] & 0x40) != 0;
    if (!start) {
        return nal_rx_fragment(ctx, false, end, p + 3, n - 3, k_who);
    }
    int data = 3 + (ctx->donl ? 2 : 0);
    if (n < data + 1) {
        log_print(LOG_ERROR, "%s, fragment of %d bytes\r\n", k_who, n);
        return false;
    }
    uint8_t h0 = (uint8_t)((p[0] & 0x81) | ((p[2] & 0x3f) << 1));
    uint8_t h1 = p[1];
    p[data - 2] = h0;
    p[data - 1] = h1;
    return nal_rx_fragment(ctx, true, end, p + data - 2, n - data + 2, k_who);
}

}  // namespace

bool h265_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner)
{
    return rtp_rx_init(ctx, RTP_RX_VIDEO_BUF, cb, owner);
}

void h265_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

void h265_rx_set_donl(RTP_RX_INFO* ctx, bool donl)
{
    ctx->donl = donl ? 1 : 0;
}

bool h265_payload_starts_au(const uint8_t* p, int n, bool donl)
{
    if (n < 3) {
        return false;
    }
    int type = nal_type(p);
    int don = donl ? 2 : 0;
    if (type == NAL_AP) {
        int u = 2 + don + 2;  // first unit's NAL header
        return n >= u + 3 && nal_starts_au(nal_type(p + u), p + u + 2, n - u - 2);
    }
    if (type == NAL_FU) {
        int off = 3 + don;
        return (p[2] & 0x80) != 0 && nal_starts_au(p[2] & 0x3f, p + off, n - off);
    }
    return nal_starts_au(type, p + 2, n - 2);
}

bool h265_data_rx(RTP_RX_INFO* ctx)
{
    uint8_t* p = ctx->payload;
    int n = ctx->payload_len;
    if (n < 2) {
        return false;
    }
    if (!rtp_rx_frame_begin(ctx, h265_payload_starts_au(p, n, ctx->donl))) {
        return false;
    }
    int type = nal_type(p);
    bool ok;
    if (type < NAL_AP) {
        ok = nal_rx_unit(ctx, p, n, k_who);
        if (ok) {
            offer_param_set(ctx, p, n);
        }
    } else if (type == NAL_AP) {
        // The first unit has a 16-bit DONL, the others an 8-bit DOND in
        // front of their size (RFC 7798 §4.4.2).
        int skip = 2 + (ctx->donl ? 2 : 0);
        if (n < skip) {
            log_print(LOG_ERROR, "%s, aggregation packet of %d bytes\r\n", k_who, n);
            ok = false;
        } else {
            ok = nal_rx_aggregate(ctx, p + skip, n - skip, ctx->donl ? 1 : 0, 2, offer_param_set,
                                  "h265_handle_aggregated_packet");
        }
    } else if (type == NAL_FU) {
        ok = fragment(ctx, p, n);
    } else {
        // PACI (50) and the undefined types.
        log_print(LOG_WARN, "%s, unsupported NAL type %d\r\n", k_who, type);
        ok = false;
    }
    return nal_rx_finish(ctx, ok);
}

bool h265_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && h265_data_rx(ctx);
}
