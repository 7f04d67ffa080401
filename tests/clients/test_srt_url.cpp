// The srt:// URLs of the SRT pull client.
#include <gtest/gtest.h>

#include <string>

#include "clients/srt_client.h"

TEST(SrtUrl, Table)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* streamid;
        int latency;
        int conntimeo;
    };
    const Case cases[] = {
        {"srt://cam:9000?streamid=live/a", true, "cam", 9000, "live/a", -1, -1},
        {"srt://cam:9000", true, "cam", 9000, "", -1, -1},
        {"srt://cam", false, "", 0, "", -1, -1},
        {"rtmp://cam:9000", false, "", 0, "", -1, -1},
        {"SRT://127.0.0.1:1234?latency=200&streamid=#!::r=live/cam,m=request", true, "127.0.0.1", 1234,
         "#!::r=live/cam,m=request", 200, -1},
        // Behind the stream id only a known option ends it.
        {"srt://h:1?streamid=#!::r=a,m=publish&latency=120", true, "h", 1, "#!::r=a,m=publish", 120, -1},
        {"srt://h:1?streamid=a&b=c&conntimeo=5000", true, "h", 1, "a&b=c", -1, 5000},
        {"srt://h:1?latency=abc", false, "", 0, "", -1, -1},
        {"srt://h:1?latency=99999999", false, "", 0, "", -1, -1},
        {"srt://h:1?mode=listener", false, "", 0, "", -1, -1},
        {"srt://h:1?mode=caller&latency=0", true, "h", 1, "", 0, -1},
        {"srt://h:1?passphrase=short", false, "", 0, "", -1, -1},
        {"srt://h:1?foo=bar&latency=50", true, "h", 1, "", 50, -1},
        {"srt://h:70000", false, "", 0, "", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SRT_URL u;
        ASSERT_EQ(c.ok, srt_url_parse(c.url, &u));
        if (!c.ok) {
            continue;
        }
        EXPECT_STREQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_STREQ(c.streamid, u.streamid);
        EXPECT_EQ(c.latency, u.latency_ms);
        EXPECT_EQ(c.conntimeo, u.conntimeo_ms);
    }
    SRT_URL u;
    ASSERT_TRUE(srt_url_parse("srt://h:1?passphrase=0123456789abc&pbkeylen=16", &u));
    EXPECT_STREQ("0123456789abc", u.passphrase);
    EXPECT_EQ(16, u.pbkeylen);
    // A start with an unusable URL is refused before any thread runs.
    CSrtClient c;
    EXPECT_FALSE(c.srt_start("srt://cam", "", ""));
}
