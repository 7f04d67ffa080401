// What users meet besides the happy path: a server that closes mid-stream,
// one that accepts and never answers, one that freezes (a stopped process)
// and comes back, one that refuses RTP over TCP, one that asks its client
// questions, connections that go nowhere. The right events come in bounded
// time and rtsp_close returns promptly in every state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "base/sys_os.h"

#include "client_test_util.h"

namespace {

using itest::Sink;

// Wall-clock milliseconds from gettimeofday, used for deadlines and elapsed-time checks; for
// example 5 s and 250400 µs give 5250.
int64_t now_ms()
{
    timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int listen_on(int port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A scripted RTSP server on one connection: answers OPTIONS, then does what
// the test asks. Every wait is bounded and observes the stop.
class FakeServer {
public:
    // Both modes answer the first request with a 200 OK. ASKS_THE_CLIENT then also sends its own
    // OPTIONS with CSeq 77. Neither mode answers anything after that.
    enum Mode { SILENT_AFTER_OPTIONS, ASKS_THE_CLIENT };

    // Picks a free port, starts listening and hands the single connection to run() on its own
    // thread. The client may connect only after this returns true.
    bool start(Mode mode)
    {
        mode_ = mode;
        port_ = itest::free_tcp_port();
        lfd_ = listen_on(port_, 4);
        if (lfd_ < 0) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Setting stop_ first makes the thread's 100 ms polls end its loops. Joining before closing
    // lfd_ keeps the thread from polling a closed descriptor.
    ~FakeServer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (lfd_ >= 0) {
            close(lfd_);
        }
    }
    int port() const { return port_; }
    // Returns a copy taken under m_, because the server thread keeps appending to rx_.
    std::string received()
    {
        std::lock_guard<std::mutex> l(m_);
        return rx_;
    }

private:
    // Bytes of the client until the text holds `what` (or 10 s pass).
    bool read_until(int fd, const std::string& what)
    {
        // The deadline is rechecked on every turn. With 100 ms polls, a stop is seen within about
        // 100 ms.
        int64_t end = now_ms() + 10000;
        while (now_ms() < end && !stop_) {
            {
                std::lock_guard<std::mutex> l(m_);
                // Everything received so far is searched before reading more, so text that has
                // already arrived satisfies the wait at once.
                if (rx_.find(what) != std::string::npos) {
                    return true;
                }
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[16384];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                // Zero means the client closed; a negative value is an error. Either way the wait
                // ends unsatisfied.
                if (n <= 0) {
                    return false;
                }
                std::lock_guard<std::mutex> l(m_);
                rx_.append(buf, n);
            }
        }
        return false;
    }
    void run()
    {
        int fd = -1;
        // The loop waits for one connection for at most 100 polls of 100 ms, about 10 s. It gives
        // up early on stop.
        for (int i = 0; i < 100 && fd < 0 && !stop_; i++) {
            pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                fd = accept(lfd_, NULL, NULL);
            }
        }
        if (fd < 0) {
            return;
        }
        // A blank line ends the client's first request. The reply always carries CSeq 1, whatever
        // the client sent.
        if (read_until(fd, "\r\n\r\n")) {
            const char ok[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
            send(fd, ok, sizeof(ok) - 1, MSG_NOSIGNAL);
            if (mode_ == ASKS_THE_CLIENT) {
                // A request from server to client. The client must answer it with a response
                // carrying CSeq 77.
                const char ask[] = "OPTIONS * RTSP/1.0\r\nCSeq: 77\r\n\r\n";
                send(fd, ask, sizeof(ask) - 1, MSG_NOSIGNAL);
            }
            // DESCRIBE is never answered; keep reading what comes.
            read_until(fd, "no such text");
        }
        close(fd);
    }

    Mode mode_ = SILENT_AFTER_OPTIONS;
    int port_ = 0;
    int lfd_ = -1;
    // Written by the test thread and read by the server thread, so it is atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::string rx_;
};

// One set of peers shared by every test through g. rtsp is the GStreamer server's port; cut is the
// bridge's port, which forwards to rtsp.
struct Peers {
    TempDir dir;
    itest::ScriptPeer gst;
    itest::ScriptPeer cutter;  // closes every connection 2 s after it began
    int rtsp = 0;
    int cut = 0;
};

// Valid from PeersEnv::SetUp to TearDown; tests run only in between.
Peers* g = NULL;

class PeersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        itest::init_process();
        g = new Peers;
        g->rtsp = itest::free_tcp_port();
        // The peer's log goes into the failure message, so a start that never printed "ready"
        // shows why.
        ASSERT_TRUE(g->gst.start(g->dir, "gst_rtsp_server.py", {"--plain", std::to_string(g->rtsp)})) << g->gst.log();
        g->cut = itest::free_tcp_port();
        // The bridge forwards to the RTSP server and cuts every connection after 2 s. This gives
        // the mid-stream close used below.
        ASSERT_TRUE(g->cutter.start(g->dir, "ws_bridge.py",
                                    {"--mode", "tcp", "--listen", std::to_string(g->cut), "--target",
                                     std::to_string(g->rtsp), "--cut-after", "2"}));
    }
    void TearDown() override
    {
        g->cutter.stop();
        // Resuming first means a test that failed between pause and resume does not leave a
        // stopped process behind.
        g->gst.resume();
        g->gst.stop();
        delete g;
        g = NULL;
    }
};

// Registration during static initialisation lets gtest run SetUp before the first test. The
// constant exists only to make that call.
const ::testing::Environment* const k_env = ::testing::AddGlobalTestEnvironment(new PeersEnv);

std::string url(int port, const char* path = "/h264pcma")
{
    return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

// rtsp_close of a client in whatever state it is: bounded, silent after.
void close_promptly(CRtspClient& c, Sink& sink, int limit_ms = 1500)
{
    // The close must return within limit_ms. After that, any callback counted during the next 200
    // ms fails the test.
    int64_t t0 = now_ms();
    c.rtsp_close();
    EXPECT_LT(now_ms() - t0, limit_ms);
    sink.mark();
    usleep(200 * 1000);
    EXPECT_EQ(0, sink.calls_after_mark());
}

// Through the cutter, the stream is cut 2 s in. Exactly one CLOSED event must follow. The same
// client object is then started directly against the server with a fresh sink.
TEST(FailureTest, ServerClosingMidStreamEndsTheSession)
{
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    ASSERT_TRUE(c.rtsp_start(url(g->cut).c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 10000));
    ASSERT_TRUE(sink.wait_video(10, 5000));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_CLOSED, 5000));
    EXPECT_EQ(1, sink.count(RTSP_EV_CLOSED));
    close_promptly(c, sink);
    // The owner's way back: the closed client starts again.
    Sink again;
    again.attach(&c);
    ASSERT_TRUE(c.rtsp_start(url(g->rtsp).c_str(), "", "", false, false));
    ASSERT_TRUE(again.wait_video(5, 10000));
    close_promptly(c, again);
}

