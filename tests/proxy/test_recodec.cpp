// When a pulled medium passes through and when it is transcoded, what the
// sessions are told it will be, and which client pulls which URL.
#include "proxy/proxy_recodec.h"

#include <string.h>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "proxy/media_proxy.h"

namespace {

// The want_* fields are what cfg must hold after the decision, not what was passed in, because
// proxy_video_decision rewrites the configuration in place.
struct VideoCase {
    const char* what;
    bool settings;  // a <video> element
    int codec, width, height;
    double fps;
    int bitrate;
    int want;
    int want_codec, want_width, want_height;
    double want_fps;
};

// The source gives no frame rate (0.0), so rows that set none expect 25 fps in cfg; the audio
// fields let the same source serve the audio table.
const PROXY_SOURCE H264_720P = {VIDEO_CODEC_H264, 1280, 720, 0.0, AUDIO_CODEC_AAC, 48000, 2, 0};

}  // namespace

// Each row sets up one pusher configuration against the 1280x720 H.264 source and checks the
// decision and the values written back into cfg. Zeros are filled in from the source. A bit rate
// or frame rate alone still passes through. Another size or codec transcodes. For example,
// "another width only" asks for 640 x 0 and ends as 640 x 720: the missing height is taken from
// the source unchanged, not scaled to 360.
TEST(RecodecDecision, VideoTable)
{
    const VideoCase cases[] = {
        {"no video element", false, 0, 0, 0, 0, 0, RECODEC_PASS, VIDEO_CODEC_H264, 1280, 720, 25.0},
        {"element with nothing set", true, 0, 0, 0, 0, 0, RECODEC_PASS, VIDEO_CODEC_H264, 1280, 720, 25.0},
        {"the source's own settings", true, VIDEO_CODEC_H264, 1280, 720, 0, 0, RECODEC_PASS, VIDEO_CODEC_H264, 1280,
         720, 25.0},
        {"a bit rate alone", true, VIDEO_CODEC_H264, 0, 0, 0, 500, RECODEC_PASS, VIDEO_CODEC_H264, 1280, 720, 25.0},
        {"a frame rate alone", true, 0, 0, 0, 10.0, 0, RECODEC_PASS, VIDEO_CODEC_H264, 1280, 720, 10.0},
        {"another size", true, VIDEO_CODEC_H264, 320, 180, 0, 0, RECODEC_TRANSCODE, VIDEO_CODEC_H264, 320, 180, 25.0},
        {"another width only", true, 0, 640, 0, 0, 0, RECODEC_TRANSCODE, VIDEO_CODEC_H264, 640, 720, 25.0},
        {"another codec", true, VIDEO_CODEC_H265, 0, 0, 0, 0, RECODEC_TRANSCODE, VIDEO_CODEC_H265, 1280, 720, 25.0},
    };
    for (const VideoCase& c : cases) {
        MEDIA_PROXY_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        // Only rows with settings mark an output video element; the others keep flags at zero from
        // the memset.
        if (c.settings) {
            cfg.flags = PROXY_CFG_OUTPUT;
            cfg.mediaFlags = PROXY_MEDIA_VIDEO;
        }
        cfg.videoCodec = c.codec;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.fps = c.fps;
        cfg.videoBitrate = c.bitrate;
        // The decision is checked first, then each rewritten cfg field, each tagged with the row's
        // name so a failure names its case.
        EXPECT_EQ(c.want, proxy_video_decision(&cfg, &H264_720P)) << c.what;
        EXPECT_EQ(c.want_codec, cfg.videoCodec) << c.what;
        EXPECT_EQ(c.want_width, cfg.width) << c.what;
        EXPECT_EQ(c.want_height, cfg.height) << c.what;
        EXPECT_DOUBLE_EQ(c.want_fps, cfg.fps) << c.what;
    }
}

// A source whose height is still 0 (no SPS parsed) must leave the decision open; once the size is
// known, a width of 320 against 1280 transcodes.
TEST(RecodecDecision, VideoWaitsForTheSizeAndTakesTheSourceRate)
{
    MEDIA_PROXY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.flags = PROXY_CFG_OUTPUT;
    cfg.mediaFlags = PROXY_MEDIA_VIDEO;
    cfg.width = 320;
    PROXY_SOURCE src = H264_720P;
    src.height = 0;
    EXPECT_EQ(RECODEC_UNDECIDED, proxy_video_decision(&cfg, &src)) << "frames before the SPS cannot decide";
    src.height = 720;
    src.fps = 30.0;
    // With the pusher giving no rate, the source's 30 fps replaces the 25 that a rateless source
    // would yield.
    EXPECT_EQ(RECODEC_TRANSCODE, proxy_video_decision(&cfg, &src));
    EXPECT_DOUBLE_EQ(30.0, cfg.fps) << "the source's rate where the pusher gives none";
}

