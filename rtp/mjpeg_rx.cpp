/*
 * Rebuilds JPEG pictures from RFC 2435 RTP packets. parse_packet reads the main header of each
 * packet and, when present, its restart and quantisation table headers. A packet at offset 0
 * starts a picture: picture_tables chooses its tables, and mjpeg_make_headers writes full JPEG
 * headers at the front of ctx->buf. Later packets must continue exactly at the scan bytes already
 * held. The marker bit ends the picture, adding an EOI if the data lacks one before delivery.
 * In-band tables are kept in ctx from one picture to the next.
 */
#include "rtp/mjpeg_rx.h"

#include <string.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "rtp/jpeg_tables.h"

namespace {

const char k_who[] = "mjpeg_data_rx";
// mjpeg_make_headers needs this much room, so a buffer smaller than this drops every picture at
// its offset-0 packet.
const int k_max_headers = 1024;
// Without a size in the packet or the description (RFC 2435 §3.1.5, 3.1.6).
const int k_default_size = 2048;

// Parsed RTP/JPEG headers of one packet (RFC 2435 §3.1).
struct JpegPacket {
    int offset;
    int type;  // 0 or 1, the restart bit removed
    int q;
    int width;
    int height;
    int dri;
    const uint8_t* qtables;  // in-band tables, NULL when none
    int qlen;
    const uint8_t* data;
    int data_len;
};

// A nonzero size byte counts 8-pixel blocks, so 80 gives 640. A 0 byte falls back to the size
// given at init, or to 2048 when none was given.
int size_of(int byte, int fallback)
{
    if (byte != 0) {
        return byte * 8;
    }
    return fallback > 0 ? fallback : k_default_size;
}

// Every length the peer gives is checked against the payload before it is
// used; false (logged) for a packet to drop.
bool parse_packet(RTP_RX_INFO* ctx, const uint8_t* p, int n, JpegPacket* out)
{
    if (n < 8) {
        log_print(LOG_ERROR, "%s, packet of %d bytes\r\n", k_who, n);
        return false;
    }
    out->offset = (p[1] << 16) | (p[2] << 8) | p[3];
    int type = p[4];
    out->q = p[5];
    out->width = size_of(p[6], ctx->jpeg_width);
    out->height = size_of(p[7], ctx->jpeg_height);
    out->dri = 0;
    out->qtables = NULL;
    out->qlen = 0;
    int pos = 8;
    // Types 64 to 127 are the base types plus a restart marker header. Only its interval is kept;
    // F, L and the count are skipped. Types of 128 and up fail the type check below.
    if (type >= 64 && type < 128) {
        // Restart marker header: interval, F, L, count.
        if (n < pos + 4) {
            log_print(LOG_ERROR, "%s, no room for the restart header: %d bytes\r\n", k_who, n);
            return false;
        }
        out->dri = get_be16(p + pos);
        pos += 4;
        type -= 64;
    }
    if (type != 0 && type != 1) {
        log_print(LOG_WARN, "%s, unsupported type %d\r\n", k_who, p[4]);
        return false;
    }
    out->type = type;
    // Only the first packet of a picture with Q of 128 or more carries a table header. Its length
    // is checked against the bytes left before the pointer is taken. Only 0, 64 or 128 bytes are
    // accepted, with precision 0 when the length is nonzero, which also bounds the later copy into
    // ctx->jpeg_qtables.
    if (out->q >= 128 && out->offset == 0) {
        if (n < pos + 4) {
            log_print(LOG_ERROR, "%s, no room for the table header: %d bytes\r\n", k_who, n);
            return false;
        }
        int precision = p[pos + 1];
        int qlen = get_be16(p + pos + 2);
        pos += 4;
        if (qlen > n - pos) {
            log_print(LOG_ERROR, "%s, tables of %d bytes in %d\r\n", k_who, qlen, n - pos);
            return false;
        }
        if (qlen != 0 && ((qlen != 64 && qlen != 128) || precision != 0)) {
            log_print(LOG_WARN, "%s, unsupported tables: %d bytes, precision %d\r\n", k_who, qlen,
                      precision);
            return false;
        }
        out->qtables = p + pos;
        out->qlen = qlen;
        pos += qlen;
    }
    out->data = p + pos;
    out->data_len = n - pos;
    return true;
}

// Tables for the picture: in-band ones (kept for later pictures that send
// a length of 0, RFC 2435 §3.1.8), or computed from Q.
int picture_tables(RTP_RX_INFO* ctx, const JpegPacket* jp, uint8_t* tables)
{
    // A Q below 128 gives both tables from the quality factor (Q 0 counts as 1), always 128 bytes.
    if (jp->q < 128) {
        jpeg_make_qtables(jp->q, tables, tables + 64);
        return 128;
    }
    if (jp->qlen > 0) {
        memcpy(ctx->jpeg_qtables, jp->qtables, jp->qlen);
        ctx->jpeg_qtables_len = jp->qlen;
    }
    // A Q of 128 or more with length 0 and no earlier in-band tables leaves nothing to decode
    // with. Returning 0 makes the caller drop the picture.
    if (ctx->jpeg_qtables_len == 0) {
        log_print(LOG_WARN, "%s, Q %d without tables\r\n", k_who, jp->q);
        return 0;
    }
    memcpy(tables, ctx->jpeg_qtables, ctx->jpeg_qtables_len);
    return ctx->jpeg_qtables_len;
}

uint8_t* put_marker(uint8_t* p, uint8_t marker, int len)
{
    *p++ = 0xff;
    *p++ = marker;
    p += put_be16(p, (uint16_t)len);
    return p;
}

bool ends_with_eoi(const RTP_RX_INFO* ctx)
{
    // Looks for FF D9 in the last two bytes held, so an EOI sent by the peer is not written twice.
    return ctx->buf_len >= 2 && ctx->buf[ctx->buf_len - 2] == 0xff && ctx->buf[ctx->buf_len - 1] == 0xd9;
}

}  // namespace

