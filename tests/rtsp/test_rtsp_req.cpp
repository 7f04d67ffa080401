#include "rtsp/rtsp_req.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/websocket.h"
#include "http/http_client.h"
#include "req_test_util.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_send.h"
#include "support/log_capture.h"

using req_test::Client;

namespace {

class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { req_test::init_pools(); }

    void SetUp() override
    {
        snprintf(c_->url, sizeof(c_->url), "rtsp://cam.example:554/live");
        c_->cseq = 1;
    }

    void add_track(int i, const char* ctl, uint16_t interleaved, const char* rtpmap)
    {
        RTSP_TRACK* t = &c_->tracks[i];
        snprintf(t->ctl, sizeof(t->ctl), "%s", ctl);
        t->interleaved = interleaved;
        t->pt_num = 1;
        t->pt[0] = 96 + i;
        snprintf(t->a_lines[0], sizeof(t->a_lines[0]), "%s", rtpmap);
    }

    Client c_;
};

const char k_first_options[] =
    "OPTIONS rtsp://cam.example:554/live RTSP/1.0\r\n"
    "CSeq: 1\r\n"
    "User-Agent: krennow rtsp client\r\n"
    "\r\n";

TEST_F(RequestTest, FirstOptionsOfAPullSession)
{
    EXPECT_EQ(k_first_options, c_.send_and_take(rcua_build_options(c_.get())));
}

// The builders that take no track argument, with the state they read.
struct SessionCase {
    const char* name;
    std::function<RTSP_MSG*(RCUA*)> build;
    std::function<void(RCUA*)> prepare;
    const char* expected;
};