// With a 2 s receive time-out and DESCRIBE never answered, NO_DATA must come within 5 s, only
// once, and without STARTED.
TEST(FailureTest, ServerThatNeverAnswersDescribe)
{
    FakeServer fake;
    ASSERT_TRUE(fake.start(FakeServer::SILENT_AFTER_OPTIONS));
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    c.set_rx_timeout(2);
    ASSERT_TRUE(c.rtsp_start(url(fake.port()).c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_NO_DATA, 5000));
    EXPECT_NE(std::string::npos, fake.received().find("DESCRIBE rtsp://127.0.0.1:"));
    EXPECT_EQ(0, sink.count(RTSP_EV_STARTED));
    EXPECT_EQ(1, sink.count(RTSP_EV_NO_DATA));
    close_promptly(c, sink);
}

// Only the client's bytes land in received(), so "CSeq: 77" there can only come from its reply.
// The wait is at most 50 × 100 ms.
TEST(FailureTest, RequestsOfTheServerAreAnswered)
{
    FakeServer fake;
    ASSERT_TRUE(fake.start(FakeServer::ASKS_THE_CLIENT));
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    ASSERT_TRUE(c.rtsp_start(url(fake.port()).c_str(), "", "", false, false));
    for (int i = 0; i < 50 && fake.received().find("CSeq: 77") == std::string::npos; i++) {
        usleep(100 * 1000);
    }
    EXPECT_NE(std::string::npos, fake.received().find("RTSP/1.0 200 OK\r\nCSeq: 77\r\n"));
    EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
    close_promptly(c, sink);
}