int mjpeg_make_headers(uint8_t* out, int type, int width, int height, int dri, const uint8_t* qtables,
                       int qlen)
{
    uint8_t* p = out;
    *p++ = 0xff;
    *p++ = 0xd8;  // SOI

    static const uint8_t k_jfif[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    p = put_marker(p, 0xe0, 2 + (int)sizeof(k_jfif));
    memcpy(p, k_jfif, sizeof(k_jfif));
    p += sizeof(k_jfif);

    if (dri != 0) {
        p = put_marker(p, 0xdd, 4);
        p += put_be16(p, (uint16_t)dri);
    }

    // With 64 bytes of tables, one DQT is written and all components use table 0. With 128 bytes,
    // chroma uses table 1. Each DQT length of 67 covers the two length bytes, the precision/id
    // byte and 64 values.
    int tables = qlen > 64 ? 2 : 1;
    for (int i = 0; i < tables; i++) {
        p = put_marker(p, 0xdb, 2 + 65);
        *p++ = (uint8_t)i;  // 8-bit precision, table i
        memcpy(p, qtables + 64 * i, 64);
        p += 64;
    }

    // The length 17 covers the two length bytes, precision, height, width and component count,
    // plus 3 bytes for each of the 3 components. Luma sampling is 0x21 for type 0 and 0x22 for
    // type 1.
    p = put_marker(p, 0xc0, 17);
    *p++ = 8;
    p += put_be16(p, (uint16_t)height);
    p += put_be16(p, (uint16_t)width);
    *p++ = 3;
    const uint8_t chroma_table = tables > 1 ? 1 : 0;
    const uint8_t components[3][3] = {
        {1, (uint8_t)(type == 0 ? 0x21 : 0x22), 0},
        {2, 0x11, chroma_table},
        {3, 0x11, chroma_table},
    };
    for (const auto& c : components) {
        memcpy(p, c, 3);
        p += 3;
    }

    // All four standard tables are written each time. Each segment length is 2 + 1 + 16 + the
    // symbol count.
    for (const JPEG_HUFFMAN& h : jpeg_std_huffman) {
        p = put_marker(p, 0xc4, 2 + 1 + 16 + h.value_count);
        *p++ = h.table_class_id;
        memcpy(p, h.bits, 16);
        p += 16;
        memcpy(p, h.values, h.value_count);
        p += h.value_count;
    }

    p = put_marker(p, 0xda, 12);
    static const uint8_t k_scan[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    memcpy(p, k_scan, sizeof(k_scan));
    p += sizeof(k_scan);
    return (int)(p - out);
}

bool mjpeg_rx_init(RTP_RX_INFO* ctx, RtpFrameCB cb, void* owner, int width, int height)
{
    if (!rtp_rx_init(ctx, RTP_RX_VIDEO_BUF, cb, owner)) {
        return false;
    }
    // The SOF0 size fields are 16 bits, so values outside 1 to 65535 become 0, which makes size_of
    // use 2048.
    ctx->jpeg_width = width > 0 && width <= 65535 ? width : 0;
    ctx->jpeg_height = height > 0 && height <= 65535 ? height : 0;
    return true;
}

void mjpeg_rx_deinit(RTP_RX_INFO* ctx)
{
    rtp_rx_deinit(ctx);
}

bool mjpeg_data_rx(RTP_RX_INFO* ctx)
{
    JpegPacket jp;
    if (!parse_packet(ctx, ctx->payload, ctx->payload_len, &jp)) {
        // Whatever else of its picture arrives cannot be placed.
        if (rtp_rx_frame_begin(ctx, false)) {
            rtp_rx_frame_drop(ctx);
        }
        return false;
    }
    // Only a packet at offset 0 may start a picture.
    if (!rtp_rx_frame_begin(ctx, jp.offset == 0)) {
        return false;
    }
    // The fragment offset counts scan bytes only, so a later packet must have offset buf_len minus
    // the header length. For example, 600 header bytes and a first fragment of 1000 give buf_len
    // 1600, and the next packet must have offset 1000.
    if (jp.offset == 0) {
        if (ctx->buf_len != 0) {
            // A second offset-0 packet throws away what was collected and starts the picture
            // again.
            log_print(LOG_WARN, "%s, picture restarted at offset 0\r\n", k_who);
            ctx->buf_len = 0;
        }
        uint8_t tables[128];
        int qlen = picture_tables(ctx, &jp, tables);
        // The buffer is checked before mjpeg_make_headers writes into it, because that call does
        // no bounds check of its own.
        if (qlen == 0 || ctx->buf_size < k_max_headers) {
            rtp_rx_frame_drop(ctx);
            return false;
        }
        ctx->jpeg_hdr_len = mjpeg_make_headers(ctx->buf, jp.type, jp.width, jp.height, jp.dri, tables, qlen);
        ctx->buf_len = ctx->jpeg_hdr_len;
    } else if (ctx->buf_len == 0 || jp.offset != ctx->buf_len - ctx->jpeg_hdr_len) {
        // A fragment that does not continue the bytes we hold: the ones in
        // between are missing.
        log_print(LOG_WARN, "%s, fragment at %d, expected %d\r\n", k_who, jp.offset,
                  ctx->buf_len > 0 ? ctx->buf_len - ctx->jpeg_hdr_len : 0);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    if (!rtp_rx_append(ctx, jp.data, jp.data_len, false)) {
        log_print(LOG_ERROR, "%s, fragment packet too big %d!!!\r\n", k_who, ctx->buf_len + jp.data_len);
        rtp_rx_frame_drop(ctx);
        return false;
    }
    // When the marker arrives, an EOI is added if the data lacks one, so the picture handed to
    // rtp_rx_frame_deliver ends with an EOI.
    if (ctx->marker) {
        if (!ends_with_eoi(ctx)) {
            static const uint8_t k_eoi[2] = {0xff, 0xd9};
            if (!rtp_rx_append(ctx, k_eoi, 2, false)) {
                rtp_rx_frame_drop(ctx);
                return false;
            }
        }
        rtp_rx_frame_deliver(ctx);
    }
    return true;
}

bool mjpeg_rtp_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len)
{
    return rtp_data_rx(ctx, packet, len) && mjpeg_data_rx(ctx);
}
