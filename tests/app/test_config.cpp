/*
 * Checks media_parse_config and media_read_config on configuration texts: the globals and their
 * defaults, the rules of the pusher list, how media values are converted, and the exact findings,
 * with severity and line, that each mistake produces. The ConfigTest fixture clears the global
 * g_media_cfg before a parse and frees its pusher list afterwards. Tests that parse several texts
 * call TearDown and SetUp themselves between parses, since every parse fills the same global.
 */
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
    // Every parse writes into the global, so it is cleared first; settings a text leaves out then
    // read as 0.
    void SetUp() override { memset(&g_media_cfg, 0, sizeof(g_media_cfg)); }
    // Frees the linked list of pushers that a parse built.
    void TearDown() override { media_free_pushers(&g_media_cfg.pushers); }

    bool parse(const std::string& xml)
    {
        // The text is kept NUL-terminated in a member buffer, while the length passed excludes the
        // terminator.
        text_.assign(xml.begin(), xml.end());
        text_.push_back('\0');
        return media_parse_config(text_.data(), (int)xml.size());
    }

    // The findings of the last parse as "W 3: text" / "E 3: text".
    static std::vector<std::string> diags()
    {
        std::vector<std::string> out;
        // Only the findings of the last parse or read are listed. Each test compares the whole
        // list, so an unexpected extra warning fails it too.
        for (int i = 0; i < media_config_diag_count(); i++) {
            const CFG_DIAG* d = media_config_diag(i);
            out.push_back(std::string(d->severity == CFG_ERROR ? "E " : "W ") + std::to_string(d->line) + ": " +
                          d->text);
        }
        return out;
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
    // Names compare without case, the XML declaration and the comment are skipped, and blanks
    // before a number ("  7") are read without a warning.
    ASSERT_TRUE(parse("<?xml version=\"1.0\"?><!-- c --><Config><LOG_ENABLE>1</LOG_ENABLE>"
                      "<log_level>2</log_level><loop_nums>3</loop_nums><reconn_interval>  7</reconn_interval>" +
                      pusher("a") + "</Config>"));
    EXPECT_EQ(g_media_cfg.log_enable, 1);
    EXPECT_EQ(g_media_cfg.log_level, 2);
    EXPECT_EQ(g_media_cfg.loop_nums, 3);
    EXPECT_EQ(g_media_cfg.reconn_interval, 7);
    EXPECT_EQ(diags(), std::vector<std::string>{});

    // Resets the global by hand so the next text starts from zeros and an empty pusher list.
    TearDown();
    SetUp();
    // An empty element, 0 and -1 are all accepted silently: log_level reads 0, reconn_interval 0
    // falls back to 15, and loop_nums keeps -1.
    ASSERT_TRUE(parse("<c><log_level></log_level><reconn_interval>0</reconn_interval><loop_nums>-1</loop_nums>" +
                      pusher("a") + "</c>"));
    EXPECT_EQ(g_media_cfg.reconn_interval, 15) << "0 means the default";
    EXPECT_EQ(g_media_cfg.log_level, 0);
    EXPECT_EQ(g_media_cfg.log_enable, 0);
    EXPECT_EQ(g_media_cfg.loop_nums, -1) << "-1 plays without end";
    EXPECT_EQ(diags(), std::vector<std::string>{});

    TearDown();
    SetUp();
    ASSERT_TRUE(parse("<c>" + pusher("a") + "</c>"));
    EXPECT_EQ(g_media_cfg.reconn_interval, 15) << "absent means the default";
}

TEST_F(ConfigTest, PusherListRules)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expected;
    };
    // Only the first two valid pushers are kept, and invalid ones do not take a place. After the
    // first pusher, any other element ends the list; globals are read only before it.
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
    // Out-of-range values are brought into range, not refused: width -5 becomes 0, framerate 29.97
    // keeps its integer part 29, channels 6 becomes 2 and bitrate -1 becomes 0. metadata 3 counts
    // as on, while srtp 2 leaves its flag unset.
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
    // Codec names compare without case. g711 and pcma mean A-law, while g711u and pcmu mean u-law.
    // A name unknown for its kind falls back to h264 for video or aac for audio, so "G711" as
    // video and "mjpeg" both become h264.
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
    // An empty media element still sets its flag, and its codec stays 0 as SetUp left it.
    ASSERT_TRUE(parse("<config>" + pusher("a", "<video/><audio></audio>") + "</config>"));
    ASSERT_EQ(pushers().size(), 1u);
    EXPECT_EQ(pushers()[0]->flags, PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO);
    EXPECT_EQ(pushers()[0]->video.codec, 0);
    EXPECT_EQ(pushers()[0]->audio.codec, 0);
}

