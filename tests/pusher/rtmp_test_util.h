// Helpers of the publishing tests: tools run with a time limit, MP4 box and
// Annex B / ADTS splitting, frames behind headroom, FLV reading.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/byte_order.h"
#include "pusher/media_frame.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace rtmp_test {

// Runs a shell command bounded by `timeout`; true when it exited with 0. The
// tool's messages stay on the test's own output, for the diagnosis of a
// failure.
inline bool run(const std::string& cmd, int limit_s = 60)
{
    std::string line = "timeout -k 2 " + std::to_string(limit_s) + " " + cmd;
    return system(line.c_str()) == 0;
}

inline std::string read_text(const std::string& path)
{
    std::vector<uint8_t> d = file_read(path);
    return std::string(d.begin(), d.end());
}

// Payload of the first box of the given type anywhere in an MP4 file (the
// sample entries nest the configuration boxes; a byte search finds them).
inline std::vector<uint8_t> mp4_box(const std::vector<uint8_t>& file, const char* type)
{
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (memcmp(&file[i], type, 4) == 0) {
            uint32_t size = get_be32(&file[i - 4]);
            if (size >= 8 && i - 4 + size <= file.size()) {
                return std::vector<uint8_t>(file.begin() + i + 4, file.begin() + i - 4 + size);
            }
        }
    }
    return {};
}

// Splits an Annex B stream into access units, each beginning at an access
// unit delimiter (H.264 type 9, H.265 type 35).
inline std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& es, bool hevc)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < es.size(); i++) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            uint8_t h = es[i + 3];
            bool aud = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
            if (aud) {
                starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            }
        }
    }
    std::vector<std::vector<uint8_t>> aus;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        aus.emplace_back(es.begin() + starts[k], es.begin() + end);
    }
    return aus;
}

// Raw AAC frames of an ADTS stream.
inline std::vector<std::vector<uint8_t>> split_adts(const std::vector<uint8_t>& adts)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t i = 0;
    while (i + 7 <= adts.size() && adts[i] == 0xFF && (adts[i + 1] & 0xF0) == 0xF0) {
        size_t header = (adts[i + 1] & 0x01) ? 7 : 9;
        size_t len = ((adts[i + 3] & 0x03) << 11) | (adts[i + 4] << 3) | (adts[i + 5] >> 5);
        if (len < header || i + len > adts.size()) {
            break;
        }
        frames.emplace_back(adts.begin() + i + header, adts.begin() + i + len);
        i += len;
    }
    return frames;
}

// A payload behind FRAME_HEADROOM bytes, as the frame queues carry it.
struct HeadroomFrame {
    std::vector<uint8_t> block;
    uint8_t* data() { return block.data() + FRAME_HEADROOM; }
    int len() const { return (int)block.size() - FRAME_HEADROOM; }
};

inline HeadroomFrame make_frame(const std::vector<uint8_t>& payload)
{
    HeadroomFrame f;
    f.block.assign(FRAME_HEADROOM, 0xEE);
    f.block.insert(f.block.end(), payload.begin(), payload.end());
    return f;
}

// One tag of an FLV file.
struct FlvTag {
    int type;  // 8 audio, 9 video, 18 data
    uint32_t ts;
    std::vector<uint8_t> body;
};

inline std::vector<FlvTag> read_flv_tags(const std::vector<uint8_t>& flv)
{
    std::vector<FlvTag> tags;
    if (flv.size() < 13 || memcmp(flv.data(), "FLV", 3) != 0) {
        return tags;
    }
    size_t i = get_be32(&flv[5]) + 4;
    while (i + 11 <= flv.size()) {
        FlvTag t;
        t.type = flv[i] & 0x1F;
        uint32_t size = (flv[i + 1] << 16) | (flv[i + 2] << 8) | flv[i + 3];
        t.ts = ((uint32_t)flv[i + 7] << 24) | (flv[i + 4] << 16) | (flv[i + 5] << 8) | flv[i + 6];
        if (i + 11 + size > flv.size()) {
            break;
        }
        t.body.assign(flv.begin() + i + 11, flv.begin() + i + 11 + size);
        tags.push_back(t);
        i += 11 + size + 4;
    }
    return tags;
}

// One RTMP message as it left the connection.
struct WireMessage {
    int type;
    int csid;
    uint32_t ts;
    uint32_t stream_id;
    std::vector<uint8_t> body;
};

// Reassembles the messages of a stream of RTMP chunks (RTMP spec 5.3) cut
// at chunk_size. Returns false with a reason when the stream is malformed;
// a message still incomplete at the end is left out.
inline bool parse_rtmp_chunks(const std::vector<uint8_t>& w, int chunk_size, std::vector<WireMessage>* out,
                              std::string* err)
{
    struct State {
        bool open = false;
        bool ext = false;
        uint32_t ts = 0;
        uint32_t len = 0;
        int type = 0;
        uint32_t sid = 0;
        std::vector<uint8_t> body;
    };
    State st[64];
    size_t i = 0;
    while (i < w.size()) {
        int fmt = w[i] >> 6;
        int cs = w[i] & 0x3F;
        if (cs < 2) {
            *err = "long chunk stream ids are not expected";
            return false;
        }
        i++;
        State& s = st[cs];
        size_t hl = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
        if (i + hl > w.size()) {
            return true;
        }
        if (fmt <= 2) {
            if (s.open && !s.body.empty() && s.body.size() < s.len) {
                *err = "a new message header in the middle of a message";
                return false;
            }
            uint32_t t = ((uint32_t)w[i] << 16) | (w[i + 1] << 8) | w[i + 2];
            if (fmt <= 1) {
                s.len = ((uint32_t)w[i + 3] << 16) | (w[i + 4] << 8) | w[i + 5];
                s.type = w[i + 6];
            }
            if (fmt == 0) {
                s.sid = w[i + 7] | (w[i + 8] << 8) | (w[i + 9] << 16) | ((uint32_t)w[i + 10] << 24);
            }
            i += hl;
            s.ext = t == 0xFFFFFF;
            if (s.ext) {
                if (i + 4 > w.size()) {
                    return true;
                }
                t = get_be32(&w[i]);
                i += 4;
            }
            s.ts = fmt == 0 ? t : s.ts + t;
            s.open = true;
            s.body.clear();
        } else {
            if (!s.open) {
                *err = "a continuation chunk without a message";
                return false;
            }
            if (s.ext) {
                if (i + 4 > w.size()) {
                    return true;
                }
                i += 4;
            }
            if (s.body.size() == s.len) {
                s.body.clear();  // a new message with the previous header
            }
        }
        size_t take = s.len - s.body.size();
        if (take > (size_t)chunk_size) {
            take = (size_t)chunk_size;
        }
        if (i + take > w.size()) {
            return true;
        }
        s.body.insert(s.body.end(), w.begin() + i, w.begin() + i + take);
        i += take;
        if (s.body.size() == s.len) {
            out->push_back({s.type, cs, s.ts, s.sid, s.body});
        }
    }
    return true;
}

}  // namespace rtmp_test
