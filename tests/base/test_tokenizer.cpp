/*
 * Checks the header tokenizers, each on an exact-size heap copy with no terminator. get_line_len
 * finds one line and rewrites it in place. get_line_word takes one token from a start offset.
 * get_name_value finds a key in a list. get_header_len measures a block up to CRLF CRLF. The
 * tables give each function's edge cases, and the last test feeds every prefix of one message to
 * all four functions.
 */
#include "base/tokenizer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Exact-size heap copy without a terminator: in the sanitizer build any read
// at or past the length is reported.
std::vector<char> bytes_of(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

// line_len counts the line-end bytes too. after shows the in-place rewrite: line ends become NULs
// and folded breaks become spaces.
struct LineCase {
    const char* name;
    std::string in;
    bool ok;
    int line_len;
    bool has_next;
    std::string after;  // buffer contents after the call
};

// Worked fold: in "Accept: a,\r\n b" the line ends in a comma and the next line starts with a
// blank, so the three bytes become spaces. That gives 14 bytes plus the final CRLF, a line_len of
// 16. A comma before a blank line, the end of the data or a NUL does not join anything.
const LineCase kLineCases[] = {
    {"crlf", "CSeq: 1\r\nX", true, 9, true, std::string("CSeq: 1\0\0X", 10)},
    {"lone lf", "CSeq: 1\nX", true, 8, true, std::string("CSeq: 1\0X", 9)},
    {"lone cr", "CSeq: 1\rX", true, 8, true, std::string("CSeq: 1\0X", 9)},
    {"line fills the buffer", "CSeq: 1\r\n", true, 9, false, std::string("CSeq: 1\0\0", 9)},
    {"cr as last byte", "CSeq: 1\r", true, 8, false, std::string("CSeq: 1\0", 8)},
    {"folded value", "Accept: a,\r\n b\r\nCSeq: 2\r\n", true, 16, true,
     std::string("Accept: a,   b\0\0CSeq: 2\r\n", 25)},
    {"twice folded", "A: a,\r\n b,\n c\r\n\r\n", true, 15, true,
     std::string("A: a,   b,  c\0\0\r\n", 17)},
    {"trailing comma at the end", "Accept: a,", true, 10, false, "Accept: a,"},
    {"nul stops the line", std::string("CSeq: 1\0rest", 12), true, 7, false,
     std::string("CSeq: 1\0rest", 12)},
    {"empty line", "\r\nbody", true, 2, true, std::string("\0\0body", 6)},
    {"no line end yet", "CSeq: 1", false, 0, true, "CSeq: 1"},
    // LF LF is a line end followed by a blank line, not one terminator.
    {"lf lf", "A: 1\n\nbody", true, 5, true, std::string("A: 1\0\nbody", 10)},
    // A "," line followed by the blank line must not swallow that line.
    {"comma before blank line", "A: a,\r\n\r\nv=0", true, 7, true,
     std::string("A: a,\0\0\r\nv=0", 12)},
    {"comma before end of data", "A: a,\r\n", true, 7, false, std::string("A: a,\0\0", 7)},
    {"comma before nul", std::string("A: a,\r\n\0", 8), true, 7, true,
     std::string("A: a,\0\0\0", 8)},
};

TEST(GetLineLen, Cases)
{
    for (const LineCase& c : kLineCases) {
        std::vector<char> buf = bytes_of(c.in);
        // Preset to values the call must overwrite. They are checked only when the call succeeds.
        int line_len = -1;
        bool has_next = true;
        bool ok = get_line_len(buf.data(), buf.size(), &line_len, &has_next);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(line_len, c.line_len) << c.name;
            EXPECT_EQ(has_next, c.has_next) << c.name;
        }
        // The buffer is compared in every case, so a call that fails must leave every byte as it
        // was.
        EXPECT_EQ(std::string(buf.begin(), buf.end()), c.after) << c.name;
    }
}

// A header block walked line by line ends at the blank line, with the body
// untouched behind it.
TEST(GetLineLen, WalksHeaderBlock)
{
    std::vector<char> buf = bytes_of("RTSP/1.0 200 OK\r\nPublic: A,\r\n B\r\n\r\nv=0\r\n");
    int pos = 0;
    std::vector<std::string> lines;
    for (int guard = 0; guard < 10; guard++) {
        int n = 0;
        bool more = false;
        // Each step sees only the bytes from pos on, together with their remaining count.
        ASSERT_TRUE(get_line_len(buf.data() + pos, buf.size() - pos, &n, &more));
        // Reads up to the NUL that the call wrote where the line end was.
        lines.emplace_back(buf.data() + pos);
        pos += n;
        // A line of 2 bytes or fewer is the blank CRLF or LF that ends the block. A false more
        // means no data follows.
        if (n <= 2 || !more) {
            break;
        }
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "RTSP/1.0 200 OK");
    EXPECT_EQ(lines[1], "Public: A,   B");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(std::string(buf.data() + pos, buf.size() - pos), "v=0\r\n");
}

