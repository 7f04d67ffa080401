// Send-side cost per byte of payload: 1080p-like H.264 access units (40 KiB,
// every tenth a 200 KiB key frame led by its parameter sets) packetized into
// RTP (FU-A at the payload limit) and written interleaved through the RTSP
// connection's one writer (send lock, complete-write loop) into a socket
// pair whose far end a thread drains: one write per packet, and the packets
// of a frame gathered into one write as the publishing channel does
// (rtp_batch). Beside them, the reference: the same bytes written to the
// same socket pair in 64 KiB writes, no packets at all. Payload Gbit/s is
// bytes_per_second × 8; CPU time is the sending thread's.
//
// usage: bench_rtp_tx_bench [google benchmark options]

#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/sys_os.h"
#include "rtp/h264_tx.h"
#include "rtp/rtp_batch.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_rcua.h"

namespace {

const int k_frames = 50;

struct Frames {
    std::vector<std::vector<uint8_t>> aus;
    int64_t bytes = 0;
};

Frames make_frames()
{
    Frames f;
    for (int i = 0; i < k_frames; i++) {
        bool key = i % 10 == 0;
        std::vector<uint8_t> au;
        if (key) {
            const uint8_t ps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78,
                                  0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
            au.insert(au.end(), ps, ps + sizeof(ps));
        }
        au.insert(au.end(), {0, 0, 0, 1, (uint8_t)(key ? 0x65 : 0x41)});
        int n = key ? 200 * 1024 : 40 * 1024;
        for (int k = 0; k < n; k++) {
            au.push_back((uint8_t)(k % 251 + 1));
        }
        f.bytes += (int64_t)au.size();
        f.aus.push_back(std::move(au));
    }
    return f;
}

// A socket pair whose far end is read as fast as it comes.
struct Wire {
    int fd[2];
    std::atomic<bool> stop{false};
    std::thread drain;
    Wire()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        int size = 2 * 1024 * 1024;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        drain = std::thread([this] {
            std::vector<uint8_t> buf(256 * 1024);
            while (read(fd[1], buf.data(), buf.size()) > 0) {
            }
        });
    }
    ~Wire()
    {
        shutdown(fd[0], SHUT_WR);
        drain.join();
        close(fd[0]);
        close(fd[1]);
    }
};

struct Conn {
    RCUA* rua;
    RTP_TX_STATE st;
    bool batched;
    RTP_BATCH batch;
};

int write_conn(const struct iovec* iov, int n, void* user)
{
    return rtsp_conn_write(((Conn*)user)->rua, iov, n) > 0 ? 0 : -1;
}

int sink(RTP_TX_STATE* st, struct iovec* iov, int n, void* user)
{
    Conn* c = (Conn*)user;
    int len = 0;
    for (int i = 0; i < n; i++) {
        len += (int)iov[i].iov_len;
    }
    uint8_t* prefix = (uint8_t*)iov[0].iov_base - RTP_TX_PREFIX;
    prefix[0] = '$';
    prefix[1] = st->channel;
    prefix[2] = (uint8_t)(len >> 8);
    prefix[3] = (uint8_t)len;
    iov[0].iov_base = prefix;
    iov[0].iov_len += RTP_TX_PREFIX;
    return c->batched ? rtp_batch_add(&c->batch, iov, n, write_conn, c) : write_conn(iov, n, c);
}

void BM_PlainWrites(benchmark::State& state)
{
    Frames f = make_frames();
    Wire w;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& au : f.aus) {
            for (size_t at = 0; at < au.size(); at += 65536) {
                size_t n = au.size() - at < 65536 ? au.size() - at : 65536;
                if (write(w.fd[0], au.data() + at, n) != (ssize_t)n) {
                    state.SkipWithError("write failed");
                    return;
                }
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * f.bytes);
}

// state.range(0): 1 when the packets of a frame are gathered into one write.
void BM_H264PacketizeAndInterleave(benchmark::State& state)
{
    Frames f = make_frames();
    Wire w;
    std::unique_ptr<RCUA> rua(new RCUA);
    rcua_init(rua.get());
    rua->fd = w.fd[0];
    rua->tx_mutex = sys_os_create_mutex();
    Conn c;
    c.rua = rua.get();
    c.batched = state.range(0) != 0;
    rtp_batch_init(&c.batch);
    rtp_tx_init(&c.st, 96, 90000);
    RTP_TX_OUT out = {sink, &c};
    int64_t packets = 0;
    uint32_t ts = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& au : f.aus) {
            int n = rtp_h264_tx(&c.st, &out, au.data(), (int)au.size(), 0, ts, true);
            if (n < 0 || rtp_batch_flush(&c.batch, write_conn, &c) < 0) {
                state.SkipWithError("send failed");
                break;
            }
            packets += n;
            ts += 3600;
        }
    }
    sys_os_destroy_sem(rua->tx_mutex);
    state.SetBytesProcessed(state.iterations() * f.bytes);
    state.counters["packets"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PlainWrites)->UseRealTime();
BENCHMARK(BM_H264PacketizeAndInterleave)->Arg(0)->Arg(1)->UseRealTime();

BENCHMARK_MAIN();
