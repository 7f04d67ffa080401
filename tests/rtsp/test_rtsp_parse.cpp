#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp_msg_test_util.h"
#include "support/log_capture.h"

namespace {

using msg_test::Client;
using msg_test::fixture;
using msg_test::Seen;

class RtspParseTest : public msg_test::PoolTest {};

std::string header_of(const Seen& s, const char* name)
{
    for (const auto& h : s.headers) {
        if (strcasecmp(h.first.c_str(), name) == 0) {
            return h.second;
        }
    }
    return "<none>";
}

// Every recorded answer of GStreamer's server and of ffmpeg's RECORD
// listener, whole and cut into small reads: one answer each, status and
// CSeq as sent, nothing left in the buffer.
struct RecordedCase {
    const char* file;
    uint32_t status;
    const char* cseq;
    int headers;
};

const RecordedCase kRecorded[] = {
    {"gst_options.txt", 200, "1", 4},    {"gst_describe.txt", 200, "2", 6},
    {"gst_setup.txt", 200, "3", 5},      {"gst_play.txt", 200, "5", 6},
    {"gst_401_basic.txt", 401, "2", 4},  {"gst_401_digest.txt", 401, "2", 4},
    {"ffmpeg_options.txt", 200, "1", 3}, {"ffmpeg_announce.txt", 200, "2", 2},
    {"ffmpeg_setup.txt", 200, "3", 4},   {"ffmpeg_record.txt", 200, "5", 3},
};

TEST_F(RtspParseTest, RecordedAnswersParseWholeAndInPieces)
{
    for (const RecordedCase& c : kRecorded) {
        for (size_t chunk : {(size_t)0, (size_t)1, (size_t)7, (size_t)64}) {
            SCOPED_TRACE(std::string(c.file) + " chunk " + std::to_string(chunk));
            Client cl;
            ASSERT_EQ(0, cl.feed(fixture(c.file), chunk));
            ASSERT_EQ(1u, cl.seen.size());
            const Seen& s = cl.seen[0];
            EXPECT_EQ(RTSP_MSG_RESPONSE, s.msg_type);
            EXPECT_EQ(c.status, s.sub_type);
            EXPECT_EQ("RTSP/1.0", s.fline_name);
            EXPECT_EQ(c.cseq, header_of(s, "cseq"));
            EXPECT_EQ(c.headers, (int)s.headers.size());
            EXPECT_EQ(0, cl->rcv_dlen);
        }
    }
}

TEST_F(RtspParseTest, RecordedDescribeCarriesItsDescription)
{
    std::string text = fixture("gst_describe.txt");
    Client cl;
    char base[256] = "";
    bool with_sdp = false;
    cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
        with_sdp = rtsp_msg_with_sdp(msg);
        rtsp_get_content_base(msg, base, sizeof(base));
    };
    // The body arrives in a later read than the header block.
    size_t body_at = text.find("\r\n\r\n") + 4;
    ASSERT_EQ(0, cl.feed(text.substr(0, body_at)));
    EXPECT_TRUE(cl.seen.empty());
    EXPECT_EQ((int)body_at, cl->rcv_dlen);
    ASSERT_EQ(0, cl.feed(text.substr(body_at)));
    ASSERT_EQ(1u, cl.seen.size());

    const Seen& s = cl.seen[0];
    EXPECT_EQ(RTSP_CTT_SDP, s.ctt_type);
    EXPECT_EQ(836, s.ctt_len);
    EXPECT_EQ(836, s.sdp_len);
    EXPECT_TRUE(with_sdp);
    EXPECT_STREQ("rtsp://127.0.0.1:39457/live/", base);
    // One body line per description line, type and value apart.
    ASSERT_EQ(27u, s.body.size());
    EXPECT_EQ("v", s.body[0].first);
    EXPECT_EQ("0", s.body[0].second);
    EXPECT_EQ("m", s.body[9].first);
    EXPECT_EQ("video 0 RTP/AVP 96", s.body[9].second);
    EXPECT_EQ("a", s.body[26].first);
    EXPECT_EQ("ssrc:114629420 cname:user1606534499@host-2b03655b", s.body[26].second);
}