// type picks the mode. In the rows, 1 splits at blanks and delimiters, 2 accepts digits only, and
// 3 returns the delimiter that ends the token. next stays -1 when the call does not set it.
struct WordCase {
    const char* name;
    std::string text;
    int start;
    int type;
    int word_size;
    bool more;
    std::string word;
    int next;  // -1: left as it was
};

// Worked rows: "[a:b]c;x" drops the brackets, keeps the colon inside and stops at ';', giving
// "a:bc" with next 6. "abcd" needs 5 bytes with its NUL, so a word size of 4 gives an empty word
// and leaves next untouched.
const WordCase kWordCases[] = {
    {"word then blank", "DESCRIBE rtsp://h/a RTSP/1.0", 0, 1, 256, true, "DESCRIBE", 8},
    {"blanks skipped", " \t CSeq: 3", 0, 1, 256, true, "CSeq", 7},
    {"slash is no delimiter", "RTSP/1.0 200 OK", 0, 1, 256, true, "RTSP/1.0", 8},
    {"from a start position", "RTSP/1.0 200 OK", 8, 1, 256, true, "200", 12},
    {"delimiter as a word", ": value", 0, 1, 256, true, ":", 1},
    {"last word", "OK", 0, 1, 256, false, "OK", 2},
    {"ends at nul", std::string("OK\0zz", 5), 0, 1, 256, false, "OK", 2},
    {"nothing left", "   ", 0, 1, 256, false, "", -1},
    {"nul at start", std::string("\0abc", 4), 0, 1, 256, false, "", -1},
    {"start at the length", "abc", 3, 1, 256, false, "", -1},
    {"bracketed host", "[fe80::1]:8554", 0, 1, 256, true, "fe80::1", 9},
    {"bracket then text", "[a:b]c;x", 0, 1, 256, true, "a:bc", 6},
    {"unclosed bracket", "[fe80::1", 0, 1, 256, true, "[fe80", 5},
    {"number", "200 OK", 0, 2, 256, true, "200", 3},
    {"not a number", "20a OK", 0, 2, 256, true, "", 3},
    {"delimiter ending the token", "abc;x", 0, 3, 256, true, ";", 4},
    {"delimiter at the end", "abc;", 0, 3, 256, false, ";", 4},
    {"no delimiter, type 3", "abc", 0, 3, 256, false, "abc", 3},
    {"token exactly word size", "abcd efg", 0, 1, 4, true, "", -1},
    {"token one below word size", "abc efg", 0, 1, 4, true, "abc", 3},
    {"delimiter in size 1", ";x", 0, 1, 1, true, "", -1},
};

TEST(GetLineWord, Cases)
{
    for (const WordCase& c : kWordCases) {
        std::vector<char> text = bytes_of(c.text);
        // Filled with 'X' and not terminated, so the string check passes only if the call writes a
        // NUL inside word_size bytes, even when it finds nothing.
        std::vector<char> word(c.word_size, 'X');
        int next = -1;
        bool more = get_line_word(text.data(), c.start, text.size(), word.data(), c.word_size,
                                  &next, c.type);
        EXPECT_EQ(more, c.more) << c.name;
        EXPECT_EQ(std::string(word.data()), c.word) << c.name;
        EXPECT_EQ(next, c.next) << c.name;
    }
}

struct NameValueCase {
    const char* name;
    std::string text;
    const char* key;
    int value_size;
    bool found;
    std::string value;
};

