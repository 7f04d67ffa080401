/*
 * Sends one RTP track: rtp_tx_init seeds the sequence number, SSRC and timestamp base from
 * getrandom, and rtp_tx_timestamp maps a microsecond media time onto the track clock from that
 * base. rtp_tx_send writes the fixed header into the caller's head buffer, after the sink's prefix
 * room, and hands the head and the payload slices to the sink as an iovec array. It then counts
 * the packet for the sender report and advances the sequence number. rtp_tx_split is the plain
 * packetizer: it cuts a frame at max_payload and sends each piece through rtp_tx_send with no
 * payload header.
 */
#include "rtp/rtp_tx.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "base/byte_order.h"
#include "base/log.h"

namespace {

// Loops because getrandom may return fewer bytes than asked. EINTR is retried, while any other
// error or a zero return gives false.
bool random_bytes(void* buf, size_t len)
{
    uint8_t* p = (uint8_t*)buf;
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

}  // namespace

bool rtp_tx_init(RTP_TX_STATE* st, uint8_t pt, uint32_t clock_rate)
{
    // Zeroing leaves the counters at 0, started false and channel 0 until the owner sets it.
    memset(st, 0, sizeof(*st));
    // The payload type has 7 bits; the top bit of that header byte is the marker.
    st->pt = pt & 0x7F;
    st->clock_rate = clock_rate;
    st->max_payload = RTP_TX_MAX_PAYLOAD;
    struct {
        uint16_t seq;
        uint32_t ssrc;
        uint32_t base;
    } r;
    if (!random_bytes(&r, sizeof(r))) {
        log_print(LOG_ERROR, "%s, getrandom failed, errno %d\r\n", "rtp_tx_init", errno);
        return false;
    }
    st->seq = r.seq;
    st->ssrc = r.ssrc;
    st->ts_base = r.base;
    return true;
}

uint32_t rtp_tx_timestamp(const RTP_TX_STATE* st, int64_t t_us)
{
    // Whole seconds and the rest apart: no overflow for any media time.
    int64_t sec = t_us / 1000000;
    int64_t rest = t_us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        sec--;
    }
    // Example at 90000 Hz: 1.5 s gives 90000 + (500000*90000 + 500000)/1000000 = 135000. At -1 µs,
    // sec becomes -1 and rest 999999, so the wrapped -90000 plus 90000 is 0. The truncation to 32
    // bits wraps as RTP time does.
    uint64_t ticks = (uint64_t)sec * st->clock_rate + ((uint64_t)rest * st->clock_rate + 500000) / 1000000;
    return st->ts_base + (uint32_t)ticks;
}

void rtp_tx_header(const RTP_TX_STATE* st, uint8_t* p, bool marker, uint32_t ts)
{
    p[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    p[1] = (uint8_t)((marker ? 0x80 : 0) | st->pt);
    put_be16(p + 2, st->seq);
    put_be32(p + 4, ts);
    put_be32(p + 8, st->ssrc);
}

int rtp_tx_send(RTP_TX_STATE* st, const RTP_TX_OUT* out, uint8_t* head, int head_len, const struct iovec* slices,
                int nslices, bool marker, uint32_t ts)
{
    uint8_t* rtp = head + RTP_TX_PREFIX;
    rtp_tx_header(st, rtp, marker, ts);
    struct iovec iov[RTP_TX_MAX_IOV];
    iov[0].iov_base = rtp;
    // iov[0] starts after the prefix and covers the RTP header plus any payload header.
    iov[0].iov_len = (size_t)(head_len - RTP_TX_PREFIX);
    // The payload header is counted as payload octets, as RTCP octet counts require.
    size_t payload = iov[0].iov_len - RTP_HEADER_SIZE;
    int n = 1;
    for (int i = 0; i < nslices && n < RTP_TX_MAX_IOV; i++) {
        // Empty slices are left out, and no more than RTP_TX_MAX_IOV - 1 slices are taken.
        if (slices[i].iov_len > 0) {
            iov[n++] = slices[i];
            payload += slices[i].iov_len;
        }
    }
    int ret = out->sink(st, iov, n, out->user);
    // The state advances even when the sink failed, as the header comment promises.
    st->seq++;
    st->packet_count++;
    st->octet_count += (uint32_t)payload;
    st->last_ts = ts;
    st->started = true;
    return ret < 0 ? RTP_TX_FAILED : 0;
}

int rtp_tx_split(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, uint32_t ts,
                 bool marker_at_end)
{
    // The head holds only the prefix and the RTP header, so each packet's payload is just its
    // slice.
    uint8_t head[RTP_TX_PREFIX + RTP_HEADER_SIZE];
    int packets = 0;
    int pos = 0;
    while (pos < len) {
        // Example with max_payload 1418: a 3000-byte frame goes out as 1418, 1418 and 164 bytes,
        // so 3 is returned. A zero length sends nothing and returns 0.
        int n = len - pos < st->max_payload ? len - pos : st->max_payload;
        struct iovec slice = {(void*)(data + pos), (size_t)n};
        pos += n;
        if (rtp_tx_send(st, out, head, sizeof(head), &slice, 1, marker_at_end && pos == len, ts) < 0) {
            return RTP_TX_FAILED;
        }
        packets++;
    }
    return packets;
}
