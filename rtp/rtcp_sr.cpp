/*
 * Decides when a sender report is due, converts wall-clock time to NTP, lays out the 60-byte
 * compound packet of an SR and an SDES, and makes a random CNAME. rtcp_sr_sent must follow each
 * report so that rtcp_sr_due measures octets and time from that report.
 */
#include "rtp/rtcp_sr.h"

#include <string.h>
#include <sys/random.h>

#include "base/byte_order.h"

namespace {

const uint64_t NTP_UNIX_OFFSET_S = 2208988800ULL;  // 1900-01-01 to 1970-01-01

}  // namespace

bool rtcp_sr_due(const RTP_TX_STATE* st, int64_t now_us)
{
    if (!st->sr_sent) {
        return true;
    }
    // Both conditions must hold: a track that sent fewer than 5600 octets since the last report
    // keeps waiting even after 5 s.
    return st->octet_count - st->sr_octet_count >= RTCP_SR_MIN_OCTETS &&
           now_us - st->sr_time_us > RTCP_SR_INTERVAL_US;
}

void rtcp_sr_sent(RTP_TX_STATE* st, int64_t now_us)
{
    st->sr_sent = true;
    st->sr_time_us = now_us;
    st->sr_octet_count = st->octet_count;
}

uint64_t rtcp_ntp_from_unix_us(int64_t unix_us)
{
    uint64_t sec = (uint64_t)(unix_us / 1000000) + NTP_UNIX_OFFSET_S;
    // Example: 1500000 us gives 1 s plus the offset and a fraction of 500000 * 2^32 / 1000000 =
    // 0x80000000.
    uint64_t frac = ((uint64_t)(unix_us % 1000000) << 32) / 1000000;
    return (sec << 32) | frac;
}

int rtcp_build_sr(const RTP_TX_STATE* st, uint8_t* p, uint64_t ntp, uint32_t rtp_ts, const char* cname)
{
    // Sender report: V=2, no report blocks, length 6 words after the first.
    p[0] = 0x80;
    p[1] = 200;
    put_be16(p + 2, 6);
    put_be32(p + 4, st->ssrc);
    put_be32(p + 8, (uint32_t)(ntp >> 32));
    put_be32(p + 12, (uint32_t)ntp);
    put_be32(p + 16, rtp_ts);
    put_be32(p + 20, st->packet_count);
    put_be32(p + 24, st->octet_count);
    // Source description, one chunk: SSRC, CNAME item, end of list; the
    // 21-character name makes the chunk end on a word boundary.
    p[28] = 0x81;
    p[29] = 202;
    // Length 7: header 4, SSRC 4, item type and length 2, name 21 and end 1 make 32 bytes, which
    // is 8 words.
    put_be16(p + 30, 7);
    put_be32(p + 32, st->ssrc);
    p[36] = 1;
    p[37] = RTCP_CNAME_LEN;
    memcpy(p + 38, cname, RTCP_CNAME_LEN);
    p[59] = 0;
    return RTCP_SR_SIZE;
}

bool rtcp_make_cname(char out[RTCP_CNAME_LEN + 1])
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t rnd[RTCP_CNAME_LEN];
    if (getrandom(rnd, sizeof(rnd), 0) != (ssize_t)sizeof(rnd)) {
        return false;
    }
    for (int i = 0; i < RTCP_CNAME_LEN; i++) {
        // The low six bits index the 64-character alphabet.
        out[i] = alphabet[rnd[i] & 63];
    }
    out[RTCP_CNAME_LEN] = '\0';
    return true;
}
