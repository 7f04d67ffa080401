// Receive-side cost per byte of payload: the H.264 depacketizer alone, and
// the interleaved splitter feeding it as the RTSP connection's reads would
// (2 KiB at a time), beside a plain memcpy of the same payload bytes (the
// floor: each packet is one copy and a header parse). The stream is 1080p-like:
// 40 KiB access units cut into FU-A fragments of 1400 bytes, every tenth a
// 200 KiB key frame led by its parameter sets.
//
// usage: bench_rtp_rx_bench [google benchmark options]

#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "rtp/h264_rx.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_rx.h"

namespace {

const int k_frames = 50;
const int k_fragment = 1400;

struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    int64_t payload_bytes = 0;
};

void add_packet(Stream* s, uint16_t seq, uint32_t ts, bool marker, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p = {0x80, (uint8_t)((marker ? 0x80 : 0) | 96), (uint8_t)(seq >> 8), (uint8_t)seq,
                              (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                              0x12, 0x34, 0x56, 0x78};
    p.insert(p.end(), payload.begin(), payload.end());
    s->payload_bytes += (int64_t)payload.size();
    s->packets.push_back(std::move(p));
}

Stream make_stream()
{
    Stream s;
    uint16_t seq = 0;
    for (int f = 0; f < k_frames; f++) {
        uint32_t ts = (uint32_t)f * 3600;
        bool key = f % 10 == 0;
        if (key) {
            add_packet(&s, seq++, ts, false, {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78});
            add_packet(&s, seq++, ts, false, {0x68, 0xeb, 0xe3, 0xcb});
        }
        int nal = key ? 200 * 1024 : 40 * 1024;
        uint8_t hdr = key ? 0x65 : 0x41;
        for (int off = 0; off < nal; off += k_fragment) {
            int n = nal - off < k_fragment ? nal - off : k_fragment;
            std::vector<uint8_t> fu(2 + n, (uint8_t)(f + off));
            fu[0] = (hdr & 0xe0) | 28;
            fu[1] = (uint8_t)((hdr & 0x1f) | (off == 0 ? 0x80 : 0) | (off + n == nal ? 0x40 : 0));
            fu[2] = 0x88;  // first_mb_in_slice 0
            add_packet(&s, seq++, ts, off + n == nal, fu);
        }
    }
    return s;
}

// The next round continues the sequence and the clock of the last one, so
// that no packet looks late or lost.
void renumber(uint8_t* p, uint16_t seq_base, uint32_t ts_base)
{
    uint16_t seq = (uint16_t)(((p[2] << 8) | p[3]) + seq_base);
    uint32_t ts = (((uint32_t)p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7]) + ts_base;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    p[4] = (uint8_t)(ts >> 24);
    p[5] = (uint8_t)(ts >> 16);
    p[6] = (uint8_t)(ts >> 8);
    p[7] = (uint8_t)ts;
}

int g_frames = 0;

void count_frame(uint8_t*, int, uint32_t, uint16_t, void*)
{
    g_frames++;
}

void BM_Memcpy(benchmark::State& state)
{
    Stream s = make_stream();
    std::vector<uint8_t> dst(256 * 1024);
    for (auto _ : state) {
        size_t at = 0;
        for (const std::vector<uint8_t>& p : s.packets) {
            size_t n = p.size() - 12;
            if (at + n > dst.size()) {
                at = 0;
            }
            memcpy(dst.data() + at, p.data() + 12, n);
            at += n;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * s.payload_bytes);
}

void BM_H264Depacketizer(benchmark::State& state)
{
    Stream s = make_stream();
    RTP_RX_INFO ctx;
    h264_rx_init(&ctx, count_frame, NULL);
    uint16_t seq_step = (uint16_t)s.packets.size();
    g_frames = 0;
    for (auto _ : state) {
        for (std::vector<uint8_t>& p : s.packets) {
            // The depacketizer rebuilds a fragment's NAL header in place,
            // over the FU header: put that back for the next round.
            uint8_t fu_header = p[13];
            h264_rtp_rx(&ctx, p.data(), (int)p.size());
            p[13] = fu_header;
            renumber(p.data(), seq_step, k_frames * 3600);
        }
    }
    h264_rx_deinit(&ctx);
    state.SetBytesProcessed(state.iterations() * s.payload_bytes);
    state.counters["frames"] = benchmark::Counter((double)g_frames, benchmark::Counter::kIsRate);
}

void BM_InterleavedSplitterH264(benchmark::State& state)
{
    Stream s = make_stream();
    std::unique_ptr<RCUA> rua(new RCUA);
    rcua_init(rua.get());
    rua->cb_mutex = sys_os_create_mutex();
    rua->video_cb = [](uint8_t*, int, uint32_t, uint16_t, void*) { g_frames++; };
    rua->v_codec = VIDEO_CODEC_H264;
    snprintf(rua->tracks[0].ctl, sizeof(rua->tracks[0].ctl), "v");
    rua->tracks[0].setup = 1;
    rtsp_create_depacketizers(rua.get());
    uint16_t seq_step = (uint16_t)s.packets.size();
    // The wire is read, never written, by the splitter: it only has to be
    // renumbered for the next round.
    std::vector<uint8_t> wire;
    std::vector<size_t> starts;
    for (const std::vector<uint8_t>& p : s.packets) {
        uint8_t hdr[4] = {'$', 0, (uint8_t)(p.size() >> 8), (uint8_t)p.size()};
        wire.insert(wire.end(), hdr, hdr + 4);
        starts.push_back(wire.size());
        wire.insert(wire.end(), p.begin(), p.end());
    }
    g_frames = 0;
    for (auto _ : state) {
        // As the socket would hand it over: 2 KiB per read.
        for (size_t at = 0; at < wire.size(); at += 2048) {
            size_t n = wire.size() - at < 2048 ? wire.size() - at : 2048;
            rtsp_stream_feed(rua.get(), wire.data() + at, (int)n);
        }
        for (size_t at : starts) {
            renumber(wire.data() + at, seq_step, k_frames * 3600);
        }
    }
    rtsp_free_depacketizers(rua.get());
    rtsp_rx_free(rua.get());
    sys_os_destroy_sem(rua->cb_mutex);
    state.SetBytesProcessed(state.iterations() * s.payload_bytes);
    state.counters["frames"] = benchmark::Counter((double)g_frames, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_H264Depacketizer);
BENCHMARK(BM_InterleavedSplitterH264);

BENCHMARK_MAIN();
