// What makes a srcurl a network source, and what a pusher hands its media
// proxy: its source and output settings, never its destination or the
// destination's credentials.
#include <string.h>

#include <gtest/gtest.h>

#include "app/config.h"
#include "pusher/session.h"
#include "pusher/source_network.h"

TEST(NetworkSource, SchemesPulledOverTheNetwork)
{
    struct Case {
        const char* url;
        bool network;
    };
    const Case cases[] = {
        {"rtsp://cam/1", true},       {"RTSP://cam/1", true},   {"http://cam/v.mjpg", true},
        {"https://cam/v.mjpg", true}, {"ws://cam/1", true},     {"wss://cam/1", true},
        {"rtmp://srv/a/b", true},     {"rtmpt://srv/a/b", true}, {"rtmps://srv/a/b", true},
        {"rtmpe://srv/a/b", true},    {"rtmpfp://srv/a/b", true}, {"rtmpte://srv/a/b", true},
        {"rtmpts://srv/a/b", true},   {"srt://srv:9000", true},  {"/media/clip.mp4", false},
        {"clip.mp4", false},          {"screenlive", false},     {"udp://srv:9000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.network, media_is_network_url(c.url)) << c.url;
    }
}

TEST(NetworkSource, ProxyConfigurationFromThePusher)
{
    PUSHER_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.srcurl, sizeof(cfg.srcurl), "rtsp://viewer:v1ew@cam/1");
    snprintf(cfg.dsturl, sizeof(cfg.dsturl), "rtmp://srv/live/a");
    snprintf(cfg.user, sizeof(cfg.user), "publisher");
    snprintf(cfg.pass, sizeof(cfg.pass), "pub-secret");
    cfg.flags = PUSHER_CFG_VIDEO;
    cfg.video.codec = VIDEO_CODEC_H264;
    cfg.video.width = 640;
    cfg.video.height = 360;
    cfg.video.bitrate = 800;

    MEDIA_PROXY_CFG p;
    media_proxy_cfg_from_pusher(&cfg, &p);
    EXPECT_STREQ("rtsp://viewer:v1ew@cam/1", p.url);
    EXPECT_STREQ("", p.user) << "the destination's credentials stay with the destination";
    EXPECT_STREQ("", p.pass);
    EXPECT_EQ(NULL, strstr(p.key, "pub-secret"));
    EXPECT_EQ(PROXY_CFG_OUTPUT, p.flags);
    EXPECT_EQ(PROXY_MEDIA_VIDEO, p.mediaFlags);
    EXPECT_EQ(640, p.width);
    EXPECT_EQ(800, p.videoBitrate);
    EXPECT_EQ(0, p.audioCodec);

    // Another destination, the same frames: the same pull.
    PUSHER_CFG other = cfg;
    snprintf(other.dsturl, sizeof(other.dsturl), "srt://srv:9000?streamid=b");
    MEDIA_PROXY_CFG q;
    media_proxy_cfg_from_pusher(&other, &q);
    EXPECT_STREQ(p.key, q.key);
    other.video.width = 320;
    media_proxy_cfg_from_pusher(&other, &q);
    EXPECT_STRNE(p.key, q.key);
}
