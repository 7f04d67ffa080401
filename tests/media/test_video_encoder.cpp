#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/log.h"
#include "base/media_types.h"
#include "media/nal_util.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "support/process_util.h"
#include "support/temp_dir.h"
#include "tests/media/video_test_util.h"

namespace {

using vtest::Decoded;
using vtest::Received;

const int kW = 320;
const int kH = 240;
const double kFps = 10;
const int kFrames = 25;  // two and a half seconds: key frames at 0, 10, 20

struct CodecCase {
    const char* name;
    int codec;
    bool allIntra;         // every picture is a key frame
    bool paramSets;        // parameter sets travel as their own blocks
    const char* fileExt;   // what the ffmpeg CLI recognises the raw stream by
};

const CodecCase kCodecs[] = {
    {"H264", VIDEO_CODEC_H264, false, true, "h264"},
    {"H265", VIDEO_CODEC_H265, false, true, "hevc"},
    {"MPEG4", VIDEO_CODEC_MP4, false, false, "m4v"},
    {"MJPEG", VIDEO_CODEC_JPEG, true, false, "mjpeg"},
};

std::vector<int> expected_keys(const CodecCase& c, int frames) {
    std::vector<int> keys;
    for (int i = 0; i < frames; i++) {
        keys.push_back(c.allIntra || i % (int)kFps == 0 ? 1 : 0);
    }
    return keys;
}

// kW x kH at kFps, no source size (frames only).
VIDEO_ENC_PARAM enc_param(int codec) {
    VIDEO_ENC_PARAM p = {};
    p.codec = codec;
    p.dstWidth = kW;
    p.dstHeight = kH;
    p.fps = kFps;
    return p;
}

class VideoRoundTrip : public ::testing::TestWithParam<CodecCase> {};

// Encoded by CVideoEncoder and decoded back by CVideoDecoder: every picture
// arrives, at the right size and content, with a key frame each second.
TEST_P(VideoRoundTrip, DecodesBackWithOurDecoder) {
    const CodecCase& c = GetParam();
    Received r;
    ASSERT_TRUE(vtest::encode_stream(c.codec, kW, kH, kFps, kFrames, &r));
    // Zero-latency: one packet per picture, nothing held back.
    EXPECT_EQ(r.frames(), kFrames);

    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(c.codec, NULL, 0, HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    EXPECT_TRUE(vtest::decode_all(dec, r));

    ASSERT_EQ(d.count, kFrames);
    for (int i = 0; i < d.count; i++) {
        EXPECT_EQ(d.widths[i], kW) << i;
        EXPECT_EQ(d.heights[i], kH) << i;
    }
    EXPECT_EQ(d.keys, expected_keys(c, kFrames));
    EXPECT_LT(d.leftLuma, 80);
    EXPECT_GT(d.rightLuma, 170);
}

// The parameter-set block precedes the first picture and every key frame,
// and nothing else.
TEST_P(VideoRoundTrip, ParameterSetsPrecedeKeyFrames) {
    const CodecCase& c = GetParam();
    Received r;
    ASSERT_TRUE(vtest::encode_stream(c.codec, kW, kH, kFps, kFrames, &r));
    std::vector<int> expected;
    for (int i = 0; i < kFrames; i++) {
        if (c.paramSets && i % (int)kFps == 0) {
            expected.push_back(0);
        }
        expected.push_back(1);
    }
    EXPECT_EQ(r.param, expected);
    if (c.codec == VIDEO_CODEC_H264) {
        ASSERT_FALSE(r.data.empty());
        // SPS first, then the frames carry no parameter sets of their own.
        EXPECT_EQ(h264_first_nal_type(r.data[0].data(), (int)r.data[0].size()), 7);
    }
    if (c.codec == VIDEO_CODEC_H265) {
        ASSERT_FALSE(r.data.empty());
        EXPECT_EQ(h265_first_nal_type(r.data[0].data(), (int)r.data[0].size()), 32);
    }
}

// The same stream written to a file is read by the ffmpeg tools.
TEST_P(VideoRoundTrip, DecodesWithFfmpegCli) {
    if (!tool_exists("ffprobe")) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    const CodecCase& c = GetParam();
    Received r;
    ASSERT_TRUE(vtest::encode_stream(c.codec, kW, kH, kFps, kFrames, &r));
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.path() + "/stream." + c.fileExt;
    ASSERT_TRUE(file_write(file, r.concat()));

    std::string out = tool_output("ffprobe -v error -select_streams v:0 -show_entries "
                                         "frame=key_frame,width,height -of csv=p=0 '" + file + "'");
    std::vector<int> keys;
    int wrongSize = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? out.size() : eol + 1;
        int key = 0, w = 0, h = 0;
        if (sscanf(line.c_str(), "%d,%d,%d", &key, &w, &h) == 3) {
            keys.push_back(key);
            wrongSize += (w != kW || h != kH);
        }
    }
    EXPECT_EQ(keys, expected_keys(c, kFrames)) << out;
    EXPECT_EQ(wrongSize, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoRoundTrip, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// Reads MSB-first bits; past the end it yields zeros.
struct Bits {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    Bits(const uint8_t* data, size_t len) : p(data), n(len) {}
    unsigned get(int count) {
        unsigned v = 0;
        for (int i = 0; i < count; i++, pos++) {
            v = (v << 1) | (pos / 8 < n ? (p[pos / 8] >> (7 - pos % 8)) & 1 : 0);
        }
        return v;
    }
};

// Offset of the byte after the first 00 00 01 xx start code with xx in
// [lo, hi], or 0.
size_t find_start(const std::vector<uint8_t>& d, uint8_t lo, uint8_t hi) {
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] >= lo && d[i + 3] <= hi) {
            return i + 4;
        }
    }
    return 0;
}

