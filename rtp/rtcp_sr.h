// RTCP sender reports of a published track (RFC 3550 §6.4.1): a compound
// packet of one SR without report blocks and an SDES with the CNAME, which
// pairs the track's RTP clock with wall-clock time so that a receiver can
// play the session's tracks in sync.
#pragma once

#include <stdint.h>

#include "rtp/rtp_tx.h"

// Bytes of the compound packet and of the CNAME it carries.
#define RTCP_SR_SIZE 60
#define RTCP_CNAME_LEN 21

// Reports go out at the first packet, then no more often than every 5 s
// (RFC 3550 §6.2) and only once 5600 payload octets were sent since the
// last one.
#define RTCP_SR_INTERVAL_US 5000000
#define RTCP_SR_MIN_OCTETS 5600

// Whether the track is due for a report at monotonic time now_us.
bool rtcp_sr_due(const RTP_TX_STATE* st, int64_t now_us);
// Notes a report sent at now_us.
void rtcp_sr_sent(RTP_TX_STATE* st, int64_t now_us);

// Wall-clock microseconds since 1970 as a 64-bit NTP timestamp (seconds
// since 1900 in the high word, binary fraction in the low).
uint64_t rtcp_ntp_from_unix_us(int64_t unix_us);

// The compound packet into out (RTCP_SR_SIZE bytes): the instant ntp is
// the one rtp_ts stands for; the counts are the track's so far. cname is
// RTCP_CNAME_LEN characters.
int rtcp_build_sr(const RTP_TX_STATE* st, uint8_t* out, uint64_t ntp, uint32_t rtp_ts, const char* cname);

// A CNAME of RTCP_CNAME_LEN characters (plus NUL) from random bytes
// (RFC 7022 §4.2: unique, and telling nothing about the host); one per
// session, shared by its tracks so that receivers group them.
bool rtcp_make_cname(char out[RTCP_CNAME_LEN + 1]);
