/*
 * Checks that a JPEG picture can be carried as RFC 2435 and sends it as RTP packets.
 * rtp_jpeg_parse walks the marker segments up to the start of scan. It uses read_dqt, read_sof0
 * and check_dht to check the tables and the frame header, and it finds where the entropy-coded
 * data lies. rtp_jpeg_tx then writes the RFC 2435 main header and, when there is a restart
 * interval, the restart marker header. It adds both quantisation tables to the first packet only
 * and cuts the scan data into payload-sized chunks. The tables and scan data go to rtp_tx_send as
 * slices that point into the caller's picture.
 */
#include "rtp/jpeg_tx.h"

#include <string.h>

#include "base/byte_order.h"
#include "rtp/jpeg_tables.h"

namespace {

// Marker codes (ITU-T T.81 Table B.1).
const uint8_t SOI = 0xD8;
const uint8_t EOI = 0xD9;
const uint8_t SOF0 = 0xC0;
const uint8_t DHT = 0xC4;
const uint8_t DQT = 0xDB;
const uint8_t DRI = 0xDD;
const uint8_t SOS = 0xDA;

// The widest picture the 8-bit width and height fields can describe.
const int MAX_SIDE = 255 * 8;

// These markers have no length field, so the parser moves on after their two bytes: SOI, EOI, TEM
// (0x01) and the restart markers RST0 to RST7.
bool standalone(uint8_t m)
{
    return m == SOI || m == EOI || m == 0x01 || (m >= 0xD0 && m <= 0xD7);
}

// Frame headers other than baseline: extended, progressive, lossless,
// arithmetic (T.81 Table B.1); DHT, JPG and DAC share the range.
bool other_frame_header(uint8_t m)
{
    return m >= 0xC1 && m <= 0xCF && m != DHT && m != 0xC8 && m != 0xCC;
}

// Each Huffman table of a DHT segment must be one of the standard ones
// (T.81 Annex K.3), which RFC 2435 receivers rebuild instead of reading.
const char* check_dht(const uint8_t* p, int len)
{
    // Each table is one class/id byte, 16 code counts and as many symbol bytes as the counts add
    // up to. Both truncation checks run before any memcmp, so no read goes past len. A table
    // passes only when its class/id, counts and symbols all equal one of the standard tables.
    int pos = 0;
    while (pos < len) {
        if (len - pos < 17) {
            return "truncated Huffman table";
        }
        uint8_t class_id = p[pos];
        int count = 0;
        for (int i = 0; i < 16; i++) {
            count += p[pos + 1 + i];
        }
        if (len - pos - 17 < count) {
            return "truncated Huffman table";
        }
        bool standard = false;
        for (const JPEG_HUFFMAN& h : jpeg_std_huffman) {
            if (h.table_class_id == class_id && h.value_count == count && memcmp(h.bits, p + pos + 1, 16) == 0 &&
                memcmp(h.values, p + pos + 17, count) == 0) {
                standard = true;
            }
        }
        if (!standard) {
            return "RFC 2435 requires standard Huffman tables for jpeg";
        }
        pos += 17 + count;
    }
    return NULL;
}

struct Frame {
    int width;
    int height;
    int type;
    int luma_tq;
    int chroma_tq;
};

const char* read_sof0(const uint8_t* p, int len, Frame* f)
{
    // P, Y, X, Nf, then C, H/V, Tq for each component (T.81 B.2.2).
    if (len < 6 || p[0] != 8) {
        return "only 8-bit samples are supported";
    }
    // The body holds Y at 1, X at 3 and Nf at 5, then 3 bytes for each component from byte 6. So
    // the luma sampling is p[7] with its table in p[8], and the chroma sampling is p[10] and p[13]
    // with tables in p[11] and p[14]. The length check of 6 + 9 bytes covers all of them.
    int nf = p[5];
    if (nf != 3 || len < 6 + 3 * nf) {
        return "only three-component (YUV) pictures are supported";
    }
    f->height = get_be16(p + 1);
    f->width = get_be16(p + 3);
    uint8_t y = p[7];
    if (y == 0x21) {
        f->type = 0;
    } else if (y == 0x22) {
        f->type = 1;
    } else {
        return "luma sampling must be 2x1 (4:2:2) or 2x2 (4:2:0)";
    }
    if (p[10] != 0x11 || p[13] != 0x11) {
        return "chroma sampling must be 1x1";
    }
    if (p[11] != p[14]) {
        return "both chroma components must share one quantisation table";
    }
    f->luma_tq = p[8];
    f->chroma_tq = p[11];
    if (f->luma_tq > 3 || f->chroma_tq > 3) {
        return "bad quantisation table id";
    }
    return NULL;
}

const char* read_dqt(const uint8_t* p, int len, const uint8_t* tables[4])
{
    // Each table is 65 bytes: the Pq/Tq byte and 64 values. A table is kept as a pointer into the
    // picture under its id, so a later DQT with the same id replaces an earlier one.
    int pos = 0;
    while (pos < len) {
        uint8_t pq = p[pos] >> 4;
        uint8_t tq = p[pos] & 0x0F;
        if (pq != 0) {
            return "only 8-bit quantisation tables are supported";
        }
        if (tq > 3) {
            return "bad quantisation table id";
        }
        if (len - pos - 1 < 64) {
            return "truncated quantisation table";
        }
        tables[tq] = p + pos + 1;
        pos += 65;
    }
    return NULL;
}

}  // namespace

