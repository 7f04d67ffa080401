#include "rtsp/rtsp_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "req_test_util.h"
#include "rtsp/rtsp_req.h"

using req_test::Answer;
using req_test::Client;
using req_test::header_value;

#include "support/evp_hex.h"

namespace {

const char k_url[] = "rtsp://127.0.0.1:18554/live";
const char k_cnonce[] = "0a4f113b";

// RFC 7616 §3.4.1 response for user "user", password "secret".
std::string reference(const std::string& algorithm, const std::string& realm, const std::string& nonce,
                      const std::string& qop, const std::string& nc, const std::string& method,
                      const std::string& uri)
{
    bool sha = algorithm.rfind("SHA-256", 0) == 0;
    std::string ha1 = evp_hex(sha, "user:" + realm + ":secret");
    if (algorithm.size() > 5 && algorithm.compare(algorithm.size() - 5, 5, "-sess") == 0) {
        ha1 = evp_hex(sha, ha1 + ":" + nonce + ":" + k_cnonce);
    }
    std::string ha2 = evp_hex(sha, method + ":" + uri);
    if (!qop.empty()) {
        return evp_hex(sha, ha1 + ":" + nonce + ":" + nc + ":" + k_cnonce + ":" + qop + ":" + ha2);
    }
    return evp_hex(sha, ha1 + ":" + nonce + ":" + ha2);
}

std::vector<int> g_events;

void record_event(int event, void*)
{
    g_events.push_back(event);
}

std::string unauthorized(const std::string& challenges)
{
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n" + challenges + "\r\n";
}

class AuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { req_test::init_pools(); }

    void SetUp() override
    {
        g_events.clear();
        http_auth_set_fixed_cnonce(k_cnonce);
        snprintf(c_->url, sizeof(c_->url), "%s", k_url);
        snprintf(c_->auth.user, sizeof(c_->auth.user), "user");
        snprintf(c_->auth.pass, sizeof(c_->auth.pass), "secret");
        snprintf(c_->tracks[0].ctl, sizeof(c_->tracks[0].ctl), "trackID=0");
        snprintf(c_->tracks[1].ctl, sizeof(c_->tracks[1].ctl), "rtsp://127.0.0.1:18554/live/audio");
        c_->notify_cb = record_event;
        c_->state = RCUA_STATE_DESCRIBE;
        c_->cseq = 2;
    }

    void TearDown() override { http_auth_set_fixed_cnonce(NULL); }

    // Hands the 401 to the handler; returns its result and what it sent.
    bool answer_401(const std::string& text, std::string* sent)
    {
        Answer a(text);
        bool ok = rtsp_unauth_res(c_.get(), a.get());
        *sent = c_.take_sent();
        return ok;
    }

    Client c_;
};

