/*
 * Builds the bytes of a single-program transport stream: PAT and PMT packets, PES headers with 90
 * kHz timestamps, ADTS headers for raw AAC, PCR-only packets, and the cutting of a PES into
 * 188-byte packets that reach a caller's sink seven at a time. The caller keeps one continuity
 * counter per PID and passes it to every builder for that PID, which keeps the counters continuous
 * across tables and PES packets. ts_mux_pcr_90k and ts_mux_dts_90k keep each DTS a fixed delay
 * ahead of the PCR sent with it.
 */
#include "pusher/ts_mux.h"

#include <string.h>
#include <time.h>

#include "base/crc32.h"
#include "base/media_types.h"
#include "pusher/aac_config.h"

namespace {

// Writes the 32-bit CRC most significant byte first, the order in which the section's CRC field is
// read.
void put_crc(uint8_t* p, uint32_t crc)
{
    p[0] = (uint8_t)(crc >> 24);
    p[1] = (uint8_t)(crc >> 16);
    p[2] = (uint8_t)(crc >> 8);
    p[3] = (uint8_t)crc;
}

// Header of a packet that starts a section (payload_unit_start_indicator 1,
// payload only), followed by pointer_field 0.
uint8_t* table_header(uint8_t* pkt, int pid, uint8_t* cc)
{
    // Sync byte 0x47. The 0x40 bit sets payload_unit_start_indicator and shares its byte with the
    // PID's top five bits. 0x10 in byte 3 means payload only, with the counter in the low nibble.
    // pointer_field 0 puts the section directly behind it.
    pkt[0] = 0x47;
    pkt[1] = (uint8_t)(0x40 | ((pid >> 8) & 0x1F));
    pkt[2] = (uint8_t)pid;
    pkt[3] = (uint8_t)(0x10 | (*cc & 0x0F));
    *cc = (uint8_t)((*cc + 1) & 0x0F);
    pkt[4] = 0x00;
    return pkt + 5;
}

}  // namespace

int ts_mux_video_stream_type(int video_codec)
{
    switch (video_codec) {
    case VIDEO_CODEC_H264:
        return 0x1B;
    case VIDEO_CODEC_H265:
        return 0x24;
    case VIDEO_CODEC_MP4:
        return 0x10;
    default:
        return 0;
    }
}

int ts_mux_audio_stream_type(int audio_codec)
{
    // AAC travels with ADTS headers (ISO/IEC 13818-7).
    return audio_codec == AUDIO_CODEC_AAC ? 0x0F : 0;
}

int ts_mux_build_pat(uint8_t* pkt, uint8_t* cc)
{
    uint8_t* s = table_header(pkt, TS_MUX_PAT_PID, cc);
    // section_length 13 counts the nine bytes behind the length field plus the four CRC bytes. The
    // packet holds 5 header bytes, these 12, the CRC, then 167 bytes of 0xFF.
    static const uint8_t section[12] = {
        0x00,                                        // table_id
        0xB0, 0x0D,                                  // section_syntax_indicator, section_length 13
        0x00, 0x01,                                  // transport_stream_id
        0xC1,                                        // version 0, current_next 1
        0x00, 0x00,                                  // section_number, last_section_number
        0x00, 0x01,                                  // program_number
        (uint8_t)(0xE0 | (TS_MUX_PMT_PID >> 8)), (uint8_t)TS_MUX_PMT_PID,
    };
    memcpy(s, section, sizeof(section));
    put_crc(s + sizeof(section), calc_crc32(s, (int)sizeof(section)));
    uint8_t* end = s + sizeof(section) + 4;
    memset(end, 0xFF, TS_MUX_PACKET_SIZE - (end - pkt));
    return TS_MUX_PACKET_SIZE;
}