const char* rtp_jpeg_parse(const uint8_t* data, int len, RTP_JPEG_INFO* info)
{
    memset(info, 0, sizeof(*info));
    if (len < 4 || data[0] != 0xFF || data[1] != SOI) {
        return "not a JPEG picture";
    }
    const uint8_t* tables[4] = {NULL, NULL, NULL, NULL};
    Frame f = {0, 0, 0, 0, 0};
    bool have_frame = false;
    int pos = 2;
    for (;;) {
        // Fill bytes (0xFF) may precede any marker (T.81 B.1.1.2).
        while (pos < len && data[pos] == 0xFF && pos + 1 < len && data[pos + 1] == 0xFF) {
            pos++;
        }
        if (len - pos < 2 || data[pos] != 0xFF) {
            return "no start of scan";
        }
        uint8_t m = data[pos + 1];
        pos += 2;
        if (standalone(m)) {
            if (m == EOI) {
                return "no start of scan";
            }
            continue;
        }
        if (len - pos < 2) {
            return "truncated segment";
        }
        int seg = get_be16(data + pos);
        // seg counts its own two length bytes, so a value below 2 is malformed. For example, a DQT
        // with one table has seg 67 and a body of 65 bytes.
        if (seg < 2 || seg > len - pos) {
            return "segment longer than the picture";
        }
        const uint8_t* body = data + pos + 2;
        int blen = seg - 2;
        pos += seg;
        const char* err = NULL;
        if (m == DQT) {
            err = read_dqt(body, blen, tables);
        } else if (m == SOF0) {
            err = read_sof0(body, blen, &f);
            have_frame = err == NULL;
        } else if (other_frame_header(m)) {
            err = "only baseline JPEG is supported";
        } else if (m == DHT) {
            err = check_dht(body, blen);
        } else if (m == DRI) {
            if (blen < 2) {
                err = "truncated restart interval";
            } else {
                info->restart_interval = get_be16(body);
            }
        } else if (m == SOS) {
            // pos already points past the scan header here, so the scan data starts at pos.
            break;
        }
        if (err != NULL) {
            return err;
        }
    }
    if (!have_frame) {
        return "no baseline frame header";
    }
    // The tables checked are the ones the frame header names, whichever DQT segments before the
    // SOS supplied them.
    if (tables[f.luma_tq] == NULL || tables[f.chroma_tq] == NULL) {
        return "quantisation table missing";
    }
    if (f.width <= 0 || f.height <= 0) {
        return "picture without size";
    }
    // The entropy-coded data ends at the last end-of-image marker.
    int end = len;
    // A search from the end cuts off any bytes after the last EOI; with no EOI the scan runs to
    // len. For example, a 5000-byte picture ending in FF D9 at 4998 gives scan_len 4998 - pos.
    for (int i = len - 2; i >= pos; i--) {
        if (data[i] == 0xFF && data[i + 1] == EOI) {
            end = i;
            break;
        }
    }
    // For example, 4:2:0 with a restart interval gives type 65.
    info->type = f.type + (info->restart_interval > 0 ? 64 : 0);
    info->width = f.width;
    info->height = f.height;
    info->qtables[0] = tables[f.luma_tq];
    info->qtables[1] = tables[f.chroma_tq];
    info->scan = data + pos;
    info->scan_len = end - pos;
    return NULL;
}

