/*
 * Tests the HTTP message parser and its pools. These cover first-line and header parsing into an
 * HTTPMSG, header lookup, content type and multipart boundary extraction, Content-Length checking,
 * body sizing, and buffer selection by requested size. SetUp records the idle counts of header
 * values and net buffers. TearDown frees every record still held by the fixture and compares the
 * counts. parse() copies text into the record's own buffer with a NUL after it. parse_exact
 * instead parses from a heap block of exactly the text's size and frees the record at once.
 */
#include "http/http_msg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/sys_buf.h"

namespace {

// The pools as the daemon creates them: 8 net_bufs, 64 HDRVs, 8 messages.
// Every test checks that all units came back, which is where leaks show.
class HttpMsgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created once for the suite; each test starts from whatever the previous one gave back,
        // so SetUp takes its own snapshot.
        ASSERT_TRUE(sys_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));
    }

    void SetUp() override
    {
        // Snapshots taken before anything is parsed, so TearDown can compare against them.
        hdrv_idle_ = hdrv_buf_idle_num();
        net_idle_ = net_buf_idle_num();
    }

    void TearDown() override
    {
        // Frees every record parse() handed out and tests kept; those given back earlier with
        // release_last are no longer listed.
        for (HTTPMSG* m : msgs_) {
            http_free_msg(m);
        }
        EXPECT_EQ(hdrv_idle_, hdrv_buf_idle_num());
        EXPECT_EQ(net_idle_, net_buf_idle_num());
    }

    // A record holding text, parsed with part1; *result gets its result.
    HTTPMSG* parse(const std::string& text, int* result)
    {
        // One byte more than the text leaves room for the NUL written after it.
        HTTPMSG* msg = http_get_msg_buf((int)text.size() + 1);
        EXPECT_NE(nullptr, msg);
        if (msg == NULL) {
            return NULL;
        }
        msgs_.push_back(msg);
        memcpy(msg->msg_buf, text.data(), text.size());
        msg->msg_buf[text.size()] = '\0';
        *result = http_msg_parse_part1(msg->msg_buf, (int)text.size(), msg);
        return msg;
    }

    // Gives back the record parse() took last, so that a table of cases
    // does not run the pool dry.
    void release_last()
    {
        http_free_msg(msgs_.back());
        msgs_.pop_back();
    }

    // Parses from a heap block of exactly text.size() bytes with no NUL
    // behind it, so that the sanitizer sees any read past the length.
    int parse_exact(const std::string& text)
    {
        // Only the record is needed; the text is parsed from block, not from the record's buffer.
        HTTPMSG* msg = http_get_msg_buf(16);
        if (msg == NULL) {
            ADD_FAILURE() << "no message record";
            // -2 keeps a missing record apart from the parser's own -1.
            return -2;
        }
        // An empty text still gets a 1-byte block, so a valid pointer is passed with length 0.
        char* block = (char*)malloc(text.size() ? text.size() : 1);
        memcpy(block, text.data(), text.size());
        int r = http_msg_parse_part1(block, (int)text.size(), msg);
        // The record's lines point into the block: return them before it goes.
        http_free_msg(msg);
        free(block);
        return r;
    }

    std::vector<HTTPMSG*> msgs_;
    int hdrv_idle_ = 0;
    int net_idle_ = 0;
};

TEST_F(HttpMsgTest, StatusLineAndHeaders)
{
    std::string text =
        "HTTP/1.1 401 Unauthorized\r\n"
        "Server: test\r\n"
        "WWW-Authenticate: Basic realm=\"a\"\r\n"
        "www-authenticate: Digest realm=\"b\", nonce=\"n\"\r\n"
        "Connection: Keep-Alive\r\n"
        "\r\n";
    int r = 0;
    HTTPMSG* msg = parse(text, &r);
    ASSERT_EQ((int)text.size(), r);
    EXPECT_EQ(HTTP_MSG_RESPONSE, msg->msg_type);
    EXPECT_EQ(401, msg->msg_sub_type);
    EXPECT_STREQ("HTTP/1.1 ", msg->first_word);
    EXPECT_STREQ("401 Unauthorized", msg->line_rest);
    // hdr_len leaves out the status line: "HTTP/1.1 401 Unauthorized\r\n" is 27 bytes.
    EXPECT_EQ((int)text.size() - 27, msg->hdr_len);
    // Set from "Connection: Keep-Alive".
    EXPECT_EQ(1, msg->keep_alive);
    EXPECT_EQ(0, msg->has_ctt_len);

    // The lookup ignores case: "WWW-AUTHENTICATE" finds the line written "WWW-Authenticate".
    HDRV* first = http_find_header(msg, "WWW-AUTHENTICATE");
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("Basic realm=\"a\"", first->value_string);
    // Searching on from the first match finds the lowercase "www-authenticate" line.
    HDRV* second = http_find_next_header(msg, "WWW-Authenticate", first);
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("Digest realm=\"b\", nonce=\"n\"", second->value_string);
    EXPECT_EQ(nullptr, http_find_next_header(msg, "WWW-Authenticate", second));
    EXPECT_EQ(nullptr, http_find_header(msg, "Content-Type"));
}

