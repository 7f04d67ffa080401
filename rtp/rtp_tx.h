// RTP send (RFC 3550): the state of one published track, the fixed header,
// and the one step every payload format ends in: a packet handed to the
// owner's sink as pieces (a small head with the RTP and payload headers, then
// slices of the frame itself), so that no payload is ever copied here.
//
// Timestamps come from the media time of the frame (its presentation time
// for video), scaled to the track's clock from a random base; never from the
// moment of sending.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

// Largest RTP payload (payload headers included): with the 12-byte RTP
// header, a 4-byte interleave prefix and a 10-byte SRTP tag, a packet stays
// inside a 1500-byte Ethernet frame over TCP or UDP.
#define RTP_TX_MAX_PAYLOAD 1418
#define RTP_HEADER_SIZE 12
// Bytes the sink may write in front of the head (the '$' interleave prefix).
#define RTP_TX_PREFIX 4
// Room for the RTP header and the largest payload header (an RFC 2435 JPEG
// header with restart header and two 8-bit quantisation tables).
#define RTP_TX_HEAD_MAX (RTP_TX_PREFIX + RTP_HEADER_SIZE + 8 + 4 + 4 + 128)
// Pieces of one packet at the most: the head and up to three payload slices.
#define RTP_TX_MAX_IOV 4

// Results of a packetizer besides the packet count.
enum {
    RTP_TX_FAILED = -1,   // the sink failed: the connection is gone
    RTP_TX_REFUSED = -2,  // the frame cannot be carried in this format (nothing sent)
};

struct RTP_TX_STATE {
    uint8_t pt;
    uint8_t channel;       // interleaved channel of RTP (RTCP: channel + 1)
    uint16_t seq;          // sequence number of the next packet
    uint32_t ssrc;
    uint32_t ts_base;      // RTP time of media time 0 (random, RFC 3550 §5.1)
    uint32_t clock_rate;
    int max_payload;       // RTP_TX_MAX_PAYLOAD unless a test asks for less
    uint32_t last_ts;      // timestamp of the last packet
    bool started;          // a packet went out (audio marks only its first, RFC 3551 §4.1)
    // Sender report bookkeeping (rtcp_sr.h).
    uint32_t packet_count;
    uint32_t octet_count;  // payload octets
    uint32_t sr_octet_count;
    int64_t sr_time_us;    // monotonic time of the last report
    bool sr_sent;
};

// One packet: iov[0] is the head (RTP header first), the others payload
// slices. The sink may write up to RTP_TX_PREFIX bytes in front of
// iov[0].iov_base. 0 when the packet went out, -1 when the connection failed.
typedef int (*RtpTxSink)(RTP_TX_STATE* st, struct iovec* iov, int iovcnt, void* user);

// The place a packetizer sends through.
struct RTP_TX_OUT {
    RtpTxSink sink;
    void* user;
};

// Fresh state: random sequence number, SSRC and timestamp base (from the
// kernel's generator, so that a restarted session never continues the last
// one's numbers). false when no random bytes could be had.
bool rtp_tx_init(RTP_TX_STATE* st, uint8_t pt, uint32_t clock_rate);

// RTP timestamp of media time t_us on the track's clock, rounded to the
// nearest tick (sample-exact for audio whose times were rounded to
// microseconds).
uint32_t rtp_tx_timestamp(const RTP_TX_STATE* st, int64_t t_us);

// Writes the 12-byte header of the next packet at p.
void rtp_tx_header(const RTP_TX_STATE* st, uint8_t* p, bool marker, uint32_t ts);

// A packet of the head bytes head[RTP_TX_PREFIX + RTP_HEADER_SIZE ..
// head_len) (the payload header; the RTP header is written in front of it)
// and the payload slices; counts it and advances the sequence number, also
// when the sink failed. 0 or RTP_TX_FAILED.
int rtp_tx_send(RTP_TX_STATE* st, const RTP_TX_OUT* out, uint8_t* head, int head_len, const struct iovec* slices,
                int nslices, bool marker, uint32_t ts);

// A frame split at the payload limit, every packet with the same timestamp
// and the marker on the last when marker_at_end (MPEG-4 Visual RFC 6416
// §5.1, ONVIF metadata). Packets sent or RTP_TX_FAILED.
int rtp_tx_split(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
                 bool marker_at_end);
