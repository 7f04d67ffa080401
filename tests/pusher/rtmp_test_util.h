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
#include "pusher/pusher_rua.h"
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

// Fills a session as the engine would for a publish of the given media.
inline void init_rua(PUSHER_RUA* rua, const std::string& dsturl)
{
    memset((void*)rua, 0, sizeof(*rua));
    snprintf(rua->dsturl, sizeof(rua->dsturl), "%s", dsturl.c_str());
}

}  // namespace rtmp_test