// The presentation time written into every VOP header (ISO/IEC 14496-2
// 6.2.4 and 6.2.5), in units of 1/vop_time_increment_resolution: players
// that read the elementary stream itself take the frame rate from it.
TEST(VideoEncoder, Mpeg4VopTimesFollowFrameRate) {
    const double fps = 25;
    Received r;
    ASSERT_TRUE(vtest::encode_stream(VIDEO_CODEC_MP4, kW, kH, fps, 30, &r));
    ASSERT_FALSE(r.data.empty());

    // Video object layer header, as FFmpeg writes it for simple profile.
    size_t vol = find_start(r.data[0], 0x20, 0x2F);
    ASSERT_NE(vol, 0u);
    Bits b(r.data[0].data() + vol, r.data[0].size() - vol);
    b.get(1);  // random_accessible_vol
    b.get(8);  // video_object_type_indication
    if (b.get(1)) {
        b.get(7);  // verid, priority
    }
    if (b.get(4) == 15) {
        b.get(16);  // extended pixel aspect ratio
    }
    if (b.get(1)) {       // vol_control_parameters
        b.get(3);         // chroma_format, low_delay
        ASSERT_EQ(b.get(1), 0u) << "vbv parameters not expected";
    }
    ASSERT_EQ(b.get(2), 0u);  // rectangular shape
    b.get(1);
    unsigned resolution = b.get(16);
    ASSERT_GT(resolution, 0u);
    int incBits = 1;
    while ((1u << incBits) < resolution) {
        incBits++;
    }

    std::vector<double> times;
    unsigned seconds = 0;
    for (const auto& d : r.data) {
        size_t gov = find_start(d, 0xB3, 0xB3);
        if (gov != 0) {
            // A group of VOPs restarts the count at its time code.
            Bits g(d.data() + gov, d.size() - gov);
            unsigned h = g.get(5), m = g.get(6);
            g.get(1);
            seconds = h * 3600 + m * 60 + g.get(6);
        }
        size_t vop = find_start(d, 0xB6, 0xB6);
        ASSERT_NE(vop, 0u);
        Bits v(d.data() + vop, d.size() - vop);
        v.get(2);  // vop_coding_type
        while (v.get(1)) {
            seconds++;  // modulo_time_base: one more whole second
        }
        v.get(1);
        unsigned inc = v.get(incBits);
        times.push_back(seconds + (double)inc / resolution);
    }
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_NEAR(times[i] - times[i - 1], 1 / fps, 1e-6) << i;
    }
}

// Subscribers that join while the stream runs.
class VideoSubscribers : public ::testing::TestWithParam<CodecCase> {
protected:
    void SetUp() override {
        VIDEO_ENC_PARAM p = enc_param(GetParam().codec);
        ASSERT_TRUE(enc.init(&p));
        frame = vtest::make_pattern_frame(kW, kH, 0);
        ASSERT_NE(frame, nullptr);
    }
    void TearDown() override { av_frame_free(&frame); }