TEST_F(HttpMsgTest, RequestLine)
{
    int r = 0;
    HTTPMSG* msg = parse("M-SEARCH * HTTP/1.1\r\nHost: x\r\n\r\n", &r);
    EXPECT_GT(r, 0);
    EXPECT_EQ(HTTP_MSG_REQUEST, msg->msg_type);
    EXPECT_EQ(HTTP_MT_MSEARCH, msg->msg_sub_type);
    // line_rest holds everything after the method and its space.
    EXPECT_STREQ("* HTTP/1.1", msg->line_rest);
}

TEST_F(HttpMsgTest, UnrecognisedFirstLinesFail)
{
    const char* lines[] = {
        "FETCH /x HTTP/1.1",                      // unknown method
        "get /x HTTP/1.1",                        // methods are case-sensitive
        "HTTP/1.1 OK",                            // no status code
        "HTTP/1.1 2000 Too long",                 // not three digits
        "HTTP/2 200 OK",                          // not HTTP/1.x
        "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD /x",      // 30-character first word
        ": 200",                                  // starts with a delimiter
    };
    for (const char* line : lines) {
        int r = 0;
        HTTPMSG* msg = parse(std::string(line) + "\r\nA: b\r\n\r\n", &r);
        EXPECT_EQ(-1, r) << line;
        // Both the return value and msg_type are -1 for a refused first line.
        EXPECT_EQ(-1, msg->msg_type) << line;
    }
}

TEST_F(HttpMsgTest, ContentTypeTable)
{
    struct Case {
        const char* value;
        int id;
    };
    const Case cases[] = {
        {"application/sdp", HTTP_CTT_SDP},
        {"text/plain; charset=utf-8", HTTP_CTT_TXT},
        {"TEXT/HTML", HTTP_CTT_HTML},
        {"application/soap+xml; charset=utf-8", HTTP_CTT_XML},
        {"text/xml", HTTP_CTT_XML},
        {"application/xml", HTTP_CTT_XML},
        {"application/octet-stream", HTTP_CTT_BIN},
        {"image/jpeg", HTTP_CTT_JPG},
        {"application/x-rtsp-tunnelled", HTTP_CTT_RTSP_TUNNELLED},
        {"multipart/x-mixed-replace;boundary=x", HTTP_CTT_MULTIPART},
        {"video/x-flv", HTTP_CTT_FLV},
        {"application/json", HTTP_CTT_JSON},
        {"image/png", HTTP_CTT_NULL},
        {"", HTTP_CTT_NULL},
    };
    for (const Case& c : cases) {
        int r = 0;
        // The type is matched ignoring case and any parameters after ";"; unknown or empty types
        // give HTTP_CTT_NULL.
        HTTPMSG* msg = parse(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.value + "\r\n\r\n", &r);
        EXPECT_GT(r, 0) << c.value;
        EXPECT_EQ(c.id, msg->ctt_type) << c.value;
        // With 14 cases, each record must go back before the next, or the 8 message records would
        // run out.
        release_last();
    }
}

TEST_F(HttpMsgTest, MultipartBoundary)
{
    struct Case {
        const char* value;
        const char* boundary;
    };
    const Case cases[] = {
        {"multipart/x-mixed-replace;boundary=--myboundary", "myboundary"},
        {"multipart/x-mixed-replace; boundary=ffmpeg", "ffmpeg"},
        {"multipart/x-mixed-replace; boundary=\"--quoted b\"", "quoted b"},
        {"multipart/x-mixed-replace; boundary=abc; charset=x", "abc"},
        {"multipart/x-mixed-replace", ""},
    };
    for (const Case& c : cases) {
        int r = 0;
        HTTPMSG* msg = parse(std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + c.value + "\r\n\r\n", &r);
        EXPECT_GT(r, 0) << c.value;
        EXPECT_EQ(HTTP_CTT_MULTIPART, msg->ctt_type) << c.value;
        // Leading "--" and surrounding quotes are stripped, the value ends at ";", and no boundary
        // parameter gives an empty string.
        EXPECT_STREQ(c.boundary, msg->boundary) << c.value;
        release_last();
    }
}

