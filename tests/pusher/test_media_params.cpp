// The media a session makes itself and its audio parameters.
#include "pusher/media_params.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "base/xml_node.h"
#include "pusher/media_channel.h"

// Each case runs media_build_silence for one codec and channel count and checks the length it
// returns; for G.711 the length grows with channels (1024 for mono, 2048 for stereo, 4096 for
// six), AAC gives a few bytes, and Opus gives none.
TEST(MediaSilence, FramesPerCodec)
{
    // Sized to the largest frame any codec may produce, so no case can overrun it.
    uint8_t out[MEDIA_SILENCE_MAX_BYTES];
    struct Case {
        int codec;
        int channels;
        int len;
        uint8_t fill;  // every byte, 0 = not checked
    };
    const Case cases[] = {
        {AUDIO_CODEC_G711A, 1, 1024, 0xD5},
        {AUDIO_CODEC_G711U, 1, 1024, 0xFF},
        {AUDIO_CODEC_G711U, 2, 2048, 0xFF},
        {AUDIO_CODEC_G711A, 6, 4096, 0xD5},
        {AUDIO_CODEC_AAC, 2, 6, 0},
        {AUDIO_CODEC_AAC, 1, 4, 0},
        {AUDIO_CODEC_OPUS, 2, 0, 0},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so bytes left by the previous case cannot pass the fill check.
        memset(out, 0, sizeof(out));
        int len = media_build_silence(c.codec, c.channels, out);
        EXPECT_EQ(len, c.len) << c.codec << "/" << c.channels;
        // A fill of 0 skips the byte check entirely, because the loop condition fails before the
        // first byte.
        for (int i = 0; c.fill != 0 && i < len; i++) {
            ASSERT_EQ(out[i], c.fill) << c.codec;
        }
    }
    // The AAC mono frame is also compared byte for byte, beyond its length.
    media_build_silence(AUDIO_CODEC_AAC, 1, out);
    EXPECT_EQ(0, memcmp(out, "\x01\x40\x20\x07", 4));
}

TEST(MediaSetAudioParams, DefaultsAndNormalisation)
{
    struct Case {
        // Zero in any configured field means "not configured", and the call's value or a codec
        // default is used instead.
        int cfg_codec, cfg_rate, cfg_channels, cfg_bitrate;  // what the session has
        int codec, rate, channels;                           // the call
        int want_codec, want_rate, want_channels, want_bitrate;
    };
    const Case cases[] = {
        // Nothing configured: the call's values, AAC by default.
        {0, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_AAC, 44100, 2, 0},
        {0, 0, 0, 0, 0, 44100, 2, AUDIO_CODEC_AAC, 44100, 2, 0},
        // Configured values win, channels capped at 2.
        {AUDIO_CODEC_AAC, 22050, 6, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_AAC, 22050, 2, 0},
        // Odd rates go up to the next standard one.
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 50000, 2, AUDIO_CODEC_AAC, 96000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 100000, 2, AUDIO_CODEC_AAC, 48000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 7000, 1, AUDIO_CODEC_AAC, 8000, 1, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 44101, 2, AUDIO_CODEC_AAC, 48000, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 11025, 2, AUDIO_CODEC_AAC, 11025, 2, 0},
        {AUDIO_CODEC_AAC, 0, 0, 0, AUDIO_CODEC_AAC, 96000, 2, AUDIO_CODEC_AAC, 96000, 2, 0},
        // G.711 is 8000 Hz mono whatever the source.
        {AUDIO_CODEC_G711A, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G711A, 8000, 1, 0},
        {AUDIO_CODEC_G711U, 48000, 2, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G711U, 8000, 1, 0},
        {AUDIO_CODEC_G726, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G726, 8000, 1, 16},
        {AUDIO_CODEC_G726, 0, 0, 32, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G726, 8000, 1, 32},
        {AUDIO_CODEC_G722, 0, 0, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_G722, 16000, 1, 0},
        {AUDIO_CODEC_OPUS, 8000, 1, 0, AUDIO_CODEC_AAC, 44100, 2, AUDIO_CODEC_OPUS, 48000, 2, 0},
    };
    // The memset leaves every MEDIA_FORMAT field a case does not set at zero, which reads as "not
    // configured".
    for (const Case& c : cases) {
        MEDIA_FORMAT f;
        memset(&f, 0, sizeof(f));
        f.audio_codec = c.cfg_codec;
        f.samplerate = c.cfg_rate;
        f.channels = c.cfg_channels;
        f.audio_bitrate = c.cfg_bitrate;
        // For example, G.726 with no configured bitrate comes back as 8000 Hz mono at 16, while a
        // configured 32 is kept.
        media_set_audio_params(&f, c.codec, c.rate, c.channels);
        // Names the configured codec, configured rate and call rate in any failure, since several
        // cases share a codec.
        SCOPED_TRACE(testing::Message() << "cfg " << c.cfg_codec << "/" << c.cfg_rate << " call " << c.rate);
        EXPECT_EQ(f.audio_codec, c.want_codec);
        EXPECT_EQ(f.samplerate, c.want_rate);
        EXPECT_EQ(f.channels, c.want_channels);
        EXPECT_EQ(f.audio_bitrate, c.want_bitrate);
    }
}