int ts_mux_build_pmt(uint8_t* pkt, uint8_t* cc, int media, int video_codec, int audio_codec)
{
    uint8_t* s = table_header(pkt, TS_MUX_PMT_PID, cc);
    bool video = (media & TS_MUX_HAS_VIDEO) != 0;
    bool audio = (media & TS_MUX_HAS_AUDIO) != 0;
    if (!video && !audio) {
        return 0;
    }
    // section_length is the nine fixed bytes after the length field, plus 5 bytes per stream
    // entry, plus the CRC: with video and audio that is 13 + 10 = 23.
    int streams = (video ? 1 : 0) + (audio ? 1 : 0);
    int pcr_pid = video ? TS_MUX_VIDEO_PID : TS_MUX_AUDIO_PID;

    uint8_t* p = s;
    *p++ = 0x02;  // table_id
    *p++ = 0xB0;
    *p++ = (uint8_t)(13 + 5 * streams);
    *p++ = 0x00;  // program_number 1
    *p++ = 0x01;
    *p++ = 0xC1;
    *p++ = 0x00;
    *p++ = 0x00;
    // The PCR travels on the video PID, on the audio PID without video.
    *p++ = (uint8_t)(0xE0 | (pcr_pid >> 8));
    *p++ = (uint8_t)pcr_pid;
    *p++ = 0xF0;  // program_info_length 0
    *p++ = 0x00;

    if (video) {
        int type = ts_mux_video_stream_type(video_codec);
        if (type == 0) {
            return 0;
        }
        *p++ = (uint8_t)type;
        *p++ = (uint8_t)(0xE0 | (TS_MUX_VIDEO_PID >> 8));
        *p++ = (uint8_t)TS_MUX_VIDEO_PID;
        *p++ = 0xF0;
        *p++ = 0x00;
    }
    if (audio) {
        int type = ts_mux_audio_stream_type(audio_codec);
        if (type == 0) {
            return 0;
        }
        *p++ = (uint8_t)type;
        *p++ = (uint8_t)(0xE0 | (TS_MUX_AUDIO_PID >> 8));
        *p++ = (uint8_t)TS_MUX_AUDIO_PID;
        *p++ = 0xF0;
        *p++ = 0x00;
    }
    // The CRC covers the section from table_id to the last stream entry, and the rest of the
    // packet is stuffed with 0xFF.
    put_crc(p, calc_crc32(s, (int)(p - s)));
    p += 4;
    memset(p, 0xFF, TS_MUX_PACKET_SIZE - (p - pkt));
    return TS_MUX_PACKET_SIZE;
}

uint64_t ts_mux_pcr_90k(int64_t t_us)
{
    if (t_us < 0) {
        t_us = 0;
    }
    // Example: t_us 1,000,000 gives 90,000 ticks plus the base, 153,000. A negative time is
    // clamped to media time 0 and gives the base alone.
    return (uint64_t)TS_MUX_PCR_BASE_90K + (uint64_t)t_us * 9u / 100u;
}

uint64_t ts_mux_dts_90k(int64_t t_us)
{
    return ts_mux_pcr_90k(t_us) + TS_MUX_DTS_DELAY_90K;
}

void ts_mux_write_timestamp(uint8_t* p, int prefix, uint64_t ts)
{
    // ISO/IEC 13818-1 2.4.3.7: 33 bits split 3/15/15, each part closed by a marker bit.
    ts &= 0x1FFFFFFFFull;
    // Bits 32..30 land in bits 3..1 beside the prefix. Bits 29..15 and 14..0 each fill 15 bits and
    // are followed by a marker bit 1.
    p[0] = (uint8_t)(((prefix & 0x0F) << 4) | ((ts >> 29) & 0x0E) | 1);
    p[1] = (uint8_t)(ts >> 22);
    p[2] = (uint8_t)(((ts >> 14) & 0xFE) | 1);
    p[3] = (uint8_t)(ts >> 7);
    p[4] = (uint8_t)(((ts << 1) & 0xFE) | 1);
}

int ts_mux_build_pes_header(uint8_t* p, int stream_id, int pes_length, uint64_t dts, int64_t pts_offset_90k)
{
    // A zero or negative offset takes the PTS-only form, so the written PTS never lies before the
    // DTS.
    bool with_dts = pts_offset_90k > 0;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = (uint8_t)stream_id;
    p[4] = (uint8_t)(pes_length >> 8);
    p[5] = (uint8_t)pes_length;
    p[6] = 0x84;  // marker '10', data_alignment_indicator
    if (!with_dts) {
        p[7] = 0x80;
        p[8] = 5;
        ts_mux_write_timestamp(p + 9, 0x2, dts);
        return TS_MUX_PES_HEADER_PTS;
    }
    // Flags '11' with 10 bytes of timestamps give 9 + 10 = 19 header bytes, with the PTS written
    // before the DTS.
    p[7] = 0xC0;
    p[8] = 10;
    ts_mux_write_timestamp(p + 9, 0x3, dts + (uint64_t)pts_offset_90k);
    ts_mux_write_timestamp(p + 14, 0x1, dts);
    return TS_MUX_PES_HEADER_PTS_DTS;
}

