// The RTSP publishing channel against scripted servers on loopback: an open
// that waits for a server which never answers, or refuses the credentials,
// ends in bounded time with the cause; a stop ends it at once; keep-alives
// and the RTP of two sender threads share the connection without ever
// splitting a packet; a server that stops reading fails the send after
// 10 s, and an abort wakes it at once.
#include "pusher/channel_rtsp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "http/http_msg.h"
#include "rtsp/rtsp_msg.h"
#include "support/log_capture.h"

namespace {

int64_t now_ms()
{
    // Milliseconds from the microsecond clock the channel also uses, so the time bounds below
    // compare like with like.
    return sys_os_get_us() / 1000;
}

// One RTSP publishing session served on one connection.
class RecordServer {
public:
    // SILENT reads and drops everything and never answers; UNAUTHORIZED answers every request with
    // 401; RECORDER answers and collects packets; STALL_AFTER_RECORD stops reading once RECORD has
    // been answered.
    enum Mode { SILENT, UNAUTHORIZED, RECORDER, STALL_AFTER_RECORD };

    // The zeroed address leaves port 0, so the kernel picks a free port and getsockname reads it
    // back; the thread starts only after port_ is set.
    explicit RecordServer(Mode mode) : mode_(mode)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(lfd_, (sockaddr*)&a, sizeof(a));
        listen(lfd_, 4);
        getsockname(lfd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is seen within one 50 ms poll or 20 ms sleep of run(), and the join comes before the
    // listening socket is closed.
    ~RecordServer()
    {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    int port() const { return port_; }

    struct Packet {
        int channel;
        std::vector<uint8_t> data;
    };
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> l(m_);
        return packets_;
    }
    int keepalives() const { return keepalives_.load(); }
    int framing_errors() const { return framing_errors_.load(); }
    bool recording() const { return recording_.load(); }
    std::string announce()
    {
        std::lock_guard<std::mutex> l(m_);
        return sdp_;
    }

private:
    void answer(int fd, const std::string& text)
    {
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Searching for CRLF before the name means the request line is never matched. The 3 skips the
    // CRLF and the colon. Example: "\r\nCSeq: 3\r\n" gives "3". An absent header gives "".
    static std::string header(const std::string& req, const char* name)
    {
        size_t at = req.find(std::string("\r\n") + name + ":");
        if (at == std::string::npos) {
            return "";
        }
        at += strlen(name) + 3;
        while (at < req.size() && req[at] == ' ') {
            at++;
        }
        return req.substr(at, req.find("\r\n", at) - at);
    }

    // A whole request at the front of buf: answered and consumed.
    bool request(int fd, std::string& buf)
    {
        // Returns false and leaves buf untouched until the headers and the whole body have
        // arrived; a missing Content-Length gives atoi("") = 0 body bytes.
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        std::string req = buf.substr(0, end + 4);
        size_t body = (size_t)atoi(header(req, "Content-Length").c_str());
        if (buf.size() < end + 4 + body) {
            return false;
        }
        std::string method = req.substr(0, req.find(' '));
        // Any other method counts as a framing error, which catches packet bytes that happen to
        // look like a request.
        static const char* const known[] = {"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "GET_PARAMETER", "TEARDOWN"};
        bool ok = false;
        for (const char* k : known) {
            ok = ok || method == k;
        }
        if (!ok) {
            framing_errors_++;
        }
        std::string cseq = "CSeq: " + header(req, "CSeq") + "\r\n";
        // Every request gets the 401, including OPTIONS, so the client can never get past
        // authentication.
        if (mode_ == UNAUTHORIZED) {
            answer(fd, "RTSP/1.0 401 Unauthorized\r\n" + cseq + "WWW-Authenticate: Basic realm=\"t\"\r\n\r\n");
        } else if (method == "SETUP") {
            // The client's Transport is echoed back, so the interleaved channels the client chose
            // are the ones it keeps.
            answer(fd, "RTSP/1.0 200 OK\r\n" + cseq + "Session: 4242;timeout=10\r\nTransport: " +
                           header(req, "Transport") + "\r\n\r\n");
        } else {
            if (method == "ANNOUNCE") {
                std::lock_guard<std::mutex> l(m_);
                sdp_ = buf.substr(end + 4, body);
            }
            // Only requests after RECORD count as keep-alives, so the OPTIONS sent during setup is
            // not counted.
            if (recording_ && (method == "GET_PARAMETER" || method == "OPTIONS")) {
                keepalives_++;
            }
            answer(fd, "RTSP/1.0 200 OK\r\n" + cseq + "Session: 4242;timeout=10\r\n" +
                           (method == "OPTIONS" ? "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER\r\n"
                                                : "") +
                           "\r\n");
            // Set only after the answer is sent, so in STALL_AFTER_RECORD the client still
            // receives its RECORD reply before reading stops.
            if (method == "RECORD") {
                recording_ = true;
            }
        }
        buf.erase(0, end + 4 + body);
        return true;
    }

    void run()
    {
        // Only one connection is served; the 50 ms poll lets the destructor stop a server no
        // client ever reached.
        int fd = -1;
        while (fd < 0 && !stop_) {
            pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                fd = accept(lfd_, NULL, NULL);
            }
        }
        if (fd < 0) {
            return;
        }
        std::string buf;
        while (!stop_) {
            // With no recv, the socket buffers fill up and the client's sends end up blocking.
            if (mode_ == STALL_AFTER_RECORD && recording_) {
                usleep(20000);  // the server stops reading and keeps the connection
                continue;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            // The bytes are still drained, so the client's writes never block; they are just never
            // answered.
            if (mode_ == SILENT) {
                continue;
            }
            buf.append(chunk, n);
            size_t pos = 0;
            for (;;) {
                if (pos >= buf.size()) {
                    break;
                }
                // An interleaved frame is '$', a channel byte and a big-endian 16-bit length.
                // Example: bytes 0x05 0xDC give 1500 payload bytes.
                if (buf[pos] == '$') {
                    if (buf.size() - pos < 4) {
                        break;
                    }
                    size_t len = ((uint8_t)buf[pos + 2] << 8) | (uint8_t)buf[pos + 3];
                    // A frame that is only partly here waits for the next recv; pos stays at its
                    // '$'.
                    if (buf.size() - pos < 4 + len) {
                        break;
                    }
                    std::lock_guard<std::mutex> l(m_);
                    packets_.push_back({(uint8_t)buf[pos + 1],
                                        std::vector<uint8_t>(buf.begin() + pos + 4, buf.begin() + pos + 4 + len)});
                    pos += 4 + len;
                    continue;
                }
                // The request is parsed on a copy, and the amount it consumed is how much the copy
                // shrank.
                std::string rest = buf.substr(pos);
                size_t before = rest.size();
                if (request(fd, rest)) {
                    pos += before - rest.size();
                    continue;
                }
                // Text that is incomplete is waited for only while it is under 4096 bytes and
                // starts with an uppercase letter.
                if (rest.size() > 4096 || !isupper((unsigned char)rest[0])) {
                    // Neither a frame nor a request: what follows is lost.
                    framing_errors_++;
                    pos = buf.size();
                }
                break;
            }
            // Only consumed bytes are dropped; a partial frame or request stays at the front for
            // the next recv.
            buf.erase(0, pos);
        }
        close(fd);
    }

    Mode mode_;
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> recording_{false};
    std::atomic<int> keepalives_{0};
    std::atomic<int> framing_errors_{0};
    std::mutex m_;
    std::vector<Packet> packets_;
    std::string sdp_;
};

class ChannelRtsp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
        // process; the buffer pools are set up once per suite and torn down in reverse order.
        signal(SIGPIPE, SIG_IGN);
        sys_buf_init(16);
        rtsp_msg_buf_init(8);
        http_msg_buf_init(8);
    }
    static void TearDownTestSuite()
    {
        http_msg_buf_deinit();
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
    void SetUp() override
    {
        stop_event_init(&stop_);
        memset(&fmt_, 0, sizeof(fmt_));
        fmt_.media = MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO;
        fmt_.video_codec = VIDEO_CODEC_H264;
        fmt_.audio_codec = AUDIO_CODEC_AAC;
        fmt_.samplerate = 44100;
        fmt_.channels = 2;
        fmt_.framerate = 25;
    }
    void TearDown() override { stop_event_destroy(&stop_); }

    // url_ owns the string so the c_str pointer in the params stays valid; each call replaces it.
    // The 7 is the pusher number that the log lines name.
    MEDIA_CHANNEL_PARAMS params(const std::string& url)
    {
        url_ = url;
        return MEDIA_CHANNEL_PARAMS{url_.c_str(), "user", "s3cr3tPw", &fmt_, 7, &stop_, NULL, NULL};
    }

    STOP_EVENT stop_;
    MEDIA_FORMAT fmt_;
    std::string url_;
};

// An access unit of SPS, PPS and an IDR slice of n bytes (several FU-A
// packets), in a block with the headroom the pipeline gives.
struct Frame {
    std::vector<uint8_t> block;
    PUSHER_FRAME f;
    // FRAME_HEADROOM free bytes come before the data and 40 spare bytes after it. Video gets the
    // fixed 21-byte prefix before the n payload bytes; other types get the payload only. Payload
    // bytes are i % 200 + 3, so they lie between 3 and 202 and are never zero, which means no
    // start code can appear inside the payload.
    Frame(int type, int n, int64_t t)
    {
        block.assign(FRAME_HEADROOM + n + 40, 0);
        uint8_t* p = block.data() + FRAME_HEADROOM;
        int len = 0;
        if (type == MEDIA_TYPE_VIDEO) {
            const uint8_t head[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
            memcpy(p, head, sizeof(head));
            len = sizeof(head);
        }
        for (int i = 0; i < n; i++) {
            p[len++] = (uint8_t)(i % 200 + 3);
        }
        memset(&f, 0, sizeof(f));
        f.buf = block.data();
        f.data = p;
        f.len = len;
        f.type = type;
        f.dts_us = t;
    }
};

TEST_F(ChannelRtsp, OpenIsBoundedAndNamesTheCause)
{
    struct Case {
        const char* name;
        RecordServer::Mode mode;
        const char* cause;
        int64_t max_ms;
    } cases[] = {
        // Connect 1 s plus two answer times of 1 s.
        {"server that never answers", RecordServer::SILENT, "no RECORD answer within 3 s", 4000},
        {"credentials refused", RecordServer::UNAUTHORIZED, "authentication failed", 1500},
    };
    // Each case gets a new server and log capture. The log line must name the pusher, the URL, the
    // address it resolved to and the cause, and the credentials must not appear in it in either
    // checked form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordServer server(c.mode);
        LogCapture log;
        CRtspChannel ch;
        ch.setTimeouts(1, 1);
        MEDIA_CHANNEL_PARAMS p = params(server.url());
        int64_t t0 = now_ms();
        EXPECT_FALSE(ch.open(&p));
        EXPECT_LT(now_ms() - t0, c.max_ms);
        std::string want = "media_rtsp_channel_open, pusher 7: " + server.url() + " (127.0.0.1:" +
                           std::to_string(server.port()) + "): " + c.cause;
        EXPECT_TRUE(log.has(want.c_str())) << log.text();
        EXPECT_FALSE(log.has("s3cr3tPw") || log.has("dXApdgtqI7KmC6WErf")) << "no password in the log";
        ch.close();
    }
}

TEST_F(ChannelRtsp, StopEndsAnOpenAtOnce)
{
    // The server accepts but never answers, so open can end only through the stop event, which
    // fires at 300 ms. The 290 to 500 ms window shows that open neither gave up early nor waited
    // for its own timeout.
    RecordServer server(RecordServer::SILENT);
    CRtspChannel ch;
    MEDIA_CHANNEL_PARAMS p = params(server.url());
    std::thread stopper([this] {
        usleep(300000);
        stop_event_set(&stop_);
    });
    int64_t t0 = now_ms();
    EXPECT_FALSE(ch.open(&p));
    int64_t took = now_ms() - t0;
    stopper.join();
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 500);
    t0 = now_ms();
    // close must also be bounded after an open that was stopped.
    ch.close();
    EXPECT_LT(now_ms() - t0, 500);
}

// The server's session times out after 10 s: a keep-alive goes out after
// 5 s; three threads send video, audio and metadata packets back to back
// meanwhile. Every byte the server reads is a
// whole interleaved frame or a whole request.
TEST_F(ChannelRtsp, KeepAlivesAndSendersNeverSplitAPacket)
{
    RecordServer server(RecordServer::RECORDER);
    // Adding metadata makes a third track, which uses interleaved channels 4 and 5.
    fmt_.media |= MEDIA_HAS_METADATA;
    CRtspChannel ch;
    MEDIA_CHANNEL_PARAMS p = params(server.url());
    ASSERT_TRUE(ch.open(&p));
    EXPECT_TRUE(ch.overTcp());
    std::string sdp = server.announce();
    EXPECT_NE(std::string::npos, sdp.find("s=rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live\r\n"));
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:98 vnd.onvif.metadata/90000"));
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:97 MPEG4-GENERIC/44100/2"));
    EXPECT_NE(std::string::npos, sdp.find("config=1210")) << "AAC-LC 44100 Hz stereo";

    std::atomic<int> video_packets{0};
    // 6.5 s of sending is longer than the 5 s after which a keep-alive is due.
    int64_t end = now_ms() + 6500;
    std::thread video([&] {
        for (int i = 0; now_ms() < end; i++) {
            // Steps of 40000 µs are 25 fps.
            Frame fr(MEDIA_TYPE_VIDEO, 6000, i * 40000);
            ASSERT_EQ(0, ch.sendVideo(&fr.f));
            usleep(2000);
        }
    });
    std::thread audio([&] {
        for (int i = 0; now_ms() < end; i++) {
            // One AAC frame is 1024 samples; at 44100 Hz, i = 1 gives 1024000000 / 44100 = 23219
            // µs after integer division. i is widened first, so the product does not overflow.
            Frame fr(MEDIA_TYPE_AUDIO, 300, (int64_t)i * 1024 * 1000000 / 44100);
            ASSERT_EQ(0, ch.sendAudio(&fr.f));
            usleep(2000);
        }
    });
    std::thread metadata([&] {
        for (int i = 0; now_ms() < end; i++) {
            Frame md(MEDIA_TYPE_METADATA, 700, i * 40000);
            ASSERT_EQ(0, ch.sendMetadata(&md.f));
            usleep(3000);
        }
    });
    video.join();
    audio.join();
    metadata.join();
    // The pause lets the server read the last bytes before the counts are taken.
    usleep(300000);
    EXPECT_GE(server.keepalives(), 1);
    EXPECT_EQ(0, server.framing_errors());
    std::vector<RecordServer::Packet> got = server.packets();
    // Channels 0 to 5: even ones carry RTP and odd ones carry RTCP, for the video, audio and
    // metadata tracks.
    int last_seq[6] = {-1, -1, -1, -1, -1, -1};
    int rtp[6] = {0, 0, 0, 0, 0, 0};
    int reports[6] = {0, 0, 0, 0, 0, 0};
    for (const RecordServer::Packet& pk : got) {
        ASSERT_LT(pk.channel, 6);
        ASSERT_GE(pk.data.size(), 12u);
        if (pk.channel % 2 == 1) {
            EXPECT_EQ(200, pk.data[1]) << "sender reports on the RTCP channel";
            reports[pk.channel]++;
            continue;
        }
        // Per channel, sequence numbers must rise by exactly one modulo 65536, for example 65535
        // then 0; a lost or split packet breaks the chain.
        int seq = (pk.data[2] << 8) | pk.data[3];
        if (last_seq[pk.channel] >= 0) {
            EXPECT_EQ((last_seq[pk.channel] + 1) & 0xFFFF, seq) << "channel " << pk.channel;
        }
        last_seq[pk.channel] = seq;
        rtp[pk.channel]++;
        video_packets += pk.channel == 0;
    }
    // Each track's own packet count must match what arrived: track 0 on channel 0, track 1 on
    // channel 2, track 2 on channel 4.
    EXPECT_EQ((int)ch.track(0)->rtp.packet_count, rtp[0]);
    EXPECT_EQ((int)ch.track(1)->rtp.packet_count, rtp[2]);
    EXPECT_EQ((int)ch.track(2)->rtp.packet_count, rtp[4]);
    EXPECT_GT(rtp[4], 500);
    EXPECT_GT(rtp[0], 1000);
    for (int c : {1, 3, 5}) {
        EXPECT_GE(reports[c], 1) << c;
    }
    ch.close();
}

// A server that takes the session and then reads nothing: the send that
// cannot go on fails after 10 s, and one blocked in the same way returns at
// once when the session is aborted.
TEST_F(ChannelRtsp, StalledServerFailsTheSendAndAbortWakesIt)
{
    // The abort run comes first; the second run waits out the send timeout.
    for (bool abort_it : {true, false}) {
        SCOPED_TRACE(abort_it ? "abort" : "10 s");
        RecordServer server(RecordServer::STALL_AFTER_RECORD);
        fmt_.media = MEDIA_HAS_VIDEO;
        CRtspChannel ch;
        MEDIA_CHANNEL_PARAMS p = params(server.url());
        ASSERT_TRUE(ch.open(&p));
        int64_t aborted_at = 0;
        std::thread aborter;
        if (abort_it) {
            // aborted_at is written by this thread and read only after the join.
            aborter = std::thread([&] {
                usleep(1500000);
                aborted_at = now_ms();
                ch.abort();
            });
        }
        int64_t t0 = now_ms();
        int ret = 0;
        int64_t last_ok = t0;
        // 60000-byte frames fill the socket buffers quickly once the server stops reading; the
        // loop ends at the first failure or after 15 s.
        for (int i = 0; ret == 0 && now_ms() - t0 < 15000; i++) {
            Frame fr(MEDIA_TYPE_VIDEO, 60000, i * 40000);
            ret = ch.sendVideo(&fr.f);
            if (ret == 0) {
                last_ok = now_ms();
            }
        }
        int64_t failed_at = now_ms();
        EXPECT_EQ(-1, ret);
        if (abort_it) {
            aborter.join();
            // With abort, the blocked send must return within 300 ms of the abort.
            EXPECT_LT(failed_at - aborted_at, 300);
        } else {
            // Without abort, the failure must come about 10 s after the last send that succeeded,
            // within 9.5 to 12 s.
            EXPECT_GE(failed_at - last_ok, 9500);
            EXPECT_LT(failed_at - last_ok, 12000);
        }
        Frame more(MEDIA_TYPE_VIDEO, 100, 0);
        // After a failure, every later send fails at once.
        EXPECT_EQ(-1, ch.sendVideo(&more.f)) << "nothing more after a failure";
        int64_t c0 = now_ms();
        ch.close();
        // close must not hang on a peer that no longer reads.
        EXPECT_LT(now_ms() - c0, 1000);
    }
}

}  // namespace