    void encodeFrames(int n) {
        for (int k = 0; k < n; k++) {
            ASSERT_EQ(av_frame_make_writable(frame), 0);
            vtest::fill_pattern(frame, index);
            frame->pts = index++;
            ASSERT_TRUE(enc.encode(frame));
        }
    }
    int firstNalType(const std::vector<uint8_t>& d) {
        return GetParam().codec == VIDEO_CODEC_H264 ? h264_first_nal_type(d.data(), (int)d.size())
                                                    : h265_first_nal_type(d.data(), (int)d.size());
    }
    std::vector<uint8_t> extradata() {
        const AVCodecContext* ctx = enc.getCodecContext();
        return std::vector<uint8_t>(ctx->extradata, ctx->extradata + ctx->extradata_size);
    }

    CVideoEncoder enc;
    AVFrame* frame = nullptr;
    int index = 0;
};

TEST_P(VideoSubscribers, LateSubscriberGetsParameterSetsBeforeItsFirstFrame) {
    Received early, late;
    enc.addCallback(vtest::record_cb, &early);
    encodeFrames(4);
    enc.addCallback(vtest::record_cb, &late);
    encodeFrames(1);  // frame 4: a P frame

    ASSERT_EQ(late.param, (std::vector<int>{0, 1}));
    EXPECT_EQ(late.data[0], extradata());
    int t = firstNalType(late.data[1]);
    EXPECT_TRUE(t == 1) << "expected a non-key slice, got NAL type " << t;
    // The early subscriber saw the parameter sets only once so far.
    EXPECT_EQ(early.param, (std::vector<int>{0, 1, 1, 1, 1, 1}));

    encodeFrames(6);  // frames 5..10: frame 10 is the next key frame
    for (Received* r : {&early, &late}) {
        size_t n = r->param.size();
        ASSERT_GE(n, 2u);
        EXPECT_EQ(r->param[n - 2], 0);
        EXPECT_EQ(r->data[n - 2], extradata());
        EXPECT_EQ(r->param[n - 1], 1);
    }
    EXPECT_EQ(late.frames(), 7);
    EXPECT_EQ(early.frames(), 11);
}

TEST_P(VideoSubscribers, DuplicateAddAndRemove) {
    Received a, b;
    enc.addCallback(vtest::record_cb, &a);
    enc.addCallback(vtest::record_cb, &a);  // same pair: no second delivery
    enc.addCallback(vtest::record_cb, &b);  // same function, other user data
    encodeFrames(2);
    EXPECT_EQ(a.frames(), 2);
    EXPECT_EQ(b.frames(), 2);

    enc.delCallback(vtest::record_cb, &a);
    encodeFrames(2);
    EXPECT_EQ(a.frames(), 2);
    EXPECT_EQ(b.frames(), 4);

    enc.delCallback(vtest::record_cb, &a);  // not subscribed any more: harmless
    enc.addCallback(vtest::record_cb, &a);  // back again: a new subscriber
    encodeFrames(1);
    ASSERT_EQ(a.param.size(), 5u);
    EXPECT_EQ(a.param[3], 0);
    EXPECT_EQ(a.param[4], 1);
}

// Sessions subscribe and leave from their own threads while the producer
// encodes; the steady subscriber misses nothing.
TEST_P(VideoSubscribers, SubscriptionChurnWhileEncoding) {
    Received steady, churn;
    enc.addCallback(vtest::record_cb, &steady);
    std::atomic<bool> stop{false};
    std::thread other([this, &stop, &churn] {
        for (int i = 0; i < 2000 && !stop.load(); i++) {
            enc.addCallback(vtest::record_cb, &churn);
            std::this_thread::yield();
            enc.delCallback(vtest::record_cb, &churn);
        }
    });
    encodeFrames(30);
    stop = true;
    other.join();
    EXPECT_EQ(steady.frames(), 30);
    // Whatever the churning subscriber got began with the parameter sets.
    if (!churn.param.empty()) {
        EXPECT_EQ(churn.param[0], 0);
    }
}