bool ts_mux_has_adts(const uint8_t* data, int len)
{
    return data != NULL && len >= 2 && data[0] == 0xFF && data[1] >= 0xF0;
}

int ts_mux_build_adts(uint8_t* hdr, int raw_len, int samplerate, int channels)
{
    if (raw_len < 0 || raw_len > TS_MUX_ADTS_MAX_RAW) {
        return -1;
    }
    // frame_length counts the header too. A 300-byte raw frame gives 307 (0x133), split 2/8/3 bits
    // as 0, 0x26 and 3 across bytes 3 to 5.
    int frame_length = raw_len + TS_MUX_ADTS_HEADER_SIZE;
    int sfi = aac_freq_index(samplerate);
    // Fields are masked to their widths so that an odd channel count cannot
    // spill into the neighbouring bits (ISO/IEC 13818-7 6.2.1).
    hdr[0] = 0xFF;
    hdr[1] = 0xF9;  // MPEG-2, layer 0, protection_absent
    // Profile 1 is AAC LC (object type minus one). The sampling index sits in bits 5..2, and bit 2
    // of the channel count sits at the bottom of this byte.
    hdr[2] = (uint8_t)((1 << 6) | (sfi << 2) | ((channels >> 2) & 0x01));
    hdr[3] = (uint8_t)(((channels & 0x03) << 6) | ((frame_length >> 11) & 0x03));
    hdr[4] = (uint8_t)(frame_length >> 3);
    // The low five bits here and the six 1 bits of byte 6 make a buffer fullness of 0x7FF. The
    // last two bits of byte 6 declare one raw data block.
    hdr[5] = (uint8_t)(((frame_length & 0x07) << 5) | 0x1F);
    hdr[6] = 0xFC;
    return TS_MUX_ADTS_HEADER_SIZE;
}

// Copies want bytes of the pieces from position pos on into out.
static void copy_pieces(uint8_t* out, const TS_MUX_PIECE* pieces, int npieces, int pos, int want)
{
    // Pieces that lie wholly before pos are skipped by reducing pos. Once copying starts pos is 0,
    // so every later piece is read from its start.
    for (int i = 0; i < npieces && want > 0; i++) {
        if (pos >= pieces[i].len) {
            pos -= pieces[i].len;
            continue;
        }
        int k = pieces[i].len - pos < want ? pieces[i].len - pos : want;
        memcpy(out, pieces[i].data + pos, k);
        out += k;
        want -= k;
        pos = 0;
    }
}

static void write_pcr(uint8_t* p, int64_t pcr_90k)
{
    // program_clock_reference_base (33 bits), 6 reserved bits, extension 0
    // (ISO/IEC 13818-1 2.4.3.4).
    uint64_t base = (uint64_t)pcr_90k & 0x1FFFFFFFFull;
    // The 33-bit base is spread as 8+8+8+8+1 bits. 0x7E sets the six reserved bits and leaves the
    // top bit of the 9-bit extension at 0; p[5] holds the rest of the extension.
    p[0] = (uint8_t)(base >> 25);
    p[1] = (uint8_t)(base >> 17);
    p[2] = (uint8_t)(base >> 9);
    p[3] = (uint8_t)(base >> 1);
    p[4] = (uint8_t)(((base & 1) << 7) | 0x7E);
    p[5] = 0x00;
}

