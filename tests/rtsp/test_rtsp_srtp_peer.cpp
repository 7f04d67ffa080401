// ffmpeg's RTSP record listener as the receiving end of an SRTP push: it
// takes the key from the crypto line of our ANNOUNCE and checks the tag of
// every packet (it logs "HMAC mismatch" for one that fails).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/net_util.h"
#include "pusher/test_peer_process.h"
#include "req_test_util.h"
#include "rtsp/rtsp_req.h"

using req_test::Client;

namespace {

bool have_ffmpeg()
{
    // The test is skipped unless an executable ffmpeg is at this fixed path.
    return access("/usr/bin/ffmpeg", X_OK) == 0;
}

// One answer from the peer (header block and any body), waiting at most the
// socket's receive time-out per read.
std::string read_answer(int fd)
{
    // Reads at most 32 times. It stops once the blank line is seen and the body given by
    // Content-Length has arrived. For example, with the header end at offset 100 and
    // Content-Length 20, 124 bytes are needed.
    std::string text;
    char buf[2048];
    for (int i = 0; i < 32; i++) {
        size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string len = req_test::header_value(text, "Content-Length");
            size_t want = end + 4 + (len.empty() ? 0 : (size_t)atoi(len.c_str()));
            if (text.size() >= want) {
                return text;
            }
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // On close, a time-out or an error, whatever has been read so far is returned.
        if (n <= 0) {
            break;
        }
        text.append(buf, n);
    }
    return text;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes at at + 1, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class SrtpPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        req_test::init_pools();
        req_test::init_srtp();
        // With SIGPIPE ignored, a send to a peer that has closed returns an error instead of
        // ending the test process.
        signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override
    {
        // The peer is stopped before its log file is removed.
        peer_.stop();
        if (!log_path_.empty()) {
            unlink(log_path_.c_str());
        }
    }

    // Sends the request and returns the peer's answer.
    std::string exchange(RTSP_MSG* msg)
    {
        EXPECT_NE(nullptr, msg);
        if (msg == NULL) {
            return "";
        }
        rcua_send_rtsp_msg(c_.get(), msg);
        rtsp_free_msg(msg);
        return read_answer(c_->fd);
    }

    // One interleaved SRTP packet on channel 0 (RFC 2326 §10.12).
    bool send_rtp(uint16_t seq, bool spoil_tag)
    {
        // A coded slice NAL unit; its content does not matter to the tag check.
        uint8_t pkt[4 + 12 + 64 + SRTP_MAX_TRAILER_LEN];
        // The 4-byte interleave header sits in front of the RTP packet in the same buffer, so the
        // tag lands in place and one send carries both.
        uint8_t* rtp = pkt + 4;
        memset(pkt, 0, sizeof(pkt));
        rtp[0] = 0x80;
        rtp[1] = 96;
        rtp[2] = seq >> 8;
        rtp[3] = seq & 0xff;
        uint32_t v = htonl(3600u * seq);
        memcpy(rtp + 4, &v, 4);
        v = htonl(0x5eed0001);
        memcpy(rtp + 8, &v, 4);
        rtp[12] = 0x41;
        for (int i = 1; i < 64; i++) {
            rtp[12 + i] = (uint8_t)(i + seq);
        }
        int len = 12 + 64;
        if (srtp_protect(c_->tracks[0].srtp, rtp, &len) != srtp_err_status_ok) {
            return false;
        }
        if (spoil_tag) {
            // Inverting the last tag byte makes the listener's HMAC check fail for this packet.
            rtp[len - 1] ^= 0xff;
        }
        // '$', channel 0, then the 16-bit length of the protected packet.
        pkt[0] = '$';
        pkt[1] = 0;
        pkt[2] = len >> 8;
        pkt[3] = len & 0xff;
        return send(c_->fd, pkt, 4 + len, MSG_NOSIGNAL) == 4 + len;
    }

    Client c_;
    rtmp_test::PeerProcess peer_;
    std::string log_path_;
};

TEST_F(SrtpPeerTest, FfmpegRecordListenerDecryptsWithTheAnnouncedKey)
{
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    int port = rtmp_test::free_tcp_port();
    ASSERT_GT(port, 0);
    char url[64];
    snprintf(url, sizeof(url), "rtsp://127.0.0.1:%d/live", port);
    char log_tmpl[] = "/tmp/tavrix-srtp-peer-XXXXXX";
    // mkstemp creates the file under a unique name; the descriptor is closed because ffmpeg writes
    // its log there through its own handle.
    int lfd = mkstemp(log_tmpl);
    ASSERT_GE(lfd, 0);
    close(lfd);
    log_path_ = log_tmpl;
    // In listen mode ffmpeg acts as the RTSP server taking the recorded stream; the streams are
    // copied to the null muxer, so only its checks of the input matter.
    ASSERT_TRUE(peer_.start({"ffmpeg", "-hide_banner", "-nostdin", "-rtsp_flags", "listen", "-timeout", "10",
                             "-i", url, "-c", "copy", "-f", "null", "-"},
                            log_path_));
    ASSERT_TRUE(peer_.wait_listening(port));

    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fixture's socket is replaced by a connection to the ffmpeg listener.
    close(c_->fd);
    c_->fd = tcp_connect_timeout((sockaddr*)&addr, 5000);
    ASSERT_GT(c_->fd, 0);
    // The 5-second receive time-out bounds each recv in read_answer.
    timeval tv = {5, 0};
    setsockopt(c_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    snprintf(c_->url, sizeof(c_->url), "%s", url);
    c_->push_mode = 1;
    c_->srtp_mode = 1;
    c_->server_addr.hasV4 = 1;
    c_->server_addr.addr4 = addr;
    RTSP_TRACK* t = &c_->tracks[0];
    snprintf(t->ctl, sizeof(t->ctl), "realvideo");
    t->pt_num = 1;
    t->pt[0] = 96;
    snprintf(t->a_lines[0], RTSP_A_LINE_SIZE, "a=rtpmap:96 H264/90000");
    snprintf(t->a_lines[1], RTSP_A_LINE_SIZE,
             "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkBQBbsBEAAAAMAQAAADCPFi2A=,aMuDyyA=");

    c_->cseq = 1;
    // rfind(..., 0) == 0 tests that the answer starts with the status line.
    EXPECT_EQ(0u, exchange(rcua_build_options(c_.get())).rfind("RTSP/1.0 200", 0));
    // Keys are made only after OPTIONS succeeds and before the ANNOUNCE, which carries them.
    ASSERT_TRUE(rtsp_create_outbound_srtp(c_.get()));
    c_->cseq = 2;
    std::string answer = exchange(rcua_build_announce(c_.get()));
    ASSERT_EQ(0u, answer.rfind("RTSP/1.0 200", 0)) << answer;
    c_->cseq = 3;
    answer = exchange(rcua_build_setup(c_.get(), 0));
    ASSERT_EQ(0u, answer.rfind("RTSP/1.0 200", 0)) << answer;
    std::string session = req_test::header_value(answer, "Session");
    // The Session header may carry ";timeout=…", so only the identifier before the semicolon is
    // kept.
    session = session.substr(0, session.find(';'));
    ASSERT_FALSE(session.empty()) << answer;
    snprintf(c_->session, sizeof(c_->session), "%s", session.c_str());
    c_->cseq = 4;
    answer = exchange(rcua_build_record(c_.get()));
    ASSERT_EQ(0u, answer.rfind("RTSP/1.0 200", 0)) << answer;

    // One spoiled packet and ten good ones, so the log should hold exactly one mismatch.
    ASSERT_TRUE(send_rtp(1, true));
    for (uint16_t seq = 2; seq < 12; seq++) {
        ASSERT_TRUE(send_rtp(seq, false));
    }
    // Closing the connection ends the listener's input; it then exits.
    close(c_->fd);
    c_->fd = 0;
    int status = 0;
    // If ffmpeg has not exited within 15 s, it is stopped anyway so its log can still be read.
    if (!peer_.wait_exit(15000, &status)) {
        peer_.stop();
    }
    std::string log = file_text(log_path_);
    EXPECT_EQ(1u, count_of(log, "HMAC mismatch")) << log;
}

}  // namespace