const CodecCase kAvcCodecs[] = {kCodecs[0], kCodecs[1]};
INSTANTIATE_TEST_SUITE_P(Codecs, VideoSubscribers, ::testing::ValuesIn(kAvcCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// Raw images or frames of another size and pixel format are scaled and
// converted to what the encoder takes.
struct ScaleCase {
    const char* name;
    AVPixelFormat srcFmt;
    int srcW, srcH;
    bool rawImage;  // through encode(image) rather than encode(frame)
    int codec;
};

class VideoScaling : public ::testing::TestWithParam<ScaleCase> {};

// The test pattern converted into fmt; the caller frees it.
AVFrame* pattern_in_format(AVPixelFormat fmt, int w, int h) {
    AVFrame* yuv = vtest::make_pattern_frame(w, h, 0);
    AVFrame* out = av_frame_alloc();
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, fmt, SWS_POINT, NULL, NULL, NULL);
    bool ok = yuv && out && sws;
    if (ok) {
        out->format = fmt;
        out->width = w;
        out->height = h;
        ok = av_frame_get_buffer(out, 0) == 0 &&
             sws_scale(sws, yuv->data, yuv->linesize, 0, h, out->data, out->linesize) == h;
    }
    sws_freeContext(sws);
    av_frame_free(&yuv);
    if (!ok) {
        av_frame_free(&out);
    }
    return out;
}

TEST_P(VideoScaling, ConvertsToEncoderSizeAndFormat) {
    const ScaleCase& c = GetParam();
    VIDEO_ENC_PARAM p = enc_param(c.codec);
    p.srcWidth = c.srcW;
    p.srcHeight = c.srcH;
    p.srcPixFmt = c.srcFmt;
    CVideoEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);

    AVFrame* src = pattern_in_format(c.srcFmt, c.srcW, c.srcH);
    ASSERT_NE(src, nullptr);

    const int frames = 3;
    if (c.rawImage) {
        int size = av_image_get_buffer_size(c.srcFmt, c.srcW, c.srcH, 1);
        ASSERT_GT(size, 0);
        std::vector<uint8_t> image((size_t)size);
        ASSERT_GT(av_image_copy_to_buffer(image.data(), size, src->data, src->linesize, c.srcFmt, c.srcW, c.srcH, 1),
                  0);
        for (int i = 0; i < frames; i++) {
            ASSERT_TRUE(enc.encode(image.data()));
        }
    } else {
        for (int i = 0; i < frames; i++) {
            src->pts = i;
            ASSERT_TRUE(enc.encode(src));
        }
    }
    av_frame_free(&src);
    enc.uninit();

    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(c.codec, NULL, 0, HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    EXPECT_TRUE(vtest::decode_all(dec, r));
    ASSERT_EQ(d.count, frames);
    EXPECT_EQ(d.widths[0], kW);
    EXPECT_EQ(d.heights[0], kH);
    EXPECT_LT(d.leftLuma, 90);
    EXPECT_GT(d.rightLuma, 150);
}

const ScaleCase kScaleCases[] = {
    {"Nv12Image", AV_PIX_FMT_NV12, 352, 288, true, VIDEO_CODEC_H264},
    {"Rgb24Image", AV_PIX_FMT_RGB24, 352, 288, true, VIDEO_CODEC_H264},
    {"Yuyv422ImageUpscale", AV_PIX_FMT_YUYV422, 160, 120, true, VIDEO_CODEC_H264},
    {"Bgr0OddWidthImage", AV_PIX_FMT_BGR0, 333, 250, true, VIDEO_CODEC_H265},
    {"Yuv420pFrame", AV_PIX_FMT_YUV420P, 1280, 720, false, VIDEO_CODEC_H264},
    {"Yuvj422pFrameToMjpeg", AV_PIX_FMT_YUVJ422P, 640, 480, false, VIDEO_CODEC_JPEG},
    {"Yuv420pFrameToMpeg4", AV_PIX_FMT_YUV420P, 640, 360, false, VIDEO_CODEC_MP4},
};

INSTANTIATE_TEST_SUITE_P(Formats, VideoScaling, ::testing::ValuesIn(kScaleCases),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; });

