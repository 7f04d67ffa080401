/*
 * Tests the SRTP setup of the RTSP client: outbound sessions made for the tracks of a push and
 * offered as crypto lines in the ANNOUNCE, and inbound sessions keyed from an a=crypto line a
 * track received. Each check protects an RTP or RTCP packet built by the helpers with one libsrtp
 * session, unprotects it with another, and compares the result with the plain bytes.
 * rtsp_get_crypto must run first; it parses the line and sets the track's SRTP flag and suite.
 * rtsp_create_inbound_srtp then builds the session from them. rtsp_create_outbound_srtp must come
 * before rcua_build_announce, so that the keys exist when the crypto lines are written.
 */
#include "rtsp/rtsp_srtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "req_test_util.h"
#include "rtsp/rtsp_req.h"
#include "support/log_capture.h"

using req_test::Client;

namespace {

// An RTP packet of seq with a 100-byte payload, with room for the SRTP tag.
struct RtpPacket {
    // Holds a 12-byte RTP header and a 100-byte payload, plus SRTP_MAX_TRAILER_LEN spare bytes so
    // that srtp_protect can append its tag in place.
    uint8_t data[12 + 100 + SRTP_MAX_TRAILER_LEN];
    // srtp_protect and srtp_unprotect update this through a pointer as the tag is added or
    // removed.
    int len;
};

// Builds a version-2 header (0x80) with payload type 96, to match the rtpmap, the sequence number
// in network order, a timestamp of 3000 * seq and a fixed SSRC. For seq 2 this gives bytes 2 and 3
// of 0x00 0x02 and a timestamp of 6000.
RtpPacket rtp_packet(uint16_t seq)
{
    RtpPacket p;
    // Zeroing the whole struct, trailer room included, keeps copies byte-for-byte comparable.
    memset(&p, 0, sizeof(p));
    p.data[0] = 0x80;
    p.data[1] = 96;
    p.data[2] = seq >> 8;
    p.data[3] = seq & 0xff;
    uint32_t ts = htonl(3000u * seq);
    memcpy(p.data + 4, &ts, 4);
    uint32_t ssrc = htonl(0x11223344);
    memcpy(p.data + 8, &ssrc, 4);
    for (int i = 0; i < 100; i++) {
        // The payload depends on seq, so different packets carry different plaintext; for seq 1,
        // byte i = 2 holds 7.
        p.data[12 + i] = (uint8_t)(i * 3 + seq);
    }
    p.len = 112;
    return p;
}

// A sender report with no report blocks (RFC 3550 §6.4.1).
struct RtcpPacket {
    // Besides the tag room, the 4 extra bytes hold the SRTCP index that srtp_protect_rtcp appends
    // after the report (RFC 3711).
    uint8_t data[28 + SRTP_MAX_TRAILER_LEN + 4];
    int len;
};

RtcpPacket rtcp_sr()
{
    RtcpPacket p;
    memset(&p, 0, sizeof(p));
    const uint8_t sr[28] = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6,
                            7,    8,   0, 0, 0x0b, 0xb8, 0,   0,    0,    9, 0, 0, 0x10, 0};
    memcpy(p.data, sr, sizeof(sr));
    p.len = 28;
    return p;
}

bool same_bytes(const uint8_t* a, const uint8_t* b, int len)
{
    return memcmp(a, b, len) == 0;
}

class SrtpTest : public ::testing::Test {
protected:
    // Runs once for the suite; the pools and libsrtp must be ready before any client or session is
    // made.
    static void SetUpTestSuite()
    {
        req_test::init_pools();
        req_test::init_srtp();
    }

    // Slot 0 gets an rtpmap and the crypto line goes into slot 1, so the parser has to look past
    // the first a-line to find it.
    static void set_crypto_line(Client& c, int track, const std::string& line)
    {
        snprintf(c->tracks[track].a_lines[0], RTSP_A_LINE_SIZE, "a=rtpmap:96 H264/90000");
        snprintf(c->tracks[track].a_lines[1], RTSP_A_LINE_SIZE, "%s", line.c_str());
    }