int rtp_jpeg_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
                const char** why)
{
    RTP_JPEG_INFO info;
    const char* err = rtp_jpeg_parse(data, len, &info);
    if (err != NULL) {
        if (why != NULL) {
            *why = err;
        }
        return RTP_TX_REFUSED;
    }
    // An SOS followed directly by EOI leaves no scan data, and the picture sends 0 packets.
    if (info.scan_len <= 0) {
        return 0;
    }
    uint8_t head[RTP_TX_HEAD_MAX];
    // The JPEG headers are written at offset base within head, and base + n bytes of head are
    // passed for each packet.
    const int base = RTP_TX_PREFIX + RTP_HEADER_SIZE;
    uint8_t* h = head + base;
    // Main header (RFC 2435 §3.1): type-specific 0, offset, type, Q 255
    // (tables in band), width and height in 8-pixel blocks; 0 for pictures
    // wider or taller than the fields can say.
    bool fits = info.width <= MAX_SIDE && info.height <= MAX_SIDE;
    h[0] = 0;
    h[4] = (uint8_t)info.type;
    h[5] = 255;
    // Sizes round up to whole 8-pixel blocks: 640 x 480 gives 80 and 60. A side of 2041 pixels or
    // more gives 0.
    h[6] = fits ? (uint8_t)((info.width + 7) / 8) : 0;
    h[7] = fits ? (uint8_t)((info.height + 7) / 8) : 0;
    int hlen = 8;
    if (info.restart_interval > 0) {
        // Restart marker header (§3.1.7): packets are not cut at restart
        // intervals, so F and L are set with the count 0x3FFF.
        put_be16(h + hlen, (uint16_t)info.restart_interval);
        put_be16(h + hlen + 2, 0xFFFF);
        hlen += 4;
    }
    int packets = 0;
    for (int off = 0; off < info.scan_len;) {
        // The fragment offset counts scan bytes only, not headers or tables, so it equals off.
        put_be24(h + 1, (uint32_t)off);
        int n = hlen;
        struct iovec slices[3];
        int ns = 0;
        if (off == 0) {
            // Quantisation table header (§3.1.8): MBZ, precision 0 (8-bit), length.
            h[n] = 0;
            h[n + 1] = 0;
            put_be16(h + n + 2, 128);
            n += 4;
            slices[ns++] = {(void*)info.qtables[0], 64};
            slices[ns++] = {(void*)info.qtables[1], 64};
        }
        // The first packet also gives up 128 bytes to the tables. With max_payload 1400 and no
        // restart header, it carries 1400 - 12 - 128 = 1260 scan bytes, and later packets carry
        // 1400 - 8 = 1392. A limit too small for the headers refuses the picture, even after
        // earlier packets were sent.
        int room = st->max_payload - n - (off == 0 ? 128 : 0);
        if (room <= 0) {
            return RTP_TX_REFUSED;
        }
        int chunk = info.scan_len - off < room ? info.scan_len - off : room;
        slices[ns++] = {(void*)(info.scan + off), (size_t)chunk};
        off += chunk;
        // Only the packet whose chunk reaches scan_len carries the marker.
        if (rtp_tx_send(st, out, head, base + n, slices, ns, off == info.scan_len, ts) < 0) {
            return RTP_TX_FAILED;
        }
        packets++;
    }
    return packets;
}