// Unlike video, a changed rate or channel count alone transcodes, as in the "another rate" and
// "mono" rows.
TEST(RecodecDecision, AudioTable)
{
    struct Case {
        const char* what;
        bool settings;
        int codec, rate, channels, bitrate;
        int want;
        int want_codec, want_rate, want_channels;
    };
    const Case cases[] = {
        {"no audio element", false, AUDIO_CODEC_G711A, 8000, 1, 0, RECODEC_PASS, AUDIO_CODEC_AAC, 48000, 2},
        {"element with nothing set", true, 0, 0, 0, 0, RECODEC_PASS, AUDIO_CODEC_AAC, 48000, 2},
        {"same codec, rate, channels", true, AUDIO_CODEC_AAC, 48000, 2, 0, RECODEC_PASS, AUDIO_CODEC_AAC, 48000, 2},
        {"a bit rate alone", true, AUDIO_CODEC_AAC, 0, 0, 64, RECODEC_PASS, AUDIO_CODEC_AAC, 48000, 2},
        {"another rate", true, AUDIO_CODEC_AAC, 44100, 0, 0, RECODEC_TRANSCODE, AUDIO_CODEC_AAC, 44100, 2},
        {"mono", true, 0, 0, 1, 0, RECODEC_TRANSCODE, AUDIO_CODEC_AAC, 48000, 1},
        {"another codec", true, AUDIO_CODEC_G711U, 8000, 1, 0, RECODEC_TRANSCODE, AUDIO_CODEC_G711U, 8000, 1},
    };
    for (const Case& c : cases) {
        MEDIA_PROXY_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        // Without this flag the pusher's values are ignored. In "no audio element", G.711 A-law at
        // 8000 Hz mono is overwritten by the source's AAC, 48000 Hz, stereo, and the result is a
        // pass.
        if (c.settings) {
            cfg.flags = PROXY_CFG_OUTPUT;
            cfg.mediaFlags = PROXY_MEDIA_AUDIO;
        }
        cfg.audioCodec = c.codec;
        cfg.sampleRate = c.rate;
        cfg.channels = c.channels;
        cfg.audioBitrate = c.bitrate;
        EXPECT_EQ(c.want, proxy_audio_decision(&cfg, &H264_720P)) << c.what;
        EXPECT_EQ(c.want_codec, cfg.audioCodec) << c.what;
        EXPECT_EQ(c.want_rate, cfg.sampleRate) << c.what;
        EXPECT_EQ(c.want_channels, cfg.channels) << c.what;
    }
}

// Checks which client kind each URL scheme maps to and whether it asks for probing. Only the
// HTTP(S) MJPEG rows expect probe true. WebSocket URLs go to the RTSP client, the scheme is
// matched case-insensitively, and unknown schemes and plain paths get PROXY_CLIENT_NONE.
TEST(ProxyClientKind, EverySchemeOfTheNetworkSource)
{
    struct Case {
        const char* url;
        int kind;
        bool probe;
    };
    const Case cases[] = {
        {"rtsp://cam/live", PROXY_CLIENT_RTSP, false},
        {"RTSP://cam/live", PROXY_CLIENT_RTSP, false},
        {"http://cam/video.mjpg", PROXY_CLIENT_MJPEG, true},
        {"https://cam/video.mjpg", PROXY_CLIENT_MJPEG, true},
        {"ws://cam/live", PROXY_CLIENT_RTSP, false},
        {"wss://cam/live", PROXY_CLIENT_RTSP, false},
        {"rtmp://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmpt://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmps://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmpe://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmpfp://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmpte://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"rtmpts://srv/app/s", PROXY_CLIENT_RTMP, false},
        {"srt://srv:9000?streamid=a", PROXY_CLIENT_SRT, false},
        {"udp://srv:9000", PROXY_CLIENT_NONE, false},
        {"/media/file.mp4", PROXY_CLIENT_NONE, false},
    };
    for (const Case& c : cases) {
        // Starting at true means a row expecting false shows that proxy_client_kind writes the
        // flag rather than leaving it untouched.
        bool probe = true;
        EXPECT_EQ(c.kind, proxy_client_kind(c.url, &probe)) << c.url;
        EXPECT_EQ(c.probe, probe) << c.url;
    }
}

// Pushers share a pull exactly when they would receive the same frames.
TEST(ProxyKey, SameSourceAndSettingsShareNothingElseDoes)
{
    // The memset keeps every field not set below at zero, so a and its copy b differ only where
    // the test changes them.
    MEDIA_PROXY_CFG a;
    memset(&a, 0, sizeof(a));
    snprintf(a.url, sizeof(a.url), "rtsp://cam/1");
    a.flags = PROXY_CFG_OUTPUT;
    a.mediaFlags = PROXY_MEDIA_VIDEO;
    a.videoCodec = VIDEO_CODEC_H264;
    MEDIA_PROXY_CFG b = a;
    char ka[PROXY_KEY_SIZE];
    char kb[PROXY_KEY_SIZE];
    media_proxy_make_key(&a, ka, sizeof(ka));
    media_proxy_make_key(&b, kb, sizeof(kb));
    EXPECT_STREQ(ka, kb);
    // Changing one output setting must change the key, because the shared proxy would then deliver
    // different frames.
    b.width = 320;
    media_proxy_make_key(&b, kb, sizeof(kb));
    EXPECT_STRNE(ka, kb) << "other output settings, other frames";
    // Reset b to a full copy so that only the URL differs in the last check.
    b = a;
    snprintf(b.url, sizeof(b.url), "rtsp://cam/2");
    media_proxy_make_key(&b, kb, sizeof(kb));
    EXPECT_STRNE(ka, kb) << "another source is never shared";
}
