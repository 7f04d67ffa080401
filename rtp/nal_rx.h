// Steps the H.264 (RFC 6184) and H.265 (RFC 7798) depacketizers share: NAL
// units appended behind start codes into one access unit, aggregation
// packets with 16-bit unit sizes, and fragmentation units.
#pragma once

#include <stdint.h>

#include "rtp/rtp_rx.h"

// Offered every whole NAL unit of an aggregation packet (parameter caches).
typedef void (*NalOfferFn)(RTP_RX_INFO* ctx, const uint8_t* nal, int len);

// One whole NAL unit behind a start code. false when a fragmented unit is
// still open (it was cut) or the buffer is full (logged with who).
bool nal_rx_unit(RTP_RX_INFO* ctx, const uint8_t* nal, int len, const char* who);

// The units of an aggregation packet: p holds n bytes of units, each a
// 16-bit size and a NAL unit, with dond_len bytes (H.265 DOND) between two
// units. Every unit must lie whole inside the packet and be at least
// min_nal bytes long; a packet that breaks a bound adds nothing (logged).
bool nal_rx_aggregate(RTP_RX_INFO* ctx, const uint8_t* p, int n, int dond_len, int min_nal,
                      NalOfferFn offer, const char* who);

// One fragment of a fragmented NAL unit: unit holds len bytes. A start
// fragment begins with the rebuilt NAL header and opens the unit behind a
// start code; others continue the open unit (false when none is open) and
// the end fragment closes it.
bool nal_rx_fragment(RTP_RX_INFO* ctx, bool start, bool end, const uint8_t* unit, int len,
                     const char* who);

// The common tail of both depacketizers: a failed packet damages its access
// unit; the marker bit ends it.
bool nal_rx_finish(RTP_RX_INFO* ctx, bool ok);