TEST_F(RtspParseTest, RecordedSetupAnswersGiveSessionAndTransport)
{
    struct Case {
        const char* file;
        const char* session;
    };
    for (const Case& c :
         {Case{"gst_setup.txt", "PsbAkgxQVPJ5ekuh"}, Case{"ffmpeg_setup.txt", "2940030241"}}) {
        SCOPED_TRACE(c.file);
        Client cl;
        char session[64] = "x";
        int timeout = 45;
        uint16_t channel = 99;
        bool got_session = false;
        bool got_channel = false;
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
            got_session = rtsp_get_session_info(msg, session, sizeof(session), &timeout);
            got_channel = rtsp_get_tcp_transport_info(msg, &channel);
        };
        ASSERT_EQ(0, cl.feed(fixture(c.file)));
        EXPECT_TRUE(got_session);
        EXPECT_STREQ(c.session, session);
        EXPECT_EQ(45, timeout);  // no "timeout=": the caller's value stays
        EXPECT_TRUE(got_channel);
        EXPECT_EQ(0, channel);
    }
}

TEST_F(RtspParseTest, PublicHeaderTellsWhetherGetParameterIsOffered)
{
    struct Case {
        const char* text;
        bool get_param;
    };
    std::string folded =
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE,\r\n"
        " SETUP, GET_PARAMETER\r\n\r\n";
    std::string gst = fixture("gst_options.txt");
    std::string ff = fixture("ffmpeg_options.txt");
    for (const Case& c :
         {Case{gst.c_str(), true}, Case{ff.c_str(), false}, Case{folded.c_str(), true}}) {
        Client cl;
        bool exists = !c.get_param;
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
            exists = rtsp_is_line_exist(msg, "public", "get_parameter");
        };
        ASSERT_EQ(0, cl.feed(c.text));
        ASSERT_EQ(1u, cl.seen.size());
        EXPECT_EQ(c.get_param, exists) << c.text;
    }
    // The continuation line joins its header instead of becoming one.
    Client cl;
    ASSERT_EQ(0, cl.feed(folded));
    ASSERT_EQ(2u, cl.seen[0].headers.size());
    EXPECT_EQ("OPTIONS, DESCRIBE,   SETUP, GET_PARAMETER", cl.seen[0].headers[1].second);
}

TEST_F(RtspParseTest, RecordedChallengesKeepTheirParameters)
{
    struct Case {
        const char* file;
        const char* value;
    };
    for (const Case& c : {Case{"gst_401_basic.txt", "Basic realm=\"GStreamer RTSP Server\""},
                          Case{"gst_401_digest.txt",
                               "Digest realm=\"GStreamer RTSP Server\", nonce=\"669c1f992322f804\""}}) {
        Client cl;
        char value[256] = "";
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
            rtsp_get_headline_string(msg, "WWW-Authenticate", value, sizeof(value));
        };
        ASSERT_EQ(0, cl.feed(fixture(c.file)));
        EXPECT_STREQ(c.value, value);
    }
}

// A keep-alive answer recorded between interleaved media frames, fed as
// one read and in small reads: frames in front of and behind the text are
// taken off whole and the answer in the middle is parsed.
TEST_F(RtspParseTest, AnswerBetweenInterleavedFrames)
{
    std::string wire = fixture("gst_interleaved.bin");
    for (size_t chunk : {(size_t)0, (size_t)3, (size_t)100}) {
        SCOPED_TRACE(chunk);
        Client cl;
        ASSERT_EQ(0, cl.feed(wire, chunk));
        ASSERT_EQ(5u, cl.items.size());
        const int lens[5] = {719, 44, 0, 20, 556};
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(i != 2, cl.items[i].frame) << i;
            EXPECT_EQ(lens[i], cl.items[i].len) << i;
        }
        ASSERT_EQ(1u, cl.seen.size());
        EXPECT_EQ("6", header_of(cl.seen[0], "CSeq"));
        EXPECT_EQ(0, cl->rcv_dlen);
    }
}

TEST_F(RtspParseTest, TwoMessagesInOneReadWithBlankLinesBetween)
{
    Client cl;
    ASSERT_EQ(0, cl.feed(fixture("ffmpeg_options.txt") + "\r\n \r\n" + fixture("ffmpeg_setup.txt")));
    ASSERT_EQ(2u, cl.seen.size());
    EXPECT_EQ("1", header_of(cl.seen[0], "CSeq"));
    EXPECT_EQ("3", header_of(cl.seen[1], "CSeq"));
    EXPECT_EQ(0, cl->rcv_dlen);
}