// The key must match a whole name: nonce is not found inside cnonce. A value size of 8 holds 7
// characters plus the NUL, so "abcdefgh" becomes "abcdefg". An unclosed quote ends the search with
// an empty value.
const NameValueCase kNameValueCases[] = {
    {"digest nonce", "realm=\"r\", nonce=\"abc\", qop=\"auth\"", "nonce", 128, true, "abc"},
    {"digest first", "realm=\"r\", nonce=\"abc\"", "realm", 128, true, "r"},
    {"quoted separators", "realm=\"a,b;c\", nonce=\"n\"", "nonce", 128, true, "n"},
    {"not a suffix match", "cnonce=\"x\", nonce=\"y\"", "nonce", 128, true, "y"},
    {"missing", "realm=\"r\", nonce=\"abc\"", "opaque", 128, false, ""},
    {"value cut to size - 1", "nonce=\"abcdefgh\"", "nonce", 8, true, "abcdefg"},
    {"value of size - 1", "nonce=\"abcdefg\"", "nonce", 8, true, "abcdefg"},
    {"unquoted", "RTP/AVP;unicast;client_port=5000-5001;mode=record", "client_port", 32, true,
     "5000-5001"},
    {"unquoted last", "RTP/AVP/TCP;interleaved=0-1", "interleaved", 32, true, "0-1"},
    {"entry without value", "RTP/AVP;unicast;mode=record", "unicast", 32, true, ""},
    {"ampersand list", "a=1&b=2", "b", 32, true, "2"},
    {"blanks around equals", "a = \"x y\" , b = 2", "b", 32, true, "2"},
    {"empty value", "a=;b=2", "a", 32, true, ""},
    {"empty list elements", ", ,;a=1", "a", 32, true, "1"},
    {"unclosed quote on target", "nonce=\"abc", "nonce", 32, false, ""},
    {"unclosed quote before target", "realm=\"abc, nonce=\"x\"", "nonce", 32, false, ""},
    {"garbage after name", "nonce:x", "nonce", 32, false, ""},
    {"stops at nul", std::string("a=1\0;b=2", 8), "b", 32, false, ""},
    // A word too long for the 256-byte word buffer ends the search.
    {"overlong word", std::string(300, 'w') + ";a=1", "a", 32, false, ""},
};

TEST(GetNameValue, Cases)
{
    for (const NameValueCase& c : kNameValueCases) {
        std::vector<char> text = bytes_of(c.text);
        std::vector<char> value(c.value_size, 'X');
        bool found = get_name_value(text.data(), text.size(), c.key, value.data(), c.value_size);
        EXPECT_EQ(found, c.found) << c.name;
        // Every row, found or not, expects a terminated value inside the 'X'-filled buffer.
        EXPECT_EQ(std::string(value.data()), c.value) << c.name;
    }
}

struct HeaderLenCase {
    std::string text;
    int len;
};

// 28 is "RTSP/1.0 200 OK" (15) + CRLF (2) + "CSeq: 1" (7) + CRLF CRLF (4). LF LF, a NUL before the
// end, or a missing last LF all give 0.
const HeaderLenCase kHeaderLenCases[] = {
    {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nbody", 28},
    {"\r\n\r\n", 4},
    {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r", 0},
    {"A\n\n", 0},
    {std::string("A\0\r\n\r\n", 6), 0},
    {"abc", 0},
    {"", 0},
};

TEST(GetHeaderLen, Cases)
{
    for (const HeaderLenCase& c : kHeaderLenCases) {
        std::vector<char> text = bytes_of(c.text);
        // An empty vector's data() may be null, so an empty literal is passed in its place.
        EXPECT_EQ(get_header_len(text.empty() ? "" : text.data(), text.size()), c.len) << c.text;
    }
}

// Every prefix of a message: nothing reads past the length (sanitizer build)
// and the answers agree with the whole message wherever they can.
TEST(Tokenizers, TruncatedInputStaysInBounds)
{
    const std::string msg =
        "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\",\r\n "
        "qop=\"auth\"\r\nTransport: RTP/AVP;unicast;client_port=[5000]\r\n\r\n";
    for (size_t n = 0; n <= msg.size(); n++) {
        std::vector<char> buf(msg.begin(), msg.begin() + n);
        // A prefix of length 0 is passed as a null pointer. get_header_len and get_name_value must
        // accept it, and the two walks below skip it.
        char* p = buf.empty() ? nullptr : buf.data();
        int hl = get_header_len(p, n);
        // The four-byte terminator is the last part of the message, so only the whole message has
        // a header length.
        EXPECT_EQ(hl, n == msg.size() ? static_cast<int>(n) : 0) << n;

        char value[64];
        // The results are ignored. Only staying inside the n bytes is tested.
        get_name_value(p, n, "qop", value, sizeof(value));
        get_name_value(p, n, "client_port", value, sizeof(value));

        int pos = 0;
        for (int guard = 0; guard < 64 && p != nullptr; guard++) {
            char word[32];
            int next = pos;
            // The modes cycle 3, 2, 1. The walk stops on false or when next makes no progress, so
            // it cannot spin in place.
            if (!get_line_word(p, pos, n, word, sizeof(word), &next, 3 - guard % 3) ||
                next <= pos) {
                break;
            }
            pos = next;
        }

        int off = 0;
        for (int guard = 0; guard < 16 && p != nullptr && off < static_cast<int>(n); guard++) {
            int line_len = 0;
            bool more = false;
            // A failed call or a zero length ends the walk. Otherwise off moves past the line the
            // call just rewrote.
            if (!get_line_len(p + off, n - off, &line_len, &more) || line_len == 0) {
                break;
            }
            off += line_len;
            if (!more) {
                break;
            }
        }
    }
}

}  // namespace