TEST_F(RequestTest, RequestTextsInHeaderOrder)
{
    const SessionCase cases[] = {
        {"options keep-alive", rcua_build_options, [](RCUA* r) { strcpy(r->session, "8a3f21"); },
         "OPTIONS rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"describe", rcua_build_describe, [](RCUA*) {},
         "DESCRIBE rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"first play", rcua_build_play, [](RCUA* r) { strcpy(r->session, "8a3f21"); },
         "PLAY rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "Range: npt=0.000-\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"play from 12.5 s", rcua_build_play,
         [](RCUA* r) {
             strcpy(r->session, "8a3f21");
             r->npt_start = 12500;
         },
         "PLAY rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "Range: npt=12.500-\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"record", rcua_build_record, [](RCUA* r) { strcpy(r->session, "8a3f21"); },
         "RECORD rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "Range: npt=0.0-\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"pause", rcua_build_pause, [](RCUA* r) { strcpy(r->session, "8a3f21"); },
         "PAUSE rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"get_parameter", rcua_build_get_parameter, [](RCUA* r) { strcpy(r->session, "8a3f21"); },
         "GET_PARAMETER rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 8a3f21\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"teardown without session", rcua_build_teardown, [](RCUA*) {},
         "TEARDOWN rtsp://cam.example:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: \r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
    };
    for (const SessionCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        c_->cseq = 7;
        c_->session[0] = '\0';
        c_->npt_start = 0;
        tc.prepare(c_.get());
        EXPECT_EQ(tc.expected, c_.send_and_take(tc.build(c_.get())));
        EXPECT_EQ(7u, c_->cseq) << "builders never count";
    }
}

struct SetupCase {
    const char* name;
    const char* url;
    const char* ctl;
    int mode;  // 0 TCP, 1 multicast, 2 UDP
    bool push;
    const char* session;
    const char* expected;
};

TEST_F(RequestTest, SetupUrlAndTransport)
{
    const SetupCase cases[] = {
        {"control joined with a slash", "rtsp://h:554/s", "trackID=1", 0, false, "",
         "SETUP rtsp://h:554/s/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"url ending in a slash", "rtsp://h:554/s/", "trackID=1", 0, false, "",
         "SETUP rtsp://h:554/s/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"absolute control alone", "rtsp://h:554/s", "rtsp://h:554/s/stream=1", 2, false, "5f2c",
         "SETUP rtsp://h:554/s/stream=1 RTSP/1.0\r\nCSeq: 3\r\nSession: 5f2c\r\n"
         "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"multicast", "rtsp://h:554/s", "trackID=1", 1, false, "",
         "SETUP rtsp://h:554/s/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
         "Transport: RTP/AVP;multicast;port=5004-5005\r\nUser-Agent: krennow rtsp client\r\n\r\n"},
        {"push asks for record", "rtsp://h:554/s", "realaudio", 0, true, "5f2c",
         "SETUP rtsp://h:554/s/realaudio RTSP/1.0\r\nCSeq: 3\r\nSession: 5f2c\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
        {"push over UDP", "rtsp://h:554/s", "realaudio", 2, true, "",
         "SETUP rtsp://h:554/s/realaudio RTSP/1.0\r\nCSeq: 3\r\n"
         "Transport: RTP/AVP;unicast;client_port=40000-40001;mode=record\r\n"
         "User-Agent: krennow rtsp client\r\n\r\n"},
    };
    for (const SetupCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        snprintf(c_->url, sizeof(c_->url), "%s", tc.url);
        snprintf(c_->session, sizeof(c_->session), "%s", tc.session);
        c_->cseq = 3;
        c_->rtp_over_tcp = tc.mode == 0;
        c_->rtp_mcast = tc.mode == 1;
        c_->push_mode = tc.push;
        RTSP_TRACK* t = &c_->tracks[1];
        snprintf(t->ctl, sizeof(t->ctl), "%s", tc.ctl);
        t->interleaved = 2;
        t->r_port = 5004;
        t->l_port = 40000;
        EXPECT_EQ(tc.expected, c_.send_and_take(rcua_build_setup(c_.get(), 1)));
    }
}

// Splits a request into header block and body.
void split_request(const std::string& text, std::string* head, std::string* body)
{
    size_t at = text.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, at);
    *head = text.substr(0, at + 4);
    *body = text.substr(at + 4);
}

TEST_F(RequestTest, AnnounceContentLengthIsTheBodyOnTheWire)
{
    c_->push_mode = 1;
    c_->server_addr.hasV4 = 1;
    c_->server_addr.addr4.sin_family = AF_INET;
    c_->server_addr.addr4.sin_addr.s_addr = htonl(0x7f000001);
    c_->cseq = 2;
    add_track(0, "realvideo", 0, "a=rtpmap:96 H264/90000");
    snprintf(c_->tracks[0].a_lines[1], RTSP_A_LINE_SIZE,
             "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QAH6zZQFAFuhAAAAMAEAAAAwPI8YMZYA==,aOvjyyLA");
    add_track(1, "realaudio", 2, "a=rtpmap:97 MPEG4-GENERIC/44100/2");

    std::string text = c_.send_and_take(rcua_build_announce(c_.get()));
    std::string head, body;
    split_request(text, &head, &body);
    EXPECT_EQ("ANNOUNCE rtsp://cam.example:554/live RTSP/1.0\r\n"
              "CSeq: 2\r\n"
              "User-Agent: krennow rtsp client\r\n"
              "Content-type: application/sdp\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
              head);
    EXPECT_EQ(0u, body.rfind("v=0\r\n", 0)) << body;
    EXPECT_NE(std::string::npos, body.find("a=control:realvideo\r\n"));
    EXPECT_NE(std::string::npos, body.find("a=control:realaudio\r\n"));
}

TEST_F(RequestTest, NoRequestWithoutAMessageRecord)
{
    LogCapture log;
    std::vector<RTSP_MSG*> held;
    for (RTSP_MSG* m = rtsp_get_msg_buf(); m != NULL && held.size() < 64; m = rtsp_get_msg_buf()) {
        held.push_back(m);
    }
    EXPECT_EQ(nullptr, rcua_build_options(c_.get()));
    EXPECT_EQ(nullptr, rcua_build_pause(c_.get()));
    for (RTSP_MSG* m : held) {
        rtsp_free_msg(m);
    }
    EXPECT_TRUE(log.has("rcua_build_options, rtsp_get_msg_buf return NULL!!!"));
    EXPECT_TRUE(log.has("rcua_build_pause::rtsp_get_msg_buf return NULL!!!"));
    EXPECT_EQ("", c_.take_sent());
}

// ---- sending and the logged copy ----

TEST(RtspLogCopy, MasksKeysPasswordsAndAuthorization)
{
    const char* text =
        "ANNOUNCE rtsp://admin:s3cret@10.0.0.2:554/live RTSP/1.0\r\n"
        "CSeq: 2\r\n"
        "authorization : Basic YWRtaW46czNjcmV0\r\n"
        "Content-Base: rtsp://viewer@10.0.0.2/live/\r\n"
        "\r\n"
        "m=video 0 RTP/SAVP 96\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4;"
        "inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk|2^20|2:4 UNENCRYPTED_SRTCP\r\n"
        "a=control:rtsp://u:p@h/t\r\n";
    char out[1024];
    int n = rtsp_log_copy(text, out, sizeof(out));
    EXPECT_EQ((int)strlen(out), n);
    EXPECT_STREQ("ANNOUNCE rtsp://admin:***@10.0.0.2:554/live RTSP/1.0\r\n"
                 "CSeq: 2\r\n"
                 "Content-Base: rtsp://viewer@10.0.0.2/live/\r\n"
                 "\r\n"
                 "m=video 0 RTP/SAVP 96\r\n"
                 "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20|1:4;inline:***|2^20|2:4 "
                 "UNENCRYPTED_SRTCP\r\n"
                 "a=control:rtsp://u:***@h/t\r\n",
                 out);

    char small[16];
    EXPECT_EQ(15, rtsp_log_copy(text, small, sizeof(small)));
    EXPECT_STREQ("ANNOUNCE rtsp:/", small);
}

TEST_F(RequestTest, SentRequestIsLoggedWithoutSecrets)
{
    LogCapture log;
    snprintf(c_->url, sizeof(c_->url), "rtsp://admin:pw1234@cam.example:554/live");
    snprintf(c_->auth.user, sizeof(c_->auth.user), "admin");
    snprintf(c_->auth.pass, sizeof(c_->auth.pass), "pw1234");
    c_->auth_required = 1;
    c_->auth_mode = RCUA_AUTH_BASIC;
    std::string text = c_.send_and_take(rcua_build_describe(c_.get()));
    EXPECT_NE(std::string::npos, text.find("\r\nAuthorization: Basic YWRtaW46cHcxMjM0\r\n"));

    EXPECT_TRUE(log.has("TX >> DESCRIBE rtsp://admin:***@cam.example:554/live RTSP/1.0\r\n"
                        "CSeq: 1\r\nAccept: application/sdp\r\n"));
    EXPECT_FALSE(log.has("pw1234"));
    EXPECT_FALSE(log.has("YWRtaW46cHcxMjM0"));
    EXPECT_FALSE(log.has("Authorization"));
}

// Freed requests go back to the pool wiped: the net_buf that held the
// Authorization line must not keep the credentials until it is reused.
TEST_F(RequestTest, FreedRequestLeavesNoCredentialsInThePool)
{
    const char secret[] = "YWRtaW46cHcxMjM0";  // admin:pw1234
    snprintf(c_->auth.user, sizeof(c_->auth.user), "admin");
    snprintf(c_->auth.pass, sizeof(c_->auth.pass), "pw1234");
    c_->auth_required = 1;
    c_->auth_mode = RCUA_AUTH_BASIC;
    ASSERT_NE(std::string::npos, c_.send_and_take(rcua_build_describe(c_.get())).find(secret));

    std::vector<char*> idle;
    for (char* b = net_buf_get_idle(); b != NULL && idle.size() < 1024; b = net_buf_get_idle()) {
        idle.push_back(b);
    }
    ASSERT_FALSE(idle.empty());
    for (char* b : idle) {
        EXPECT_EQ(nullptr, memmem(b, net_buf_get_size(), secret, strlen(secret)));
        net_buf_free(b);
    }
}

TEST_F(RequestTest, NothingSentWithoutAConnection)
{
    RTSP_MSG* msg = rcua_build_options(c_.get());
    ASSERT_NE(nullptr, msg);
    close(c_->fd);
    c_->fd = 0;
    EXPECT_EQ(0, rcua_send_rtsp_msg(c_.get(), msg));
    rtsp_free_msg(msg);
}

TEST_F(RequestTest, ComposeNeverCutsARequest)
{
    RTSP_MSG* msg = rcua_build_options(c_.get());
    ASSERT_NE(nullptr, msg);
    char buf[RTSP_TX_BUF_SIZE];
    int full = (int)strlen(k_first_options);
    EXPECT_EQ(full, rtsp_msg_compose(msg, buf, full + 1));
    EXPECT_STREQ(k_first_options, buf);
    EXPECT_EQ(-1, rtsp_msg_compose(msg, buf, full));
    EXPECT_STREQ("", buf);
    rtsp_free_msg(msg);
}

// Tunnel connections are HTTPREQ records on the other end of a socket pair.
class TunnelSendTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        memset(&req_, 0, sizeof(req_));
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        req_.sock = sv_[0];
    }

    void TearDown() override
    {
        close(sv_[0]);
        close(sv_[1]);
    }

    // Sends the first OPTIONS through the tunnel; returns what its
    // connection carried, *sent what rcua_send_rtsp_msg returned.
    std::string send_options(int* sent)
    {
        RTSP_MSG* msg = rcua_build_options(c_.get());
        *sent = rcua_send_rtsp_msg(c_.get(), msg);
        rtsp_free_msg(msg);
        std::string out;
        char buf[8192];
        ssize_t n = recv(sv_[1], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            out.assign(buf, n);
        }
        return out;
    }

    HTTPREQ req_;
    int sv_[2] = {-1, -1};
};