TEST_F(RtspParseTest, RequestFromTheServerIsRecognised)
{
    Client cl;
    ASSERT_EQ(0, cl.feed("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"
                         "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 10\r\n"
                         "Content-Type: text/parameters\r\nContent-Length: 22\r\n\r\n"
                         "volume: 5\r\nbarparam: 1\r\n"));
    ASSERT_EQ(2u, cl.seen.size());
    EXPECT_EQ(RTSP_MSG_REQUEST, cl.seen[0].msg_type);
    EXPECT_EQ((uint32_t)RTSP_MT_OPTIONS, cl.seen[0].sub_type);
    EXPECT_EQ("* RTSP/1.0", cl.seen[0].fline_value);
    EXPECT_EQ((uint32_t)RTSP_MT_SET_PARAMETER, cl.seen[1].sub_type);
    EXPECT_EQ(RTSP_CTT_NULL, cl.seen[1].ctt_type);
    // A "name: value" body is read with ':' instead of '='.
    ASSERT_EQ(2u, cl.seen[1].body.size());
    EXPECT_EQ("volume", cl.seen[1].body[0].first);
    EXPECT_EQ("5", cl.seen[1].body[0].second);
    EXPECT_EQ("barparam", cl.seen[1].body[1].first);
}

TEST_F(RtspParseTest, HandlerRefusalEndsTheConnection)
{
    Client cl;
    cl.accept = false;
    EXPECT_EQ(-1, cl.feed(fixture("gst_options.txt")));
    EXPECT_EQ(1u, cl.seen.size());
}

// Hostile or broken text: refused (-1), the receive buffer discarded, no
// unit lost, no read past the data.
TEST_F(RtspParseTest, MalformedAnswersAreRefused)
{
    std::string long_word(31, 'A');
    const std::string cases[] = {
        "RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n",                // status not a number
        "RTSP/1.0\r\nCSeq: 1\r\n\r\n",                   // no status at all
        "RTSP/1.0 2000 OK\r\nCSeq: 1\r\n\r\n",           // four-digit status
        "RTSP/1.0 200 OK\r\nServer: x\r\n\r\n",          // missing CSeq
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer\r\n\r\n",  // header without ':'
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\n: x\r\n\r\n",     // header without name
        "RTSP/1.0 200 OK\r\nCSeq : 1\r\n\r\n",           // blank before ':'
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -5\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 12x\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4294967297\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2048\r\n\r\n",
        // Fits the number cap but not the buffer behind this header.
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2000\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
        "OPTIONS" + long_word + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Client cl;
        EXPECT_EQ(-1, cl.feed(text));
        EXPECT_TRUE(cl.seen.empty());
        EXPECT_EQ(0, cl->rcv_dlen);
    }
}

