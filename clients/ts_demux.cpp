/*
 * Turns 188-byte transport packets into complete PES payloads for one callback. ts_parser_input
 * finds sync bytes and passes each packet to ts_parser_parse_packet, which reads the header, skips
 * the adaptation field and routes the payload by PID. PID 0 goes to parse_pat, which picks the PMT
 * PID of the first program. That PID goes to parse_pmt, which rebuilds the stream table. A
 * followed PID goes to parse_stream after a continuity check, where append collects bytes until
 * the PES is whole and ts_parser_parse_pes reads PTS and DTS and calls the callback. All state
 * lives in the TS_PARSER, so a PAT must come before a PMT, and a PMT before any PES is collected.
 */
#include "clients/ts_demux.h"

#include <stdlib.h>
#include <string.h>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/log.h"

namespace {

// Capacity of a stream's first buffer; append doubles it from here, capped at the stream's PES
// limit.
const int kFirstBufSize = 64 * 1024;

// Only these stream types are taken from the PMT; entries of any other type are skipped in
// parse_pmt.
bool followed_type(int t)
{
    return t == TS_STREAM_MPEG4 || t == TS_STREAM_AAC || t == TS_STREAM_H264 || t == TS_STREAM_H265;
}

// Audio gets the smaller cap; every other followed type counts as video.
int pes_limit(int stream_type)
{
    return stream_type == TS_STREAM_AAC ? TS_AUDIO_PES_MAX : TS_VIDEO_PES_MAX;
}

// Frees the slot's buffer before zeroing it, so buf must be NULL or owned by this slot. cc -1 lets
// the first packet through without a continuity check.
void stream_reset(TS_STREAM* s, int pid, int type)
{
    free(s->buf);
    memset(s, 0, sizeof(*s));
    s->pid = pid;
    s->stream_type = type;
    s->cc = -1;
}

// A drop is counted only when a started PES had bytes. The buffer stays allocated for reuse, and
// started 0 makes parse_stream ignore packets until the next payload unit start.
void drop_pes(TS_PARSER* p, TS_STREAM* s)
{
    if (s->started && s->len > 0) {
        p->dropped++;
    }
    s->started = 0;
    s->len = 0;
}

// Linear search over at most TS_MAX_STREAMS slots; NULL when the PID is not followed.
TS_STREAM* find_stream(TS_PARSER* p, int pid)
{
    for (int i = 0; i < p->nstreams; i++) {
        if (p->streams[i].pid == pid) {
            return &p->streams[i];
        }
    }
    return NULL;
}

// Frees every buffer and clears all slots, so a TS_STREAM pointer taken before no longer refers to
// its stream.
void forget_streams(TS_PARSER* p)
{
    for (int i = 0; i < p->nstreams; i++) {
        free(p->streams[i].buf);
    }
    memset(p->streams, 0, sizeof(p->streams));
    p->nstreams = 0;
}

// The section of a PSI packet payload that starts a section: checks the
// pointer field, the syntax bit, the length (it must end inside this packet:
// sections spread over several packets are not followed) and the CRC.
// Returns the section length including its 3-byte head, or -1.
int psi_section(const uint8_t* pl, int plen, int table_id, const uint8_t** sec)
{
    if (plen < 1) {
        return -1;
    }
    int pointer = pl[0];
    // The pointer field counts bytes of an earlier section that come first; the 3-byte section
    // head must still fit after them. With plen 183 and pointer 0, s is pl + 1 and room is 182.
    if (1 + pointer + 3 > plen) {
        return -1;
    }
    const uint8_t* s = pl + 1 + pointer;
    int room = plen - 1 - pointer;
    if (s[0] != table_id || !(s[1] & 0x80)) {
        return -1;
    }
    int section_length = ((s[1] & 0x0F) << 8) | s[2];
    // 5 bytes of extended header and the CRC at least; 1021 is the maximum
    // for PAT and PMT (13818-1 2.4.4.3).
    if (section_length < 9 || section_length > 1021 || 3 + section_length > room) {
        return -1;
    }
    if (!(s[5] & 0x01)) {  // current_next_indicator: not yet valid
        return -1;
    }
    // The section passes only when the CRC over head, body and CRC field yields 0.
    if (calc_crc32(s, 3 + section_length) != 0) {
        return -1;
    }
    *sec = s;
    return 3 + section_length;
}

// Follows only the first entry with a nonzero program number. A change of its PMT PID or number
// drops all streams, so the next PMT must rebuild them. A PID of 0 or 0x1FFF ends the scan with
// nothing changed.
void parse_pat(TS_PARSER* p, const uint8_t* pl, int plen)
{
    const uint8_t* s = NULL;
    int total = psi_section(pl, plen, 0x00, &s);
    if (total < 0) {
        log_print(LOG_DEBUG, "%s, malformed PAT dropped\r\n", "ts_parser_parse_pmt");
        return;
    }
    // Entries between the 8-byte head and the CRC; the first program counts.
    for (int at = 8; at + 4 <= total - 4; at += 4) {
        int number = get_be16(s + at);
        int pid = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
        if (number == 0) {
            continue;  // network PID
        }
        if (pid == 0 || pid == 0x1FFF) {
            return;
        }
        if (pid != p->pmt_pid || number != p->program_number) {
            // pmt_pid -1 means no PAT was taken yet, so the first one is not logged as a move.
            if (p->pmt_pid >= 0) {
                log_print(LOG_INFO, "%s, program %d now on pid %d\r\n", "ts_parser_parse_pmt", number, pid);
            }
            forget_streams(p);
            p->pmt_pid = pid;
            p->program_number = number;
        }
        return;
    }
}

// Collects up to TS_MAX_STREAMS followed type and PID pairs, then replaces the stream table in one
// step. A length that runs past the section returns before the table is touched, so a damaged PMT
// leaves the old streams in place.
void parse_pmt(TS_PARSER* p, const uint8_t* pl, int plen)
{
    const uint8_t* s = NULL;
    int total = psi_section(pl, plen, 0x02, &s);
    // A failed psi_section gives -1 and is caught here too. The program_number at offset 3 must
    // match the one taken from the PAT.
    if (total < 12 + 4 || get_be16(s + 3) != p->program_number) {
        log_print(LOG_DEBUG, "%s, malformed PMT dropped\r\n", "ts_parser_parse_program_map");
        return;
    }
    int end = total - 4;  // the CRC
    // program_info_length covers program descriptors; ES entries start after them, at 12 +
    // info_len.
    int info_len = ((s[10] & 0x0F) << 8) | s[11];
    int at = 12 + info_len;
    if (at > end) {
        log_print(LOG_DEBUG, "%s, program_info_length %d past the section\r\n", "ts_parser_parse_program_map",
                  info_len);
        return;
    }
    int pids[TS_MAX_STREAMS];
    int types[TS_MAX_STREAMS];
    int n = 0;
    // Each ES entry is 5 bytes plus its descriptors; at 12 with es_len 6, the next entry is at 23.
    while (at + 5 <= end) {
        int type = s[at];
        int pid = ((s[at + 1] & 0x1F) << 8) | s[at + 2];
        int es_len = ((s[at + 3] & 0x0F) << 8) | s[at + 4];
        at += 5 + es_len;
        if (at > end) {
            log_print(LOG_DEBUG, "%s, ES_info_length %d past the section\r\n", "ts_parser_parse_program_map",
                      es_len);
            return;
        }
        bool seen = false;
        for (int i = 0; i < n; i++) {
            seen = seen || pids[i] == pid;
        }
        // Skips unfollowed types, repeated PIDs, the PAT, PMT and null PIDs, and entries once
        // TS_MAX_STREAMS are taken.
        if (!followed_type(type) || seen || pid == 0 || pid == p->pmt_pid || pid == 0x1FFF || n == TS_MAX_STREAMS) {
            continue;
        }
        pids[n] = pid;
        types[n] = type;
        n++;
    }

    // Streams that stay keep their buffers and the PES in progress; a PID
    // whose type changed starts afresh.
    TS_STREAM next[TS_MAX_STREAMS];
    memset(next, 0, sizeof(next));
    for (int i = 0; i < n; i++) {
        TS_STREAM* old = find_stream(p, pids[i]);
        if (old != NULL && old->stream_type == types[i]) {
            // The buffer moves to next; clearing old->buf keeps forget_streams from freeing it.
            next[i] = *old;
            old->buf = NULL;
        } else {
            stream_reset(&next[i], pids[i], types[i]);
            log_print(LOG_INFO, "%s, add stream, pid: %d, stream type: %d (%X)\r\n", "ts_parser_add_stream",
                      pids[i], types[i], types[i]);
        }
    }
    // Frees the buffers of streams the new PMT no longer lists, then installs the new table.
    forget_streams(p);
    memcpy(p->streams, next, sizeof(next));
    p->nstreams = n;
}

// Grows the buffer by doubling from kFirstBufSize, never beyond the stream's limit. A PES that
// would pass the limit, or a failed realloc, is dropped and false is returned. A PES of 65536
// bytes plus 184 more grows the buffer from 65536 to 131072.
bool append(TS_PARSER* p, TS_STREAM* s, const uint8_t* data, int len)
{
    int limit = pes_limit(s->stream_type);
    if (s->len + len > limit) {
        log_print(LOG_WARN, "%s, packet size(%d) is too big!!!\r\n", "ts_parser_parse_stream", s->len + len);
        drop_pes(p, s);
        return false;
    }
    if (s->len + len > s->cap) {
        int cap = s->cap > 0 ? s->cap : kFirstBufSize;
        while (cap < s->len + len) {
            cap *= 2;
        }
        // Doubling can overshoot the limit; the check above ensures the capped size still holds
        // s->len + len.
        if (cap > limit) {
            cap = limit;
        }
        uint8_t* nb = (uint8_t*)realloc(s->buf, cap);
        if (nb == NULL) {
            log_print(LOG_ERROR, "%s, realloc(%d) failed\r\n", "ts_parser_parse_stream", cap);
            drop_pes(p, s);
            return false;
        }
        s->buf = nb;
        s->cap = cap;
    }
    memcpy(s->buf + s->len, data, len);
    s->len += len;
    return true;
}

// A PES whose PES_packet_length is set is complete as soon as that many
// bytes are in; one of length 0 (video) only when the next one starts.
void complete_if_whole(TS_PARSER* p, TS_STREAM* s)
{
    if (!s->started || s->len < 6) {
        return;
    }
    // PES_packet_length counts the bytes after its own field, so the whole PES is 6 + declared;
    // declared 1000 completes once 1006 bytes are in. Bytes past that are discarded when len is
    // reset.
    int declared = get_be16(s->buf + 4);
    if (declared != 0 && s->len >= 6 + declared) {
        // Cleared before the callback, so continuation packets are ignored until the next start.
        s->started = 0;
        ts_parser_parse_pes(p, s, s->buf, 6 + declared);
        s->len = 0;
    }
}

// A payload unit start first flushes any PES still collecting, which is how a length-0 video PES
// ends. Continuation packets are appended only to a started PES.
void parse_stream(TS_PARSER* p, TS_STREAM* s, bool start, const uint8_t* pl, int plen)
{
    if (start) {
        if (s->started && s->len > 0) {
            s->started = 0;
            ts_parser_parse_pes(p, s, s->buf, s->len);
        }
        s->len = 0;
        s->started = 1;
    } else if (!s->started) {
        return;  // no start seen yet, or the PES was dropped
    }
    // A failed append has already dropped the PES, so completion is not checked.
    if (append(p, s, pl, plen)) {
        complete_if_whole(p, s);
    }
}

// Joins the 33 timestamp bits spread over 5 bytes, skipping marker bits: 3 from the first byte,
// then 15 from each following byte pair.
int64_t read_timestamp(const uint8_t* b)
{
    return ((int64_t)(b[0] & 0x0E) << 29) | ((int64_t)b[1] << 22) | ((int64_t)(b[2] & 0xFE) << 14) |
           ((int64_t)b[3] << 7) | (b[4] >> 1);
}

}  // namespace

