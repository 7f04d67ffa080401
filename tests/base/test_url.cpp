#include "base/url.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
    const char* url;
    const char* scheme;
    const char* user;
    const char* pass;
    const char* host;
    int port;
    const char* path;
};

const SplitCase kSplitCases[] = {
    {"rtsp://admin:p%40ss@[fe80::1]:8554/live?x=1", "rtsp", "admin", "p@ss", "fe80::1", 8554,
     "/live?x=1"},
    {"srt://cam:9000?streamid=a", "srt", "", "", "cam", 9000, "?streamid=a"},
    {"rtmp://example.test/app/stream", "rtmp", "", "", "example.test", -1, "/app/stream"},
    // The only ":" lies after the "@": no user and no password.
    {"rtsp://joe@cam:554/a", "rtsp", "", "", "cam", 554, "/a"},
    {"rtsp://joe:@cam/a", "rtsp", "joe", "", "cam", -1, "/a"},
    // "+" is an ordinary userinfo character, ":" in the password stays.
    {"http://u+1:a+b:c@host:80/x", "http", "u+1", "a+b:c", "host", 80, "/x"},
    // With several "@", the last userinfo that has a ":" wins.
    {"rtsp://a:b@c:d@host/", "rtsp", "c", "d", "host", -1, "/"},
    {"rtsp://a:b@c@host/", "rtsp", "a", "b", "host", -1, "/"},
    {"rtsp://[::1]/s", "rtsp", "", "", "::1", -1, "/s"},
    {"rtsp://[::1]8554/s", "rtsp", "", "", "::1", -1, "/s"},
    {"rtsp://[fe80::1/s", "rtsp", "", "", "fe80::1", -1, "/s"},
    {"rtsp://cam:/s", "rtsp", "", "", "cam", -1, "/s"},
    {"rtsp://cam:-5/s", "rtsp", "", "", "cam", -1, "/s"},
    {"rtsp://cam:99999/s", "rtsp", "", "", "cam", -1, "/s"},
    {"rtsp://cam:99999999999999999999/s", "rtsp", "", "", "cam", -1, "/s"},
    {"rtsp://cam:554x/s", "rtsp", "", "", "cam", 554, "/s"},
    {"rtsp:///only/path", "rtsp", "", "", "", -1, "/only/path"},
    {"rtsp:", "rtsp", "", "", "", -1, ""},
    {"mailto:someone", "mailto", "", "", "someone", -1, ""},
    {"/media/clip.mp4", "", "", "", "", -1, "/media/clip.mp4"},
    {"screenlive+audiodevice", "", "", "", "", -1, "screenlive+audiodevice"},
    {"", "", "", "", "", -1, ""},
};