TEST_F(RtspParseTest, FirstWordLengthLimit)
{
    // 30 characters: an unknown method, still a request.
    std::string w30 = "OPTIONS" + std::string(23, 'X');
    Client cl;
    ASSERT_EQ(0, cl.feed(w30 + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_EQ(1u, cl.seen.size());
    EXPECT_EQ(RTSP_MSG_REQUEST, cl.seen[0].msg_type);
    EXPECT_EQ(0u, cl.seen[0].sub_type);
    EXPECT_EQ(w30, cl.seen[0].fline_name);

    RTSP_MSG* msg = rtsp_get_msg_buf();
    ASSERT_NE(nullptr, msg);
    std::string w31 = w30 + "X";
    std::vector<char> text(w31.begin(), w31.end());
    std::string rest = " * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    text.insert(text.end(), rest.begin(), rest.end());
    EXPECT_EQ(-1, rtsp_msg_parse_part1(text.data(), (int)text.size(), msg));
    EXPECT_EQ(RTSP_MSG_UNKNOWN, msg->msg_type);
    rtsp_free_msg(msg);
}

TEST_F(RtspParseTest, IncompleteTextWaits)
{
    // No blank line yet, and a body that is still short: both wait.
    for (const char* text : {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n",
                             "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nv=0\r\n"}) {
        Client cl;
        ASSERT_EQ(0, cl.feed(text));
        EXPECT_TRUE(cl.seen.empty());
        EXPECT_EQ((int)strlen(text), cl->rcv_dlen);
    }
}

TEST_F(RtspParseTest, MoreHeaderLinesThanThePoolHolds)
{
    LogCapture log;
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    int lines = hdrv_buf_idle_num() + 1;
    for (int i = 0; i < lines; i++) {
        text += "X: " + std::to_string(i % 10) + "\r\n";
    }
    text += "\r\n";
    ASSERT_LT((int)text.size(), RTSP_RCV_BUF_SIZE);
    Client cl;
    EXPECT_EQ(-1, cl.feed(text));
    EXPECT_TRUE(cl.seen.empty());
    EXPECT_TRUE(log.has("rtsp_line_parse, hdrv_buf_get_idle return NULL!!!\r\n"));
    EXPECT_TRUE(log.has("rtsp_msg_parser, rtsp_msg_parse_part1=-1"));
}

TEST_F(RtspParseTest, NoNetBufLeftIsRefusedCleanly)
{
    LogCapture log;
    std::vector<char*> taken;
    for (char* b = net_buf_get_idle(); b != NULL; b = net_buf_get_idle()) {
        taken.push_back(b);
    }
    Client cl;
    EXPECT_EQ(-1, cl.feed(fixture("gst_options.txt")));
    EXPECT_EQ(nullptr, rtsp_get_msg_buf());
    for (char* b : taken) {
        net_buf_free(b);
    }
    EXPECT_TRUE(log.has("rtsp_msg_parser, rtsp_get_msg_buf return null!!!\r\n"));
    // The records went back: all eight can be taken again.
    std::vector<RTSP_MSG*> msgs;
    for (int i = 0; i < 8; i++) {
        msgs.push_back(rtsp_get_msg_buf());
        EXPECT_NE(nullptr, msgs.back());
    }
    EXPECT_EQ(nullptr, rtsp_get_msg_buf());
    for (RTSP_MSG* m : msgs) {
        rtsp_free_msg(m);
    }
    rtsp_free_msg(NULL);
}

TEST_F(RtspParseTest, SessionTimeoutIsClamped)
{
    struct Case {
        const char* value;
        const char* id;
        int timeout;
    };
    const Case cases[] = {
        {"12345678;timeout=5", "12345678", 10},
        {"12345678;timeout=0", "12345678", 60},
        {"12345678 ; Timeout=30", "12345678", 30},
        {"12345678", "12345678", 33},
        {"12345678;timeout=99999999999999", "12345678", 999999999},
    };
    for (const Case& c : cases) {
        Client cl;
        char id[64];
        int timeout = 33;
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) { rtsp_get_session_info(msg, id, sizeof(id), &timeout); };
        ASSERT_EQ(
            0, cl.feed(std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: ") + c.value + "\r\n\r\n"));
        EXPECT_STREQ(c.id, id) << c.value;
        EXPECT_EQ(c.timeout, timeout) << c.value;
    }
}

TEST_F(RtspParseTest, TransportAnswers)
{
    Client cl;
    uint16_t cport = 0, sport = 0, mport = 0, chan = 0;
    char dest[32] = "";
    bool udp = false, mc = false, tcp = true;
    cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
        if (cl.seen.size() == 1) {
            udp = rtsp_get_udp_transport_info(msg, &cport, &sport);
            tcp = rtsp_get_tcp_transport_info(msg, &chan);
        } else {
            mc = rtsp_get_mc_transport_info(msg, dest, &mport);
        }
    };
    ASSERT_EQ(
        0,
        cl.feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"
                "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971\r\n\r\n"
                "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"
                "Transport: RTP/AVP;multicast;destination=\"232.1.2.3\";port=7000-7001;ttl=4\r\n\r\n"));
    EXPECT_TRUE(udp);
    EXPECT_EQ(5000, cport);
    EXPECT_EQ(6970, sport);
    EXPECT_FALSE(tcp);
    EXPECT_TRUE(mc);
    EXPECT_STREQ("232.1.2.3", dest);
    EXPECT_EQ(7000, mport);
}

TEST_F(RtspParseTest, MulticastGroupThatDoesNotFitIsNotCut)
{
    struct Case {
        const char* group;
        const char* kept;
    };
    const Case cases[] = {
        {"ff15::1", "ff15::1"},
        {"ff0e:1234:5678:9abc:def0:1:2:3", "ff0e:1234:5678:9abc:def0:1:2:3"},
        {"ff0e:1234:5678:9abc:def0:1234:5678:9abc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        Client cl;
        char dest[32] = "x";
        uint16_t port = 0;
        bool found = false;
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) { found = rtsp_get_mc_transport_info(msg, dest, &port); };
        ASSERT_EQ(0, cl.feed(std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"
                                         "Transport: RTP/AVP;multicast;destination=") +
                             c.group + ";port=7000-7001\r\n\r\n"));
        EXPECT_TRUE(found);
        EXPECT_STREQ(c.kept, dest);
        EXPECT_EQ(7000, port);
    }
}