// One encoder fed pictures whose size and format change from one to the
// next (a source that renegotiates): each is scaled with a scaler made for
// it, none with one left over from the picture before.
TEST(VideoEncoder, FollowsInputSizeAndFormatChanges) {
    const struct {
        AVPixelFormat fmt;
        int w, h;
    } inputs[] = {
        {AV_PIX_FMT_YUV420P, 640, 360}, {AV_PIX_FMT_RGB24, 640, 360}, {AV_PIX_FMT_YUV420P, 160, 120},
        {AV_PIX_FMT_NV12, 160, 120},    {AV_PIX_FMT_YUV420P, kW, kH},   {AV_PIX_FMT_RGB24, 640, 360},
    };
    CVideoEncoder enc;
    VIDEO_ENC_PARAM p = enc_param(VIDEO_CODEC_H264);
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);
    const int perInput = 2;
    for (const auto& in : inputs) {
        SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(in.fmt) << " " << in.w << "x" << in.h);
        AVFrame* src = pattern_in_format(in.fmt, in.w, in.h);
        ASSERT_NE(src, nullptr);
        for (int i = 0; i < perInput; i++) {
            EXPECT_TRUE(enc.encode(src));
        }
        av_frame_free(&src);
    }
    enc.uninit();

    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(VIDEO_CODEC_H264, NULL, 0, HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    EXPECT_TRUE(vtest::decode_all(dec, r));
    const int pictures = perInput * (int)(sizeof(inputs) / sizeof(inputs[0]));
    ASSERT_EQ(d.count, pictures);
    for (int i = 0; i < pictures; i++) {
        EXPECT_EQ(d.widths[i], kW) << i;
        EXPECT_EQ(d.heights[i], kH) << i;
        EXPECT_LT(d.lefts[i], 90) << "picture " << i;
        EXPECT_GT(d.rights[i], 150) << "picture " << i;
    }
}

TEST(VideoEncoder, DefaultBitrate) {
    const struct {
        int codec;
        int w, h;
        double fps;
        int64_t expected;
    } cases[] = {
        // 921600 x 25 x 3/55 = 1256727 (truncated), x 0.8 = 1005381
        {VIDEO_CODEC_H264, 1280, 720, 25, 1005381},
        // 640x480 is already in the upper band
        {VIDEO_CODEC_H264, 640, 480, 25, 335127},
        // just below it: the lower band
        {VIDEO_CODEC_H265, 640, 478, 25, 367104},
        {VIDEO_CODEC_MP4, 640, 480, 25, 409600},
        {VIDEO_CODEC_JPEG, 320, 240, 25, 115200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVideoEncoder::defaultBitrate(c.codec, c.w, c.h, c.fps), c.expected)
            << c.codec << " " << c.w << "x" << c.h;
    }
}

// Settings that follow from size and rate, as the encoder library sees them
// (x264 keeps the time base as given; it rounds the bit rate to kbit/s).
TEST(VideoEncoder, ContextSettings) {
    const struct {
        int w, h;
        double fps;
        int bitrate;
        int expW, expH;
        int expGop;
        int expTbDen;
        int64_t expBitRate;
    } cases[] = {
        {1280, 720, 25, 0, 1280, 720, 25, 25025, 1005000},
        {320, 240, 25, 800, 320, 240, 25, 25025, 800000},
        // NTSC rate: 1001 x 29.97 truncates to 29999, the fraction adds one
        {320, 240, 29.97, 500, 320, 240, 29, 30000, 500000},
        // odd sizes round down to even, a negative height counts by magnitude
        {641, -481, 25, 500, 640, 480, 25, 25025, 500000},
        // below one frame per second: still a key frame on every picture
        {320, 240, 0.5, 100, 320, 240, 1, 501, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps);
        CVideoEncoder enc;
        VIDEO_ENC_PARAM p = {};
        p.codec = VIDEO_CODEC_H264;
        p.dstWidth = c.w;
        p.dstHeight = c.h;
        p.fps = c.fps;
        p.bitrate = c.bitrate;
        ASSERT_TRUE(enc.init(&p));
        const AVCodecContext* ctx = enc.getCodecContext();
        EXPECT_EQ(enc.getParams()->dstWidth, c.expW);
        EXPECT_EQ(enc.getParams()->dstHeight, c.expH);
        EXPECT_EQ(ctx->width, c.expW);
        EXPECT_EQ(ctx->height, c.expH);
        EXPECT_EQ(ctx->gop_size, c.expGop);
        EXPECT_EQ(ctx->time_base.num, 1001);
        EXPECT_EQ(ctx->time_base.den, c.expTbDen);
        EXPECT_EQ(ctx->framerate.num, c.expTbDen);
        EXPECT_EQ(ctx->framerate.den, 1001);
        EXPECT_EQ(ctx->bit_rate, c.expBitRate);
    }
}

