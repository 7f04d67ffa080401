// What the RTSP channel announces for each codec (payload types, RTP clocks,
// the G.726 rate actually sent, G.722's 8000 Hz clock), which formats and
// URLs it takes, and that rtsp:// in any case reaches it.
#include "pusher/channel_rtsp.h"

#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/media_types.h"

namespace {

// Builds an audio-only format on a zeroed MEDIA_FORMAT, so every field not set here reads 0.
// Bitrate defaults to 0; only the G.726 cases pass one (16 to 40), and that value picks the name
// in their rtpmap line.
MEDIA_FORMAT audio(int codec, int rate, int channels, int bitrate = 0)
{
    MEDIA_FORMAT f;
    memset(&f, 0, sizeof(f));
    f.media = MEDIA_HAS_AUDIO;
    f.audio_codec = codec;
    f.samplerate = rate;
    f.channels = channels;
    f.audio_bitrate = bitrate;
    return f;
}

// Each case checks the SDP line and also the payload type and clock that rtsp_audio_codec_map
// returns, so the two functions must agree.
TEST(ChannelRtspDescription, AudioRtpmapsAndClocks)
{
    struct Case {
        MEDIA_FORMAT f;
        const char* rtpmap;
        int pt;
        uint32_t clock;
    } cases[] = {
        {audio(AUDIO_CODEC_G711A, 8000, 1), "a=rtpmap:8 PCMA/8000/1", 8, 8000},
        {audio(AUDIO_CODEC_G711U, 8000, 1), "a=rtpmap:0 PCMU/8000/1", 0, 8000},
        {audio(AUDIO_CODEC_AAC, 44100, 2), "a=rtpmap:97 MPEG4-GENERIC/44100/2", 97, 44100},
        // Samples at 16 kHz, RTP clock at 8 kHz (RFC 3551 §4.5.2).
        {audio(AUDIO_CODEC_G722, 16000, 1), "a=rtpmap:9 G722/8000", 9, 8000},
        // The name carries the rate actually sent (RFC 3551 §4.5.4).
        {audio(AUDIO_CODEC_G726, 8000, 1, 16), "a=rtpmap:97 G726-16/8000", 97, 8000},
        {audio(AUDIO_CODEC_G726, 8000, 1, 24), "a=rtpmap:97 G726-24/8000", 97, 8000},
        {audio(AUDIO_CODEC_G726, 8000, 1, 32), "a=rtpmap:97 G726-32/8000", 97, 8000},
        {audio(AUDIO_CODEC_G726, 8000, 1, 40), "a=rtpmap:97 G726-40/8000", 97, 8000},
        {audio(AUDIO_CODEC_OPUS, 48000, 2), "a=rtpmap:97 opus/48000/2", 97, 48000},
    };
    for (const Case& c : cases) {
        char line[128];
        // The ASSERT ends the whole test at the first codec whose line fails, and the streamed
        // rtpmap names that codec.
        ASSERT_TRUE(rtsp_audio_rtpmap(&c.f, line, sizeof(line))) << c.rtpmap;
        EXPECT_STREQ(c.rtpmap, line);
        // The map takes only the codec and the sample rate. All four G.726 bitrates therefore
        // expect the same 97 and 8000, and G.722 at 16000 Hz expects an 8000 clock.
        RTSP_CODEC_MAP m = rtsp_audio_codec_map(c.f.audio_codec, c.f.samplerate);
        EXPECT_EQ(c.pt, m.pt) << c.rtpmap;
        EXPECT_EQ(c.clock, m.clock_rate) << c.rtpmap;
    }
}

// Every video codec expects a 90000 clock; JPEG uses payload type 26 and the others 96.
TEST(ChannelRtspDescription, VideoRtpmaps)
{
    struct Case {
        int codec;
        const char* rtpmap;
    } cases[] = {
        {VIDEO_CODEC_H264, "a=rtpmap:96 H264/90000"},
        {VIDEO_CODEC_H265, "a=rtpmap:96 H265/90000"},
        {VIDEO_CODEC_MP4, "a=rtpmap:96 MP4V-ES/90000"},
        {VIDEO_CODEC_JPEG, "a=rtpmap:26 JPEG/90000"},
    };
    for (const Case& c : cases) {
        MEDIA_FORMAT f;
        memset(&f, 0, sizeof(f));
        f.media = MEDIA_HAS_VIDEO;
        f.video_codec = c.codec;
        char line[128];
        ASSERT_TRUE(rtsp_video_rtpmap(&f, line, sizeof(line)));
        EXPECT_STREQ(c.rtpmap, line);
    }
}

TEST(ChannelRtsp, FormatsUrlsAndSchemes)
{
    CRtspChannel ch;
    char why[200];
    MEDIA_FORMAT f = audio(AUDIO_CODEC_G726, 8000, 1, 16);
    f.media |= MEDIA_HAS_VIDEO;
    f.video_codec = VIDEO_CODEC_JPEG;
    // G.726 audio together with JPEG video is accepted.
    EXPECT_TRUE(ch.canCarry(&f, why, sizeof(why)));
    // Video stays JPEG, so the refusal and its reason come from the unknown audio codec alone.
    f.audio_codec = 99;
    EXPECT_FALSE(ch.canCarry(&f, why, sizeof(why)));
    EXPECT_NE(nullptr, strstr(why, "codec 99"));
    // Silence counts as audio.
    f.media = MEDIA_SILENT_AUDIO;
    // The assignment above replaced all flags, so video is dropped and only the AAC audio is
    // checked.
    f.audio_codec = AUDIO_CODEC_AAC;
    EXPECT_TRUE(ch.canCarry(&f, why, sizeof(why)));
    // Metadata is carried by this kind of destination.
    EXPECT_TRUE(ch.carriesMetadata());

    // User info with a colon and a port is accepted, and the scheme matches in any letter case. An
    // empty host or a slash inside the password is refused.
    EXPECT_TRUE(ch.acceptsUrl("rtsp://u:p@cam:8554/live", why, sizeof(why)));
    EXPECT_TRUE(ch.acceptsUrl("RTSP://cam/live", why, sizeof(why)));
    EXPECT_FALSE(ch.acceptsUrl("rtsp:///live", why, sizeof(why)));
    EXPECT_FALSE(ch.acceptsUrl("rtsp://u:pa/ss@cam/live", why, sizeof(why)));

    for (const char* url : {"rtsp://cam/a", "RTSP://cam/a", "Rtsp://cam/a"}) {
        // media_channel_create picks the channel type from the scheme. unique_ptr deletes each
        // channel, and dynamic_cast yields null unless the channel is an RTSP one.
        std::unique_ptr<CMediaChannel> c(media_channel_create(url));
        EXPECT_NE(nullptr, dynamic_cast<CRtspChannel*>(c.get())) << url;
    }
    EXPECT_EQ(nullptr, media_channel_create("rtsps://cam/a"));
}

}  // namespace