TEST_F(HttpMsgTest, ContentLengthValues)
{
    struct Case {
        const char* value;
        // Spaces around the digits are trimmed. A sign, trailing characters, an empty value, or a
        // value above INT_MAX (2147483648 is one more) are all refused.
        int expect;  // -1: the message is refused
    };
    const Case cases[] = {
        {"0", 0},
        {"120", 120},
        {"  7  ", 7},
        {"-5", -1},
        {"+5", -1},
        {"12abc", -1},
        {"", -1},
        {"2147483648", -1},
        {"99999999999999999999999", -1},
    };
    for (const Case& c : cases) {
        int r = 0;
        HTTPMSG* msg = parse(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n", &r);
        if (c.expect < 0) {
            EXPECT_EQ(-1, r) << c.value;
        } else {
            EXPECT_GT(r, 0) << c.value;
            EXPECT_EQ(c.expect, msg->ctt_len) << c.value;
            EXPECT_EQ(1, msg->has_ctt_len) << c.value;
        }
        release_last();
    }
}

TEST_F(HttpMsgTest, RepeatedContentLengthMustAgree)
{
    int r = 0;
    // Two equal Content-Length lines are accepted; different ones such as 4 and 40 refuse the
    // message.
    parse("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n", &r);
    EXPECT_GT(r, 0);
    parse("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\n", &r);
    EXPECT_EQ(-1, r);
}

TEST_F(HttpMsgTest, HeaderLineWithoutSeparatorFails)
{
    int r = 0;
    // A line without ":" and a line with an empty name are both refused.
    parse("HTTP/1.1 200 OK\r\nServer test\r\n\r\n", &r);
    EXPECT_EQ(-1, r);
    parse("HTTP/1.1 200 OK\r\n: no name\r\n\r\n", &r);
    EXPECT_EQ(-1, r);
}

TEST_F(HttpMsgTest, BareLineFeedsEndTheHeader)
{
    std::string text = "HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 3\n\nabc";
    // The header is 16 + 25 + 18 bytes of lines plus the single-LF blank line, 60 in all, and the
    // 3-byte body "abc" follows.
    EXPECT_EQ((int)text.size() - 3, http_get_header_len(text.c_str()));
    int r = 0;
    // Only the 60 header bytes are parsed; a body of 3 is then expected from Content-Length.
    HTTPMSG* msg = parse(text.substr(0, text.size() - 3), &r);
    EXPECT_EQ((int)text.size() - 3, r);
    EXPECT_EQ(HTTP_CTT_TXT, msg->ctt_type);
    EXPECT_EQ(3, msg->ctt_len);
}

TEST_F(HttpMsgTest, HeaderLenFindsFirstBlankLine)
{
    struct Case {
        const char* text;
        int len;
    };
    // Length ends at the first blank line, later ones in the body count for nothing. "\n\r\n" also
    // ends it, giving 17 + 5 + 2 = 24; with no blank line, or empty text, the result is 0.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 19},
        {"HTTP/1.1 200 OK\n\nbody", 17},
        {"HTTP/1.1 200 OK\r\nA: b\n\r\n", 24},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.len, http_get_header_len(c.text)) << c.text;
    }
    EXPECT_EQ(0, http_get_header_len(NULL));
}

TEST_F(HttpMsgTest, ContinuationLinesJoinTheValue)
{
    std::string text =
        "HTTP/1.1 200 OK\r\n"
        "X-Folded: one\r\n"
        "\ttwo\r\n"
        "Public: OPTIONS, DESCRIBE,\r\n"
        " SETUP\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    int r = 0;
    HTTPMSG* msg = parse(text, &r);
    ASSERT_EQ((int)text.size(), r);
    HDRV* folded = http_find_header(msg, "X-Folded");
    ASSERT_NE(nullptr, folded);
    // The value starts with the first line's text and contains the continuation's text.
    EXPECT_EQ(0, strncmp("one", folded->value_string, 3));
    EXPECT_NE(nullptr, strstr(folded->value_string, "two"));
    HDRV* pub = http_find_header(msg, "Public");
    ASSERT_NE(nullptr, pub);
    EXPECT_NE(nullptr, strstr(pub->value_string, "SETUP"));
    // Continuation lines join the header above them and add no entries of their own: three
    // headers.
    EXPECT_EQ(3, (int)pps_node_count(&msg->hdr_list));
    EXPECT_EQ(1, msg->has_ctt_len);
}

