// Helpers for the parameter-set and fmtp tests: clips made by the ffmpeg CLI
// in a temporary directory, ffprobe answers, the SDP that ffmpeg's RTP muxer
// writes, and a bit writer for hand-made parameter sets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/process_util.h"
#include "support/temp_dir.h"

namespace pstest {

typedef std::vector<uint8_t> Bytes;

// Encodes `frames` frames of a moving test picture scaled to w x h.
// `codecArgs` holds the encoder options and the output format flag.
inline bool make_video(const std::string& out, int w, int h, const std::string& codecArgs,
                       int frames = 2)
{
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25"
        << " -vf scale=" << w << ":" << h << " -frames:v " << frames << " " << codecArgs << " "
        << out;
    return tool_run(cmd.str());
}

// ffprobe's key=value answers for the first stream.
inline std::map<std::string, std::string> probe(const std::string& path)
{
    return ffprobe_values("-select_streams 0 -show_entries "
                          "stream=width,height,coded_width,coded_height,profile,level",
                          path);
}

inline int probe_int(const std::string& path, const std::string& key)
{
    std::map<std::string, std::string> kv = probe(path);
    return kv.count(key) ? atoi(kv[key].c_str()) : -1;
}

// The "a=fmtp:" line ffmpeg's RTP muxer announces for the file's first
// stream (stream copy). The packets go to a socket of ours on loopback.
inline std::string ffmpeg_fmtp_line(const std::string& path, const std::string& sdpPath)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        return "";
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (bind(s, (sockaddr*)&addr, sizeof(addr)) != 0 || getsockname(s, (sockaddr*)&addr, &alen)) {
        close(s);
        return "";
    }
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -i '" << path << "' -map 0:0 -c copy -f rtp -sdp_file '"
        << sdpPath << "' rtp://127.0.0.1:" << ntohs(addr.sin_port);
    bool ok = tool_run(cmd.str());
    close(s);
    if (!ok) {
        return "";
    }
    std::ifstream in(sdpPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "a=fmtp:") == 0) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
                line.pop_back();
            }
            return line;
        }
    }
    return "";
}

// "a=fmtp:96 k1=v1; k2=v2" -> {"pt": "96", "k1": "v1", "k2": "v2"}, blanks trimmed.
inline std::map<std::string, std::string> fmtp_fields(const std::string& line)
{
    std::map<std::string, std::string> kv;
    if (line.compare(0, 7, "a=fmtp:") != 0) {
        return kv;
    }
    size_t sp = line.find(' ');
    kv["pt"] = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
    if (sp == std::string::npos) {
        return kv;
    }
    std::istringstream in(line.substr(sp + 1));
    std::string item;
    while (std::getline(in, item, ';')) {
        size_t b = item.find_first_not_of(' ');
        size_t e = item.find_last_not_of(' ');
        if (b == std::string::npos) {
            continue;
        }
        item = item.substr(b, e - b + 1);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            kv[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return kv;
}

// The first stream's extradata as libavformat sees it after probing.
inline Bytes av_extradata(const std::string& path)
{
    Bytes out;
    AVFormatContext* fmt = NULL;
    if (avformat_open_input(&fmt, path.c_str(), NULL, NULL) != 0) {
        return out;
    }
    if (avformat_find_stream_info(fmt, NULL) >= 0 && fmt->nb_streams > 0) {
        AVCodecParameters* par = fmt->streams[0]->codecpar;
        if (par->extradata && par->extradata_size > 0) {
            out.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    avformat_close_input(&fmt);
    return out;
}

struct Unit {
    size_t offset;  // first byte after the start code
    size_t len;
};

// NAL units of Annex-B data, found byte by byte (a reference independent of
// the code under test).
inline std::vector<Unit> annexb_units(const Bytes& d)
{
    std::vector<Unit> units;
    size_t i = 0;
    size_t start = SIZE_MAX;
    while (i + 3 <= d.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                if (end > start && d[end - 1] == 0) {
                    end--;  // the leading zero of a 4-byte start code
                }
                units.push_back({start, end - start});
            }
            i += 3;
            start = i;
            continue;
        }
        i++;
    }
    if (start != SIZE_MAX) {
        units.push_back({start, d.size() - start});
    }
    return units;
}

inline Bytes first_unit_h264(const Bytes& d, int type)
{
    for (const Unit& u : annexb_units(d)) {
        if (u.len > 0 && (d[u.offset] & 0x1F) == type) {
            return Bytes(d.begin() + u.offset, d.begin() + u.offset + u.len);
        }
    }
    return Bytes();
}

inline Bytes first_unit_h265(const Bytes& d, int type)
{
    for (const Unit& u : annexb_units(d)) {
        if (u.len > 0 && ((d[u.offset] >> 1) & 0x3F) == type) {
            return Bytes(d.begin() + u.offset, d.begin() + u.offset + u.len);
        }
    }
    return Bytes();
}

// MSB-first writer for hand-made parameter sets.
class BitWriter {
public:
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            bit((v >> i) & 1);
        }
    }
    void ue(uint64_t v)
    {
        uint64_t code = v + 1;
        int len = 0;
        while ((code >> len) > 1) {
            len++;
        }
        put(0, len);
        put(code, len + 1);
    }
    void se(int64_t v) { ue(v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v)); }
    // rbsp_trailing_bits, then the bytes.
    Bytes rbsp()
    {
        Bytes out = bytes_;
        int fill = fill_;
        uint8_t cur = cur_;
        cur = (uint8_t)((cur << 1) | 1);
        fill++;
        while (fill < 8) {
            cur = (uint8_t)(cur << 1);
            fill++;
        }
        out.push_back(cur);
        return out;
    }

private:
    void bit(int b)
    {
        cur_ = (uint8_t)((cur_ << 1) | (b & 1));
        if (++fill_ == 8) {
            bytes_.push_back(cur_);
            cur_ = 0;
            fill_ = 0;
        }
    }
    Bytes bytes_;
    uint8_t cur_ = 0;
    int fill_ = 0;
};

// Inserts emulation-prevention bytes (H.264 7.4.1) so that RBSP bytes can
// travel as a NAL unit payload.
inline Bytes escape(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline const Bytes kStart4 = {0, 0, 0, 1};
inline const Bytes kStart3 = {0, 0, 1};

}  // namespace pstest
