#include "http/http_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/sys_buf.h"
#include "http/http_client.h"

#include "support/evp_hex.h"

namespace {

std::string reference_response(const AUTH_INFO& a, const char* method)
{
    std::string alg = a.algorithm;
    bool sha = alg.rfind("SHA-256", 0) == 0;
    bool sess = strcasecmp(a.algorithm, "MD5-sess") == 0 || strcasecmp(a.algorithm, "SHA-256-sess") == 0;
    std::string ha1 = evp_hex(sha, std::string(a.user) + ":" + a.realm + ":" + a.pass);
    if (sess) {
        ha1 = evp_hex(sha, ha1 + ":" + a.nonce + ":" + a.cnonce);
    }
    std::string ha2 = evp_hex(sha, std::string(method) + ":" + a.uri);
    if (a.qop[0] != '\0') {
        return evp_hex(sha, ha1 + ":" + a.nonce + ":" + a.nc + ":" + a.cnonce + ":" + a.qop + ":" + ha2);
    }
    return evp_hex(sha, ha1 + ":" + a.nonce + ":" + ha2);
}

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&auth_, 0, sizeof(auth_));
    }

    void TearDown() override
    {
        http_auth_set_fixed_cnonce(NULL);
    }

    void credentials(const char* user, const char* pass, const char* uri)
    {
        snprintf(auth_.user, sizeof(auth_.user), "%s", user);
        snprintf(auth_.pass, sizeof(auth_.pass), "%s", pass);
        snprintf(auth_.uri, sizeof(auth_.uri), "%s", uri);
    }

    bool challenge(const std::string& params)
    {
        return http_parse_digest_params(params.c_str(), (int)params.size(), &auth_);
    }

    // A fresh record with these credentials answering the challenge params
    // for method, with a known cnonce; false when any step fails.
    bool answer(const char* user, const char* pass, const char* uri, const std::string& params,
                const char* cnonce, const char* method)
    {
        memset(&auth_, 0, sizeof(auth_));
        credentials(user, pass, uri);
        if (!challenge(params)) {
            return false;
        }
        http_auth_set_fixed_cnonce(cnonce);
        return http_calc_auth_digest(&auth_, method);
    }

    AUTH_INFO auth_;
};