    // The longest key used here is 46 bytes, which encodes to 64 characters and fits the 128-byte
    // buffer.
    static std::string b64(const std::vector<uint8_t>& key)
    {
        char text[128];
        base64_encode(key.data(), (unsigned)key.size(), text, sizeof(text));
        return text;
    }

    // A publishing client with a video and an audio track and SRTP on.
    void make_push()
    {
        snprintf(push_->url, sizeof(push_->url), "rtsp://127.0.0.1:8554/live");
        push_->push_mode = 1;
        push_->srtp_mode = 1;
        push_->cseq = 2;
        push_->server_addr.hasV4 = 1;
        push_->server_addr.addr4.sin_family = AF_INET;
        push_->server_addr.addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char* ctl[] = {"realvideo", "realaudio"};
        const char* rtpmap[] = {"a=rtpmap:96 H264/90000", "a=rtpmap:97 PCMA/8000/1"};
        // Only tracks 0 and 1 get a ctl. Later tracks keep an empty ctl, and
        // EverySessionDrawsNewKeys expects no session for track 2 because of that.
        for (int i = 0; i < 2; i++) {
            RTSP_TRACK* t = &push_->tracks[i];
            snprintf(t->ctl, sizeof(t->ctl), "%s", ctl[i]);
            t->pt_num = 1;
            t->pt[0] = 96 + i;
            snprintf(t->a_lines[0], RTSP_A_LINE_SIZE, "%s", rtpmap[i]);
        }
    }

    Client push_;
    Client pull_;
};

TEST_F(SrtpTest, AnnouncedKeyDecryptsWhatTheTrackSends)
{
    make_push();
    // The ANNOUNCE body carries the keys of these sessions, so they must exist first.
    ASSERT_TRUE(rtsp_create_outbound_srtp(push_.get()));
    std::string text = push_.send_and_take(rcua_build_announce(push_.get()));

    // Every media line is SAVP and carries one crypto line with a 40-character key.
    std::regex m_line("\r\nm=(video|audio) 0 ([A-Z/]+) ");
    int media = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), m_line); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ("RTP/SAVP", (*it)[2].str());
        media++;
    }
    EXPECT_EQ(2, media);
    // 40 Base64 characters decode to 30 bytes, the 16-byte master key plus the 14-byte salt of
    // AES_CM_128. The \r\n right after the key means no lifetime or MKI is appended.
    std::regex crypto("\r\n(a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/]{40}))\r\n");
    std::vector<std::string> lines;
    std::vector<std::string> keys;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), crypto); it != std::sregex_iterator(); ++it) {
        lines.push_back((*it)[1].str());
        keys.push_back((*it)[2].str());
    }
    ASSERT_EQ(2u, lines.size()) << text;
    // Each track is offered its own key.
    EXPECT_NE(keys[0], keys[1]);

    // The receiving side of the video track, keyed from our own offer.
    set_crypto_line(pull_, 0, lines[0]);
    ASSERT_TRUE(rtsp_get_crypto(pull_.get(), 0));
    EXPECT_TRUE(pull_->tracks[0].flags & RTSP_TRACK_FLAG_SRTP);
    EXPECT_STREQ("AES_CM_128_HMAC_SHA1_80", pull_->tracks[0].crypto_suite);
    ASSERT_TRUE(rtsp_create_inbound_srtp(pull_.get(), 0));

    srtp_t tx = push_->tracks[0].srtp;
    srtp_t rx = pull_->tracks[0].srtp;
    RtpPacket plain = rtp_packet(1);
    RtpPacket p = plain;
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, p.data, &p.len));
    // The 10 extra bytes are the 80-bit tag; no MKI is added.
    EXPECT_EQ(plain.len + 10, p.len);
    // The payload must change while the header stays readable.
    EXPECT_FALSE(same_bytes(plain.data + 12, p.data + 12, 100));
    ASSERT_EQ(srtp_err_status_ok, srtp_unprotect(rx, p.data, &p.len));
    ASSERT_EQ(plain.len, p.len);
    EXPECT_TRUE(same_bytes(plain.data, p.data, plain.len));

    // A wrong tag is refused; the stream goes on with the next packet.
    p = rtp_packet(2);
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, p.data, &p.len));
    // Flipping one bit of the last tag byte must make the check fail.
    p.data[p.len - 1] ^= 0x01;
    EXPECT_EQ(srtp_err_status_auth_fail, srtp_unprotect(rx, p.data, &p.len));
    // Rejecting packet 2 must not stop the receiver from taking packet 3.
    plain = rtp_packet(3);
    p = plain;
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, p.data, &p.len));
    ASSERT_EQ(srtp_err_status_ok, srtp_unprotect(rx, p.data, &p.len));
    EXPECT_TRUE(same_bytes(plain.data, p.data, plain.len));

    // RTCP of the track travels under the same keys.
    RtcpPacket sr = rtcp_sr();
    RtcpPacket q = sr;
    // One srtp_t per side covers both RTP and RTCP of the track.
    ASSERT_EQ(srtp_err_status_ok, srtp_protect_rtcp(tx, q.data, &q.len));
    ASSERT_EQ(srtp_err_status_ok, srtp_unprotect_rtcp(rx, q.data, &q.len));
    ASSERT_EQ(sr.len, q.len);
    EXPECT_TRUE(same_bytes(sr.data, q.data, sr.len));

    // The audio track's key does not open video packets.
    Client other;
    // This client is keyed with the audio track's line, so its authentication key differs from the
    // one that protects packet 4.
    set_crypto_line(other, 0, lines[1]);
    ASSERT_TRUE(rtsp_get_crypto(other.get(), 0));
    ASSERT_TRUE(rtsp_create_inbound_srtp(other.get(), 0));
    p = rtp_packet(4);
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, p.data, &p.len));
    EXPECT_EQ(srtp_err_status_auth_fail, srtp_unprotect(other->tracks[0].srtp, p.data, &p.len));
}

