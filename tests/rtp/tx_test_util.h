// What the packetizers hand their sink, recorded: each packet gathered from
// its pieces, after the room in front of its head was written over (as the
// interleaved prefix would be).
#pragma once

#include <string.h>
#include <sys/uio.h>

#include <vector>

#include "rtp/rtp_tx.h"
#include "rtp_test_util.h"

namespace rtp_test {

class Capture {
public:
    static int sink(RTP_TX_STATE*, struct iovec* iov, int n, void* user)
    {
        Capture* c = (Capture*)user;
        memset((uint8_t*)iov[0].iov_base - RTP_TX_PREFIX, '$', RTP_TX_PREFIX);
        Bytes p;
        for (int i = 0; i < n; i++) {
            p.insert(p.end(), (uint8_t*)iov[i].iov_base, (uint8_t*)iov[i].iov_base + iov[i].iov_len);
        }
        c->packets.push_back(p);
        return c->fail_after >= 0 && (int)c->packets.size() > c->fail_after ? -1 : 0;
    }
    RTP_TX_OUT out() { return RTP_TX_OUT{sink, this}; }
    std::vector<Bytes> packets;
    int fail_after = -1;  // the sink fails from this packet count on
};

inline Bytes payload_of(const Bytes& p)
{
    return Bytes(p.begin() + 12, p.end());
}

inline bool marker_of(const Bytes& p)
{
    return (p[1] & 0x80) != 0;
}

// A track state with fixed numbers, so that expectations can name them.
inline RTP_TX_STATE fixed_state(uint8_t pt, uint32_t clock, uint16_t seq = 100, uint32_t base = 1000)
{
    RTP_TX_STATE st;
    EXPECT_TRUE(rtp_tx_init(&st, pt, clock));
    st.seq = seq;
    st.ssrc = 0x01020304;
    st.ts_base = base;
    return st;
}

}  // namespace rtp_test
