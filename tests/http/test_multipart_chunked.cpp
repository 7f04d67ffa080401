// The pieces of an MJPEG answer: chunked transfer coding decoded in place,
// fed in any split, and multipart heads with hostile lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_chunked.h"
#include "http/http_msg.h"
#include "http/multipart.h"

namespace {

// Decodes text fed in pieces of `step` bytes; "" plus ok=false on error.
std::string dechunk(const std::string& text, size_t step, bool* ok, int* state = NULL)
{
    HTTP_CHUNKED c;
    http_chunked_init(&c);
    std::string out;
    *ok = true;
    // Every split size is tried, from one byte at a time up to the whole text in one piece, so
    // each size line, extension, data run and CR LF is cut at every possible point; 0x1A is 26,
    // the alphabet's length.
    for (size_t at = 0; at < text.size(); at += step) {
        std::string piece = text.substr(at, step);
        // The bytes are copied into a writable buffer because the decoder rewrites it in place and
        // returns how many payload bytes now sit at its front.
        std::vector<uint8_t> b(piece.begin(), piece.end());
        int n = http_chunked_decode(&c, b.data(), (int)b.size());
        // A negative count is the decoder's only error signal; the partial output is thrown away.
        if (n < 0) {
            *ok = false;
            return "";
        }
        out.append((const char*)b.data(), n);
    }
    if (state) {
        *state = c.state;
    }
    return out;
}

}  // namespace

TEST(HttpChunked, AnySplitDecodes)
{
    // The trailer and the text after the terminating zero chunk must not reach the output, and the
    // decoder must stop in its done state.
    const std::string text = "5\r\nhello\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\nignored";
    for (size_t step = 1; step <= text.size(); step++) {
        bool ok = false;
        int state = 0;
        EXPECT_EQ("helloabcdefghijklmnopqrstuvwxyz", dechunk(text, step, &ok, &state)) << step;
        EXPECT_TRUE(ok);
        EXPECT_EQ(HTTP_CHUNKED_DONE, state);
    }
    bool ok = false;
    EXPECT_EQ("ab", dechunk("2\nab\n", 1, &ok));  // bare LF line ends
    EXPECT_TRUE(ok);
}

TEST(HttpChunked, MalformedCoding)
{
    const char* bad[] = {
        "\r\nhello",                     // no size
        "zz\r\n",                        // not hex
        "5\r\nhelloXX",                  // no CR LF behind the data
        "FFFFFFFFFF\r\n",                // size overflow
        "4000001\r\n",                   // above the 64 MiB cap
        "5\rX",                          // CR without LF
    };
    // Pieces of three bytes make each fault surface across a piece boundary; 4000001 hex is one
    // byte over 0x4000000, the 64 MiB cap.
    for (const char* t : bad) {
        bool ok = true;
        dechunk(t, 3, &ok);
        EXPECT_FALSE(ok) << t;
    }
    // A size line made endless by a 5000-byte extension must fail even when it arrives in 100-byte
    // pieces.
    std::string long_ext = "1;" + std::string(5000, 'x') + "\r\n";
    bool ok = true;
    dechunk(long_ext, 100, &ok);
    EXPECT_FALSE(ok);
}

TEST(Multipart, HeadsWithTwoOrFourDashesAndLearntBoundary)
{
    char boundary[256] = "myboundary";
    MULTIPART_HEAD h;
    std::string a = "\r\n--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPEG";
    // The result is the head's length: everything up to the blank line, leaving only the four JPEG
    // bytes; a CR LF before the delimiter is accepted.
    ASSERT_EQ((int)a.size() - 4, multipart_parse_head(a.data(), (int)a.size(), boundary, &h));
    EXPECT_EQ(HTTP_CTT_JPG, h.ctt_type);
    EXPECT_TRUE(h.has_len);
    EXPECT_EQ(4, h.len);
    // Four dashes, bare LF, a lowercase name and blanks around the value still parse.
    std::string b = "----myboundary\ncontent-length:  12 \n\n";
    EXPECT_EQ((int)b.size(), multipart_parse_head(b.data(), (int)b.size(), boundary, &h));
    EXPECT_EQ(12, h.len);
    std::string last = "--myboundary--\r\n";
    EXPECT_GT(multipart_parse_head(last.data(), (int)last.size(), boundary, &h), 0);
    EXPECT_TRUE(h.last);

    // An empty boundary buffer is filled with the name from the first delimiter.
    char learnt[256] = "";
    std::string c = "--ffmpeg\r\nContent-type: image/jpeg\r\n\r\n";
    EXPECT_EQ((int)c.size(), multipart_parse_head(c.data(), (int)c.size(), learnt, &h));
    EXPECT_STREQ("ffmpeg", learnt);
    EXPECT_FALSE(h.has_len);

    // Not complete yet.
    std::string part = "--myboundary\r\nContent-Length: 4\r\n";
    // Zero, unlike -1, means the head is incomplete and more data is needed.
    EXPECT_EQ(0, multipart_parse_head(part.data(), (int)part.size(), boundary, &h));
}

// Content-Length: digits only, at most 8 MiB, the same when repeated; a
// head without a delimiter or with an endless header fails.
TEST(Multipart, HostileHeads)
{
    char boundary[256] = "b";
    const std::string cases[] = {
        "--b\r\nContent-Length: -1\r\n\r\n",
        "--b\r\nContent-Length: 8388609\r\n\r\n",
        "--b\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "--b\r\nContent-Length: 12abc\r\n\r\n",
        "--b\r\nContent-Length: 0x10\r\n\r\n",
        "--b\r\nContent-Length: \r\n\r\n",
        "--b\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "--other\r\nContent-Length: 5\r\n\r\n",
        "garbage\r\n\r\n",
        "--b\r\nno colon here\r\n\r\n",
        "--b\r\n" + std::string(5000, 'x') + ": y\r\n\r\n",
        "--b\r\nX: " + std::string(5000, 'y'),
    };
    for (const std::string& t : cases) {
        MULTIPART_HEAD h;
        EXPECT_EQ(-1, multipart_parse_head(t.data(), (int)t.size(), boundary, &h)) << t.substr(0, 60);
    }
    MULTIPART_HEAD h;
    std::string ok = "--b\r\nContent-Length: 8388608\r\n\r\n";
    // Exactly 8 MiB, 8388608, is the largest length accepted.
    EXPECT_GT(multipart_parse_head(ok.data(), (int)ok.size(), boundary, &h), 0);
    EXPECT_EQ(8388608, h.len);
}

TEST(Multipart, DelimiterEndsAPartWithoutLength)
{
    std::string body = "--b\r\n\r\n\xFF\xD8 data \xFF\xD9\r\n--b\r\nContent-Type: image/jpeg\r\n\r\n";
    // Seven is the length of "--b\r\n\r\n", where the part's data begins.
    int head = 7;
    int end = multipart_find_delimiter(body.data(), (int)body.size(), head, "b");
    EXPECT_EQ("\xFF\xD8 data \xFF\xD9", body.substr(head, end - head));
    // Cut off before the boundary name is complete, the search returns -1 rather than a wrong end.
    EXPECT_EQ(-1, multipart_find_delimiter(body.data(), end + 3, head, "b"));  // "--" seen, boundary not yet
    std::string four = "x\n----b";
    // The part ends at the LF, offset 1, before a four-dash delimiter.
    EXPECT_EQ(1, multipart_find_delimiter(four.data(), (int)four.size(), 0, "b"));
}