TEST_F(AuthTest, RecordedGStreamerDigestChallengeIsAnsweredAsTheServerAccepted)
{
    // The server accepted exactly this Authorization line for this nonce.
    std::string accepted = req_test::fixture("auth_gst_digest_accepted.txt");
    while (!accepted.empty() && (accepted.back() == '\n' || accepted.back() == '\r')) {
        accepted.pop_back();
    }
    std::string sent;
    ASSERT_TRUE(answer_401(req_test::fixture("auth_gst_digest_401.txt"), &sent));
    EXPECT_EQ("DESCRIBE rtsp://127.0.0.1:18554/live RTSP/1.0\r\n"
              "CSeq: 3\r\n" +
                  accepted +
                  "\r\n"
                  "Accept: application/sdp\r\n"
                  "User-Agent: krennow rtsp client\r\n\r\n",
              sent);
    EXPECT_EQ(1u, c_->auth_count);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(AuthTest, RecordedGStreamerBasicChallenge)
{
    std::string sent;
    ASSERT_TRUE(answer_401("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
                           "WWW-Authenticate: Basic realm=\"GStreamer RTSP Server\"\r\n"
                           "Server: GStreamer RTSP server\r\n"
                           "Date: Wed, 16 Dec 2026 09:49:15 GMT\r\n\r\n",
                           &sent));
    EXPECT_EQ("DESCRIBE rtsp://127.0.0.1:18554/live RTSP/1.0\r\n"
              "CSeq: 3\r\n"
              "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
              "Accept: application/sdp\r\n"
              "User-Agent: krennow rtsp client\r\n\r\n",
              sent);
}

struct DigestCase {
    const char* name;
    const char* params;
    const char* algorithm;
    const char* tail;  // what follows response="..."
};

TEST_F(AuthTest, DigestFieldsInOrder)
{
    const DigestCase cases[] = {
        {"MD5 with qop and opaque",
         "realm=\"cams\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth,auth-int\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "", ", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", cnonce=\"0a4f113b\", nc=00000001"},
        {"SHA-256-sess", "realm=\"cams\", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                         "qop=\"auth\", algorithm=SHA-256-sess",
         "SHA-256-sess", ", qop=\"auth\", cnonce=\"0a4f113b\", nc=00000001, algorithm=SHA-256-sess"},
        {"MD5-sess without qop", "realm=\"cams\", nonce=\"abc123\", algorithm=MD5-sess", "MD5-sess",
         ", algorithm=MD5-sess"},
    };
    for (const DigestCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        c_->auth_required = 0;
        c_->auth_count = 0;
        memset(c_->auth.nonce, 0, sizeof(c_->auth.nonce));
        c_->cseq = 2;
        std::string sent;
        ASSERT_TRUE(answer_401(unauthorized(std::string("WWW-Authenticate: Digest ") + tc.params + "\r\n"),
                               &sent));
        AUTH_INFO& a = c_->auth;
        std::string qop = a.qop;
        std::string expected = std::string("Digest username=\"user\", realm=\"cams\", nonce=\"") +
                               a.nonce + "\", uri=\"" + k_url + "\", response=\"" +
                               reference(tc.algorithm, "cams", a.nonce, qop, "00000001", "DESCRIBE", k_url) +
                               "\"" + tc.tail;
        EXPECT_EQ(expected, header_value(sent, "Authorization"));
        EXPECT_EQ("3", header_value(sent, "CSeq"));
    }
}

TEST_F(AuthTest, DigestUriFollowsEachRequest)
{
    std::string sent;
    ASSERT_TRUE(answer_401(unauthorized("WWW-Authenticate: Digest realm=\"cams\", nonce=\"n0nce\", qop=\"auth\"\r\n"),
                           &sent));

    struct Step {
        int state;
        const char* method;
        const char* uri;
        const char* nc;
    };
    const Step steps[] = {
        {RCUA_STATE_SETUP0, "SETUP", "rtsp://127.0.0.1:18554/live/trackID=0", "00000002"},
        {RCUA_STATE_SETUP1, "SETUP", "rtsp://127.0.0.1:18554/live/audio", "00000003"},
        {RCUA_STATE_PLAY, "PLAY", k_url, "00000004"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.uri);
        c_->state = s.state;
        c_->cseq++;
        RTSP_MSG* msg = (s.state == RCUA_STATE_PLAY) ? rcua_build_play(c_.get())
                                                      : rcua_build_setup(c_.get(), s.state - RCUA_STATE_SETUP0);
        std::string text = c_.send_and_take(msg);
        EXPECT_EQ(0u, text.rfind(std::string(s.method) + " " + s.uri + " RTSP/1.0\r\n", 0)) << text;
        std::string auth = header_value(text, "Authorization");
        EXPECT_NE(std::string::npos, auth.find(std::string("uri=\"") + s.uri + "\"")) << auth;
        std::string response = reference("", "cams", "n0nce", "auth", s.nc, s.method, s.uri);
        EXPECT_NE(std::string::npos, auth.find("response=\"" + response + "\"")) << auth;
        EXPECT_NE(std::string::npos, auth.find(std::string("nc=") + s.nc)) << auth;
    }
}

TEST_F(AuthTest, FourthUnauthorizedInARowGivesUp)
{
    std::string challenge = req_test::fixture("auth_gst_digest_401.txt");
    for (int i = 0; i < RTSP_AUTH_MAX_TRIES; i++) {
        SCOPED_TRACE(i);
        std::string sent;
        ASSERT_TRUE(answer_401(challenge, &sent));
        EXPECT_EQ(std::to_string(3 + i), header_value(sent, "CSeq"));
        EXPECT_FALSE(header_value(sent, "Authorization").empty());
    }
    std::string sent;
    EXPECT_FALSE(answer_401(challenge, &sent));
    EXPECT_EQ("", sent);
    EXPECT_EQ(std::vector<int>{RTSP_EV_AUTH_FAILED}, g_events);
}

struct ChallengeCase {
    const char* name;
    const char* headers;
    bool answered;
    const char* scheme;  // first word of the Authorization value
};

TEST_F(AuthTest, SchemeChoice)
{
    const ChallengeCase cases[] = {
        {"unknown Digest algorithm next to Basic",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-512-256\r\n"
         "WWW-Authenticate: Basic realm=\"r\"\r\n",
         true, "Basic"},
        {"Digest preferred over an earlier Basic",
         "WWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n",
         true, "Digest"},
        {"two challenges in one header", "WWW-Authenticate: Basic realm=\"r\", Digest realm=\"r\", nonce=\"n1\"\r\n",
         true, "Digest"},
        {"SHA-256-sess", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256-sess\r\n", true,
         "Digest"},
        {"Digest only, unknown algorithm",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-512-256\r\n", false, ""},
        {"Digest without nonce", "WWW-Authenticate: Digest realm=\"r\"\r\n", false, ""},
        {"no challenge at all", "", false, ""},
    };
    for (const ChallengeCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        g_events.clear();
        c_->auth_required = 0;
        c_->auth_count = 0;
        std::string sent;
        EXPECT_EQ(tc.answered, answer_401(unauthorized(tc.headers), &sent));
        if (tc.answered) {
            EXPECT_EQ(0u, header_value(sent, "Authorization").rfind(std::string(tc.scheme) + " ", 0)) << sent;
            EXPECT_TRUE(g_events.empty());
        } else {
            // The password never leaves in clear for a challenge we cannot answer.
            EXPECT_EQ("", sent);
            EXPECT_EQ(std::vector<int>{RTSP_EV_AUTH_FAILED}, g_events);
        }
    }
}

struct StateCase {
    int state;
    const char* first_line;  // NULL: nothing to repeat
};

TEST_F(AuthTest, RepeatsTheRequestOfTheState)
{
    strcpy(c_->session, "77aa");
    const StateCase cases[] = {
        {RCUA_STATE_OPTIONS, "OPTIONS rtsp://127.0.0.1:18554/live RTSP/1.0"},
        {RCUA_STATE_DESCRIBE, "DESCRIBE rtsp://127.0.0.1:18554/live RTSP/1.0"},
        {RCUA_STATE_SETUP0, "SETUP rtsp://127.0.0.1:18554/live/trackID=0 RTSP/1.0"},
        {RCUA_STATE_SETUP1, "SETUP rtsp://127.0.0.1:18554/live/audio RTSP/1.0"},
        {RCUA_STATE_RECORD, "RECORD rtsp://127.0.0.1:18554/live RTSP/1.0"},
        {RCUA_STATE_PLAY, "PLAY rtsp://127.0.0.1:18554/live RTSP/1.0"},
        {RCUA_STATE_IDLE, NULL},
        {RCUA_STATE_SETUP3, NULL},
        {RCUA_STATE_PLAYING, NULL},
        {RCUA_STATE_RECORDING, NULL},
    };
    std::string challenge = req_test::fixture("auth_gst_digest_401.txt");
    for (const StateCase& tc : cases) {
        SCOPED_TRACE(tc.state);
        c_->state = tc.state;
        c_->auth_count = 0;
        std::string sent;
        EXPECT_EQ(tc.first_line != NULL, answer_401(challenge, &sent));
        if (tc.first_line != NULL) {
            EXPECT_EQ(0u, sent.rfind(std::string(tc.first_line) + "\r\n", 0)) << sent;
            EXPECT_FALSE(header_value(sent, "Authorization").empty());
        } else {
            EXPECT_EQ("", sent);
        }
    }
    EXPECT_TRUE(g_events.empty());
}

}  // namespace
