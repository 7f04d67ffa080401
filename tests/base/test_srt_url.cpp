// The srt:// URLs of SRT sources and destinations.
#include "base/srt_url.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

// Each row is parsed once. An accepted URL is checked field by field, and a refused one only by a
// fragment that must appear in the reason text.
TEST(SrtUrl, OptionsAndTheStreamId)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* streamid;
        int latency;
        int conntimeo;
        const char* why;  // part of the reason when refused
    };
    const Case cases[] = {
        {"srt://cam:9000?streamid=live/a", true, "cam", 9000, "live/a", -1, -1, ""},
        {"srt://cam:9000", true, "cam", 9000, "", -1, -1, ""},
        {"srt://cam", false, "", 0, "", -1, -1, "no port"},
        {"srt://:9000?streamid=x", false, "", 0, "", -1, -1, "no host"},
        {"rtmp://cam:9000", false, "", 0, "", -1, -1, "not an srt"},
        {"SRT://127.0.0.1:1234?latency=200&streamid=#!::r=live/cam,m=request", true, "127.0.0.1", 1234,
         "#!::r=live/cam,m=request", 200, -1, ""},
        // Behind the stream id only a known option ends it.
        {"srt://h:1?streamid=#!::r=a,m=publish&latency=120", true, "h", 1, "#!::r=a,m=publish", 120, -1, ""},
        {"srt://h:1?streamid=a&b=c&conntimeo=5000", true, "h", 1, "a&b=c", -1, 5000, ""},
        {"srt://h:1?streamid=a%26latency%3D1", true, "h", 1, "a&latency=1", -1, -1, ""},
        {"srt://h:1?latency=abc", false, "", 0, "", -1, -1, "latency="},
        {"srt://h:1?latency=99999999", false, "", 0, "", -1, -1, "latency="},
        {"srt://h:1?mode=listener", false, "", 0, "", -1, -1, "mode="},
        {"srt://h:1?mode=caller&latency=0", true, "h", 1, "", 0, -1, ""},
        {"srt://h:1?passphrase=short", false, "", 0, "", -1, -1, "10 to 79"},
        {"srt://h:1?pbkeylen=20", false, "", 0, "", -1, -1, "pbkeylen="},
        {"srt://h:1?foo=bar&latency=50", true, "h", 1, "", 50, -1, ""},
        {"srt://h:70000", false, "", 0, "", -1, -1, "no port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SRT_URL u;
        // why starts empty, so the strstr check and the << why message read a terminated string
        // even if the parser writes nothing.
        char why[200] = "";
        // ASSERT returns from the whole test at the first wrong verdict, so the rows after it are
        // not run.
        ASSERT_EQ(c.ok, srt_url_parse(c.url, &u, why, sizeof(why))) << why;
        if (!c.ok) {
            // Only refused rows reach this line, and every one of them names a non-empty fragment
            // to find.
            EXPECT_NE(nullptr, strstr(why, c.why)) << why;
            continue;
        }
        EXPECT_STREQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_STREQ(c.streamid, u.streamid);
        EXPECT_EQ(c.latency, u.latency_ms);
        EXPECT_EQ(c.conntimeo, u.conntimeo_ms);
    }
}

// A stream id too long for its field is refused, never cut: a cut id
// publishes under another name.
TEST(SrtUrl, NothingIsCutShortAndSecretsAreWiped)
{
    std::string long_id = "srt://h:1?streamid=" + std::string(600, 'x');
    SRT_URL u;
    char why[200] = "";
    EXPECT_FALSE(srt_url_parse(long_id.c_str(), &u, why, sizeof(why)));
    EXPECT_NE(nullptr, strstr(why, "streamid="));
    ASSERT_TRUE(srt_url_parse("srt://h:1?passphrase=correct%20horse&pbkeylen=16", &u));
    EXPECT_STREQ("correct horse", u.passphrase);
    EXPECT_EQ(16, u.pbkeylen);
    srt_url_forget(&u);
    EXPECT_EQ(std::string(sizeof(u.passphrase), '\0'), std::string(u.passphrase, sizeof(u.passphrase)));
}
