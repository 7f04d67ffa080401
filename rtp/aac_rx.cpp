/*
 * Turns the payloads of RFC 3640 AAC packets into raw AU frames on the RTP_RX_INFO context.
 * parse_headers bounds the AU-header section, and next_size reads each header through a bit
 * reader. When a packet's single AU is larger than the data the packet carries, fragment collects
 * it in the context buffer across packets until the marker; other packets deliver each AU at once.
 * aac_rx_init sets the header field sizes and a 1024-sample frame, which aac_rx_set_frame_samples
 * may replace with the result of aac_config_frame_samples.
 */
#include "rtp/aac_rx.h"

#include <stddef.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "media/bit_reader.h"

namespace {

const char k_who[] = "aac_data_rx";

// The AU headers of one packet: count and sizes, read from the bits behind
// the 16-bit AU-headers-length.
struct AuHeaders {
    const uint8_t* bits;
    int count;
    const uint8_t* data;  // the AUs
    int data_len;
};

// Every peer-controlled length is bounded before it is used: the header
// section within the payload, at least one AU header in it.
bool parse_headers(const RTP_RX_INFO* ctx, const uint8_t* p, int n, AuHeaders* out)
{
    if (n < 2) {
        log_print(LOG_ERROR, "%s, packet of %d bytes\r\n", k_who, n);
        return false;
    }
    int hl_bits = get_be16(p);
    // The length is in bits and rounds up to whole bytes: 13 bits take 2.
    int hl_bytes = (hl_bits + 7) / 8;
    if (hl_bytes > n - 2) {
        log_print(LOG_ERROR, "%s, AU-headers-length %d bits in %d bytes\r\n", k_who, hl_bits, n - 2);
        return false;
    }
    int first = ctx->aac_sizelength + ctx->aac_indexlength;
    int next = ctx->aac_sizelength + ctx->aac_indexdeltalength;
    if (hl_bits < first) {
        log_print(LOG_ERROR, "%s, AU-headers-length %d bits holds no AU header\r\n", k_who, hl_bits);
        return false;
    }
    out->bits = p + 2;
    // Example: sizelength 13 and indexlength 3 with hl_bits 32 give first 16, next 16 and (32 -
    // 16) / 16 + 1 = 2 headers. aac_rx_init accepts only a sizelength of at least 1, so next is
    // never 0.
    out->count = (hl_bits - first) / next + 1;
    out->data = p + 2 + hl_bytes;
    out->data_len = n - 2 - hl_bytes;
    return true;
}

// Size of AU i (headers read in order through br).
int next_size(const RTP_RX_INFO* ctx, BIT_READER* br, int i)
{
    // The index or index delta is read only to move past it; AUs are taken in arrival order.
    int size = (int)bit_read_bits(br, ctx->aac_sizelength);
    bit_read_bits(br, i == 0 ? ctx->aac_indexlength : ctx->aac_indexdeltalength);
    return size;
}

bool fragment(RTP_RX_INFO* ctx, int au_size, const uint8_t* data, int len)
{
    if (!rtp_rx_frame_begin(ctx, false)) {
        return false;
    }
    // The first fragment, seen with an empty buffer and no fragment open, fixes the AU size that
    // every later fragment must announce.
    if (ctx->buf_len == 0 && !ctx->frag_open) {
        ctx->aac_au_size = au_size;
        ctx->frag_open = 1;
    } else if (!ctx->frag_open || au_size != ctx->aac_au_size) {
        log_print(LOG_WARN, "%s, fragment of an AU of %d bytes, expected %d\r\n", k_who, au_size,
                  ctx->aac_au_size);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    // A fragment may not carry more than the bytes still missing from the announced size.
    if (len > ctx->aac_au_size - ctx->buf_len || !rtp_rx_append(ctx, data, len, false)) {
        log_print(LOG_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", k_who, ctx->buf_len,
                  len, ctx->aac_au_size);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    if (ctx->marker) {
        // The marker closes the AU. An AU short of its announced size is dropped rather than
        // delivered.
        if (ctx->buf_len != ctx->aac_au_size) {
            log_print(LOG_WARN, "%s, AU of %d bytes ended at %d\r\n", k_who, ctx->aac_au_size, ctx->buf_len);
            rtp_rx_frame_drop(ctx);
            ctx->frame_open = 0;
            return false;
        }
        ctx->frag_open = 0;
        rtp_rx_frame_deliver(ctx);
    }
    return true;
}

}  // namespace

bool aac_rx_sizes_valid(int sizelength, int indexlength, int indexdeltalength)
{
    return sizelength >= 1 && sizelength <= 16 && indexlength >= 0 && indexlength <= 8 && indexdeltalength >= 0 &&
           indexdeltalength <= 8;
}

bool aac_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner, int sizelength, int indexlength,
                 int indexdeltalength)
{
    if (!aac_rx_sizes_valid(sizelength, indexlength, indexdeltalength)) {
        log_print(LOG_ERROR, "%s, unusable AU-header sizes %d/%d/%d\r\n", "aac_rx_init", sizelength,
                  indexlength, indexdeltalength);
        return false;
    }
    if (!rtp_rx_init(ctx, RTP_RX_AUDIO_BUF, cb, owner)) {
        return false;
    }
    ctx->aac_sizelength = sizelength;
    ctx->aac_indexlength = indexlength;
    ctx->aac_indexdeltalength = indexdeltalength;
    ctx->aac_frame_samples = 1024;
    return true;
}

void aac_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

void aac_rx_set_frame_samples(RTP_RX_INFO* ctx, int samples)
{
    if (samples > 0) {
        ctx->aac_frame_samples = samples;
    }
}

int aac_config_frame_samples(const uint8_t* config, int len)
{
    if (config == NULL || len < 2) {
        return 1024;
    }
    BIT_READER br;
    bit_reader_init(&br, config, len);
    // Object type 31 escapes to 32 plus six more bits. A sampling index of 15 is followed by a
    // 24-bit explicit rate.
    auto object_type = [&br]() {
        int t = (int)bit_read_bits(&br, 5);
        return t == 31 ? 32 + (int)bit_read_bits(&br, 6) : t;
    };
    auto skip_rate = [&br]() {
        if (bit_read_bits(&br, 4) == 15) {
            bit_read_bits(&br, 24);
        }
    };
    int aot = object_type();
    skip_rate();
    bit_read_bits(&br, 4);  // channelConfiguration
    if (aot == 5 || aot == 29) {
        // Explicit SBR / PS: the extension rate, then the core object type.
        skip_rate();
        aot = object_type();
    }
    // GASpecificConfig of the general audio object types.
    bool ga = (aot >= 1 && aot <= 4) || aot == 6 || aot == 7 || aot == 17 || (aot >= 19 && aot <= 22);
    // frameLengthFlag is the first bit of GASpecificConfig, and 1 means 960 samples per frame.
    if (ga && bit_read_bit(&br) != 0) {
        return 960;
    }
    return 1024;
}

bool aac_data_rx(RTP_RX_INFO* ctx)
{
    AuHeaders h;
    if (!parse_headers(ctx, ctx->payload, ctx->payload_len, &h)) {
        // An unparseable packet drops whatever frame was being assembled.
        if (rtp_rx_frame_begin(ctx, false)) {
            rtp_rx_frame_drop(ctx);
        }
        return false;
    }
    BIT_READER br;
    bit_reader_init(&br, h.bits, (int)(h.data - h.bits));
    if (h.count == 1) {
        int size = next_size(ctx, &br, 0);
        // A lone AU larger than the data behind its header is a fragment. In every other case each
        // AU must fit whole.
        if (size > h.data_len) {
            return fragment(ctx, size, h.data, h.data_len);
        }
    }
    // Whole AUs: their sizes together must lie within the packet.
    bit_reader_init(&br, h.bits, (int)(h.data - h.bits));
    // The sum is held in 64 bits so that many sizes of up to 16 bits cannot overflow it.
    int64_t total = 0;
    for (int i = 0; i < h.count; i++) {
        total += next_size(ctx, &br, i);
    }
    if (total > h.data_len) {
        log_print(LOG_ERROR, "%s, AU sizes %lld exceed the %d bytes of the packet\r\n", k_who, (long long)total,
                  h.data_len);
        if (rtp_rx_frame_begin(ctx, false)) {
            rtp_rx_frame_drop(ctx);
        }
        return false;
    }
    if (!rtp_rx_frame_begin(ctx, true)) {
        return false;
    }
    // The AUs of one packet follow each other in time (RFC 3640 §3.2.3.1,
    // no interleaving): each gets its own timestamp.
    bit_reader_init(&br, h.bits, (int)(h.data - h.bits));
    const uint8_t* at = h.data;
    bool ok = true;
    for (int i = 0; i < h.count && ok; i++) {
        int size = next_size(ctx, &br, i);
        // Example: three AUs at ts 1000 with 1024 samples each leave at 1000, 2024 and 3048.
        uint32_t ts = ctx->ts + (uint32_t)i * (uint32_t)ctx->aac_frame_samples;
        ok = rtp_rx_deliver_copy(ctx, at, size, ts, k_who);
        at += size;
    }
    // Delivery stops at the first failed copy. The assembly state is cleared either way, so
    // nothing carries over into the next packet.
    ctx->buf_len = 0;
    ctx->frag_open = 0;
    ctx->frame_open = 0;
    return ok;
}

bool aac_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    // The AU layer runs only when rtp_data_rx has accepted the packet and set its payload.
    return rtp_data_rx(ctx, packet, len) && aac_data_rx(ctx);
}
