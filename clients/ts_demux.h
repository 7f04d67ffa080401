// A small MPEG-2 transport-stream demultiplexer (ISO/IEC 13818-1) for the
// SRT pull client: it follows the first program of the PAT, keeps at most
// TS_MAX_STREAMS elementary streams of the types the client delivers,
// reassembles their PES packets and hands each complete payload to one
// callback with its PTS and DTS. Every length read from the stream is
// checked against the bytes that hold it; what does not fit is dropped.
// One thread feeds a parser; the callback is set before the first input.
#pragma once

#include <stdint.h>

#define TS_PACKET_SIZE 188
#define TS_MAX_STREAMS 4
#define TS_NO_TIMESTAMP (-1)

// stream_type values followed (ISO/IEC 13818-1 table 2-34).
enum {
    TS_STREAM_MPEG4 = 0x10,
    TS_STREAM_AAC = 0x0F,  // ADTS
    TS_STREAM_H264 = 0x1B,
    TS_STREAM_H265 = 0x24,
};

// Largest PES a stream may collect: a video picture, an audio PES.
#define TS_VIDEO_PES_MAX (2 * 1024 * 1024)
#define TS_AUDIO_PES_MAX (256 * 1024)

// One complete PES payload. pts and dts are the 33-bit values in 90 kHz
// units, TS_NO_TIMESTAMP when absent; a PES with a PTS alone has dts = pts.
// The payload may be modified by the callback; it is valid during the call.
typedef void (*TsPesCallback)(uint8_t* payload, int len, int stream_type, int64_t pts, int64_t dts, void* user);

struct TS_STREAM {
    int pid;
    int stream_type;
    int cc;        // last continuity counter, -1 before the first packet
    int started;   // collecting a PES whose start was seen
    uint8_t* buf;  // allocated when the first PES starts
    int cap;
    int len;
};

struct TS_PARSER {
    int pmt_pid;         // -1 until a PAT named one
    int program_number;
    int nstreams;
    TS_STREAM streams[TS_MAX_STREAMS];
    TsPesCallback cb;
    void* user;
    uint32_t dropped;    // PES packets dropped (damaged, truncated, oversized)
};

bool ts_parser_init(TS_PARSER* p);
void ts_parser_set_cb(TS_PARSER* p, TsPesCallback cb, void* user);
// Parses every whole 188-byte packet of data, skipping bytes up to a sync
// byte; a tail shorter than a packet is dropped. true when all of data was
// consumed as packets.
bool ts_parser_input(TS_PARSER* p, const uint8_t* data, int len);
// Frees the stream buffers and forgets the program.
void ts_parser_free(TS_PARSER* p);

// One step each, exposed for tests: a packet, and a collected PES.
void ts_parser_parse_packet(TS_PARSER* p, const uint8_t* pkt);
void ts_parser_parse_pes(TS_PARSER* p, TS_STREAM* s, uint8_t* pes, int len);