// A pulled SRTP stream's master key arrives in the DESCRIBE answer: the
// debug log shows the answer with the key and URL passwords masked, while
// the parsed message keeps them.
TEST_F(RtspParseTest, ReceivedTextIsLoggedWithoutSecrets)
{
    LogCapture log(LOG_DEBUG);
    const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    std::string sdp = "v=0\r\nm=video 0 RTP/SAVP 96\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^31\r\n";
    Client cl;
    ASSERT_EQ(0, cl.feed("RTSP/1.0 200 OK\r\nCSeq: 2\r\n"
                         "Content-Base: rtsp://admin:pw1234@cam.example/live/\r\n"
                         "Content-Type: application/sdp\r\nContent-Length: " +
                         std::to_string(sdp.size()) + "\r\n\r\n" + sdp));
    ASSERT_EQ(1u, cl.seen.size());
    ASSERT_EQ(3u, cl.seen[0].body.size());
    EXPECT_EQ("crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^31", cl.seen[0].body[2].second);
    EXPECT_EQ("rtsp://admin:pw1234@cam.example/live/", header_of(cl.seen[0], "Content-Base"));

    EXPECT_TRUE(log.has("RX << RTSP/1.0 200 OK\r\nCSeq: 2\r\n"
                        "Content-Base: rtsp://admin:***@cam.example/live/\r\n"));
    EXPECT_TRUE(log.has("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^31\r\n"));
    EXPECT_FALSE(log.has(key));
    EXPECT_FALSE(log.has("pw1234"));
}

TEST_F(RtspParseTest, TooLongValueFailsTheAccessorOnly)
{
    LogCapture log;
    Client cl;
    char small[8];
    char cseq[4];
    bool got = true, got_cseq = false, got_base = true;
    cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
        got = rtsp_get_headline_string(msg, "Server", small, sizeof(small));
        got_base = rtsp_get_content_base(msg, small, sizeof(small));
        got_cseq = rtsp_get_cseq(msg, cseq, sizeof(cseq));
    };
    ASSERT_EQ(0, cl.feed(fixture("gst_options.txt")));
    EXPECT_FALSE(got);
    EXPECT_STREQ("", small);
    EXPECT_FALSE(got_base);
    EXPECT_TRUE(got_cseq);
    EXPECT_STREQ("1", cseq);
    EXPECT_TRUE(log.has(
        "rtsp_get_headline_string, Server, value_string(GStreamer RTSP server) len(21) > size(8)\r\n"));
}

TEST(RtspIsMsg, TellsTextFromInterleavedData)
{
    struct Case {
        const char* text;
        int len;
        bool rtsp;
    };
    const Case cases[] = {
        {"RTSP/1.0 200 OK", 15, true},
        {"GET_PARAMETER x", 15, true},
        {"TEARDOWN", 8, true},
        {"$\x00\x01\x02", 4, false},
        {"rtsp/1.0 200", 12, false},
        {"HTTP/1.1 200", 12, false},
        {"RTSP/1.", 7, false},
        {"PLA", 3, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rtsp, rtsp_is_rtsp_msg(c.text, c.len)) << c.text;
    }
    EXPECT_EQ(-1, rtsp_interleaved_frame_len("RTSP", 4));
    EXPECT_EQ(0, rtsp_interleaved_frame_len("$\x01", 2));
    EXPECT_EQ(4 + 0x1234, rtsp_interleaved_frame_len("$\x01\x12\x34", 4));
    EXPECT_EQ(RTSP_MT_GET_PARAMETER, rtsp_get_method_code("get_parameter"));
    EXPECT_EQ(RTSP_MT_NULL, rtsp_get_method_code("FETCH"));
}

