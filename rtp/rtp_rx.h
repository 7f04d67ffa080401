// RTP receive (RFC 3550): the header check every payload format shares, and
// the one preallocated buffer per track into which a depacketizer assembles a
// frame. A frame leaves through the context's callback with the RTP
// timestamp of the source, never an arrival time.
#pragma once

#include <stdint.h>

// data, length, RTP timestamp of the frame, sequence number of the packet
// that completed it, owner.
typedef void (*RtpFrameCB)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* owner);

// Free bytes in front of every delivered frame.
#define RTP_RX_HEADROOM 32
// Frame buffers (headroom included): 2 MiB for video, 8 KiB for audio and
// metadata.
#define RTP_RX_VIDEO_BUF (2 * 1024 * 1024)
#define RTP_RX_AUDIO_BUF 8192
// Parameter sets cached for late subscribers: a start code and this many bytes.
#define RTP_PARAM_SET_MAX 252

// One parameter set with its 00 00 00 01. len is written once by the receive
// thread (after data) and read by owners on other threads: use
// rtp_param_cache_get.
struct RTP_PARAM_CACHE {
    uint8_t data[4 + RTP_PARAM_SET_MAX];
    int len;
};

// Outcome of the sequence check of one packet (RFC 3550 §A.1).
enum {
    RTP_SEQ_NEXT = 0,     // the successor of the last packet (or the first)
    RTP_SEQ_GAP = 1,      // packets are missing in front of this one
    RTP_SEQ_RESTART = 2,  // a jump no reordering explains (new SSRC, sender restart)
};

struct RTP_RX_INFO {
    // Header of the current packet.
    uint32_t marker : 1;
    uint32_t pt_known : 1;  // pt was learned from the first accepted packet
    uint32_t seq_known : 1;
    uint32_t pt : 7;
    uint16_t seq;  // of the last accepted packet
    uint32_t ssrc;
    uint32_t ts;
    int seq_state;  // RTP_SEQ_* of the current packet
    uint8_t* payload;
    int payload_len;

    // Frame being assembled: buf = mem + RTP_RX_HEADROOM.
    uint8_t* mem;
    uint8_t* buf;
    int buf_size;
    int buf_len;
    uint32_t frame_ts;    // RTP timestamp of the frame in buf
    int buf_base;         // bytes every frame starts with (MPEG-4 configuration)
    uint8_t frame_open;   // buf belongs to the frame of frame_ts
    uint8_t frame_bad;    // the frame of frame_ts is damaged: discard until the next one
    uint8_t frag_open;    // a fragmented unit is being collected

    RtpFrameCB frame_cb;
    void* owner;

    // H.264 (SPS, PPS) and H.265 (VPS, SPS, PPS) parameter sets, the first of
    // each kind seen in the stream.
    RTP_PARAM_CACHE vps;
    RTP_PARAM_CACHE sps;
    RTP_PARAM_CACHE pps;
    uint8_t donl;  // H.265: DON fields present (sprop-max-don-diff > 0)

    // JPEG: picture size from the description (0 = unknown), the last
    // in-band quantisation tables, the JPEG header length at the start of buf.
    int jpeg_width;
    int jpeg_height;
    uint8_t jpeg_qtables[128];
    int jpeg_qtables_len;
    int jpeg_hdr_len;

    // AAC (RFC 3640): AU-header field sizes in bits, samples per frame, and
    // the size of a fragmented AU being collected.
    int aac_sizelength;
    int aac_indexlength;
    int aac_indexdeltalength;
    int aac_frame_samples;
    int aac_au_size;
};

// Zeroes ctx, allocates a frame buffer of size bytes (headroom included) and
// stores the callback. false when the allocation fails (logged).
bool rtp_rx_init(RTP_RX_INFO* ctx, int size, RtpFrameCB cb, void* owner);
// Frees the buffer and zeroes ctx.
void rtp_rx_deinit(RTP_RX_INFO* ctx);

// Checks the fixed header (version 2, CSRC list, extension, padding, payload
// type) of len bytes at packet and stores its fields and payload in ctx.
// Returns false for a packet to drop: malformed, another payload type, or a
// late or duplicate one (behind the last accepted sequence number).
bool rtp_data_rx(RTP_RX_INFO* ctx, uint8_t* packet, int len);

// Frame boundary handling shared by the formats that carry one frame per
// timestamp: a packet of another timestamp than the open frame first hands
// the open frame over (when it is whole) and opens a new one; a gap in the
// sequence damages the open frame and, unless first_of_frame says the packet
// begins a frame, the one it belongs to. Returns false when the packet
// belongs to a damaged frame and must be ignored.
bool rtp_rx_frame_begin(RTP_RX_INFO* ctx, bool first_of_frame);
// Marks the open frame damaged and empties the buffer (logged by the caller).
void rtp_rx_frame_drop(RTP_RX_INFO* ctx);
// Hands the open frame to the callback (when it holds bytes and is not
// damaged) and closes it.
void rtp_rx_frame_deliver(RTP_RX_INFO* ctx);

// Copies len bytes into the frame buffer and hands them over at once with
// timestamp ts (formats whose frames lie whole in one packet). false when
// they do not fit (logged with who).
bool rtp_rx_deliver_copy(RTP_RX_INFO* ctx, const uint8_t* data, int len, uint32_t ts, const char* who);

// Appends len bytes at buf_len, behind a 00 00 00 01 when start_code is set.
// false, with nothing written, when they would not fit.
bool rtp_rx_append(RTP_RX_INFO* ctx, const uint8_t* data, int len, bool start_code);

// Stores a parameter set (NAL unit without start code) when the cache is
// still empty and it has at most RTP_PARAM_SET_MAX bytes.
void rtp_param_cache_offer(RTP_PARAM_CACHE* cache, const uint8_t* nal, int len);
// Copies the cached set (with its start code) into buf; its length, 0 when
// the cache is empty or buf is too small.
int rtp_param_cache_get(const RTP_PARAM_CACHE* cache, uint8_t* buf, int size);