TEST_F(HttpMsgTest, TextBodyShorterThanContentLength)
{
    int r = 0;
    HTTPMSG* msg = parse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n", &r);
    ASSERT_GT(r, 0);
    char body[16] = "0123456789";  // 10 characters, NUL-padded to 12 and more
    // A text body is counted up to its first NUL, so 10 of the given 12 bytes.
    EXPECT_EQ(10, http_msg_parse_part2(body, 12, msg));
    HDRV* line = (HDRV*)pps_lookup_start(&msg->ctt_list);
    pps_lookup_end(&msg->ctt_list);
    ASSERT_NE(nullptr, line);
    // The stored line points into the body buffer itself, not into a copy.
    EXPECT_EQ(body, line->value_string);

    // Binary bodies count as given.
    HTTPMSG* bin = parse("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 12\r\n\r\n", &r);
    // A binary type counts all 12 given bytes, NULs included.
    EXPECT_EQ(12, http_msg_parse_part2(body, 12, bin));
}

TEST_F(HttpMsgTest, IsMsgStart)
{
    struct Case {
        const char* text;
        bool start;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", true},   {"HTTP/1.0 404 x", true}, {"GET / HTTP/1.1", true},
        {"NOTIFY * HTTP/1.1", true}, {"HTTP/2 200", false},    {"RTSP/1.0 200 OK", false},
        {"GETX / HTTP/1.1", false},  {"$\x01\x00\x10", false}, {"", false},
    };
    for (const Case& c : cases) {
        // Only an HTTP/1.x status line or a known method followed by a space starts a message;
        // "GETX" and "HTTP/2" do not.
        EXPECT_EQ(c.start, http_is_msg_start(c.text)) << c.text;
    }
    EXPECT_FALSE(http_is_msg_start(NULL));
}

// Every prefix of a message, in a block of exactly its size: a parser that
// reads past the length trips the address sanitizer here.
TEST_F(HttpMsgTest, TruncatedMessagesAreRefusedWithoutOverread)
{
    std::string text =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: multipart/x-mixed-replace;boundary=--b\r\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\",\r\n"
        " qop=\"auth\"\r\n"
        "Content-Length: 10\r\n"
        "\r\n";
    // Each strict prefix, from 1 byte to one short of the whole, must not be reported as the full
    // header.
    for (size_t n = 1; n < text.size(); n++) {
        int r = parse_exact(text.substr(0, n));
        EXPECT_NE((int)text.size(), r) << n;
    }
    EXPECT_EQ((int)text.size(), parse_exact(text));
    // Ending in "," without a line break.
    EXPECT_EQ(-1, parse_exact("HTTP/1.1 200 OK\r\nContent-Type: text/plain,"));
}

TEST_F(HttpMsgTest, MoreHeaderLinesThanThePoolHolds)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    // Six header lines more than the idle HDRVs, so the parse must run out of them partway
    // through.
    for (int i = 0; i < hdrv_idle_ + 6; i++) {
        text += "X-Line-" + std::to_string(i) + ": v\r\n";
    }
    text += "\r\n";
    int r = 0;
    ASSERT_NE(nullptr, parse(text, &r));
    EXPECT_EQ(-1, r);
    // The pool is drained to zero at the point of failure; the record still holds the lines it
    // took.
    EXPECT_EQ(0, hdrv_buf_idle_num());
    // The lines taken so far go back with the message (checked in TearDown).
    release_last();
}

TEST_F(HttpMsgTest, MessageBuffers)
{
    HTTPMSG* small = http_get_msg_buf(100);
    ASSERT_NE(nullptr, small);
    msgs_.push_back(small);
    // A small request gets a pooled net buffer of the standard size.
    EXPECT_EQ(net_buf_get_size(), small->buf_size);
    EXPECT_EQ(net_idle_ - 1, net_buf_idle_num());

    HTTPMSG* big = http_get_msg_buf(70000);
    ASSERT_NE(nullptr, big);
    msgs_.push_back(big);
    // A large request gets a block of exactly its size, and the net pool's idle count stays where
    // it was.
    EXPECT_EQ(70000, big->buf_size);
    EXPECT_EQ(net_idle_ - 1, net_buf_idle_num());
    big->msg_buf[69999] = 'x';  // the whole block is ours

    // A negative size gives no record.
    EXPECT_EQ(nullptr, http_get_msg_buf(-1));
}

TEST_F(HttpMsgTest, PoolExhaustionIsReported)
{
    std::vector<HTTPMSG*> taken;
    // Takes all 8 message records, so the ninth request must fail.
    for (int i = 0; i < 8; i++) {
        HTTPMSG* m = http_get_msg_buf(10);
        ASSERT_NE(nullptr, m);
        msgs_.push_back(m);
    }
    EXPECT_EQ(nullptr, http_get_msg_buf(10));
}

}  // namespace
