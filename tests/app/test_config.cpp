#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "support/temp_dir.h"

namespace {

// Parses a configuration text into g_media_cfg, as the daemon does at start.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { memset(&g_media_cfg, 0, sizeof(g_media_cfg)); }
    void TearDown() override { media_free_pushers(&g_media_cfg.pushers); }

    bool parse(const std::string& xml)
    {
        text_.assign(xml.begin(), xml.end());
        text_.push_back('\0');
        return media_parse_config(text_.data(), (int)xml.size());
    }

    std::vector<const PUSHER_CFG*> pushers() const
    {
        std::vector<const PUSHER_CFG*> out;
        for (const PUSHER_CFG* p = g_media_cfg.pushers; p != NULL; p = p->next) {
            out.push_back(p);
        }
        return out;
    }

    std::vector<char> text_;
};

std::string pusher(const std::string& src, const std::string& extra = "")
{
    return "<pusher><srcurl>" + src + "</srcurl><dsturl>rtmp://h/live/" + src + "</dsturl>" + extra +
           "</pusher>";
}

TEST_F(ConfigTest, GlobalsAndDefaults)
{
    ASSERT_TRUE(parse("<?xml version=\"1.0\"?><!-- c --><Config><LOG_ENABLE>257</LOG_ENABLE>"
                      "<log_level>2</log_level><loop_nums>3x</loop_nums><reconn_interval>  7</reconn_interval>"
                      "</Config>"));
    EXPECT_EQ(g_media_cfg.log_enable, 1) << "only the low byte of log_enable is kept";
    EXPECT_EQ(g_media_cfg.log_level, 2);
    EXPECT_EQ(g_media_cfg.loop_nums, 3);
    EXPECT_EQ(g_media_cfg.reconn_interval, 7);
    EXPECT_EQ(g_media_cfg.pushers, nullptr);

    SetUp();
    ASSERT_TRUE(parse("<c><log_level></log_level></c>"));
    EXPECT_EQ(g_media_cfg.reconn_interval, 0) << "the engine turns a missing interval into 15";
    EXPECT_EQ(g_media_cfg.log_level, 0);
}

TEST_F(ConfigTest, PusherListRules)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"at most two", pusher("a") + pusher("b") + pusher("c"), {"a", "b"}},
        {"invalid entries are skipped and do not count",
         "<pusher><srcurl>x</srcurl></pusher>" + pusher("a") + "<pusher><dsturl>d</dsturl></pusher>" +
             "<pusher><srcurl></srcurl><dsturl>d</dsturl></pusher>" + pusher("b"),
         {"a", "b"}},
        {"a foreign element ends the list", pusher("a") + "<other/>" + pusher("b"), {"a"}},
        {"globals may come between, but not after the first pusher",
         "<log_level>1</log_level>" + pusher("a") + "<loop_nums>2</loop_nums>" + pusher("b"), {"a"}},
        {"names compare without case", "<PUSHER><SrcUrl>a</SrcUrl><DSTURL>d</DSTURL></PUSHER>", {"a"}},
        {"no pusher at all", "<log_level>1</log_level>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(parse("<config>" + c.body + "</config>"));
        std::vector<std::string> got;
        for (const PUSHER_CFG* p : pushers()) {
            got.push_back(p->srcurl);
        }
        EXPECT_EQ(got, c.expected);
        TearDown();
    }
}

