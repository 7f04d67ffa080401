// MPEG-2 transport stream muxing with a fixed layout (ISO/IEC 13818-1): one
// program, PAT, PMT, one video and one audio elementary stream, the PCR on
// the video PID (the audio PID without video).
// Pure byte building: the packets of a frame are handed to a sink one
// datagram at a time, so the layout is testable without a socket.
#pragma once

#include <stdint.h>

enum {
    TS_MUX_PACKET_SIZE = 188,
    TS_MUX_PAYLOAD_SIZE = 184,
    TS_MUX_PACKETS_PER_DATAGRAM = 7,
    TS_MUX_DATAGRAM_SIZE = 1316,  // 7 x 188, one SRT live packet

    TS_MUX_PAT_PID = 0x0000,
    TS_MUX_PMT_PID = 0x0020,
    TS_MUX_VIDEO_PID = 0x0100,
    TS_MUX_AUDIO_PID = 0x0101,

    TS_MUX_VIDEO_STREAM_ID = 0xE0,
    TS_MUX_AUDIO_STREAM_ID = 0xC0,

    TS_MUX_PES_HEADER_PTS = 14,      // PTS only
    TS_MUX_PES_HEADER_PTS_DTS = 19,  // PTS and DTS
    TS_MUX_ADTS_HEADER_SIZE = 7,
    TS_MUX_ADTS_MAX_RAW = 8191 - 7,  // frame_length is 13 bits
};

// Bits of the media argument (same values as the session's media bits).
enum {
    TS_MUX_HAS_VIDEO = 0x01,
    TS_MUX_HAS_AUDIO = 0x02,
};

// Receives one datagram of 1 to 7 whole TS packets; < 0 refuses it.
typedef int (*TS_MUX_SINK)(const uint8_t* buf, int len, void* user);

// stream_type of a video codec id (VIDEO_CODEC_*) or audio codec id
// (AUDIO_CODEC_*); 0 for a codec the layout cannot carry.
int ts_mux_video_stream_type(int video_codec);
int ts_mux_audio_stream_type(int audio_codec);

// One PAT packet (program 1 on PID 0x20) into pkt[188]; *cc advances.
// Returns 188.
int ts_mux_build_pat(uint8_t* pkt, uint8_t* cc);

// One PMT packet into pkt[188] for the given media bits and codecs. *cc
// advances as soon as the TS header is written, even when the table is then
// abandoned. Returns 188, or 0 when there is no stream or a codec is not
// carried (nothing to send).
int ts_mux_build_pmt(uint8_t* pkt, uint8_t* cc, int media, int video_codec, int audio_codec);

// The 90 kHz PTS/DTS of a media time. Times start TS_MUX_DTS_DELAY after
// the PCR that goes out with them, which receivers take as their buffering
// delay (not reduced to 33 bits: the encoding does that).
#define TS_MUX_DTS_DELAY_90K 63000  // 0.7 s
#define TS_MUX_PCR_BASE_90K 63000   // the PCR of media time 0
uint64_t ts_mux_dts_90k(int64_t t_us);
// The PCR base (90 kHz) of media time t_us, TS_MUX_DTS_DELAY before its DTS.
uint64_t ts_mux_pcr_90k(int64_t t_us);

// The five-byte PTS/DTS field with its 4-bit prefix (0x2 PTS only, 0x3 PTS
// of a PTS+DTS pair, 0x1 DTS), the value taken modulo 2^33.
void ts_mux_write_timestamp(uint8_t* p, int prefix, uint64_t ts);

// PES header into p (room for 19 bytes). pts_offset_90k > 0 writes PTS =
// dts + offset and DTS = dts; otherwise PTS = dts alone. pes_length is the
// PES_packet_length field (0 = unbounded, video only). data_alignment_indicator
// is set: every PES starts with an access unit (or an ADTS frame). Returns
// the header length (14 or 19).
int ts_mux_build_pes_header(uint8_t* p, int stream_id, int pes_length, uint64_t dts, int64_t pts_offset_90k);

// true when the frame already starts with an ADTS sync word.
bool ts_mux_has_adts(const uint8_t* data, int len);

// 7-byte ADTS header (AAC LC, no CRC, one raw block, fullness 0x7FF) for a
// raw frame of raw_len bytes. Returns 7, or -1 when raw_len cannot be
// expressed in the 13-bit frame_length.
int ts_mux_build_adts(uint8_t* hdr, int raw_len, int samplerate, int channels);

// One piece of a PES: the PES is the concatenation of its pieces.
struct TS_MUX_PIECE {
    const uint8_t* data;
    int len;
};

// What the adaptation field of a PES's first packet carries.
struct TS_MUX_FIRST {
    int64_t pcr_90k;     // the PCR base to write, -1 for none
    bool random_access;  // random_access_indicator: a key frame starts here
};

// Cuts the PES made of its pieces into TS packets of pid, the first packet
// carrying what first asks for (may be NULL), the last one stuffed through
// its adaptation field, and hands them to sink seven at a time; the last
// datagram holds the rest. *cc advances per packet. Returns the number of
// packets, 0 for an empty PES, -1 as soon as sink refuses a datagram (the
// rest of the PES is dropped).
int ts_mux_packetize_pieces(int pid, uint8_t* cc, const TS_MUX_PIECE* pieces, int npieces, const TS_MUX_FIRST* first,
                            TS_MUX_SINK sink, void* user);
// The same for a header followed by a body.
int ts_mux_packetize(int pid, uint8_t* cc, const uint8_t* head, int head_len, const uint8_t* body, int body_len,
                     TS_MUX_SINK sink, void* user);

// A packet on pid with nothing but a PCR (adaptation field only; the
// continuity counter does not advance, ISO/IEC 13818-1 2.4.3.3). Returns 188.
int ts_mux_build_pcr_packet(uint8_t* pkt, int pid, uint8_t cc, int64_t pcr_90k);

// Whether PAT and PMT are due again: at least 2 seconds after last_s, or the
// clock went backwards (the difference is taken as unsigned).
bool ts_mux_tables_due(uint32_t now_s, uint32_t last_s);