namespace {

// Walks the node's attribute list in order and returns the data of the first one with this name,
// or NULL when there is none.
const char* attr(XML_NODE* node, const char* name)
{
    for (XML_NODE* a = node->first_attr; a != NULL; a = a->next) {
        if (strcmp(a->name, name) == 0) {
            return a->data;
        }
    }
    return NULL;
}

XML_NODE* child(XML_NODE* node, const char* name)
{
    // Takes a NULL parent, so chained calls such as child(child(...)) stop cleanly; a missing
    // element is recorded as a test failure naming it.
    XML_NODE* c = node ? xml_node_get(node, name) : NULL;
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Runs with a local time zone far from UTC so that local time would show.
class FarTimeZone {
public:
    // Keeps any existing TZ so the destructor can put it back; tzset makes the C library reread
    // TZ, so the change takes effect at once.
    FarTimeZone()
    {
        const char* tz = getenv("TZ");
        had_ = tz != NULL;
        if (had_) {
            old_ = tz;
        }
        // In POSIX TZ syntax a negative offset lies east of UTC, so local time runs 5:30 ahead and
        // any local stamp would differ from the UTC one.
        setenv("TZ", "XYZ-05:30", 1);
        tzset();
    }
    // Restores the previous TZ, or removes it if there was none, then rereads it, so later tests
    // see the original zone.
    ~FarTimeZone()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(MediaBuildEvent, WellFormedDocumentStampedInUtc)
{
    FarTimeZone tz;
    char doc[MEDIA_EVENT_TEXT_SIZE];
    time_t before = time(NULL);
    int len = media_build_event(doc, sizeof(doc), before);
    time_t after = before;
    ASSERT_GT(len, 0);
    std::string text(doc, (size_t)len);
    EXPECT_EQ(strlen(doc), (size_t)len);
    // A buffer exactly as long as the text leaves no byte for the terminator, and the call must
    // refuse it with -1.
    EXPECT_EQ(-1, media_build_event(doc, len, before)) << "no room for the terminator";
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream", 0), 0u) << text;
    // The first white space after the declaration must be the one inside the root tag, before its
    // namespace attribute.
    EXPECT_EQ(text.find_first_of(" \r\n\t", text.find("?>")), text.find(" xmlns:tt")) << "no white space between elements";

    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    // The parser gets a NUL-terminated copy of the text.
    XML_NODE* root = xxx_hxml_parse(buf.data(), (int)text.size());
    ASSERT_NE(root, nullptr) << text;
    EXPECT_STREQ(root->name, "tt:MetadataStream");
    EXPECT_STREQ(attr(root, "xmlns:tt"), "http://www.onvif.org/ver10/schema");
    XML_NODE* notif = child(child(root, "tt:Event"), "wsnt:NotificationMessage");
    ASSERT_NE(notif, nullptr);
    EXPECT_STREQ(attr(notif, "xmlns:wsnt"), "http://docs.oasis-open.org/wsn/b-2");
    XML_NODE* topic = child(notif, "wsnt:Topic");
    ASSERT_NE(topic, nullptr);
    EXPECT_STREQ(attr(topic, "Dialect"), "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet");
    EXPECT_STREQ(topic->data, "tns1:Device/Trigger/DigitalInput");
    XML_NODE* msg = child(child(notif, "wsnt:Message"), "tt:Message");
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(attr(msg, "PropertyOperation"), "Changed");
    XML_NODE* source = child(child(msg, "tt:Source"), "tt:SimpleItem");
    XML_NODE* data = child(child(msg, "tt:Data"), "tt:SimpleItem");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(attr(source, "Name"), "InputToken");
    EXPECT_STREQ(attr(source, "Value"), "DIGIT_INPUT_000");
    EXPECT_STREQ(attr(data, "Name"), "LogicalState");
    EXPECT_STREQ(attr(data, "Value"), "true");

    const char* utc = attr(msg, "UtcTime");
    ASSERT_NE(utc, nullptr);
    // The stamp must end in Z with no offset and no fractional seconds.
    ASSERT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << utc;
    bool matches = false;
    // The expected stamp is formatted with gmtime_r for each second between before and after, and
    // any match passes.
    for (time_t t = before; t <= after; t++) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char want[32];
        strftime(want, sizeof(want), "%Y-%m-%dT%H:%M:%SZ", &tm);
        matches = matches || strcmp(want, utc) == 0;
    }
    EXPECT_TRUE(matches) << utc;
    xml_free_tree(root);
}

// Destinations by scheme, whatever its case; nothing for the others.
TEST(MediaChannelCreate, ByScheme)
{
    // Lists each destination with whether media_channel_create should return a channel; the scheme
    // is matched in any case, and a malformed rtmp address or an empty string gets none.
    const struct {
        const char* dst;
        bool channel;
    } cases[] = {
        {"rtmp://h/live/x", true},  {"RTMP://h/live/x", true},  {"rtmps://h/live/x", true},
        {"rtmpt://h/live/x", true}, {"rtmpe://h/live/x", true}, {"rtmpte://h/live/x", true},
        {"rtmpts://h/live/x", true}, {"srt://h:1?streamid=x", true}, {"SRT://h:1?streamid=x", true},
        {"rtmpx://h/live/x", false}, {"ftp://h/x", false},      {"rtmp:/h", false},
        {"", false},
    };
    for (const auto& c : cases) {
        CMediaChannel* ch = media_channel_create(c.dst);
        EXPECT_EQ(c.channel, ch != NULL) << c.dst;
        // Deleting NULL does nothing, so the cases without a channel need no branch.
        delete ch;
    }
}