TEST_F(TunnelSendTest, HttpTunnelCarriesBase64WithoutLineBreaks)
{
    c_->rtsp_over_http = 1;
    c_->http_post = &req_;
    int n = 0;
    std::string wire = send_options(&n);
    EXPECT_EQ((int)wire.size(), n);
    EXPECT_EQ(std::string::npos, wire.find_first_of("\r\n"));
    uint8_t plain[512];
    int len = base64_decode(wire.c_str(), (unsigned)wire.size(), plain, sizeof(plain));
    ASSERT_GT(len, 0);
    EXPECT_EQ(k_first_options, std::string((char*)plain, len));
    EXPECT_EQ("", c_.take_sent()) << "nothing on the plain socket";
}

TEST_F(TunnelSendTest, WebSocketCarriesOneMaskedBinaryFrame)
{
    c_->rtsp_over_ws = 1;
    c_->ws_req = &req_;
    int n = 0;
    std::string wire = send_options(&n);
    ASSERT_EQ((int)wire.size(), n);
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(0x82, (uint8_t)wire[0]) << "final binary frame";
    EXPECT_EQ(0x80, (uint8_t)wire[1] & 0x80) << "masked";
    WS_MSG ws;
    memset(&ws, 0, sizeof(ws));
    ws.data = (uint8_t*)&wire[0];
    ws.rx_len = (int)wire.size();
    ASSERT_EQ(1, ws_decode_data(&ws));
    EXPECT_EQ(k_first_options,
              std::string((char*)ws.data + ws.header_len, ws.payload_len));
}

TEST_F(TunnelSendTest, ClosedTunnelSendsNothing)
{
    c_->rtsp_over_http = 1;
    c_->http_post = NULL;
    int n = -1;
    EXPECT_EQ("", send_options(&n));
    EXPECT_EQ(0, n);
    EXPECT_EQ("", c_.take_sent());
}

}  // namespace
