/*
 * Tests the RTSP client's handling of session descriptions in both directions. To read, an answer
 * is fed through a test client whose message callback pulls track controls, tracks, codecs and the
 * broadcast flag out of the parsed message; the tests then query payload types, format parameters
 * and codec parameter sets from the client state. To write, track slots are filled by hand,
 * rtsp_build_sdp renders them, and body_text turns the result into wire text, which
 * build-then-read tests feed to a fresh client. Base64 and hex helpers decode the expected
 * parameter sets, and with_start_code gives them the start-code form the client hands out.
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/media_types.h"
#include "media/sdp_fmtp.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_sdp.h"
#include "rtsp/rtsp_srtp.h"
#include "req_test_util.h"
#include "rtsp_msg_test_util.h"
#include "support/log_capture.h"

namespace {

using msg_test::Client;
using msg_test::fixture;
using Bytes = std::vector<uint8_t>;

// Adds nothing to msg_test::PoolTest; every TEST_F here runs under that fixture, and build takes
// its message buffers with rtsp_get_msg_buf.
class RtspSdpTest : public msg_test::PoolTest {};

// What the DESCRIBE handling of the client reads besides the tracks.
struct Described {
    // Starts at -2 so that a result of 0 can only come from the feed call.
    int fed = -2;
    // True only if the callback ran and rtsp_read_sdp_media accepted the message; an answer that
    // never reaches the callback leaves it false.
    bool read = false;
    bool broadcast = false;
};

// Hands an answer to the parser and reads it as the client reads a DESCRIBE
// answer: the controls of the three media, then tracks and codecs.
Described describe_answer(Client& cl, const std::string& answer)
{
    Described d;
    // The callback captures d by reference, which is why it is cleared again before d is returned.
    cl.on_msg = [&](RCUA* r, RTSP_MSG* msg) {
        // The index into this array is the track slot, so video controls go to slot 0, audio to
        // slot 1 and application to slot 2.
        const char* media[3] = {"video", "audio", "application"};
        for (int i = 0; i < 3; i++) {
            // Each control is written into its slot with the slot's own size as the bound.
            rtsp_get_track_ctl(msg, r->tracks[i].ctl, sizeof(r->tracks[i].ctl), media[i], NULL);
        }
        d.read = rtsp_read_sdp_media(r, msg);
        d.broadcast = rtsp_sdp_is_broadcast(msg);
    };
    d.fed = cl.feed(answer);
    // Later feeds or callbacks in the same test must not write into a Described that no longer
    // exists.
    cl.on_msg = nullptr;
    return d;
}

std::string answer_with(const std::string& sdp)
{
    // Content-Length comes from the body size: a 30-byte description gives "Content-Length: 30",
    // so the parser takes exactly the description as body.
    return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

Described describe(Client& cl, const std::string& sdp)
{
    return describe_answer(cl, answer_with(sdp));
}

Bytes b64(const char* text)
{
    // 512 bytes bounds the decoded size, which is ample for the parameter sets used here.
    Bytes out(512);
    int n = base64_decode(text, (unsigned)strlen(text), out.data(), (unsigned)out.size());
    // A failed decode (zero or negative) gives an empty vector, so comparisons fail cleanly
    // instead of reading stale bytes.
    out.resize(n > 0 ? n : 0);
    return out;
}

Bytes with_start_code(const Bytes& unit)
{
    // The buffer is zero-filled and byte 3 is set to 1, giving the 00 00 00 01 start code; a
    // two-byte unit ab cd becomes the six bytes 00 00 00 01 ab cd.
    Bytes out(4 + unit.size(), 0);
    out[3] = 1;
    for (size_t i = 0; i < unit.size(); i++) {
        out[4 + i] = unit[i];
    }
    return out;
}

// The codecs and audio format a reader derived from a description.
void expect_media(const RCUA* r, int v_codec, int a_codec, int rate, int channels, int bits)
{
    EXPECT_EQ(v_codec, r->v_codec);
    EXPECT_EQ(a_codec, r->a_codec);
    EXPECT_EQ(rate, r->a_samplerate);
    EXPECT_EQ(channels, r->a_channels);
    EXPECT_EQ(bits, r->a_bits);
}

// Collects the frames the client delivers through its video callback; the
// parameter sets of a description carry timestamp 0 and sequence 0.
void collect_video(Client& cl, std::vector<Bytes>* frames)
{
    cl->video_cb = [](uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
        EXPECT_EQ(0u, ts);
        EXPECT_EQ(0, seq);
        ((std::vector<Bytes>*)user)->emplace_back(data, data + len);
    };
    cl->user_data = frames;
}

// The body lines of a built message as they go on the wire.
std::string body_text(RTSP_MSG* msg)
{
    // Pairs with an empty key are written as they stand; any other pair becomes key=value, so
    // ("m", "video 0 RTP/AVP 96") renders as "m=video 0 RTP/AVP 96\r\n".
    std::string out;
    for (const auto& l : msg_test::lines_of(&msg->sdp_ctx)) {
        out += l.first.empty() ? l.second + "\r\n" : l.first + "=" + l.second + "\r\n";
    }
    return out;
}

void set_server_v4(RCUA* r, const char* ip)
{
    // With hasV4 set, the builder writes IN IP4 with this address in the o= and c= lines, as
    // AnnounceDescriptionText expects.
    r->server_addr.hasV4 = 1;
    r->server_addr.addr4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &r->server_addr.addr4.sin_addr);
}

void set_track(RTSP_TRACK* t, const char* ctl, int pt, const std::string& rtpmap, const char* fmtp)
{
    snprintf(t->ctl, sizeof(t->ctl), "%s", ctl);
    // Exactly one payload type is set; tests that want more raise pt_num and fill pt afterwards.
    t->pt_num = 1;
    t->pt[0] = (uint8_t)pt;
    // The rtpmap goes to slot 0 and the fmtp to slot 1; other slots keep whatever they held.
    snprintf(t->a_lines[0], RTSP_A_LINE_SIZE, "%s", rtpmap.c_str());
    if (fmtp != NULL) {
        snprintf(t->a_lines[1], RTSP_A_LINE_SIZE, "%s", fmtp);
    }
}

std::string build(RCUA* r, bool* ok = NULL)
{
    RTSP_MSG* msg = rtsp_get_msg_buf();
    EXPECT_NE(nullptr, msg);
    if (msg == NULL) {
        return "";
    }
    // The body is rendered even when building fails, so callers that only check ok still get text.
    bool built = rtsp_build_sdp(r, msg);
    if (ok != NULL) {
        *ok = built;
    }
    std::string text = body_text(msg);
    rtsp_free_msg(msg);
    return text;
}

// Parameter sets recorded from GStreamer's x264 stream and ffmpeg's x265
// and MPEG-4 streams (fixtures gst_describe.txt, ffmpeg_h265_opus.sdp,
// ffmpeg_mpeg4_pcma.sdp).
const char kGstSps[] = "Z0LAFdkBQfsBagwMDUoAAAMAAgAAAwBlHixckA==";
const char kGstPps[] = "aMuMsg==";
const char kVps[] = "QAEMAf//AWAAAAMAkAAAAwAAAwA8lZgJ";
const char kSps265[] = "QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZZWaSTK8BaAgAAAwACAAADADIQ";
const char kPps265[] = "RAHBcrRiQA==";
// Hex text, two digits per byte, turned into bytes by hex().
const char kMp4Config[] =
    "000001B001000001B58913000001000000012000C48D8800CD0A041E1443000001B24C61766335392E33372E313030";

Bytes hex(const char* text)
{
    // strlen/2 + 1 bytes is enough room for any valid even-length text: "0aFf" gets 3 bytes,
    // decodes to 2 and is resized to 2. Odd or non-hex text yields a negative result and so an
    // empty vector.
    Bytes out(strlen(text) / 2 + 1);
    int n = rtsp_hex_decode(text, out.data(), (int)out.size());
    out.resize(n > 0 ? n : 0);
    return out;
}

TEST_F(RtspSdpTest, RecordedGstreamerDescription)
{
    Client cl;
    Described d = describe_answer(cl, fixture("gst_describe.txt"));
    ASSERT_EQ(0, d.fed);
    ASSERT_TRUE(d.read);
    EXPECT_TRUE(d.broadcast);
    RCUA* r = cl.get();

    EXPECT_STREQ("stream=0", r->tracks[0].ctl);
    EXPECT_STREQ("stream=1", r->tracks[1].ctl);
    // The recording has no application media, so slot 2 gets neither a control nor payload types.
    EXPECT_STREQ("", r->tracks[2].ctl);
    EXPECT_EQ(0, r->tracks[2].pt_num);
    ASSERT_EQ(1, r->tracks[0].pt_num);
    EXPECT_EQ(96, r->tracks[0].pt[0]);
    EXPECT_EQ(97, r->tracks[1].pt[0]);

    EXPECT_EQ(VIDEO_CODEC_H264, r->v_codec);
    EXPECT_EQ(AUDIO_CODEC_AAC, r->a_codec);
    EXPECT_EQ(44100, r->a_samplerate);
    EXPECT_EQ(2, r->a_channels);

    // Nine lines follow the video media line; the slots keep the first eight.
    const char* video_lines[8] = {
        "c=IN IP4 0.0.0.0",
        "b=AS:2097",
        "a=rtpmap:96 H264/90000",
        "a=framerate:25",
        ("a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdkBQfsBagwMDUoAAAMAAgAAAwBlHixckA==,"
         "aMuMsg==;profile-level-id=42c015;level-asymmetry-allowed=1"),
        "a=control:stream=0",
        "a=ts-refclk:local",
        "a=mediaclk:sender"};
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(video_lines[i], r->tracks[0].a_lines[i]) << i;
    }

    char fmtp[RTSP_A_LINE_SIZE];
    int pt = 0;
    ASSERT_TRUE(rtsp_get_video_fmtp(r, "H264/90000", &pt, fmtp, sizeof(fmtp)));
    EXPECT_EQ(96, pt);
    EXPECT_STREQ(video_lines[4] + strlen("a=fmtp:96 "), fmtp);

    uint8_t sps[256], pps[256];
    int sps_len = 0, pps_len = 0;
    // Both sets come back with a start code in front, ready for the video callback.
    ASSERT_TRUE(rtsp_get_h264_params(r, sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len));
    EXPECT_EQ(with_start_code(b64(kGstSps)), Bytes(sps, sps + sps_len));
    EXPECT_EQ(with_start_code(b64(kGstPps)), Bytes(pps, pps + pps_len));

    ASSERT_TRUE(rtsp_load_aac_config(r));
    EXPECT_EQ(Bytes({0x12, 0x10, 0x56, 0xe5, 0x00}),
              Bytes(r->aac_config, r->aac_config + r->aac_config_len));
    EXPECT_EQ(13, r->aac_sizelength);
    EXPECT_EQ(3, r->aac_indexlength);
    EXPECT_EQ(3, r->aac_indexdeltalength);
    free(r->aac_config);
}

// Descriptions ffmpeg writes for its RTP outputs, one per codec pair.
struct FfmpegCase {
    const char* file;
    int v_codec;
    int a_codec;
    int rate;
    int channels;
    int bits;
};

// bits stays 0 for every codec except G.726, where the 32 kbit/s rate at 8000 samples per second
// gives 4 bits per sample.
const FfmpegCase kFfmpeg[] = {
    {"ffmpeg_h264_aac.sdp", VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100, 2, 0},
    {"ffmpeg_h265_opus.sdp", VIDEO_CODEC_H265, AUDIO_CODEC_OPUS, 48000, 2, 0},
    {"ffmpeg_mpeg4_pcma.sdp", VIDEO_CODEC_MP4, AUDIO_CODEC_G711A, 8000, 1, 0},
    {"ffmpeg_mjpeg_pcmu.sdp", VIDEO_CODEC_JPEG, AUDIO_CODEC_G711U, 8000, 1, 0},
    {"ffmpeg_g722.sdp", VIDEO_CODEC_NONE, AUDIO_CODEC_G722, 16000, 1, 0},
    // ffmpeg names its G.726 "AAL2-G726-32": 32 kbit/s, 4 bits per sample.
    {"ffmpeg_g726.sdp", VIDEO_CODEC_NONE, AUDIO_CODEC_G726, 8000, 1, 4},
};

TEST_F(RtspSdpTest, FfmpegDescriptionsGiveCodecsAndClocks)
{
    for (const FfmpegCase& c : kFfmpeg) {
        SCOPED_TRACE(c.file);
        Client cl;
        Described d = describe(cl, fixture(c.file));
        ASSERT_EQ(0, d.fed);
        ASSERT_TRUE(d.read);
        EXPECT_FALSE(d.broadcast);
        expect_media(cl.get(), c.v_codec, c.a_codec, c.rate, c.channels, c.bits);
        // Audio-only recordings leave the video slot without a payload type; every other recording
        // has exactly one.
        EXPECT_EQ(c.v_codec != VIDEO_CODEC_NONE, cl->tracks[0].pt_num == 1);
        EXPECT_EQ(1, cl->tracks[1].pt_num);
    }
}

TEST_F(RtspSdpTest, FfmpegH264AndAacParameters)
{
    Client cl;
    ASSERT_TRUE(describe(cl, fixture("ffmpeg_h264_aac.sdp")).read);
    // The remote ports come straight from the port field of each m= line.
    EXPECT_EQ(47509, cl->tracks[0].r_port);
    EXPECT_EQ(50879, cl->tracks[1].r_port);

    std::vector<Bytes> frames;
    collect_video(cl, &frames);
    // The return value counts the sets that were delivered, one callback call each.
    EXPECT_EQ(2, rtsp_send_h264_params(cl.get()));
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(with_start_code(b64("Z0LADdkBQfsBEAAAAwAQAAADAyDxQqSA")), frames[0]);
    EXPECT_EQ(with_start_code(b64("aMuDyyA=")), frames[1]);

    // ffmpeg writes "; config=" with a blank and upper-case hex.
    ASSERT_TRUE(rtsp_load_aac_config(cl.get()));
    EXPECT_EQ(Bytes({0x12, 0x10, 0x56, 0xe5, 0x00}),
              Bytes(cl->aac_config, cl->aac_config + cl->aac_config_len));
    free(cl->aac_config);
}

TEST_F(RtspSdpTest, FfmpegH265ParametersInOrder)
{
    Client cl;
    ASSERT_TRUE(describe(cl, fixture("ffmpeg_h265_opus.sdp")).read);
    uint8_t vps[128], sps[128], pps[128];
    int vps_len = 0, sps_len = 0, pps_len = 0;
    // The argument order is SPS, PPS, VPS, while the expected output order lists VPS first.
    ASSERT_TRUE(rtsp_get_h265_params(cl.get(), sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len,
                                     vps, sizeof(vps), &vps_len));
    EXPECT_EQ(with_start_code(b64(kVps)), Bytes(vps, vps + vps_len));
    EXPECT_EQ(with_start_code(b64(kSps265)), Bytes(sps, sps + sps_len));
    EXPECT_EQ(with_start_code(b64(kPps265)), Bytes(pps, pps + pps_len));

    // Too small a buffer fails rather than cutting a set.
    EXPECT_FALSE(rtsp_get_h265_params(cl.get(), sps, 10, &sps_len, pps, sizeof(pps), &pps_len, vps,
                                      sizeof(vps), &vps_len));

    std::vector<Bytes> frames;
    collect_video(cl, &frames);
    EXPECT_EQ(3, rtsp_send_h265_params(cl.get()));
    ASSERT_EQ(3u, frames.size());
    // H.265 NAL unit types 32, 33 and 34 are VPS, SPS and PPS. The type sits in bits 1 to 6 of the
    // first header byte, found at index 4 behind the start code: a byte of 0x42 gives (0x42 >> 1)
    // & 0x3f = 33.
    const int types[3] = {32, 33, 34};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(types[i], (frames[i][4] >> 1) & 0x3f) << i;
    }
}

TEST_F(RtspSdpTest, FfmpegMpeg4Config)
{
    Client cl;
    ASSERT_TRUE(describe(cl, fixture("ffmpeg_mpeg4_pcma.sdp")).read);
    ASSERT_TRUE(rtsp_load_mp4_config(cl.get()));
    EXPECT_EQ(hex(kMp4Config), Bytes(cl->mp4_config, cl->mp4_config + cl->mp4_config_len));
    // The configuration opens with 00 00 01 B0, the MPEG-4 visual object sequence start code.
    EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0xb0}), Bytes(cl->mp4_config, cl->mp4_config + 4));
    free(cl->mp4_config);
}

// Build-then-read: what the publishing side announces is read back the same
// by the pulling side, for every codec the owner can announce.
struct RoundTrip {
    const char* name;
    int v_pt;
    const char* v_rtpmap;
    int a_pt;
    const char* a_rtpmap;
    int v_codec;
    int a_codec;
    int rate;
    int channels;
    int bits;
};

// The PCMU case uses 16000/2 to show that rate and channels come from the rtpmap rather than
// static defaults. G722 is announced at its RTP clock of 8000, yet the reader reports the codec's
// 16000 sampling rate.
const RoundTrip kRoundTrips[] = {
    {"h264+aac", 96, "H264/90000", 97, "MPEG4-GENERIC/44100/2", VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100,
     2, 0},
    {"h265+opus", 96, "H265/90000", 97, "opus/48000/2", VIDEO_CODEC_H265, AUDIO_CODEC_OPUS, 48000, 2, 0},
    {"mp4v+pcma", 96, "MP4V-ES/90000", 8, "PCMA/8000/1", VIDEO_CODEC_MP4, AUDIO_CODEC_G711A, 8000, 1, 0},
    {"jpeg+pcmu", 26, "JPEG/90000", 0, "PCMU/16000/2", VIDEO_CODEC_JPEG, AUDIO_CODEC_G711U, 16000, 2, 0},
    {"h264+g726", 96, "H264/90000", 97, "G726-32/8000/1", VIDEO_CODEC_H264, AUDIO_CODEC_G726, 8000, 1,
     4},
    {"h265+g722", 96, "H265/90000", 9, "G722/8000", VIDEO_CODEC_H265, AUDIO_CODEC_G722, 16000, 1, 0},
};

char* video_fmtp(int codec, int pt)
{
    Bytes sps = b64(kGstSps), pps = b64(kGstPps);
    Bytes vps = b64(kVps), sps5 = b64(kSps265), pps5 = b64(kPps265);
    Bytes cfg = hex(kMp4Config);
    switch (codec) {
    case VIDEO_CODEC_H264:
        return sdp_h264_fmtp_ps(pt, sps.data(), (int)sps.size(), pps.data(), (int)pps.size());
    case VIDEO_CODEC_H265:
        return sdp_h265_fmtp_ps(pt, vps.data(), (int)vps.size(), sps5.data(), (int)sps5.size(),
                                pps5.data(), (int)pps5.size());
    case VIDEO_CODEC_MP4:
        return sdp_mpeg4_fmtp(pt, cfg.data(), (int)cfg.size());
    default:
        return NULL;
    }
}

TEST_F(RtspSdpTest, BuildThenReadEveryCodec)
{
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        Client push;
        set_server_v4(push.get(), "127.0.0.1");
        char* vf = video_fmtp(c.v_codec, c.v_pt);
        const uint8_t aac_cfg[2] = {0x12, 0x10};
        // Only AAC gets format parameters on the audio track; every other audio codec leaves slot
        // 1 without an fmtp line.
        char* af = c.a_codec == AUDIO_CODEC_AAC ? sdp_aac_fmtp(c.a_pt, aac_cfg, 2) : NULL;
        set_track(&push->tracks[0], "realvideo", c.v_pt,
                  "a=rtpmap:" + std::to_string(c.v_pt) + " " + c.v_rtpmap, vf);
        set_track(&push->tracks[1], "realaudio", c.a_pt,
                  "a=rtpmap:" + std::to_string(c.a_pt) + " " + c.a_rtpmap, af);
        // The application slot carries a metadata track, so the controls of all three slots are
        // read back.
        set_track(&push->tracks[2], "metadata", 107, "a=rtpmap:107 vnd.onvif.metadata/90000", NULL);
        bool built = false;
        std::string sdp = build(push.get(), &built);
        ASSERT_TRUE(built);

        Client pull;
        Described d = describe(pull, sdp);
        ASSERT_TRUE(d.read);
        expect_media(pull.get(), c.v_codec, c.a_codec, c.rate, c.channels, c.bits);
        EXPECT_STREQ("realvideo", pull->tracks[0].ctl);
        EXPECT_STREQ("realaudio", pull->tracks[1].ctl);
        EXPECT_STREQ("metadata", pull->tracks[2].ctl);
        EXPECT_EQ(107, pull->tracks[2].pt[0]);

        // The fmtp text comes back without a character lost or added.
        char fmtp[RTSP_A_LINE_SIZE];
        int pt = 0;
        if (vf != NULL) {
            ASSERT_TRUE(rtsp_get_video_fmtp(pull.get(), c.v_rtpmap, &pt, fmtp, sizeof(fmtp)));
            EXPECT_EQ(c.v_pt, pt);
            // strchr skips the "a=fmtp:<pt> " prefix, leaving the text the reader returns.
            EXPECT_STREQ(strchr(vf, ' ') + 1, fmtp);
        }
        uint8_t a[256], b[256], v[256];
        int al = 0, bl = 0, vl = 0;
        if (c.v_codec == VIDEO_CODEC_H264) {
            ASSERT_TRUE(rtsp_get_h264_params(pull.get(), a, sizeof(a), &al, b, sizeof(b), &bl));
            EXPECT_EQ(with_start_code(b64(kGstSps)), Bytes(a, a + al));
            EXPECT_EQ(with_start_code(b64(kGstPps)), Bytes(b, b + bl));
        } else if (c.v_codec == VIDEO_CODEC_H265) {
            ASSERT_TRUE(rtsp_get_h265_params(pull.get(), a, sizeof(a), &al, b, sizeof(b), &bl, v,
                                             sizeof(v), &vl));
            // Only the VPS is compared here; the order of all three sets is checked in
            // FfmpegH265ParametersInOrder.
            EXPECT_EQ(with_start_code(b64(kVps)), Bytes(v, v + vl));
        } else if (c.v_codec == VIDEO_CODEC_MP4) {
            ASSERT_TRUE(rtsp_load_mp4_config(pull.get()));
            EXPECT_EQ(hex(kMp4Config), Bytes(pull->mp4_config, pull->mp4_config + pull->mp4_config_len));
            free(pull->mp4_config);
        }
        if (c.a_codec == AUDIO_CODEC_AAC) {
            ASSERT_TRUE(rtsp_load_aac_config(pull.get()));
            EXPECT_EQ(Bytes(aac_cfg, aac_cfg + 2),
                      Bytes(pull->aac_config, pull->aac_config + pull->aac_config_len));
            free(pull->aac_config);
        }
        // vf and af may be NULL, for which delete[] does nothing.
        delete[] vf;
        delete[] af;
    }
}

TEST_F(RtspSdpTest, AnnounceDescriptionText)
{
    Client push;
    set_server_v4(push.get(), "192.0.2.7");
    set_track(&push->tracks[0], "realvideo", 96, "a=rtpmap:96 H264/90000",
              "a=fmtp:96 packetization-mode=1");
    set_track(&push->tracks[1], "realaudio", 97, "a=rtpmap:97 MPEG4-GENERIC/44100/2",
              "a=fmtp:97 config=1210");
    // An empty slot in the middle is skipped, not written as a blank line.
    snprintf(push->tracks[1].a_lines[3], RTSP_A_LINE_SIZE, "a=ptime:20");
    // Slot 3 has a payload type but no rtpmap, so its media section holds only the control line.
    // The expected text shows the builder writes it as audio, with port 0 because no local port is
    // set.
    push->tracks[3].pt_num = 1;
    push->tracks[3].pt[0] = 0;
    snprintf(push->tracks[3].ctl, sizeof(push->tracks[3].ctl), "realaudio2");
    EXPECT_EQ(
        "v=0\r\n"
        "o=- 0 0 IN IP4 192.0.2.7\r\n"
        "c=IN IP4 192.0.2.7\r\n"
        "s=session\r\n"
        "t=0 0\r\n"
        "a=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\n"
        "a=control:realvideo\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
        "a=fmtp:97 config=1210\r\n"
        "a=ptime:20\r\n"
        "a=control:realaudio\r\n"
        "m=audio 0 RTP/AVP 0\r\n"
        "a=control:realaudio2\r\n",
        build(push.get()));

    // IPv6 server, UDP port chosen, several payload types.
    Client v6;
    v6->server_addr.hasV6 = 1;
    v6->server_addr.addr6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6->server_addr.addr6.sin6_addr);
    set_track(&v6->tracks[1], "a", 0, "a=rtpmap:0 PCMU/8000", NULL);
    // All three payload types appear on the m= line in slot order, and l_port replaces the default
    // port 0.
    v6->tracks[1].pt_num = 3;
    v6->tracks[1].pt[1] = 8;
    v6->tracks[1].pt[2] = 101;
    v6->tracks[1].l_port = 5002;
    std::string text = build(v6.get());
    EXPECT_NE(std::string::npos, text.find("o=- 0 0 IN IP6 ::1\r\nc=IN IP6 ::1\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("m=audio 5002 RTP/AVP 0 8 101\r\n")) << text;
}

TEST_F(RtspSdpTest, SrtpDescriptionOffersOneKeyPerTrack)
{
    // SRTP is initialised before rtsp_create_outbound_srtp makes a key for each track.
    req_test::init_srtp();
    Client push;
    set_server_v4(push.get(), "127.0.0.1");
    push->srtp_mode = 1;
    set_track(&push->tracks[0], "realvideo", 96, "a=rtpmap:96 H264/90000", NULL);
    set_track(&push->tracks[1], "realaudio", 8, "a=rtpmap:8 PCMA/8000/1", NULL);
    ASSERT_TRUE(rtsp_create_outbound_srtp(push.get()));
    std::string text = build(push.get());
    // The keys are freed after build, which has already copied the text.
    rtsp_free_all_srtp(push.get());

    EXPECT_NE(std::string::npos, text.find("m=video 0 RTP/SAVP 96\r\n"));
    EXPECT_NE(std::string::npos, text.find("m=audio 0 RTP/SAVP 8\r\n"));
    std::vector<std::string> keys;
    const std::string prefix = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:";
    // Searching again from at + 1 finds the next crypto line, never the same one twice.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = text.find("\r\n", at);
        keys.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    ASSERT_EQ(2u, keys.size());
    // AES_CM_128_HMAC_SHA1_80 takes a 16-byte key and a 14-byte salt; these 30 bytes encode as 40
    // Base64 characters.
    EXPECT_EQ(40u, keys[0].size());
    EXPECT_NE(keys[0], keys[1]);
    // Each crypto line closes its own media description, behind its control.
    EXPECT_LT(text.find("a=control:realvideo"), text.find(prefix));
    EXPECT_LT(text.find(prefix), text.find("m=audio"));
}

TEST_F(RtspSdpTest, DescriptionTooLargeIsRefused)
{
    LogCapture log;
    Client push;
    set_server_v4(push.get(), "127.0.0.1");
    for (int t = 0; t < RTSP_TRACK_NUM; t++) {
        set_track(&push->tracks[t], "x", 96, "a=rtpmap:96 H264/90000", NULL);
        // Slot 0 keeps the rtpmap; every other slot gets a line of about 105 characters, so the
        // full set of tracks cannot fit in a message.
        for (int k = 1; k < RTSP_MAX_A_LINES; k++) {
            snprintf(push->tracks[t].a_lines[k], RTSP_A_LINE_SIZE, "a=x-%s",
                     std::string(100, 'y').c_str());
        }
    }
    bool ok = true;
    build(push.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("rtsp_build_sdp, description does not fit!!!\r\n"));
}

TEST_F(RtspSdpTest, MediaLinesAndTheirTransport)
{
    struct Case {
        const char* m;
        bool ok;
        int pt_num;
        int port;
    };
    // Port 1234 is the value the caller set, and it stays when parsing fails: the port is written
    // only on success. Transports other than RTP/AVP, RTP/SAVP, RTP/AVPF and RTP/SAVPF fail before
    // any payload type is read, so pt_num stays 0. A port above 65535 also fails. A payload type
    // above 255 or one that is not a number stops parsing after the ones already read. A "/2" port
    // count is dropped, leaving port 5000.
    const Case cases[] = {
        {"video 0 RTP/AVP 96", true, 1, 0},
        {"video 5004 RTP/SAVPF 96 97", true, 2, 5004},
        {"video 5000/2 RTP/AVPF 96", true, 1, 5000},
        {"video 5004 TCP/RTP/AVP 96", false, 0, 1234},
        {"video 5004 RTP/AVP/TCP 96", false, 0, 1234},
        {"video 5004 udp 96", false, 0, 1234},
        {"video 70000 RTP/AVP 96", false, 0, 1234},
        {"video 5004 RTP/AVP 96 300", false, 1, 1234},
        {"video 5004 RTP/AVP 96 x", false, 1, 1234},
        // A ninth payload type: the first eight stay, the port is not taken.
        {"video 5004 RTP/AVP 96 97 98 99 100 101 102 103 104", false, 8, 1234},
        {"video 5004 RTP/AVP 96 97 98 99 100 101 102 103", true, 8, 5004},
        {"video", false, 0, 1234},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        Client cl;
        // Starting at -1 shows that the call always writes pt_num, even when it fails.
        int pt_num = -1;
        uint8_t pt[RTSP_MAX_PT] = {0};
        uint16_t port = 1234;
        // ok starts as the opposite of the expected result, so a callback that never ran is seen.
        bool ok = !c.ok;
        cl.on_msg = [&](RCUA*, RTSP_MSG* msg) {
            ok = rtsp_get_remote_cap(msg, "video", &pt_num, pt, &port, NULL);
        };
        std::string sdp = std::string("v=0\r\nm=") + c.m + "\r\n";
        ASSERT_EQ(0, cl.feed(answer_with(sdp)));
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.pt_num, pt_num);
        EXPECT_EQ(c.port, port);
        if (c.pt_num > 0) {
            EXPECT_EQ(96, pt[0]);
        }
    }
    EXPECT_TRUE(log.has("rtsp_get_remote_cap, unsupport type TCP/RTP/AVP\r\n"));
    EXPECT_TRUE(log.has("rtsp_get_remote_cap, unsupport type RTP/AVP/TCP\r\n"));
}

TEST_F(RtspSdpTest, FormatParametersByPayloadType)
{
    Client cl;
    // "a=fmtp:1010" must not count as the fmtp of payload type 101, and a quoted value with a
    // space comes back whole.
    std::string sdp =
        "v=0\r\n"
        "m=audio 0 RTP/AVP 8 101\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=fmtp:8 x=1; y=\"a b\"\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:1010 wrong\r\n"
        "a=fmtp:101 0-15\r\n";
    ASSERT_TRUE(describe(cl, sdp).read);
    EXPECT_EQ(AUDIO_CODEC_G711A, cl->a_codec);
    char buf[64];
    int pt = 0;
    ASSERT_TRUE(rtsp_get_audio_fmtp(cl.get(), "PCMA", &pt, buf, sizeof(buf)));
    EXPECT_EQ(8, pt);
    EXPECT_STREQ("x=1; y=\"a b\"", buf);
    // Names match regardless of case: "TELEPHONE-EVENT" finds the lower-case rtpmap.
    ASSERT_TRUE(rtsp_get_audio_fmtp(cl.get(), "TELEPHONE-EVENT", &pt, buf, sizeof(buf)));
    EXPECT_EQ(101, pt);
    EXPECT_STREQ("0-15", buf);
    // An rtpmap without fmtp: found, empty parameters.
    Client cl2;
    ASSERT_TRUE(describe(cl2, "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n").read);
    ASSERT_TRUE(rtsp_get_audio_fmtp(cl2.get(), "OPUS", &pt, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_FALSE(rtsp_get_audio_fmtp(cl2.get(), "PCMU", &pt, buf, sizeof(buf)));
    // Parameters longer than the caller's buffer fail instead of being cut.
    EXPECT_FALSE(rtsp_get_audio_fmtp(cl.get(), "PCMA", &pt, buf, 5));
}

TEST_F(RtspSdpTest, StaticJpegWithDimensions)
{
    Client cl;
    // Static payload type 26 makes the stream JPEG without an rtpmap. The "bad" dimensions line is
    // passed over, and the later line, spelled with different case, sets 1280 by 720.
    ASSERT_TRUE(describe(cl,
                         "v=0\r\nm=video 0 RTP/AVP 26\r\na=x-dimensions:bad\r\n"
                         "a=X-Dimensions:1280,720\r\na=control:v\r\n")
                    .read);
    EXPECT_EQ(VIDEO_CODEC_JPEG, cl->v_codec);
    EXPECT_EQ(1280, cl->mjpeg_width);
    EXPECT_EQ(720, cl->mjpeg_height);
    EXPECT_STREQ("v", cl->tracks[0].ctl);
}

TEST_F(RtspSdpTest, HostileDescriptionsFailTheReaderOnly)
{
    LogCapture log;
    std::string long_ctl(200, 'c');
    std::string long_fmtp = "a=fmtp:96 sprop-parameter-sets=" + std::string(600, 'Q');
    // Each bad part is too large or malformed for what reads it: a control longer than its slot,
    // an fmtp longer than a line slot, a twelve-digit clock rate, zero channels, non-hex config
    // digits and a sizelength of 99.
    std::string sdp =
        "v=0\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n" +
        long_fmtp +
        "\r\n"
        "a=control:" +
        long_ctl +
        "\r\n"
        "a=type:broadcast\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/999999999999/0\r\n"
        "a=fmtp:97 config=12G4;sizelength=99\r\n";
    Client cl;
    Described d = describe(cl, sdp);
    ASSERT_TRUE(d.read);
    // The broadcast attribute belongs to a media, not to the session.
    EXPECT_FALSE(d.broadcast);
    // A control that does not fit is not cut into another URL.
    EXPECT_STREQ("", cl->tracks[0].ctl);
    EXPECT_EQ(VIDEO_CODEC_H264, cl->v_codec);
    // The fmtp line that does not fit a slot is left out, not cut.
    for (int i = 0; i < RTSP_MAX_A_LINES; i++) {
        EXPECT_EQ(nullptr, strstr(cl->tracks[0].a_lines[i], "fmtp")) << i;
    }
    uint8_t a[64], b[64];
    int al = 0, bl = 0;
    EXPECT_FALSE(rtsp_get_h264_params(cl.get(), a, sizeof(a), &al, b, sizeof(b), &bl));
    EXPECT_EQ(AUDIO_CODEC_AAC, cl->a_codec);
    // The rejected clock rate and channel count fall back to 8000 and 1.
    EXPECT_EQ(8000, cl->a_samplerate);  // no 12-digit clock rate
    EXPECT_EQ(1, cl->a_channels);
    EXPECT_FALSE(rtsp_load_aac_config(cl.get()));
    EXPECT_EQ(nullptr, cl->aac_config);
    // The sizelength of 99 is not taken; the field holds 13.
    EXPECT_EQ(13, cl->aac_sizelength);
    EXPECT_TRUE(log.has("rtsp_get_track_ctl, video, value_string("));
    EXPECT_TRUE(log.has("rtsp_get_sdp_lines, video line of"));

    // Text that is no Base64 parameter set delivers nothing.
    Client junk;
    // The parameter sets are neither valid Base64 nor non-empty, so nothing can be decoded and
    // sent.
    ASSERT_TRUE(describe(junk,
                         "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                         "a=fmtp:96 sprop-parameter-sets=!!!!,;\r\n")
                    .read);
    std::vector<Bytes> frames;
    collect_video(junk, &frames);
    EXPECT_EQ(0, rtsp_send_h264_params(junk.get()));
    EXPECT_TRUE(frames.empty());
}

// Leaves short Base64 texts where the next call's locals will lie.
__attribute__((noinline)) void soil_stack()
{
    // Every 64th byte is a terminator, leaving runs of 63 'Q' characters on the stack.
    volatile char junk[16384];
    for (size_t i = 0; i < sizeof(junk); i++) {
        junk[i] = (i % 64 == 63) ? '\0' : 'Q';
    }
}

TEST_F(RtspSdpTest, H265WithoutFormatParametersDeliversNothing)
{
    // The rtpmap makes the stream H.265, but payload type 0 is no dynamic
    // type, so no format parameters belong to it.
    Client cl;
    ASSERT_TRUE(describe(cl, "v=0\r\nm=video 0 RTP/AVP 0\r\na=rtpmap:0 H265/90000\r\n").read);
    EXPECT_EQ(VIDEO_CODEC_H265, cl->v_codec);
    std::vector<Bytes> frames;
    collect_video(cl, &frames);
    // The stack is filled right before the send, so a result of 0 cannot come from locals that
    // happen to be zero.
    soil_stack();
    EXPECT_EQ(0, rtsp_send_h265_params(cl.get()));
    EXPECT_TRUE(frames.empty());
}

TEST_F(RtspSdpTest, NoDescriptionNoTracks)
{
    Client cl;
    // The OPTIONS answer has no body, so no description is read and no codec is set.
    Described d = describe_answer(cl, fixture("gst_options.txt"));
    EXPECT_EQ(0, d.fed);
    EXPECT_FALSE(d.read);
    EXPECT_EQ(0, cl->tracks[0].pt_num);
    EXPECT_FALSE(rtsp_get_video_codec(cl.get()));
    EXPECT_FALSE(rtsp_get_audio_codec(cl.get()));
}

TEST(RtspHexDecode, TwoDigitsPerByte)
{
    struct Case {
        const char* text;
        int result;
    };
    // Empty text decodes to 0 bytes. Odd length, a non-hex digit or a blank gives -1. Five bytes
    // into a four-byte buffer also gives -1 rather than a cut result.
    const Case cases[] = {{"", 0},      {"0aFf", 2},     {"1", -1},         {"12G4", -1},
                          {"12 4", -1}, {"00112233", 4}, {"0011223344", -1}};
    for (const Case& c : cases) {
        uint8_t out[4] = {0};
        EXPECT_EQ(c.result, rtsp_hex_decode(c.text, out, sizeof(out))) << c.text;
    }
    uint8_t out[2];
    // Upper-case and lower-case digits decode alike: "0aFf" gives 0x0a and 0xff.
    ASSERT_EQ(2, rtsp_hex_decode("0aFf", out, 2));
    EXPECT_EQ(0x0a, out[0]);
    EXPECT_EQ(0xff, out[1]);
}

}  // namespace