TEST_F(RtspParseTest, BuildingStaysWithinTheMessageText)
{
    LogCapture log;
    RTSP_MSG* msg = rtsp_get_msg_buf();
    ASSERT_NE(nullptr, msg);
    EXPECT_TRUE(rtsp_add_tx_msg_fline(msg, "OPTIONS", "%s RTSP/1.0", "rtsp://h:554/s"));
    EXPECT_STREQ("OPTIONS", msg->fline_name);
    EXPECT_STREQ("rtsp://h:554/s RTSP/1.0", msg->fline_value);
    EXPECT_TRUE(rtsp_add_tx_msg_line(msg, "CSeq", "%u", 7u));
    EXPECT_TRUE(rtsp_add_tx_msg_sdp_line(msg, "v", "0"));

    // A line that does not fit whole is dropped, not cut; its HDRV goes back.
    int idle = hdrv_buf_idle_num();
    std::string big(RTSP_TX_TEXT_MAX, 'x');
    EXPECT_FALSE(rtsp_add_tx_msg_line(msg, "X-Big", "%s", big.c_str()));
    EXPECT_FALSE(rtsp_add_tx_msg_sdp_line(msg, "a", "%s", big.c_str()));
    EXPECT_FALSE(rtsp_add_tx_msg_fline(msg, "PLAY", "%s", big.c_str()));
    EXPECT_EQ(idle, hdrv_buf_idle_num());
    EXPECT_TRUE(log.has("rtsp_add_tx_msg_line, vsnprintf return 1600 !!!\r\n"));
    EXPECT_TRUE(log.has("rtsp_add_tx_msg_fline, vsnprintf return"));
    EXPECT_STREQ("OPTIONS", msg->fline_name);

    auto hdrs = msg_test::lines_of(&msg->hdr_ctx);
    ASSERT_EQ(1u, hdrs.size());
    EXPECT_EQ("CSeq", hdrs[0].first);
    EXPECT_EQ("7", hdrs[0].second);
    ASSERT_EQ(1u, msg_test::lines_of(&msg->sdp_ctx).size());

    // Lines up to the shared budget fit; the next one does not.
    int fitted = 0;
    while (rtsp_add_tx_msg_line(msg, "X", "%0100d", fitted) && fitted < 100) {
        fitted++;
    }
    EXPECT_LE(msg->buf_offset, RTSP_TX_TEXT_MAX);
    EXPECT_GT(fitted, 10);
    EXPECT_LT(fitted, 17);
    rtsp_free_msg(msg);
}

TEST_F(RtspParseTest, NoHdrvLeftDropsTheBuiltLine)
{
    LogCapture log;
    RTSP_MSG* msg = rtsp_get_msg_buf();
    ASSERT_NE(nullptr, msg);
    std::vector<HDRV*> taken;
    for (HDRV* h = hdrv_buf_get_idle(); h != NULL; h = hdrv_buf_get_idle()) {
        taken.push_back(h);
    }
    int offset = msg->buf_offset;
    EXPECT_FALSE(rtsp_add_tx_msg_line(msg, "CSeq", "%d", 1));
    EXPECT_EQ(offset, msg->buf_offset);
    for (HDRV* h : taken) {
        hdrv_buf_free(h);
    }
    EXPECT_TRUE(log.has("rtsp_add_tx_msg_line, hdrv_buf_get_idle return NULL!!!\r\n"));
    rtsp_free_msg(msg);
}

TEST(RcuaInit, DefaultsAndReset)
{
    std::unique_ptr<RCUA> r(new RCUA);
    memset(r.get(), 0x5a, sizeof(RCUA));
    rcua_init(r.get());
    EXPECT_EQ(1u, r->rtp_over_tcp);
    EXPECT_EQ(0u, r->auth_required);
    EXPECT_STREQ("krennow rtsp client", r->user_agent);
    EXPECT_EQ(554, r->port);
    EXPECT_EQ(60, r->session_timeout);
    EXPECT_EQ(8000, r->a_samplerate);
    EXPECT_EQ(1, r->a_channels);
    EXPECT_EQ(13, r->aac_sizelength);
    EXPECT_EQ(nullptr, r->aac_config);
    EXPECT_EQ(nullptr, r->tracks[3].srtp);

    int owner = 0;
    r->owner = &owner;
    r->cb_mutex = &owner;
    r->cseq = 9;
    r->tracks[0].pt_num = 2;
    rcua_reset(r.get());
    EXPECT_EQ(&owner, r->owner);
    EXPECT_EQ((void*)&owner, r->cb_mutex);
    EXPECT_EQ(0u, r->cseq);
    EXPECT_EQ(0, r->tracks[0].pt_num);
}

}  // namespace