// The fmtp line announces the stream the subscribers actually receive.
TEST(VideoEncoder, AuxSdpLineDescribesStream) {
    const struct {
        int codec;
        const char* prefix;  // NULL: no line
    } cases[] = {
        {VIDEO_CODEC_H264, "a=fmtp:96 packetization-mode=1;profile-level-id="},
        {VIDEO_CODEC_H265, "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;"},
        // MPEG-4 keeps its configuration in band, in front of every key
        // frame, so there is none to announce
        {VIDEO_CODEC_MP4, NULL},
        {VIDEO_CODEC_JPEG, NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        CVideoEncoder enc;
        VIDEO_ENC_PARAM p = enc_param(c.codec);
        ASSERT_TRUE(enc.init(&p));
        char* line = enc.getAuxSDPLine(96);
        if (c.prefix == NULL) {
            EXPECT_EQ(line, nullptr);
            continue;
        }
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line).compare(0, strlen(c.prefix), c.prefix), 0) << line;
        if (c.codec == VIDEO_CODEC_H264) {
            // profile_idc, constraint flags and level_idc of the SPS handed out
            const AVCodecContext* ctx = enc.getCodecContext();
            ASSERT_GT(ctx->extradata_size, 8);
            ASSERT_EQ(ctx->extradata[4] & 0x1F, 7);
            char plid[7];
            snprintf(plid, sizeof(plid), "%02X%02X%02X", ctx->extradata[5], ctx->extradata[6], ctx->extradata[7]);
            EXPECT_EQ(std::string(line).substr(strlen(c.prefix), 6), plid);
        }
        EXPECT_EQ(strchr(line, '\r'), nullptr);
        delete[] line;
    }
}

TEST(VideoEncoder, EncoderPixelFormats) {
    const struct {
        int codec;
        AVPixelFormat fmt;
    } cases[] = {
        {VIDEO_CODEC_H264, AV_PIX_FMT_YUV420P},
        {VIDEO_CODEC_H265, AV_PIX_FMT_YUV420P},
        {VIDEO_CODEC_MP4, AV_PIX_FMT_YUV420P},
        {VIDEO_CODEC_JPEG, AV_PIX_FMT_YUVJ420P},
    };
    for (const auto& c : cases) {
        CVideoEncoder enc;
        VIDEO_ENC_PARAM p = enc_param(c.codec);
        ASSERT_TRUE(enc.init(&p)) << c.codec;
        EXPECT_EQ(enc.getCodecContext()->pix_fmt, c.fmt) << c.codec;
    }
}

TEST(VideoEncoder, RefusesBadParametersAndUseBeforeInit) {
    CVideoEncoder enc;
    AVFrame* f = vtest::make_pattern_frame(kW, kH, 0);
    uint8_t image[16] = {0};
    EXPECT_FALSE(enc.encode(f));
    EXPECT_FALSE(enc.encode(image));
    EXPECT_EQ(enc.getAuxSDPLine(96), nullptr);

    VIDEO_ENC_PARAM p = {};
    p.dstWidth = kW;
    p.dstHeight = kH;
    p.fps = kFps;
    for (int codec : {(int)VIDEO_CODEC_NONE, 9}) {
        p.codec = codec;
        EXPECT_FALSE(enc.init(&p)) << codec;
    }
    p.codec = VIDEO_CODEC_H264;
    for (double fps : {0.0, -5.0}) {
        p.fps = fps;
        EXPECT_FALSE(enc.init(&p)) << fps;
    }
    p.fps = kFps;
    p.dstWidth = 0;
    EXPECT_FALSE(enc.init(&p));
    EXPECT_FALSE(enc.init(NULL));

    // A good init after failed ones works, and uninit stops encoding.
    p.dstWidth = kW;
    ASSERT_TRUE(enc.init(&p));
    EXPECT_TRUE(enc.encode(f));
    enc.uninit();
    EXPECT_FALSE(enc.encode(f));
    av_frame_free(&f);
}

// Draining twice, or draining and then uninit, neither fails nor delivers
// anything twice.
TEST(VideoEncoder, FlushIsIdempotent) {
    CVideoEncoder enc;
    VIDEO_ENC_PARAM p = enc_param(VIDEO_CODEC_H264);
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);
    AVFrame* f = vtest::make_pattern_frame(kW, kH, 0);
    ASSERT_TRUE(enc.encode(f));
    EXPECT_TRUE(enc.encode((AVFrame*)NULL));
    enc.flush();
    enc.uninit();
    EXPECT_EQ(r.frames(), 1);
    av_frame_free(&f);
}