// pmt_pid -1 matches no PID and no streams exist yet, so packets are ignored until a PAT names a
// program.
bool ts_parser_init(TS_PARSER* p)
{
    if (p == NULL) {
        return false;
    }
    memset(p, 0, sizeof(*p));
    p->pmt_pid = -1;
    return true;
}

void ts_parser_set_cb(TS_PARSER* p, TsPesCallback cb, void* user)
{
    if (p != NULL) {
        p->cb = cb;
        p->user = user;
    }
}

// Leaves the callback and the drop count in place; the parser can take input again without
// ts_parser_init.
void ts_parser_free(TS_PARSER* p)
{
    if (p == NULL) {
        return;
    }
    forget_streams(p);
    p->pmt_pid = -1;
    p->program_number = 0;
}

bool ts_parser_input(TS_PARSER* p, const uint8_t* data, int len)
{
    if (p == NULL || data == NULL) {
        return false;
    }
    int at = 0;
    while (at < len) {
        // A short tail returns false whether or not it starts with a sync byte; those bytes are
        // not kept.
        if (len - at < TS_PACKET_SIZE) {
            return false;
        }
        // Resynchronises by stepping one byte at a time to the next 0x47.
        if (data[at] != 0x47) {
            at++;
            continue;
        }
        ts_parser_parse_packet(p, data + at);
        at += TS_PACKET_SIZE;
    }
    return true;
}