TEST_F(SrtpTest, EverySessionDrawsNewKeys)
{
    make_push();
    ASSERT_TRUE(rtsp_create_outbound_srtp(push_.get()));
    // Copies the offered key so it can be compared after a second create call.
    uint8_t first[RTSP_SRTP_OFFER_KEY_LEN];
    memcpy(first, push_->tracks[0].srtp_key, sizeof(first));
    // A second call draws fresh random keys rather than reusing the first.
    ASSERT_TRUE(rtsp_create_outbound_srtp(push_.get()));
    EXPECT_FALSE(same_bytes(first, push_->tracks[0].srtp_key, sizeof(first)));
    EXPECT_NE(nullptr, push_->tracks[0].srtp);
    EXPECT_NE(nullptr, push_->tracks[1].srtp);
    EXPECT_EQ(nullptr, push_->tracks[2].srtp) << "no session for a track without ctl";

    char attr[96];
    int n = rtsp_srtp_crypto_attr(&push_->tracks[0], attr, sizeof(attr));
    // The returned length counts the attribute without "a=" or a line end: the 40-character prefix
    // plus 40 key characters, 80 in all, which fits in attr.
    EXPECT_EQ(40 + (int)strlen("crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), n);
    // A track without a session yields 0 and writes no attribute.
    EXPECT_EQ(0, rtsp_srtp_crypto_attr(&push_->tracks[2], attr, sizeof(attr)));

    rtsp_free_srtp(&push_->tracks[0]);
    EXPECT_EQ(nullptr, push_->tracks[0].srtp);
    // Freeing also wipes the key bytes, not just the session.
    uint8_t zero[RTSP_SRTP_KEY_SIZE] = {0};
    EXPECT_TRUE(same_bytes(zero, push_->tracks[0].srtp_key, sizeof(zero)));
}

// The suites a DESCRIBE answer may name, with the policies a sender of that
// suite uses (RFC 4568 §6.2, RFC 6188): SRTCP keeps an 80-bit tag.
struct SuiteCase {
    const char* name;
    // Master key plus salt in bytes: 30 = 16 + 14, 38 = 24 + 14 and 46 = 32 + 14.
    int key_len;
    void (*rtp)(srtp_crypto_policy_t*);
    void (*rtcp)(srtp_crypto_policy_t*);
    // Bytes the sender's RTP tag adds: 10 for an 80-bit tag, 4 for a 32-bit one.
    int rtp_tag;
};

void aes128_80(srtp_crypto_policy_t* p)
{
    // libsrtp's RTP default is AES_CM_128_HMAC_SHA1_80.
    srtp_crypto_policy_set_rtp_default(p);
}

TEST_F(SrtpTest, ReceivedSuitesInteroperate)
{
    // Covers the RFC 4568 names, the SRTP_... profile names and a lowercase spelling. The receiver
    // is expected to accept them all, and for each _32 suite to keep SRTCP at an 80-bit tag.
    const SuiteCase cases[] = {
        {"AES_CM_128_HMAC_SHA1_80", 30, aes128_80, srtp_crypto_policy_set_rtcp_default, 10},
        {"SRTP_AES128_CM_HMAC_SHA1_80", 30, aes128_80, srtp_crypto_policy_set_rtcp_default, 10},
        {"aes_cm_128_hmac_sha1_32", 30, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
         srtp_crypto_policy_set_rtcp_default, 4},
        {"SRTP_AES128_CM_HMAC_SHA1_32", 30, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
         srtp_crypto_policy_set_rtcp_default, 4},
        {"AES_CM_192_HMAC_SHA1_80", 38, srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80,
         srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, 10},
        {"SRTP_AES192_CM_HMAC_SHA1_32", 38, srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32,
         srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, 4},
        {"AES_CM_256_HMAC_SHA1_80", 46, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80,
         srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, 10},
        {"SRTP_AES256_CM_HMAC_SHA1_80", 46, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80,
         srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, 10},
        {"AES_CM_256_HMAC_SHA1_32", 46, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32,
         srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, 4},
    };
    for (const SuiteCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> key(tc.key_len);
        for (int i = 0; i < tc.key_len; i++) {
            // A key that is not all zero and differs for each suite length, so it cannot pass by
            // accident.
            key[i] = (uint8_t)(i * 37 + tc.key_len);
        }
        Client c;
        // Tag 7 and the |2^31 lifetime check that the parser takes any numeric tag and gets past
        // the suffix after the key.
        set_crypto_line(c, 0, std::string("a=crypto:7 ") + tc.name + " inline:" + b64(key) + "|2^31");
        ASSERT_TRUE(rtsp_get_crypto(c.get(), 0));
        ASSERT_TRUE(rtsp_create_inbound_srtp(c.get(), 0));

        srtp_policy_t pol;
        memset(&pol, 0, sizeof(pol));
        tc.rtp(&pol.rtp);
        tc.rtcp(&pol.rtcp);
        // With ssrc_any_outbound, the sender session protects whatever SSRC the packet carries.
        pol.ssrc.type = ssrc_any_outbound;
        pol.key = key.data();
        srtp_t sender = NULL;
        ASSERT_EQ(srtp_err_status_ok, srtp_create(&sender, &pol));

        RtpPacket plain = rtp_packet(10);
        RtpPacket p = plain;
        ASSERT_EQ(srtp_err_status_ok, srtp_protect(sender, p.data, &p.len));
        EXPECT_EQ(plain.len + tc.rtp_tag, p.len);
        EXPECT_EQ(srtp_err_status_ok, srtp_unprotect(c->tracks[0].srtp, p.data, &p.len));
        EXPECT_TRUE(p.len == plain.len && same_bytes(plain.data, p.data, plain.len));

        RtcpPacket sr = rtcp_sr();
        RtcpPacket q = sr;
        // SRTCP adds its 4-byte index and an 80-bit tag even for the _32 suites.
        ASSERT_EQ(srtp_err_status_ok, srtp_protect_rtcp(sender, q.data, &q.len));
        EXPECT_EQ(srtp_err_status_ok, srtp_unprotect_rtcp(c->tracks[0].srtp, q.data, &q.len));
        EXPECT_TRUE(q.len == sr.len && same_bytes(sr.data, q.data, sr.len));
        srtp_dealloc(sender);
    }
}

TEST_F(SrtpTest, UnsupportedSuiteFailsTheInboundSession)
{
    LogCapture log;
    std::vector<uint8_t> key(30, 0x5a);
    set_crypto_line(pull_, 1, "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" + b64(key));
    // The line itself parses, since the key has a valid length; only building the session rejects
    // the suite.
    ASSERT_TRUE(rtsp_get_crypto(pull_.get(), 1));
    EXPECT_FALSE(rtsp_create_inbound_srtp(pull_.get(), 1));
    EXPECT_EQ(nullptr, pull_->tracks[1].srtp);
    EXPECT_TRUE(log.has("unsupport crypto suite : F8_128_HMAC_SHA1_80\r\n"));
}

struct BadLineCase {
    const char* name;
    std::string line;
};

TEST_F(SrtpTest, MalformedCryptoLineLeavesTheTrackPlain)
{
    // A valid 30-byte key, so each case below breaks exactly one part of the line.
    std::string key30 = b64(std::vector<uint8_t>(30, 0x42));
    const BadLineCase cases[] = {
        {"no tag", "a=crypto: AES_CM_128_HMAC_SHA1_80 inline:" + key30},
        {"tag not a number", "a=crypto:x1 AES_CM_128_HMAC_SHA1_80 inline:" + key30},
        {"no inline key", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key30},
        {"empty key", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:|2^20"},
        {"key not Base64", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!!!"},
        {"key too short for the suite", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                            b64(std::vector<uint8_t>(20, 1))},
        {"128-bit key for a 256-bit suite", "a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:" + key30},
        {"suite with control characters", "a=crypto:1 AES\x1b[2J inline:" + key30},
        {"suite too long", "a=crypto:1 " + std::string(40, 'A') + " inline:" + key30},
        {"key too long", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(100, 'Q')},
    };
    for (const BadLineCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        set_crypto_line(c, 0, tc.line);
        EXPECT_FALSE(rtsp_get_crypto(c.get(), 0));
        // A refused line must leave no SRTP flag and an empty suite behind.
        EXPECT_EQ(0, c->tracks[0].flags & RTSP_TRACK_FLAG_SRTP);
        EXPECT_STREQ("", c->tracks[0].crypto_suite);
    }
}

TEST_F(SrtpTest, TrackWithoutCryptoLineKeepsItsMark)
{
    snprintf(pull_->tracks[1].a_lines[0], RTSP_A_LINE_SIZE, "a=rtpmap:0 PCMU/8000");
    // Without a crypto line, the track is not marked.
    EXPECT_FALSE(rtsp_get_crypto(pull_.get(), 1));
    pull_->tracks[1].flags |= RTSP_TRACK_FLAG_SRTP;
    // A track already flagged stays flagged and the call succeeds, even without a crypto line.
    EXPECT_TRUE(rtsp_get_crypto(pull_.get(), 1));
    // Index 4 for rtsp_get_crypto and -1 for rtsp_create_inbound_srtp are both refused.
    EXPECT_FALSE(rtsp_get_crypto(pull_.get(), 4));
    EXPECT_FALSE(rtsp_create_inbound_srtp(pull_.get(), -1));
}

TEST_F(SrtpTest, LoggedAnnounceHidesTheKeys)
{
    make_push();
    ASSERT_TRUE(rtsp_create_outbound_srtp(push_.get()));
    char attr[96];
    ASSERT_GT(rtsp_srtp_crypto_attr(&push_->tracks[0], attr, sizeof(attr)), 0);
    // The raw key text follows "inline:", which is 7 characters.
    std::string key = strstr(attr, "inline:") + 7;

    // Capture starts after the keys are made, so only the logging of the ANNOUNCE is checked.
    LogCapture log;
    std::string text = push_.send_and_take(rcua_build_announce(push_.get()));
    // The wire text carries the real key, while the log below shows both crypto lines with the key
    // replaced by ***.
    ASSERT_NE(std::string::npos, text.find(key));
    EXPECT_TRUE(log.has("TX >> ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0"));
    EXPECT_EQ(2u, log.count("AES_CM_128_HMAC_SHA1_80 inline:***\r\n"));
    EXPECT_FALSE(log.has(key));
}

}  // namespace
