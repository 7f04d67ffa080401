// The control stream of a session: RTSP answers and interleaved '$' frames
// mixed and cut anywhere by the reads (recorded from GStreamer), garbage,
// large frames, channel routing; WebSocket frames around it; and the one
// writer of whole messages, whose loop must finish partial writes, give up
// on a stalled peer and wake up on shutdown.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys_os.h"
#include "base/websocket.h"
#include "http/http_client.h"
#include "base/media_types.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_rx.h"
#include "rtsp/rtsp_udp.h"
#include "rtsp/rtsp_ws_tunnel.h"
#include "rtsp_msg_test_util.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

int64_t now_ms()
{
    timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// A session record whose audio track (G.711, payload handed over as it is)
// listens on interleaved channel 0 and whose connection is one end of a
// socket pair. Everything routed is recorded.
class Session {
public:
    Session()
    {
        msg_test::init_pools();
        rua_.reset(new RCUA);
        rcua_init(rua_.get());
        rua_->cb_mutex = sys_os_create_mutex();
        rua_->req_mutex = sys_os_create_mutex();
        rua_->tx_mutex = sys_os_create_mutex();
        rua_->sock_mutex = sys_os_create_mutex();
        rua_->running = 1;
        rua_->res_handler = on_message;
        rua_->owner = this;
        rua_->audio_cb = on_audio;
        rua_->rtcp_cb = on_rtcp;
        rua_->user_data = this;
        rua_->a_codec = AUDIO_CODEC_G711A;
        RTSP_TRACK* t = &rua_->tracks[RTSP_TRACK_AUDIO];
        snprintf(t->ctl, sizeof(t->ctl), "a");
        t->setup = 1;
        t->interleaved = 0;
        EXPECT_TRUE(rtsp_create_depacketizers(rua_.get()));
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        rua_->fd = sv[0];
        peer_ = sv[1];
    }
    ~Session()
    {
        rtsp_free_depacketizers(rua_.get());
        rtsp_rx_free(rua_.get());
        rtsp_ws_tunnel_free(rua_.get());
        close(rua_->fd);
        if (peer_ >= 0) {
            close(peer_);
        }
        for (void* m : {rua_->cb_mutex, rua_->req_mutex, rua_->tx_mutex, rua_->sock_mutex}) {
            sys_os_destroy_sem(m);
        }
    }
    RCUA* get() { return rua_.get(); }
    int peer() const { return peer_; }

    std::vector<Bytes> payloads;
    std::vector<std::string> cseqs;
    std::vector<int> rtcp_tracks;

private:
    static bool on_message(RCUA* p_rua, RTSP_MSG* msg)
    {
        char cseq[16];
        rtsp_get_cseq(msg, cseq, sizeof(cseq));
        ((Session*)p_rua->owner)->cseqs.push_back(cseq);
        return true;
    }
    static void on_audio(uint8_t* data, int len, uint32_t, uint16_t, void* user)
    {
        ((Session*)user)->payloads.emplace_back(data, data + len);
    }
    static void on_rtcp(uint8_t*, int, int track, void* user) { ((Session*)user)->rtcp_tracks.push_back(track); }

    std::unique_ptr<RCUA> rua_;
    int peer_ = -1;
};

Bytes recorded()
{
    std::string s = msg_test::fixture("gst_interleaved.bin");
    return Bytes(s.begin(), s.end());
}

// The RTP payloads of the recorded frames of channel 0, in order.
std::vector<Bytes> recorded_payloads()
{
    Bytes all = recorded();
    std::vector<Bytes> out;
    for (size_t i = 0; i < all.size();) {
        if (all[i] == '$') {
            size_t n = (all[i + 2] << 8) | all[i + 3];
            out.emplace_back(all.begin() + i + 4 + 12, all.begin() + i + 4 + n);
            i += 4 + n;
        } else {
            std::string text(all.begin() + i, all.end());
            size_t end = text.find("\r\n\r\n") + 4;
            size_t len = atoi(text.c_str() + text.find("Content-Length: ") + 16);
            i += end + (text.find("Content-Length: ") < end ? len : 0);
        }
    }
    return out;
}

// An interleaved frame on channel ch holding an RTP packet with this
// payload (type 96, as the recorded ones).
Bytes frame(int ch, uint16_t seq, const Bytes& payload)
{
    Bytes rtp = {0x80, 96, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 1, 1, 2, 3, 4};
    rtp.insert(rtp.end(), payload.begin(), payload.end());
    Bytes f = {'$', (uint8_t)ch, (uint8_t)(rtp.size() >> 8), (uint8_t)rtp.size()};
    f.insert(f.end(), rtp.begin(), rtp.end());
    return f;
}

TEST(ControlStream, RecordedStreamCutAtEveryPlace)
{
    Bytes all = recorded();
    std::vector<Bytes> want = recorded_payloads();
    ASSERT_EQ(4u, want.size());
    for (size_t piece = 1; piece <= all.size(); piece += (piece < 64 ? 1 : 97)) {
        SCOPED_TRACE(piece);
        Session s;
        for (size_t i = 0; i < all.size(); i += piece) {
            size_t n = std::min(piece, all.size() - i);
            ASSERT_EQ(RTSP_RX_DATA, rtsp_stream_feed(s.get(), all.data() + i, (int)n));
        }
        EXPECT_EQ(want, s.payloads);
        EXPECT_EQ(std::vector<std::string>{"6"}, s.cseqs);
        EXPECT_EQ(0, s.get()->rcv_dlen);
    }
}

TEST(ControlStream, GarbageIsSkippedWithOneWarningPerRun)
{
    Session s;
    LogCapture log;
    Bytes all = {'x', 'y', 0x00, 0x17};
    Bytes rec = recorded();
    all.insert(all.end(), rec.begin(), rec.end());
    Bytes junk = {'\r', '\n', 'q', 'q', 0x00};
    all.insert(all.end(), junk.begin(), junk.end());
    Bytes last = frame(0, 0x648e, Bytes(10, 0x42));  // the recorded sequence goes on
    all.insert(all.end(), last.begin(), last.end());
    ASSERT_EQ(RTSP_RX_DATA, rtsp_stream_feed(s.get(), all.data(), (int)all.size()));
    std::vector<Bytes> want = recorded_payloads();
    want.push_back(Bytes(10, 0x42));
    EXPECT_EQ(want, s.payloads);
    EXPECT_EQ(2u, log.count("rtsp_tcp_data_rx, magic[0x")) << log.text();
    EXPECT_EQ(1u, s.cseqs.size());
}

TEST(ControlStream, LargeFrameAndRoutingByChannel)
{
    Session s;
    Bytes big(2988, 0x33);
    Bytes all = frame(0, 1, big);  // 3000 bytes: more than the receive buffer
    Bytes rtcp = {'$', 1, 0, 8, 0x80, 200, 0, 1, 1, 2, 3, 4};
    Bytes other = frame(9, 2, Bytes(4, 1));  // no track listens on 9
    all.insert(all.end(), rtcp.begin(), rtcp.end());
    all.insert(all.end(), other.begin(), other.end());
    for (size_t i = 0; i < all.size(); i += 100) {
        rtsp_stream_feed(s.get(), all.data() + i, (int)std::min<size_t>(100, all.size() - i));
    }
    ASSERT_EQ(1u, s.payloads.size());
    EXPECT_EQ(big, s.payloads[0]);
    EXPECT_EQ(std::vector<int>{RTSP_TRACK_AUDIO}, s.rtcp_tracks);
}

TEST(ControlStream, ReadsFromTheSocket)
{
    Session s;
    Bytes all = recorded();
    Bytes big = frame(0, 0x648e, Bytes(5000, 0x44));
    all.insert(all.end(), big.begin(), big.end());
    std::thread writer([&] {
        for (size_t i = 0; i < all.size(); i += 700) {
            send(s.peer(), all.data() + i, std::min<size_t>(700, all.size() - i), MSG_NOSIGNAL);
            usleep(2000);
        }
    });
    for (int i = 0; i < 200 && s.payloads.size() < 5; i++) {
        pollfd p = {s.get()->fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ASSERT_EQ(RTSP_RX_DATA, rtsp_over_tcp_rx(s.get()));
        }
    }
    writer.join();
    ASSERT_EQ(5u, s.payloads.size());
    EXPECT_EQ(Bytes(5000, 0x44), s.payloads[4]);
    // The peer closing ends the connection.
    close(s.peer());
    EXPECT_EQ(RTSP_RX_END, rtsp_over_tcp_rx(s.get()));
}

TEST(ControlStream, MessageLongerThanTheBufferEndsTheConnection)
{
    Session s;
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX-Pad: " + std::string(3000, 'a') + "\r\n\r\n";
    EXPECT_EQ(RTSP_RX_END, rtsp_stream_feed(s.get(), (const uint8_t*)text.data(), (int)text.size()));
}

// A WebSocket whose far end is the peer of the socket pair.
class WsSession : public Session {
public:
    WsSession()
    {
        req_ = (HTTPREQ*)calloc(1, sizeof(HTTPREQ));
        req_->sock = dup(peer_side());
        get()->ws_req = req_;
        get()->rtsp_over_ws = 1;
        get()->ws_buf_size = WS_MAXMESSAGE + 14;
        get()->ws_buf = (char*)malloc(get()->ws_buf_size);
    }
    // The server's frames, unmasked.
    void put(uint8_t opcode, const Bytes& payload)
    {
        Bytes f = {(uint8_t)(0x80 | opcode)};
        if (payload.size() < 126) {
            f.push_back((uint8_t)payload.size());
        } else {
            f.push_back(126);
            f.push_back((uint8_t)(payload.size() >> 8));
            f.push_back((uint8_t)payload.size());
        }
        f.insert(f.end(), payload.begin(), payload.end());
        memcpy(get()->ws_buf + get()->ws_buf_len, f.data(), f.size());
        get()->ws_buf_len += (int)f.size();
    }
    // The next frame the client sent, unmasked in *buf.
    bool take_frame(WS_MSG* m, Bytes* buf)
    {
        uint8_t tmp[4096];
        ssize_t n = recv(peer(), tmp, sizeof(tmp), MSG_DONTWAIT);
        if (n > 0) {
            sent_.insert(sent_.end(), tmp, tmp + n);
        }
        memset(m, 0, sizeof(*m));
        *buf = sent_;
        m->data = buf->data();
        m->rx_len = (int)buf->size();
        if (ws_decode_data(m) != 1) {
            return false;
        }
        sent_.erase(sent_.begin(), sent_.begin() + m->header_len + m->payload_len);
        return true;
    }

private:
    int peer_side() { return get()->fd; }
    HTTPREQ* req_;
    Bytes sent_;
};

TEST(WebSocketStream, FramesCarryTheStreamAndPingsArePonged)
{
    WsSession s;
    Bytes rec = recorded();
    // The stream cut across two binary frames, a ping between them.
    s.put(2, Bytes(rec.begin(), rec.begin() + 800));
    s.put(9, Bytes{'a', 'b', 'c'});
    s.put(2, Bytes(rec.begin() + 800, rec.end()));
    s.put(9, Bytes{});  // an empty ping: a 2-byte frame
    EXPECT_TRUE(rtsp_ws_data_process(s.get()));
    EXPECT_EQ(recorded_payloads(), s.payloads);
    EXPECT_EQ(0, s.get()->ws_buf_len);
    WS_MSG m;
    Bytes buf;
    ASSERT_TRUE(s.take_frame(&m, &buf));
    EXPECT_EQ(10u, m.opcode);
    EXPECT_NE(0, buf[1] & 0x80) << "masked";
    EXPECT_EQ("abc", std::string(buf.begin() + m.header_len, buf.begin() + m.header_len + m.payload_len));
    ASSERT_TRUE(s.take_frame(&m, &buf));
    EXPECT_EQ(10u, m.opcode);
    EXPECT_EQ(0, m.payload_len);
}

TEST(WebSocketStream, FramesThatEndTheSession)
{
    struct Case {
        const char* what;
        Bytes raw;
    };
    Bytes long_ping = {0x89, 126, 0, 200};
    long_ping.insert(long_ping.end(), 200, 'p');
    Bytes huge = {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0};  // 1 MiB
    const Case cases[] = {
        {"close of 2 bytes", {0x88, 0x00}},
        {"ping above 125 bytes", long_ping},
        {"payload of 1 MiB", huge},
        {"unknown opcode", {0x83, 0x00}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        WsSession s;
        memcpy(s.get()->ws_buf, k.raw.data(), k.raw.size());
        s.get()->ws_buf_len = (int)k.raw.size();
        EXPECT_FALSE(rtsp_ws_data_process(s.get()));
    }
}

TEST(ConnWrite, PartialWritesAreFinishedAndPacketsStayWhole)
{
    Session s;
    int small = 4096;
    setsockopt(s.get()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::atomic<bool> done(false);
    Bytes got;
    std::thread reader([&] {
        uint8_t buf[1000];
        for (;;) {
            pollfd p = {s.peer(), POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                if (done) {
                    break;
                }
                continue;
            }
            ssize_t n = recv(s.peer(), buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
            usleep(200);
        }
    });
    // Two writers at once, like a video and an audio sender.
    auto writer = [&](uint8_t ch) {
        for (int i = 0; i < 40; i++) {
            Bytes payload(3000 + 37 * i, (uint8_t)(ch + i));
            uint8_t hdr[4] = {'$', ch, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
            iovec iov[2] = {{hdr, 4}, {payload.data(), payload.size()}};
            EXPECT_EQ((int)payload.size() + 4, rtsp_conn_write(s.get(), iov, 2));
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 2);
    a.join();
    b.join();
    done = true;
    reader.join();
    // Every frame arrived whole: its bytes are all its own.
    int frames[2] = {0, 0};
    for (size_t i = 0; i < got.size();) {
        ASSERT_EQ('$', got[i]) << "at " << i;
        uint8_t ch = got[i + 1];
        size_t n = (got[i + 2] << 8) | got[i + 3];
        int k = frames[ch / 2]++;
        ASSERT_EQ(3000u + 37 * k, n);
        for (size_t j = 0; j < n; j++) {
            ASSERT_EQ((uint8_t)(ch + k), got[i + 4 + j]);
        }
        i += 4 + n;
    }
    EXPECT_EQ(40, frames[0]);
    EXPECT_EQ(40, frames[1]);
}

TEST(ConnWrite, StalledPeerFailsTheWriteAndShutdownWakesIt)
{
    Bytes payload(60000, 1);
    uint8_t hdr[4] = {'$', 0, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    iovec iov[2] = {{hdr, 4}, {payload.data(), payload.size()}};
    {
        Session s;
        LogCapture log;
        s.get()->tx_stall_ms = 300;
        int64_t t0 = now_ms();
        int n = 0;
        for (int i = 0; i < 100 && n >= 0; i++) {
            n = rtsp_conn_write(s.get(), iov, 2);
        }
        EXPECT_EQ(-1, n);
        EXPECT_LT(now_ms() - t0, 3000);
        EXPECT_TRUE(log.has("send stalled for 300 ms"));
    }
    {
        Session s;
        std::thread closer([&] {
            usleep(300 * 1000);
            rtsp_conn_shutdown(s.get());
        });
        int64_t t0 = now_ms();
        int n = 0;
        for (int i = 0; i < 100 && n >= 0; i++) {
            n = rtsp_conn_write(s.get(), iov, 2);
        }
        closer.join();
        EXPECT_EQ(-1, n);
        EXPECT_LT(now_ms() - t0, 2000) << "the 10 s stall bound, not the shutdown, ended the wait";
    }
}

TEST(UdpPorts, PairsOfTheSharedCounter)
{
    uint16_t prev = rtsp_get_udp_port();
    EXPECT_EQ(0, prev % 2);
    bool wrapped = false;
    for (int i = 0; i < 13000 && !wrapped; i++) {
        uint16_t p = rtsp_get_udp_port();
        ASSERT_EQ(0, p % 2);
        ASSERT_GE(p, RTSP_UDP_PORT_BASE);
        if (p < prev) {
            EXPECT_EQ(65534, prev);
            EXPECT_EQ(RTSP_UDP_PORT_BASE, p);
            wrapped = true;
        } else {
            ASSERT_EQ(prev + 2, p);
        }
        prev = p;
    }
    EXPECT_TRUE(wrapped);
}

}  // namespace