// RFC 2617 §3.5.
TEST_F(DigestTest, Rfc2617Example)
{
    credentials("Mufasa", "Circle Of Life", "/dir/index.html");
    ASSERT_TRUE(challenge("realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    EXPECT_STREQ("auth", auth_.qop);
    EXPECT_EQ(1, auth_.opaque_flag);

    http_auth_set_fixed_cnonce("0a4f113b");
    char line[512];
    int n = http_auth_digest_value(&auth_, "GET", line, sizeof(line));
    ASSERT_GT(n, 0);
    EXPECT_STREQ("6629fae49393a05397450978507c4ef1", auth_.response);
    EXPECT_STREQ(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
        "response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", cnonce=\"0a4f113b\", "
        "nc=00000001",
        line);
    EXPECT_EQ((int)strlen(line), n);
}

// RFC 7616 §3.9.1, MD5 and SHA-256.
TEST_F(DigestTest, Rfc7616Examples)
{
    struct Case {
        const char* algorithm;
        const char* response;
    };
    const Case cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(answer("Mufasa", "Circle of Life", "/dir/index.html",
                           std::string("realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
                               c.algorithm +
                               ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                               "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                           "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "GET"));
        EXPECT_STREQ(c.algorithm, auth_.algorithm);
        EXPECT_STREQ(c.response, auth_.response) << c.algorithm;
        EXPECT_STREQ("00000001", auth_.nc);
    }
}

// No published vectors for the session variants: check against the formula
// computed with another implementation of the hashes.
TEST_F(DigestTest, SessionVariantsAndNoQop)
{
    struct Case {
        const char* algorithm;
        const char* qop;
        size_t hex_len;
    };
    const Case cases[] = {
        {"MD5-sess", "auth", 32},     {"SHA-256-sess", "auth", 64}, {"md5-SESS", "auth", 32},
        {"", "", 32},                 {"SHA-256", "", 64},          {"SHA-256-sess", "", 64},
    };
    for (const Case& c : cases) {
        std::string params = "realm=\"r\", nonce=\"abcdef\"";
        if (c.algorithm[0] != '\0') {
            params += std::string(", algorithm=\"") + c.algorithm + "\"";
        }
        if (c.qop[0] != '\0') {
            params += std::string(", qop=\"") + c.qop + "\"";
        }
        ASSERT_TRUE(answer("user", "pa:ss", "rtsp://cam:554/live", params, "0123456789abcdef", "DESCRIBE"));
        EXPECT_EQ(c.hex_len, strlen(auth_.response)) << c.algorithm;
        EXPECT_EQ(reference_response(auth_, "DESCRIBE"), auth_.response) << c.algorithm;
    }
    // The session variant is not the plain one.
    ASSERT_TRUE(answer("user", "pw", "/", "realm=\"r\", nonce=\"n\", algorithm=MD5-sess", "c", "GET"));
    std::string sess = auth_.response;
    strcpy(auth_.algorithm, "MD5");
    ASSERT_TRUE(http_calc_auth_digest(&auth_, "GET"));
    EXPECT_NE(sess, auth_.response);
}

TEST_F(DigestTest, QopLists)
{
    struct Case {
        const char* qop;
        const char* expect;
    };
    const Case cases[] = {
        {"auth", "auth"},     {"auth,auth-int", "auth"}, {"auth-int, auth", "auth"},
        {"auth-int", ""},     {"AUTH", "auth"},          {"authx", ""},
        {"", ""},
        // Longer than the field that keeps it.
        {"auth-int, token-one, token-two, token-three, auth", "auth"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(challenge(std::string("realm=\"r\", nonce=\"n\", qop=\"") + c.qop + "\"")) << c.qop;
        EXPECT_STREQ(c.expect, auth_.qop) << c.qop;
    }
}

TEST_F(DigestTest, RequiredParameters)
{
    EXPECT_FALSE(challenge("nonce=\"n\""));
    EXPECT_FALSE(challenge("realm=\"r\""));
    EXPECT_FALSE(challenge("realm=\"r\", nonce=\"\""));
    EXPECT_FALSE(http_parse_digest_params(NULL, 0, &auth_));
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n\""));
    EXPECT_EQ(0, auth_.opaque_flag);
    EXPECT_STREQ("", auth_.algorithm);
}

TEST_F(DigestTest, CnonceIsRandomAndCountRunsPerNonce)
{
    credentials("u", "p", "/");
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n1\", qop=\"auth\""));
    ASSERT_TRUE(http_calc_auth_digest(&auth_, "GET"));
    std::string first = auth_.cnonce;
    EXPECT_EQ(16u, first.size());
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef"));
    EXPECT_STREQ("00000001", auth_.nc);

    ASSERT_TRUE(http_calc_auth_digest(&auth_, "GET"));
    EXPECT_STREQ("00000002", auth_.nc);
    EXPECT_NE(first, auth_.cnonce);

    // The same nonce keeps counting; a new one starts again at 1.
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n1\", qop=\"auth\""));
    ASSERT_TRUE(http_calc_auth_digest(&auth_, "GET"));
    EXPECT_STREQ("00000003", auth_.nc);
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n2\", qop=\"auth\""));
    ASSERT_TRUE(http_calc_auth_digest(&auth_, "GET"));
    EXPECT_STREQ("00000001", auth_.nc);
}

TEST_F(DigestTest, UnknownAlgorithmComputesNothing)
{
    credentials("u", "p", "/");
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"));
    EXPECT_FALSE(http_calc_auth_digest(&auth_, "GET"));
    char line[512];
    EXPECT_EQ(0, http_auth_digest_value(&auth_, "GET", line, sizeof(line)));
    EXPECT_STREQ("", line);
}

TEST_F(DigestTest, HeaderValueSafety)
{
    credentials("a\"b\\c", "p", "/");
    ASSERT_TRUE(challenge("realm=\"r\", nonce=\"n\""));
    char line[512];
    ASSERT_GT(http_auth_digest_value(&auth_, "GET", line, sizeof(line)), 0);
    EXPECT_EQ(0, strncmp("Digest username=\"a\\\"b\\\\c\", realm=\"r\"", line, 36)) << line;
    // The hash uses the user name itself, not its escaped form.
    EXPECT_EQ(reference_response(auth_, "GET"), auth_.response);

    // A line break in any echoed field would split the header.
    credentials("bad\r\nX-Injected: 1", "p", "/");
    EXPECT_EQ(0, http_auth_digest_value(&auth_, "GET", line, sizeof(line)));
    // Too small a buffer gives nothing rather than a cut line.
    credentials("u", "p", "/");
    EXPECT_EQ(0, http_auth_digest_value(&auth_, "GET", line, 40));
    EXPECT_STREQ("", line);
}

