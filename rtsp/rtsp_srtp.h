// SRTP sessions of the RTSP tracks (libsrtp2), keyed by SDES: the master keys
// travel in "a=crypto:" attributes of the session description (RFC 4568).
// Published tracks get a fresh key each and offer it in the ANNOUNCE
// description; pulled tracks take the key of their DESCRIBE answer.
#pragma once

#include "rtsp/rtsp_rcua.h"

// libsrtp2 set up once per process, by the first session that uses SRTP
// (any thread; later calls wait for the first). false when it failed
// (logged once).
bool rtsp_srtp_init();

// Master key and salt of the one suite we offer, AES_CM_128_HMAC_SHA1_80.
#define RTSP_SRTP_OFFER_KEY_LEN 30

// Outbound session for every track that has a ctl: a new random master key,
// AES-CM 128 with HMAC-SHA1 80 for RTP and RTCP, any outbound SSRC. A track
// whose session cannot be made keeps none (logged); the others go on. true
// when every such track got its session.
bool rtsp_create_outbound_srtp(RCUA* p_rua);

// Value of the SDP "a=" line that offers the track's outbound key:
// "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<base64 of the 30 bytes>".
// Length written, 0 when the track has no outbound session or buf is short.
int rtsp_srtp_crypto_attr(const RTSP_TRACK* track, char* buf, int size);

// Reads the first "a=crypto:" line of the track's attribute lines: tag, suite
// and inline key (Base64). On success the suite and key are stored and the
// track is marked SRTP; a malformed line, or a key whose length does not fit
// a known suite, leaves the track unchanged and returns false. Without a
// crypto line: whether the track is already marked SRTP.
bool rtsp_get_crypto(RCUA* p_rua, int track);

// Inbound session of a track marked by rtsp_get_crypto, by its suite (the
// AES-CM 128/192/256 suites with HMAC-SHA1 80 or 32). false for an unknown
// suite or when libsrtp refuses the session.
bool rtsp_create_inbound_srtp(RCUA* p_rua, int track);

// Crypto policies of a suite name (case-insensitive, with or without the
// "SRTP_" spelling of RFC 5764) and the length of its master key and salt.
// false for a suite we do not support.
bool rtsp_srtp_suite_policy(const char* suite, srtp_crypto_policy_t* rtp,
                            srtp_crypto_policy_t* rtcp, int* key_len);

// Deallocates the track's session and wipes its key material.
void rtsp_free_srtp(RTSP_TRACK* track);
void rtsp_free_all_srtp(RCUA* p_rua);