// The stream is looked up before any check, so an error flag or a bad adaptation field can drop
// the PES it damages.
void ts_parser_parse_packet(TS_PARSER* p, const uint8_t* pkt)
{
    if (pkt[0] != 0x47) {
        return;
    }
    bool error = (pkt[1] & 0x80) != 0;
    bool start = (pkt[1] & 0x40) != 0;
    int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
    int afc = (pkt[3] >> 4) & 0x03;
    int cc = pkt[3] & 0x0F;
    // PID 0 and the PMT PID never map to a stream.
    TS_STREAM* s = (pid == 0 || pid == p->pmt_pid) ? NULL : find_stream(p, pid);

    if (error) {
        // The sender knows the packet is damaged: whatever it belongs to
        // cannot be used.
        log_print(LOG_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet", 1u);
        if (s != NULL) {
            drop_pes(p, s);
        }
        return;
    }
    if (afc == 0) {
        return;  // reserved
    }
    int at = 4;
    bool discontinuity = false;
    if (afc & 0x02) {
        int af_len = pkt[4];
        // 183 leaves no payload; with a payload there must be a byte for it.
        if (af_len > ((afc & 0x01) ? 182 : 183)) {
            log_print(LOG_DEBUG, "%s, adaptation_field_length %d dropped\r\n", "ts_parser_parse_packet", af_len);
            if (s != NULL) {
                drop_pes(p, s);
            }
            return;
        }
        // The discontinuity_indicator is the top bit of the first adaptation-field byte. It lets
        // the counter jump without dropping the PES.
        discontinuity = af_len > 0 && (pkt[5] & 0x80);
        // With af_len 7 the payload starts at 12 and holds 176 bytes.
        at = 5 + af_len;
    }
    if (!(afc & 0x01)) {
        return;  // no payload, and the counter does not advance
    }
    const uint8_t* pl = pkt + at;
    int plen = TS_PACKET_SIZE - at;

    // PSI is read only from packets that start a section; continuation packets are ignored, in
    // line with psi_section's one-packet rule.
    if (pid == 0) {
        if (start) {
            parse_pat(p, pl, plen);
        }
        return;
    }
    if (pid == p->pmt_pid) {
        if (start) {
            parse_pmt(p, pl, plen);
        }
        return;
    }
    if (s == NULL) {
        return;
    }
    // A repeated counter marks a duplicate packet (13818-1 2.4.3.3); any
    // other gap means lost packets: the PES in progress is damaged.
    if (s->cc >= 0 && !discontinuity) {
        if (cc == s->cc) {
            return;
        }
        if (cc != ((s->cc + 1) & 0x0F)) {
            log_print(LOG_INFO, "%s, pid %d continuity %d after %d, PES dropped\r\n", "ts_parser_parse_packet",
                      pid, cc, s->cc);
            drop_pes(p, s);
        }
    }
    // The counter is taken even after a drop, so the next packet is checked against this one.
    s->cc = cc;
    parse_stream(p, s, start, pl, plen);
}

// Checks the start code and optional header, and returns quietly for stream ids that carry no such
// header. It hands the payload after the header to the callback, trimmed to the declared length
// when there is one.
void ts_parser_parse_pes(TS_PARSER* p, TS_STREAM* s, uint8_t* pes, int len)
{
    if (len < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
        p->dropped++;
        return;
    }
    int stream_id = pes[3];
    int declared = get_be16(pes + 4);
    switch (stream_id) {
    case 0xBC:  // program_stream_map
    case 0xBE:  // padding
    case 0xBF:  // private_stream_2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSMCC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program_stream_directory
        return;
    default:
        break;
    }
    // The first byte of the optional header must begin with the bits 10.
    if ((pes[6] & 0xC0) != 0x80) {
        p->dropped++;
        return;
    }
    // PTS_DTS_flags: 2 gives a PTS only, 3 gives PTS and DTS; any other value leaves both
    // TS_NO_TIMESTAMP.
    int flags = pes[7] >> 6;
    int hdr_len = pes[8];
    if (9 + hdr_len > len) {
        p->dropped++;
        return;
    }
    int64_t pts = TS_NO_TIMESTAMP;
    int64_t dts = TS_NO_TIMESTAMP;
    if (flags == 2 || flags == 3) {
        // Each timestamp takes 5 header bytes.
        if (hdr_len < (flags == 3 ? 10 : 5)) {
            p->dropped++;
            return;
        }
        pts = read_timestamp(pes + 9);
        dts = flags == 3 ? read_timestamp(pes + 14) : pts;
    }
    uint8_t* payload = pes + 9 + hdr_len;
    int avail = len - 9 - hdr_len;
    if (declared != 0) {
        // declared also counts the 3 bytes of flags and header length, and the header itself;
        // declared 200 with hdr_len 5 leaves 192 payload bytes.
        int want = declared - 3 - hdr_len;
        if (want < 0 || want > avail) {
            p->dropped++;
            return;
        }
        avail = want;
    }
    // An empty payload is not delivered.
    if (avail > 0 && p->cb != NULL) {
        p->cb(payload, avail, s->stream_type, pts, dts, p->user);
    }
}