TEST(BasicAuth, Value)
{
    AUTH_INFO a;
    memset(&a, 0, sizeof(a));
    strcpy(a.user, "Aladdin");
    strcpy(a.pass, "open sesame");
    char line[256];
    int n = http_auth_basic_value(&a, line, sizeof(line));
    EXPECT_STREQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", line);
    EXPECT_EQ((int)strlen(line), n);

    // Longest user and password together still fit.
    memset(a.user, 'u', 63);
    memset(a.pass, 'p', 63);
    EXPECT_GT(http_auth_basic_value(&a, line, sizeof(line)), 0);

    strcpy(a.user, "al:addin");
    EXPECT_EQ(0, http_auth_basic_value(&a, line, sizeof(line)));
    strcpy(a.user, "al\naddin");
    EXPECT_EQ(0, http_auth_basic_value(&a, line, sizeof(line)));
}

// Challenge selection from whole 401 answers, through the client record.
class ChallengeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));
    }

    void SetUp() override
    {
        memset(&req_, 0, sizeof(req_));
        strcpy(req_.host, "cam");
        strcpy(req_.path, "/video?x=1");
    }

    void TearDown() override
    {
        http_cln_free_req(&req_);
        http_auth_set_fixed_cnonce(NULL);
    }

    // Gives req_ a parsed 401 answer carrying the given header lines.
    void answer(const std::string& headers)
    {
        std::string text = "HTTP/1.1 401 Unauthorized\r\n" + headers + "Content-Length: 0\r\n\r\n";
        HTTPMSG* msg = http_get_msg_buf((int)text.size() + 1);
        ASSERT_NE(nullptr, msg);
        memcpy(msg->msg_buf, text.c_str(), text.size() + 1);
        ASSERT_EQ((int)text.size(), http_msg_parse_part1(msg->msg_buf, (int)text.size(), msg));
        http_free_msg(req_.msg);
        req_.msg = msg;
    }

    std::string auth_line()
    {
        char line[600];
        int n = http_build_auth_header(&req_, "GET", line, sizeof(line));
        return n > 0 ? std::string(line, n) : std::string();
    }

    HTTPREQ req_;
};

TEST_F(ChallengeTest, BasicOnly)
{
    answer("WWW-Authenticate: Basic realm=\"cam\"\r\n");
    EXPECT_FALSE(http_cln_auth_set(&req_, "Aladdin", "open sesame"));
    EXPECT_EQ(HTTP_AUTH_BASIC, req_.auth_mode);
    EXPECT_TRUE(req_.flags & HTTP_REQ_FLAG_AUTH);
    EXPECT_EQ("Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", auth_line());
}

TEST_F(ChallengeTest, BasicAndDigestSelectDigest)
{
    const char* variants[] = {
        "WWW-Authenticate: Basic realm=\"cam\"\r\n"
        "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n",
        // Both challenges in one header (RFC 7235 §4.1).
        "WWW-Authenticate: Basic realm=\"cam\", Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n",
        // An unusable Digest before a usable one.
        "WWW-Authenticate: Digest realm=\"cam\", nonce=\"x\", algorithm=SHA-512-256\r\n"
        "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\", algorithm=SHA-256\r\n",
    };
    for (const char* v : variants) {
        memset(&req_.auth, 0, sizeof(req_.auth));
        answer(v);
        EXPECT_TRUE(http_cln_auth_set(&req_, "u", "secret")) << v;
        EXPECT_EQ(HTTP_AUTH_DIGEST, req_.auth_mode) << v;
        EXPECT_STREQ("/video?x=1", req_.auth.uri);
        EXPECT_STREQ("abc", req_.auth.nonce) << v;
        EXPECT_STREQ("cam", req_.auth.realm) << v;
        std::string line = auth_line();
        EXPECT_EQ(0u, line.find("Authorization: Digest username=\"u\", realm=\"cam\", nonce=\"abc\", "
                                "uri=\"/video?x=1\", response=\""))
            << line;
        EXPECT_NE(std::string::npos, line.find(", qop=\"auth\", cnonce=\"")) << line;
        EXPECT_EQ(std::string::npos, line.find("secret"));
        EXPECT_EQ("\r\n", line.substr(line.size() - 2));
    }
}

TEST_F(ChallengeTest, UnusableDigestGetsNoPassword)
{
    const char* variants[] = {
        "WWW-Authenticate: Digest realm=\"cam\", nonce=\"x\", algorithm=SHA-512-256\r\n",
        "WWW-Authenticate: Digest realm=\"cam\"\r\n",  // no nonce
        "",                                            // no challenge at all
        "WWW-Authenticate: Negotiate\r\n",
    };
    for (const char* v : variants) {
        answer(v);
        EXPECT_FALSE(http_cln_auth_set(&req_, "u", "secret")) << v;
        EXPECT_EQ(HTTP_AUTH_NONE, req_.auth_mode) << v;
        EXPECT_EQ("", auth_line()) << v;
    }
}

}  // namespace