TEST_F(ConfigTest, PusherFieldsAndConversions)
{
    ASSERT_TRUE(parse("<config>" +
                      pusher("a", "<user>joe</user><pass>pw</pass>"
                                  "<video><codec>H265</codec><width>-5</width><height>360</height>"
                                  "<framerate>29.97</framerate><bitrate>800</bitrate></video>"
                                  "<audio><codec>pcmu</codec><samplerate>8000</samplerate>"
                                  "<channels>6</channels><bitrate>-1</bitrate></audio>"
                                  "<metadata>3</metadata><srtp>2</srtp>") +
                      "</config>"));
    ASSERT_EQ(pushers().size(), 1u);
    const PUSHER_CFG* p = pushers()[0];
    EXPECT_STREQ(p->user, "joe");
    EXPECT_STREQ(p->pass, "pw");
    EXPECT_EQ(p->flags, PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO | PUSHER_CFG_METADATA);
    EXPECT_EQ(p->video.codec, VIDEO_CODEC_H265);
    EXPECT_EQ(p->video.width, 0);
    EXPECT_EQ(p->video.height, 360);
    EXPECT_DOUBLE_EQ(p->video.framerate, 29.0);
    EXPECT_EQ(p->video.bitrate, 800);
    EXPECT_EQ(p->audio.codec, AUDIO_CODEC_G711U);
    EXPECT_EQ(p->audio.samplerate, 8000);
    EXPECT_EQ(p->audio.channels, 2);
    EXPECT_EQ(p->audio.bitrate, 0);
}

TEST_F(ConfigTest, CodecNames)
{
    struct Case {
        const char* text;
        int video;
        int audio;
    };
    const Case cases[] = {
        {"h264", VIDEO_CODEC_H264, AUDIO_CODEC_AAC}, {"H265", VIDEO_CODEC_H265, AUDIO_CODEC_AAC},
        {"mjpeg", VIDEO_CODEC_H264, AUDIO_CODEC_AAC}, {"G711", VIDEO_CODEC_H264, AUDIO_CODEC_G711A},
        {"g711a", VIDEO_CODEC_H264, AUDIO_CODEC_G711A}, {"PcMa", VIDEO_CODEC_H264, AUDIO_CODEC_G711A},
        {"G711U", VIDEO_CODEC_H264, AUDIO_CODEC_G711U}, {"pcmu", VIDEO_CODEC_H264, AUDIO_CODEC_G711U},
        {"opus", VIDEO_CODEC_H264, AUDIO_CODEC_AAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        std::string t = c.text;
        ASSERT_TRUE(parse("<config>" +
                          pusher("a", "<video><codec>" + t + "</codec></video><audio><codec>" + t +
                                          "</codec></audio>") +
                          "</config>"));
        ASSERT_EQ(pushers().size(), 1u);
        EXPECT_EQ(pushers()[0]->video.codec, c.video);
        EXPECT_EQ(pushers()[0]->audio.codec, c.audio);
        TearDown();
    }
}

TEST_F(ConfigTest, EmptyMediaElementsStillCountAsPresent)
{
    ASSERT_TRUE(parse("<config>" + pusher("a", "<video/><audio></audio>") + "</config>"));
    ASSERT_EQ(pushers().size(), 1u);
    EXPECT_EQ(pushers()[0]->flags, PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO);
    EXPECT_EQ(pushers()[0]->video.codec, 0);
    EXPECT_EQ(pushers()[0]->audio.codec, 0);
}

TEST_F(ConfigTest, LongTextsAreCutAndTerminated)
{
    std::string src(300, 's');
    std::string user(150, 'u');
    ASSERT_TRUE(parse("<config>" + pusher(src, "<user>" + user + "</user>") + "</config>"));
    ASSERT_EQ(pushers().size(), 1u);
    EXPECT_EQ(strlen(pushers()[0]->srcurl), 255u);
    EXPECT_EQ(strlen(pushers()[0]->user), 99u);
}

TEST_F(ConfigTest, SyntaxErrorFails)
{
    EXPECT_FALSE(parse("<config><pusher></config>"));
    EXPECT_EQ(g_media_cfg.pushers, nullptr);
}

TEST_F(ConfigTest, ReadFromFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string good = dir.file("good.cfg");
    std::string empty = dir.file("empty.cfg");
    FILE* f = fopen(good.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("<config><loop_nums>4</loop_nums>" + pusher("a") + "</config>\n").c_str(), f);
    fclose(f);
    f = fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    EXPECT_TRUE(media_read_config(good.c_str()));
    EXPECT_EQ(g_media_cfg.loop_nums, 4);
    EXPECT_EQ(pushers().size(), 1u);
    EXPECT_FALSE(media_read_config(empty.c_str()));
    EXPECT_FALSE(media_read_config(dir.file("absent.cfg").c_str()));
}

}  // namespace