// ---------------------------------------------------------------------------
// Media times: each picture's time reaches the subscribers with its frame
// and with the parameter sets in front of it, irregular times and encoder
// delay (x265 holds pictures back) included. The picture's own pts plays no
// part: the encoder numbers pictures itself.

class VideoTimestamps : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoTimestamps, EachFrameCarriesItsPicturesTime) {
    const CodecCase& c = GetParam();
    VIDEO_ENC_PARAM p = enc_param(c.codec);
    p.srcWidth = kW;
    p.srcHeight = kH;
    p.srcPixFmt = AV_PIX_FMT_YUV420P;
    CVideoEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);
    AVFrame* f = vtest::make_pattern_frame(kW, kH, 0);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> image((size_t)av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kW, kH, 1));

    // More pictures than the encoder keeps times for at once, at a
    // variable rate far from 0 on the clock.
    const int pictures = 150;
    std::vector<int64_t> times;
    int64_t t = 5000000000000LL;
    int lag = 0;
    for (int i = 0; i < pictures; i++) {
        t += 40000 + (i % 7) * 15000;
        times.push_back(t);
        ASSERT_EQ(av_frame_make_writable(f), 0);
        vtest::fill_pattern(f, i);
        f->pts = 7;  // the same for every picture: the encoder must not care
        if (i % 3 == 2) {
            ASSERT_GT(av_image_copy_to_buffer(image.data(), (int)image.size(), f->data, f->linesize,
                                              AV_PIX_FMT_YUV420P, kW, kH, 1), 0);
            ASSERT_TRUE(enc.encode(image.data(), t));
        } else {
            ASSERT_TRUE(enc.encode(f, t));
        }
        lag = std::max(lag, i + 1 - r.frames());
    }
    enc.flush();
    av_frame_free(&f);

    ASSERT_EQ(r.frames(), pictures);
    std::vector<int64_t> got;
    for (size_t k = 0; k < r.param.size(); k++) {
        if (r.param[k] == 1) {
            got.push_back(r.ts[k]);
        } else {
            ASSERT_LT(k + 1, r.param.size());
            EXPECT_EQ(r.ts[k + 1], r.ts[k]) << "parameter sets at " << k << " carry their picture's time";
        }
    }
    EXPECT_EQ(got, times);
    EXPECT_LT(lag, 64) << "more pictures in flight than the encoder keeps times for";
}

TEST_P(VideoTimestamps, PicturesWithoutTimeGiveFramesWithoutTime) {
    const CodecCase& c = GetParam();
    VIDEO_ENC_PARAM p = enc_param(c.codec);
    CVideoEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);
    AVFrame* f = vtest::make_pattern_frame(kW, kH, 0);
    ASSERT_NE(f, nullptr);
    const int64_t times[] = {ENC_NO_TIMESTAMP, 0, 40000, ENC_NO_TIMESTAMP, 120000};
    for (int64_t t : times) {
        ASSERT_TRUE(enc.encode(f, t));
    }
    enc.flush();
    av_frame_free(&f);
    std::vector<int64_t> got;
    for (size_t k = 0; k < r.param.size(); k++) {
        if (r.param[k] == 1) {
            got.push_back(r.ts[k]);
        }
    }
    EXPECT_EQ(got, std::vector<int64_t>(std::begin(times), std::end(times)));
}

// Draining (a NULL picture, then flush) hands out what the encoder still
// holds, each frame with its own picture's time, and nothing twice.
TEST_P(VideoTimestamps, DrainKeepsTheTimes) {
    VIDEO_ENC_PARAM p = enc_param(GetParam().codec);
    CVideoEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    Received r;
    enc.addCallback(vtest::record_cb, &r);
    AVFrame* f = vtest::make_pattern_frame(kW, kH, 0);
    ASSERT_NE(f, nullptr);
    std::vector<int64_t> times;
    size_t beforeFlush = 0;
    for (int i = 0; i < 12; i++) {
        times.push_back(1000000LL * i + 333);
        ASSERT_TRUE(enc.encode(f, times.back()));
    }
    beforeFlush = (size_t)r.frames();
    EXPECT_TRUE(enc.encode((AVFrame*)NULL));
    enc.flush();
    av_frame_free(&f);
    std::vector<int64_t> got;
    for (size_t k = 0; k < r.param.size(); k++) {
        if (r.param[k] == 1) {
            got.push_back(r.ts[k]);
        }
    }
    EXPECT_EQ(got, times) << beforeFlush << " frames came out before the drain";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoTimestamps, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

}  // namespace