int ts_mux_packetize_pieces(int pid, uint8_t* cc, const TS_MUX_PIECE* pieces, int npieces, const TS_MUX_FIRST* first,
                            TS_MUX_SINK sink, void* user)
{
    int total = 0;
    for (int i = 0; i < npieces; i++) {
        if (pieces[i].len < 0) {
            return 0;
        }
        total += pieces[i].len;
    }
    if (total == 0) {
        return 0;
    }

    uint8_t dgram[TS_MUX_DATAGRAM_SIZE];
    int used = 0;
    int pos = 0;
    int packets = 0;
    while (pos < total) {
        uint8_t* pkt = dgram + used;
        int left = total - pos;
        pkt[0] = 0x47;
        pkt[1] = (uint8_t)((pos == 0 ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
        pkt[2] = (uint8_t)pid;

        // The adaptation field (ISO/IEC 13818-1 2.4.3.5): the first packet's
        // flags and PCR, and in the last packet the stuffing that fills it.
        uint8_t flags = 0;
        int af_body = 0;  // bytes behind the length byte before any stuffing
        if (pos == 0 && first != NULL) {
            if (first->random_access) {
                flags |= 0x40;
            }
            if (first->pcr_90k >= 0) {
                flags |= 0x10;
            }
            // af_body counts the flags byte and, with a PCR, its six bytes. A key frame with a PCR
            // gives 7, which leaves 184 - 8 = 176 payload bytes.
            af_body = flags ? 1 + ((flags & 0x10) ? 6 : 0) : 0;
        }
        int cap = TS_MUX_PAYLOAD_SIZE - (af_body > 0 ? 1 + af_body : 0);
        int n = left < cap ? left : cap;
        int stuff = cap - n;
        int af_len = -1;  // no adaptation field
        if (af_body > 0) {
            af_len = af_body + stuff;
        } else if (stuff > 0) {
            // A one-byte gap is filled by an adaptation field of length 0, which is just its
            // length byte. A larger gap adds a flags byte of 0 and 0xFF bytes.
            af_len = stuff - 1;  // the length byte itself fills one byte
        }
        int hlen = 4;
        if (af_len >= 0) {
            pkt[3] = (uint8_t)(0x30 | (*cc & 0x0F));
            pkt[4] = (uint8_t)af_len;
            if (af_len > 0) {
                pkt[5] = flags;
                int w = 6;
                if (flags & 0x10) {
                    write_pcr(pkt + w, first->pcr_90k);
                    w += 6;
                }
                memset(pkt + w, 0xFF, 5 + af_len - w);
            }
            // Example: 200 bytes with no first go out as 184 payload bytes, then 16 bytes behind
            // an adaptation field of length 167, since 5 + 167 + 16 = 188.
            hlen = 5 + af_len;
        } else {
            pkt[3] = (uint8_t)(0x10 | (*cc & 0x0F));
        }
        *cc = (uint8_t)((*cc + 1) & 0x0F);

        copy_pieces(pkt + hlen, pieces, npieces, pos, n);
        pos += n;
        used += TS_MUX_PACKET_SIZE;
        packets++;

        // The datagram is handed over when it holds seven packets or the PES ends. If the sink
        // refuses it, the counter has already advanced for every packet built.
        if (used == TS_MUX_DATAGRAM_SIZE || pos == total) {
            if (sink(dgram, used, user) < 0) {
                return -1;
            }
            used = 0;
        }
    }
    return packets;
}

int ts_mux_packetize(int pid, uint8_t* cc, const uint8_t* head, int head_len, const uint8_t* body, int body_len,
                     TS_MUX_SINK sink, void* user)
{
    if (head_len < 0 || body_len < 0) {
        return 0;
    }
    TS_MUX_PIECE pieces[2] = {{head, head_len}, {body, body_len}};
    return ts_mux_packetize_pieces(pid, cc, pieces, 2, NULL, sink, user);
}

int ts_mux_build_pcr_packet(uint8_t* pkt, int pid, uint8_t cc, int64_t pcr_90k)
{
    pkt[0] = 0x47;
    pkt[1] = (uint8_t)((pid >> 8) & 0x1F);
    pkt[2] = (uint8_t)pid;
    // cc is the next counter to use, so cc - 1 repeats the last value sent on the PID, as a packet
    // without payload must not count.
    pkt[3] = (uint8_t)(0x20 | ((cc - 1) & 0x0F));  // adaptation field only: the counter stays
    pkt[4] = 183;
    pkt[5] = 0x10;
    write_pcr(pkt + 6, pcr_90k);
    memset(pkt + 12, 0xFF, TS_MUX_PACKET_SIZE - 12);
    return TS_MUX_PACKET_SIZE;
}

bool ts_mux_tables_due(uint32_t now_s, uint32_t last_s)
{
    // Example: now 10 and last 8 give 2, which is due. Now 5 and last 8 wrap to 4294967293, which
    // is also due.
    return (uint32_t)(now_s - last_s) > 1;
}

