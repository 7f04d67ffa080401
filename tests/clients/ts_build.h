// Hand-built transport-stream packets for the demultiplexer tests: PSI
// sections with a correct (or a broken) CRC, and PES packets cut into TS
// packets, with every length under the test's control.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/crc32.h"

namespace ts_build {

typedef std::vector<uint8_t> Bytes;

// One TS packet: header, optional adaptation field of af_len (stuffing),
// payload (cut or 0xFF-filled to fit).
inline Bytes packet(int pid, bool start, int cc, const Bytes& payload, int af_len = -1)
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = (uint8_t)((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = (uint8_t)pid;
    int at = 4;
    if (af_len >= 0) {
        p[3] = (uint8_t)(0x30 | (cc & 0x0F));
        p[4] = (uint8_t)af_len;
        if (af_len > 0) {
            p[5] = 0x00;
        }
        at = 5 + (af_len > 183 ? 183 : af_len);
    } else {
        p[3] = (uint8_t)(0x10 | (cc & 0x0F));
    }
    for (size_t i = 0; i < payload.size() && at < 188; i++) {
        p[at++] = payload[i];
    }
    return p;
}

// A section (table_id .. last byte before the CRC) with its CRC appended,
// behind a pointer field.
inline Bytes psi_payload(const Bytes& section, bool good_crc = true, int pointer = 0)
{
    Bytes out;
    out.push_back((uint8_t)pointer);
    out.insert(out.end(), pointer, 0xFF);
    out.insert(out.end(), section.begin(), section.end());
    uint32_t crc = calc_crc32(section.data(), (int)section.size());
    if (!good_crc) {
        crc ^= 1;
    }
    out.push_back((uint8_t)(crc >> 24));
    out.push_back((uint8_t)(crc >> 16));
    out.push_back((uint8_t)(crc >> 8));
    out.push_back((uint8_t)crc);
    return out;
}

// section_length of a section of n bytes (head included) plus its CRC.
inline void set_section_length(Bytes* s, int section_length)
{
    (*s)[1] = (uint8_t)(0xB0 | ((section_length >> 8) & 0x0F));
    (*s)[2] = (uint8_t)section_length;
}

// PAT listing (program_number, pmt_pid) pairs.
inline Bytes pat_section(const std::vector<std::pair<int, int>>& programs)
{
    Bytes s = {0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto& pr : programs) {
        s.push_back((uint8_t)(pr.first >> 8));
        s.push_back((uint8_t)pr.first);
        s.push_back((uint8_t)(0xE0 | (pr.second >> 8)));
        s.push_back((uint8_t)pr.second);
    }
    set_section_length(&s, (int)s.size() - 3 + 4);
    return s;
}

struct EsEntry {
    int type;
    int pid;
    Bytes info;
};

inline Bytes pmt_section(int program, const std::vector<EsEntry>& es, const Bytes& program_info = {})
{
    Bytes s = {0x02, 0xB0, 0x00, (uint8_t)(program >> 8), (uint8_t)program, 0xC1, 0x00, 0x00, 0xE1, 0x00};
    s.push_back((uint8_t)(0xF0 | (program_info.size() >> 8)));
    s.push_back((uint8_t)program_info.size());
    s.insert(s.end(), program_info.begin(), program_info.end());
    for (auto& e : es) {
        s.push_back((uint8_t)e.type);
        s.push_back((uint8_t)(0xE0 | (e.pid >> 8)));
        s.push_back((uint8_t)e.pid);
        s.push_back((uint8_t)(0xF0 | (e.info.size() >> 8)));
        s.push_back((uint8_t)e.info.size());
        s.insert(s.end(), e.info.begin(), e.info.end());
    }
    set_section_length(&s, (int)s.size() - 3 + 4);
    return s;
}

inline void put_ts(uint8_t* p, int prefix, int64_t ts)
{
    p[0] = (uint8_t)((prefix << 4) | ((ts >> 29) & 0x0E) | 1);
    p[1] = (uint8_t)(ts >> 22);
    p[2] = (uint8_t)(((ts >> 14) & 0xFE) | 1);
    p[3] = (uint8_t)(ts >> 7);
    p[4] = (uint8_t)(((ts << 1) & 0xFE) | 1);
}

// A PES: start code, stream id, PES_packet_length (declared; -1 = the true
// length, 0 = unbounded), flags, header of hdr_len bytes carrying PTS / DTS
// when given (>= 0), payload.
inline Bytes pes(int stream_id, const Bytes& payload, int64_t pts, int64_t dts = -1, int declared = -1,
                 int hdr_len = -1)
{
    Bytes h = {0x00, 0x00, 0x01, (uint8_t)stream_id, 0, 0, 0x80, 0x00, 0x00};
    Bytes opt;
    if (pts >= 0) {
        uint8_t b[5];
        put_ts(b, dts >= 0 ? 3 : 2, pts);
        opt.insert(opt.end(), b, b + 5);
        h[7] = 0x80;
        if (dts >= 0) {
            put_ts(b, 1, dts);
            opt.insert(opt.end(), b, b + 5);
            h[7] = 0xC0;
        }
    }
    int hl = hdr_len >= 0 ? hdr_len : (int)opt.size();
    h[8] = (uint8_t)hl;
    opt.resize(hl > (int)opt.size() ? hl : opt.size(), 0xFF);
    h.insert(h.end(), opt.begin(), opt.begin() + hl);
    h.insert(h.end(), payload.begin(), payload.end());
    int len = declared >= 0 ? declared : (int)h.size() - 6;
    h[4] = (uint8_t)(len >> 8);
    h[5] = (uint8_t)len;
    return h;
}

// Cuts a PES into TS packets of pid (the last one stuffed through its
// adaptation field), counting cc.
inline std::vector<Bytes> packetize(int pid, int* cc, const Bytes& pes_bytes)
{
    std::vector<Bytes> out;
    size_t at = 0;
    bool first = true;
    while (at < pes_bytes.size()) {
        size_t left = pes_bytes.size() - at;
        Bytes chunk;
        if (left >= 184) {
            chunk.assign(pes_bytes.begin() + at, pes_bytes.begin() + at + 184);
            out.push_back(packet(pid, first, *cc, chunk));
            at += 184;
        } else {
            chunk.assign(pes_bytes.begin() + at, pes_bytes.end());
            out.push_back(packet(pid, first, *cc, chunk, (int)(183 - left)));
            at = pes_bytes.size();
        }
        *cc = (*cc + 1) & 0x0F;
        first = false;
    }
    return out;
}

inline Bytes join(const std::vector<Bytes>& packets)
{
    Bytes all;
    for (auto& p : packets) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace ts_build
