// Shared set-up of the depacketizer tests: recorded packets and the encoder
// frames they were made from (fixtures/, see record.py), packets built by
// hand, and a collector of what a depacketizer hands over. Every packet
// lives in a heap block of its exact size, so that the sanitizer build
// catches a read outside it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtp/rtp_rx.h"

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

inline Bytes fixture_bytes(const std::string& name)
{
    std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.good()) << p;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// name.rtp: 16-bit length + packet, repeated.
inline std::vector<Bytes> fixture_packets(const std::string& name)
{
    Bytes all = fixture_bytes(name + ".rtp");
    std::vector<Bytes> out;
    for (size_t i = 0; i + 2 <= all.size();) {
        size_t n = (all[i] << 8) | all[i + 1];
        out.emplace_back(all.begin() + i + 2, all.begin() + i + 2 + n);
        i += 2 + n;
    }
    return out;
}

// name.es: 32-bit length + encoder frame, repeated.
inline std::vector<Bytes> fixture_frames(const std::string& name)
{
    Bytes all = fixture_bytes(name + ".es");
    std::vector<Bytes> out;
    for (size_t i = 0; i + 4 <= all.size();) {
        size_t n = ((size_t)all[i] << 24) | (all[i + 1] << 16) | (all[i + 2] << 8) | all[i + 3];
        out.emplace_back(all.begin() + i + 4, all.begin() + i + 4 + n);
        i += 4 + n;
    }
    return out;
}

inline uint16_t seq_of(const Bytes& p)
{
    return (uint16_t)((p[2] << 8) | p[3]);
}

inline uint32_t ts_of(const Bytes& p)
{
    return ((uint32_t)p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
}

// A version-2 packet without CSRCs or extension.
inline Bytes make_packet(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const Bytes& payload,
                         uint32_t ssrc = 0x11223344)
{
    Bytes p = {0x80, (uint8_t)((marker ? 0x80 : 0) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
               (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
               (uint8_t)(ssrc >> 24), (uint8_t)(ssrc >> 16), (uint8_t)(ssrc >> 8), (uint8_t)ssrc};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct Frame {
    Bytes data;
    uint32_t ts;
    uint16_t seq;
};

// Records every frame a depacketizer hands over.
class Collector {
public:
    static void cb(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* owner)
    {
        Collector* c = (Collector*)owner;
        // The headroom in front of every frame is free for the owner.
        memset(data - RTP_RX_HEADROOM, 0xA5, RTP_RX_HEADROOM);
        c->frames.push_back(Frame{Bytes(data, data + len), ts, seq});
    }
    std::vector<Frame> frames;
};

// Feeds one packet through rx (a depacketizer's *_rtp_rx) from an exact-size
// heap copy; returns what rx returned.
template <typename Rx>
bool feed(Rx rx, RTP_RX_INFO* ctx, const Bytes& packet)
{
    uint8_t* p = new uint8_t[packet.size() > 0 ? packet.size() : 1];
    memcpy(p, packet.data(), packet.size());
    bool ok = rx(ctx, p, (int)packet.size());
    delete[] p;
    return ok;
}

template <typename Rx>
void feed_all(Rx rx, RTP_RX_INFO* ctx, const std::vector<Bytes>& packets)
{
    for (const Bytes& p : packets) {
        feed(rx, ctx, p);
    }
}

// The NAL units of an Annex B stream (start codes of 3 or 4 bytes removed).
inline std::vector<Bytes> nal_units(const Bytes& s)
{
    std::vector<Bytes> out;
    size_t i = 0;
    auto start_at = [&](size_t k) { return k + 3 <= s.size() && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    size_t begin = SIZE_MAX;
    while (i < s.size()) {
        if (start_at(i)) {
            if (begin != SIZE_MAX) {
                size_t end = i;
                while (end > begin && s[end - 1] == 0) {
                    end--;
                }
                out.emplace_back(s.begin() + begin, s.begin() + end);
            }
            i += 3;
            begin = i;
            continue;
        }
        i++;
    }
    if (begin != SIZE_MAX) {
        out.emplace_back(s.begin() + begin, s.end());
    }
    return out;
}

// Removes the packets whose sequence numbers are listed.
inline std::vector<Bytes> without(const std::vector<Bytes>& packets, std::vector<uint16_t> seqs)
{
    std::vector<Bytes> out;
    for (const Bytes& p : packets) {
        if (std::find(seqs.begin(), seqs.end(), seq_of(p)) == seqs.end()) {
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace rtp_test