TEST(UrlSplit, Cases)
{
    for (const SplitCase& c : kSplitCases) {
        char scheme[32], user[64], pass[64], host[100], path[200];
        int port = 1234;
        memset(scheme, 'X', sizeof(scheme));
        memset(host, 'X', sizeof(host));
        url_split(c.url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host,
                  sizeof(host), &port, path, sizeof(path));
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(user, c.user) << c.url;
        EXPECT_STREQ(pass, c.pass) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(UrlSplit, MissingBuffersAreLeftAlone)
{
    char host[100];
    url_split("rtsp://u:p@cam:554/a", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host),
              nullptr, nullptr, 0);
    EXPECT_STREQ(host, "cam");

    char scheme[8] = "keep";
    int port = 7;
    url_split("rtsp://cam:554/a", scheme, 0, nullptr, 0, nullptr, 0, nullptr, 0, &port, nullptr, 0);
    EXPECT_STREQ(scheme, "keep");
    EXPECT_EQ(port, 554);
}

// Every field is cut to size - 1 and terminated; exact-size heap buffers let
// the sanitizer build catch a write past them.
TEST(UrlSplit, FieldsAreCutToTheirSize)
{
    const char* url = "rtsp://longuser:long%41password@camera.example:554/stream/path";
    for (int size = 1; size <= 8; size++) {
        std::vector<char> scheme(size), user(size), pass(size), host(size), path(size);
        int port = 0;
        url_split(url, scheme.data(), size, user.data(), size, pass.data(), size, host.data(),
                  size, &port, path.data(), size);
        EXPECT_EQ(std::string(scheme.data()), std::string("rtsp").substr(0, size - 1));
        EXPECT_EQ(std::string(user.data()), std::string("longuser").substr(0, size - 1));
        EXPECT_EQ(std::string(pass.data()), std::string("longApassword").substr(0, size - 1));
        EXPECT_EQ(std::string(host.data()), std::string("camera.example").substr(0, size - 1));
        EXPECT_EQ(std::string(path.data()), std::string("/stream/path").substr(0, size - 1));
        EXPECT_EQ(port, 554);
    }
}

struct DecodeCase {
    std::string in;
    int len;
    std::string out;
};

const DecodeCase kDecodeCases[] = {
    {"a%20b+c", 7, "a b c"},
    {"%41%4a%4A", 9, "AJJ"},
    {"p%40ss", 6, "p@ss"},
    {"%41", 3, "A"},
    // Fewer than two characters after "%": copied as they are.
    {"ab%4", 4, "ab%4"},
    {"ab%", 3, "ab%"},
    {"%zz", 3, "%zz"},
    {"%4g", 3, std::string("\x04g")},
    // Only len characters are read.
    {"abcdef", 3, "abc"},
    {"%41BC", 2, "%4"},
    {std::string("ab\0cd", 5), 5, "ab"},
    {"", 0, ""},
};

TEST(UrlDecode, Cases)
{
    for (const DecodeCase& c : kDecodeCases) {
        std::vector<char> in(c.in.begin(), c.in.end());
        std::vector<char> out(c.len + 1, 'X');
        int n = url_decode(out.data(), in.empty() ? "" : in.data(), c.len);
        EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(std::string(out.data(), n), c.out) << c.in;
        EXPECT_EQ(out[n], '\0') << c.in;
    }
}

struct MaskCase {
    const char* url;
    const char* masked;
};

const MaskCase kMaskCases[] = {
    {"rtsp://joe:secret@cam/a", "rtsp://joe:***@cam/a"},
    {"rtsp://joe:se%40cret@[fe80::1]:8554/a?x=1", "rtsp://joe:***@[fe80::1]:8554/a?x=1"},
    {"rtmp://u:p:q@host:1935/app", "rtmp://u:***@host:1935/app"},
    {"rtsp://a:b@c:d@host/", "rtsp://a:***@host/"},
    {"rtsp://joe:@cam/a", "rtsp://joe:***@cam/a"},
    {"rtsp://joe@cam:554/a", "rtsp://joe@cam:554/a"},
    {"rtsp://cam:554/a@b:c", "rtsp://cam:554/a@b:c"},
    {"srt://cam:9000?streamid=u:p@x", "srt://cam:9000?streamid=u:p@x"},
    {"srt://cam:9000?streamid=live&passphrase=longsecret1&latency=200",
     "srt://cam:9000?streamid=live&passphrase=***&latency=200"},
    {"srt://cam:9000?PassPhrase=x", "srt://cam:9000?PassPhrase=***"},
    {"rtmp://host/app/key pubUser=joe pubPasswd=s3cret live=1", "rtmp://host/app/key pubUser=joe pubPasswd=*** live=1"},
    {"rtsp://u:p@cam/a?password=q&passes=2", "rtsp://u:***@cam/a?password=***&passes=2"},
    {"http://cam/snap?pass=", "http://cam/snap?pass=***"},
    // A password with an unencoded '/' or '?' breaks the URL, and is still
    // never shown; an '@' behind host:port belongs to the path or query.
    {"rtsp://u:pa/ss@10.0.0.1/x", "rtsp://u:***@10.0.0.1/x"},
    {"rtsp://u:p?ss@cam:554/x", "rtsp://u:***@cam:554/x"},
    {"rtsp://u:a/b?c@d@cam/x?k=v", "rtsp://u:***@cam/x?k=v"},
    {"rtmp://host:1935/live/name@example.org", "rtmp://host:1935/live/name@example.org"},
    {"rtmp://host/live/name@example.org", "rtmp://host/live/name@example.org"},
    {"/media/clip.mp4", "/media/clip.mp4"},
    {"videodevice0+audiodevice", "videodevice0+audiodevice"},
    {"", ""},
};

TEST(UrlMaskPassword, PasswordsThatNeedEncoding)
{
    EXPECT_TRUE(url_password_needs_encoding("rtsp://u:pa/ss@10.0.0.1/x"));
    EXPECT_TRUE(url_password_needs_encoding("rtsp://u:p?ss@cam/x"));
    EXPECT_FALSE(url_password_needs_encoding("rtsp://u:pa%2Fss@10.0.0.1/x"));
    EXPECT_FALSE(url_password_needs_encoding("rtsp://cam:554/a@b:c"));
    EXPECT_FALSE(url_password_needs_encoding("/media/a@b.mp4"));
}

TEST(UrlMaskPassword, Cases)
{
    for (const MaskCase& c : kMaskCases) {
        char out[128];
        int n = url_mask_password(c.url, out, sizeof(out));
        EXPECT_STREQ(out, c.masked) << c.url;
        EXPECT_EQ(n, static_cast<int>(strlen(c.masked))) << c.url;
    }
}

// A short destination gets a prefix of the masked text: never a password
// character, always terminated, nothing written past it.
TEST(UrlMaskPassword, TruncatesSafely)
{
    const char* url = "rtsp://joe:secret@cam/a";
    const std::string masked = "rtsp://joe:***@cam/a";
    for (int size = 1; size <= static_cast<int>(masked.size()) + 2; size++) {
        std::vector<char> out(size, 'X');
        int n = url_mask_password(url, out.data(), size);
        std::string want = masked.substr(0, size - 1);
        EXPECT_EQ(std::string(out.data()), want) << size;
        EXPECT_EQ(n, static_cast<int>(want.size())) << size;
        EXPECT_EQ(std::string(out.data()).find('s', 7), std::string::npos) << size;
    }
    char none[4];
    EXPECT_EQ(url_mask_password(url, none, 0), -1);
    EXPECT_EQ(url_mask_password(url, nullptr, 4), -1);
    EXPECT_EQ(url_mask_password(nullptr, none, sizeof(none)), 0);
    EXPECT_STREQ(none, "");
}

// The form of a URL sent to others in clear: no user information at all,
// secret parameters masked.
TEST(UrlStripUserinfo, Cases)
{
    const MaskCase cases[] = {
        {"rtsp://joe:secret@cam/a", "rtsp://cam/a"},
        {"rtsp://joe@cam:554/a", "rtsp://cam:554/a"},
        {"rtsp://joe:se%40cret@[fe80::1]:8554/a?x=1", "rtsp://[fe80::1]:8554/a?x=1"},
        {"rtsp://a:b@c:d@host/", "rtsp://host/"},
        {"rtsp://u:pa/ss@10.0.0.1/x", "rtsp://10.0.0.1/x"},
        {"rtsp://u:p@cam/a?password=q&passes=2", "rtsp://cam/a?password=***&passes=2"},
        {"rtsp://cam:554/a@b:c", "rtsp://cam:554/a@b:c"},
        {"rtsp://cam/live", "rtsp://cam/live"},
        {"", ""},
    };
    for (const MaskCase& c : cases) {
        char out[128];
        int n = url_strip_userinfo(c.url, out, sizeof(out));
        EXPECT_STREQ(out, c.masked) << c.url;
        EXPECT_EQ(n, static_cast<int>(strlen(c.masked))) << c.url;
    }
    char small[8];
    EXPECT_EQ(7, url_strip_userinfo("rtsp://joe:secret@cam/a", small, sizeof(small)));
    EXPECT_STREQ("rtsp://", small);
}

}  // namespace