// SIGSTOP freezes the server. The 2 s receive time-out should yield NO_DATA within 5 s, then
// DATA_RESUMED after SIGCONT.
TEST(FailureTest, FrozenServerIsReportedAndItsReturnToo)
{
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    c.set_rx_timeout(2);
    ASSERT_TRUE(c.rtsp_start(url(g->rtsp).c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_video(10, 10000));
    g->gst.pause();
    bool silent = sink.wait_event(RTSP_EV_NO_DATA, 5000);
    // Resuming before the assert keeps a failure here from leaving the shared server frozen for
    // later tests.
    g->gst.resume();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(sink.wait_event(RTSP_EV_DATA_RESUMED, 5000));
    size_t frames = itest::Sink::media_frames(sink.video());
    EXPECT_TRUE(sink.wait_video(frames + 10, 5000));
    EXPECT_EQ(1, sink.count(RTSP_EV_NO_DATA));
    EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
    // Timestamps went on from the source's clock, not from our arrival.
    std::vector<itest::Frame> media = itest::media_only(sink.video());
    // The returned count of uneven steps is not checked. Only the per-step expectation applies:
    // each step must be non-zero and a multiple of 3600.
    itest::timestamp_irregularities(media, 3600);
    close_promptly(c, sink);

    // Closing while the server is frozen does not wait for it.
    CRtspClient frozen;
    Sink fs;
    fs.attach(&frozen);
    ASSERT_TRUE(frozen.rtsp_start(url(g->rtsp).c_str(), "", "", false, false));
    ASSERT_TRUE(fs.wait_video(5, 10000));
    g->gst.pause();
    usleep(300 * 1000);
    // The server is frozen mid-stream, so close must not wait for any answer from it.
    close_promptly(frozen, fs);
    g->gst.resume();
}

TEST(FailureTest, SetupRefusedOverTcpFallsBackToUdp)
{
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    // The server offers this path only over UDP. The client must still start and then use a UDP
    // socket for video.
    ASSERT_TRUE(c.rtsp_start(url(g->rtsp, "/udponly").c_str(), "", "", false, false));
    ASSERT_TRUE(sink.wait_event(RTSP_EV_STARTED, 10000));
    ASSERT_TRUE(sink.wait_video(10, 5000));
    ASSERT_TRUE(sink.wait_audio(10, 5000));
    EXPECT_FALSE(c.is_rtp_over_tcp());
    EXPECT_GT(c.get_track(RTSP_TRACK_VIDEO)->rtp_fd, 0);
    close_promptly(c, sink);
}

TEST(FailureTest, ConnectionsThatGoNowhere)
{
    // Nobody listens: refused at once.
    {
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        // No one listens on a free port, so the connect is refused. CONNECT_FAILED must come
        // within 3 s and CLOSED never.
        ASSERT_TRUE(c.rtsp_start(url(itest::free_tcp_port()).c_str(), "", "", false, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_CONNECT_FAILED, 3000));
        EXPECT_EQ(0, sink.count(RTSP_EV_CLOSED));
        close_promptly(c, sink);
    }
    // A listener whose queue is full: the connect hangs until the client
    // gives up after its connect time-out, or is closed.
    int port = itest::free_tcp_port();
    // This listener never accepts. The four non-blocking connects fill its queue, and their
    // results are ignored.
    int lfd = listen_on(port, 0);
    ASSERT_GE(lfd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        connect(fd, (sockaddr*)&a, sizeof(a));
        fillers.push_back(fd);
    }
    {
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        // With a 2 s connect time-out, at least 1500 ms must pass before CONNECT_FAILED. That
        // shows the time-out ended the attempt, not a refusal.
        c.set_conn_timeout(2);
        int64_t t0 = now_ms();
        ASSERT_TRUE(c.rtsp_start(url(port).c_str(), "", "", false, false));
        ASSERT_TRUE(sink.wait_event(RTSP_EV_CONNECT_FAILED, 5000));
        EXPECT_GE(now_ms() - t0, 1500);
        close_promptly(c, sink);
    }
    {
        CRtspClient c;
        Sink sink;
        sink.attach(&c);
        ASSERT_TRUE(c.rtsp_start(url(port).c_str(), "", "", false, false));
        // No connect time-out is set here. Closing while the connect hangs must return within 500
        // ms.
        ASSERT_TRUE(sink.wait_event(RTSP_EV_CONNECTING, 2000));
        usleep(300 * 1000);
        close_promptly(c, sink, 500);
    }
    for (int fd : fillers) {
        close(fd);
    }
    close(lfd);
}

// Requests from the owner's thread and from the receive thread go out one
// at a time, each built and sent under one lock: with Digest the nonce
// count of each must be one more than that of the request before it on the
// wire.
TEST(FailureTest, ConcurrentRequestsLeaveInOrder)
{
    FakeServer fake;
    ASSERT_TRUE(fake.start(FakeServer::SILENT_AFTER_OPTIONS));
    CRtspClient c;
    Sink sink;
    sink.attach(&c);
    ASSERT_TRUE(c.rtsp_start(url(fake.port()).c_str(), "user", "secret", false, false));
    for (int i = 0; i < 50 && fake.received().find("DESCRIBE") == std::string::npos; i++) {
        usleep(100 * 1000);
    }
    // Digest is switched on by writing the client's auth fields directly, while holding req_mutex.
    // Every later request then carries an nc counter.
    RCUA* r = c.rua();
    sys_os_lock_mutex(r->req_mutex);
    r->auth_required = 1;
    r->auth_mode = RCUA_AUTH_DIGEST;
    snprintf(r->auth.realm, sizeof(r->auth.realm), "tavrix");
    snprintf(r->auth.nonce, sizeof(r->auth.nonce), "0123456789abcdef");
    snprintf(r->auth.qop, sizeof(r->auth.qop), "auth");
    sys_os_unlock_mutex(r->req_mutex);
    auto sender = [&c](bool pause) {
        for (int i = 0; i < 100; i++) {
            EXPECT_TRUE(pause ? c.rtsp_pause() : c.rtsp_play(1000));
        }
    };
    // Two threads each send 100 requests, 200 in all, interleaved on one connection.
    std::thread a(sender, true);
    std::thread b(sender, false);
    a.join();
    b.join();
    std::string text;
    // Waits up to 5 s for all 200 nc= fields to arrive.
    for (int i = 0; i < 50 && itest::count_of(text = fake.received(), "nc=") < 200; i++) {
        usleep(100 * 1000);
    }
    ASSERT_EQ(200u, itest::count_of(text, "nc="));
    unsigned prev_nc = 0;
    unsigned prev_cseq = 0;
    // Each pass takes the nearer of the next PLAY or PAUSE as one request. The nc value is read as
    // hex and the CSeq as decimal. For example, nc=0000000a is 10, so the next request must have
    // nc 11 and a CSeq one higher.
    for (size_t at = text.find("PAUSE"); at != std::string::npos;) {
        size_t play = text.find("PLAY", at);
        size_t pause = text.find("PAUSE", at);
        size_t start = std::min(play, pause);
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find("\r\n\r\n", start);
        std::string req = text.substr(start, end - start);
        unsigned nc = (unsigned)strtoul(req.c_str() + req.find("nc=") + 3, NULL, 16);
        unsigned cseq = (unsigned)atoi(req.c_str() + req.find("CSeq: ") + 6);
        if (prev_nc != 0) {
            EXPECT_EQ(prev_nc + 1, nc);
            EXPECT_EQ(prev_cseq + 1, cseq);
        }
        prev_nc = nc;
        prev_cseq = cseq;
        at = end;
    }
    // The last request parsed must carry nc 200, the number of requests sent.
    EXPECT_EQ(200u, prev_nc);
    c.rtsp_close();
}

TEST(FailureTest, BadUrlsAreRefusedAtOnce)
{
    CRtspClient c;
    // Each URL, whether another scheme, no host or empty, must be refused by rtsp_start itself. A
    // NULL URL must be refused the same way.
    for (const char* u : {"rtmp://127.0.0.1/live", "rtsp:///nohost", "", "srt://127.0.0.1:9000"}) {
        EXPECT_FALSE(c.rtsp_start(u, "", "", false, false)) << u;
    }
    EXPECT_FALSE(c.rtsp_start(NULL, "", "", false, false));
}

}  // namespace