// Ordinary mistakes, each with the finding it must produce (the line it
// names and its text) and whether the daemon may still start.
TEST_F(ConfigTest, MistakesAreReportedWithElementAndLine)
{
    // p ends in a newline, so whatever follows it starts one line lower.
    const std::string p = "<pusher><srcurl>a.mp4</srcurl><dsturl>rtmp://h/live/a</dsturl></pusher>\n";
    struct Case {
        const char* name;
        std::string body;  // inside <config>, which stands on line 1
        bool usable;
        std::vector<std::string> diags;
    };
    const std::vector<Case> cases = {
        {"misspelt global", "\n<loop_num>3</loop_num>\n" + p, true,
         {"W 2: unknown element <loop_num> in <config> ignored (did you mean <loop_nums>?)"}},
        {"misspelt pusher element",
         "\n<pusher>\n<srcurl>a.mp4</srcurl>\n<dst_url>rtmp://h/live/a</dst_url>\n</pusher>\n", false,
         {"W 4: unknown element <dst_url> in <pusher> ignored (did you mean <dsturl>?)",
          "W 2: <pusher> without <dsturl> skipped",
          "E 1: no usable <pusher> (see the warnings above): nothing to publish"}},
        {"unknown element far from any name", "<colour>red</colour>" + p, true,
         {"W 1: unknown element <colour> in <config> ignored"}},
        {"pusher without srcurl", "\n<pusher><dsturl>rtmp://h/live/b</dsturl></pusher>\n" + p, true,
         {"W 2: <pusher> without <srcurl> skipped"}},
        {"empty pusher", "<pusher/>" + p, true, {"W 1: <pusher> without <srcurl> and <dsturl> skipped"}},
        {"list interrupted", p + "<loop_nums>2</loop_nums>\n" + p + p, true,
         {"W 3: <pusher> ignored: the list of pushers ended at <loop_nums>, line 2 (write them one after the other)",
          "W 4: <pusher> ignored: the list of pushers ended at <loop_nums>, line 2 (write them one after the other)"}},
        {"three pushers", p + p + p, true, {"W 3: <pusher> ignored: at most 2 pushers are used"}},
        {"no pusher", "<log_level>2</log_level>", false, {"E 1: no <pusher> in <config>: nothing to publish"}},
        {"duplicate element", "<log_level>2</log_level>\n<log_level>3</log_level>" + p, true,
         {"W 2: <log_level> given again: the first one, line 1, is used"}},
        {"negative loop count", "<loop_nums>-5</loop_nums>" + p, true,
         {"W 1: <loop_nums> -5 is below -1: -1 (without end) used"}},
        {"log_enable beyond a byte", "<log_enable>256</log_enable>" + p, true,
         {"W 1: <log_enable> 256: 0 or 1 expected, 1 (on) used"}},
        {"huge reconnect interval", "<reconn_interval>99999999999</reconn_interval>" + p, true,
         {"W 1: <reconn_interval> 99999999999 is above 300: 300 used"}},
        {"negative reconnect interval", "<reconn_interval>-3</reconn_interval>" + p, true,
         {"W 1: <reconn_interval> -3 is below 0: 15 (the default) used"}},
        {"log level out of range", "<log_level>-2</log_level>" + p, true,
         {"W 1: <log_level> -2 is outside 0..6: 0 used"}},
        {"not a number", "<loop_nums>twice</loop_nums>" + p, true,
         {"W 1: <loop_nums> \"twice\" is not a number: 0 used"}},
        {"text behind a number", "<reconn_interval>10s</reconn_interval>" + p, true,
         {"W 1: <reconn_interval> \"10s\": only the number 10 is read"}},
        {"media values",
         "<pusher><srcurl>a</srcurl><dsturl>rtmp://h/l/a</dsturl>\n"
         "<video><codec>mjpeg</codec><width>-5</width><height>99999</height><framerate>29.97</framerate></video>\n"
         "<audio><codec>opus</codec><channels>6</channels><samplerate>-8000</samplerate><bitrat>64</bitrat></audio>\n"
         "<metadata>2</metadata></pusher>",
         true,
         {"W 2: video <codec> \"mjpeg\" unknown (h264 or h265): h264 used",
          "W 2: <width> -5 is outside 0..16384: 0 (the source's) used",
          "W 2: <height> 99999 is outside 0..16384: 0 (the source's) used",
          "W 2: <framerate> \"29.97\": only the number 29 is read",
          "W 3: unknown element <bitrat> in <audio> ignored (did you mean <bitrate>?)",
          "W 3: audio <codec> \"opus\" unknown (aac, g711a/pcma, g711u/pcmu): aac used",
          "W 3: <samplerate> -8000 is outside 0..192000: 0 (the source's) used",
          "W 3: <channels> 6 is outside 0..2: 2 used", "W 4: <metadata> 2: 0 or 1 expected, 0 (off) used"}},
        {"URL longer than its field",
         "<pusher><srcurl>a</srcurl>\n<dsturl>rtmp://h/live/" + std::string(250, 'k') + "</dsturl></pusher>", false,
         {"E 2: <dsturl> is 264 characters long; at most 255 are allowed"}},
        {"password longer than its field",
         "<pusher><srcurl>a</srcurl><dsturl>d</dsturl><pass>" + std::string(100, 'p') + "</pass></pusher>", false,
         {"E 1: <pass> is 100 characters long; at most 99 are allowed"}},
        {"syntax error", "\n<pusher><srcurl>a</src></pusher>", false, {"E 2: expected </srcurl>, found </src>"}},
        {"password that breaks the URL", "<pusher><srcurl>a</srcurl>\n<dsturl>rtsp://u:p/w@h/x</dsturl></pusher>",
         true,
         {"W 2: <dsturl>: the password holds '/' or '?', which end the host part: write them as %2F and %3F, or "
          "give the password in <pass>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(parse("<config>" + c.body + "</config>"), c.usable);
        EXPECT_EQ(diags(), c.diags);
        TearDown();
    }

    SetUp();
    // A DOCTYPE that declares an entity fails the whole parse, reported on the line of the ENTITY
    // declaration.
    EXPECT_FALSE(parse("<!DOCTYPE config [\n<!ENTITY big \"xxxxxxxx\">\n]>\n<config>&big;" + p + "</config>"));
    EXPECT_EQ(diags(), std::vector<std::string>{"E 2: entity declarations are not supported"});
}

// The fields hold 255 and 99 characters: the longest text that fits is
// kept whole, one more is refused rather than cut.
TEST_F(ConfigTest, LongestTextsThatFit)
{
    // 255 characters for srcurl and dsturl, and 99 for user and pass, are the longest texts the
    // parse keeps.
    std::string src(255, 's');
    std::string user(99, 'u');
    ASSERT_TRUE(parse("<config><pusher><srcurl>" + src + "</srcurl><dsturl>" + src + "</dsturl><user>" + user +
                      "</user><pass>" + user + "</pass></pusher></config>"));
    ASSERT_EQ(pushers().size(), 1u);
    EXPECT_EQ(std::string(pushers()[0]->srcurl), src);
    EXPECT_EQ(std::string(pushers()[0]->dsturl), src);
    EXPECT_EQ(std::string(pushers()[0]->user), user);
    EXPECT_EQ(std::string(pushers()[0]->pass), user);
    TearDown();

    SetUp();
    // One more character (256) fails the whole parse and leaves no pusher list at all.
    EXPECT_FALSE(parse("<config><pusher><srcurl>" + src + "s</srcurl><dsturl>d</dsturl></pusher></config>"));
    EXPECT_EQ(g_media_cfg.pushers, nullptr);
}

// Files valid before keep their meaning, and ordinary XML (pretty-printing,
// entities, comments, a DOCTYPE) means what it says.
TEST_F(ConfigTest, ValidFilesKeepTheirMeaning)
{
    // Surrounding whitespace is trimmed, a comment inside srcurl is dropped, and references are
    // decoded: &amp; becomes & and &#x32; and &#51; give 2 and 3, so "b=&#x32;&#51;" reads "b=23".
    ASSERT_TRUE(parse("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE config>\n<config>\n"
                      "  <log_enable>1</log_enable> <!-- on -->\n"
                      "  <pusher>\n"
                      "    <srcurl>\n      /media/my clip.mp4\n    </srcurl>\n"
                      "    <dsturl>\n      rtmp://h/live/a?token=1&amp;b=&#x32;&#51;\n    </dsturl>\n"
                      "    <user> joe </user>\n"
                      "    <pass><![CDATA[ p<&>w ]]></pass>\n"
                      "    <video> <codec> H265 </codec> </video>\n"
                      "  </pusher>\n"
                      "  <pusher><srcurl>b.mp4<!-- the second --></srcurl><dsturl>srt://h:9000?streamid=a&b=c</dsturl>"
                      "<metadata>3</metadata><srtp>1</srtp></pusher>\n"
                      "</config>\n"));
    EXPECT_EQ(diags(), std::vector<std::string>{"W 16: <metadata> 3: 0 or 1 expected, 1 (on) used"});
    ASSERT_EQ(pushers().size(), 2u);
    const PUSHER_CFG* a = pushers()[0];
    EXPECT_STREQ(a->srcurl, "/media/my clip.mp4");
    EXPECT_STREQ(a->dsturl, "rtmp://h/live/a?token=1&b=23");
    EXPECT_STREQ(a->user, "joe");
    EXPECT_STREQ(a->pass, "p<&>w") << "CDATA is trimmed like any value, never decoded";
    EXPECT_EQ(a->video.codec, VIDEO_CODEC_H265);
    const PUSHER_CFG* b = pushers()[1];
    EXPECT_STREQ(b->srcurl, "b.mp4");
    EXPECT_STREQ(b->dsturl, "srt://h:9000?streamid=a&b=c") << "a bare & that is no reference stays as written";
    // Without <video> or <audio>, the second pusher has neither media flag; srtp 1 sets
    // PUSHER_CFG_SRTP.
    EXPECT_EQ(b->flags, PUSHER_CFG_METADATA | PUSHER_CFG_SRTP);
}

// The sample files of the package must stay valid and mean what they say.
TEST_F(ConfigTest, BundledExamplesAreValidWithoutWarnings)
{
    for (const char* name : {"tavrix.cfg", "file-to-srt.cfg", "relay-two-pushers.cfg"}) {
        SCOPED_TRACE(name);
        SetUp();
        // TAVRIX_SOURCE_DIR locates the source tree, so the files are read from its examples
        // directory.
        std::string path = std::string(TAVRIX_SOURCE_DIR "/examples/") + name;
        EXPECT_TRUE(media_read_config(path.c_str()));
        EXPECT_EQ(diags(), std::vector<std::string>{});
        EXPECT_FALSE(pushers().empty());
        TearDown();
    }
}

TEST_F(ConfigTest, SyntaxErrorFails)
{
    // A closing tag that does not match fails the parse without leaving a partial pusher list.
    EXPECT_FALSE(parse("<config><pusher></config>"));
    EXPECT_EQ(g_media_cfg.pushers, nullptr);
    EXPECT_EQ(diags(), std::vector<std::string>{"E 1: expected </pusher>, found </config>"});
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
    EXPECT_EQ(diags(), std::vector<std::string>{"E 0: the file is empty"});
    EXPECT_FALSE(media_read_config(dir.file("absent.cfg").c_str()));
    // The reason is the system's error text for the failed open.
    EXPECT_EQ(diags(), std::vector<std::string>{"E 0: cannot open the file: No such file or directory"});
}

}  // namespace
