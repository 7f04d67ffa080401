/*
 * Checks CVideoDecoder against streams made by vtest::encode_stream, counting decoded pictures
 * through vtest::decoded_cb into a Decoded record. The hardware cases also capture the log with
 * LogCapture and track the process-wide hardware decoder budget through hw_decoder_reserve,
 * hw_decoder_release and hw_decoder_in_use. The other tests cover the static getHWFormat chooser,
 * recovery after garbage input, decoding again after a flush, extradata given at init, and
 * refusals before init or for an unknown codec.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/media_types.h"
#include "media/codec_lock.h"
#include "media/video_decoder.h"
#include "tests/media/video_test_util.h"

namespace {

using vtest::Decoded;
using vtest::Received;

const int kW = 320;
const int kH = 240;
const double kFps = 10;
// Every stream holds kFrames pictures, and the decode counts below are compared against this
// number.
const int kFrames = 12;


// Each string in logged must occur in the captured log and each in notLogged must not; the log
// lines carry their level tag, function name and a trailing \r\n.
struct HwCase {
    const char* name;
    int hwType;
    bool budgetSpent;  // the process already holds its hardware decoders
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
};

class VideoDecoderHardware : public ::testing::TestWithParam<HwCase> {};

// Without a usable device the decoder falls back to software, says why, and
// gives the budget slot back; with the budget spent it stays silent.
TEST_P(VideoDecoderHardware, FallsBackToSoftware) {
    const HwCase& c = GetParam();
    Received r;
    ASSERT_TRUE(vtest::encode_stream(VIDEO_CODEC_H264, kW, kH, kFps, kFrames, &r));
    // The budget must start empty, or the final in_use check would fail for reasons outside this
    // case.
    ASSERT_EQ(hw_decoder_in_use(), 0);
    int held = 0;
    // Reserves slots until hw_decoder_reserve refuses, counting them in held so the same number
    // can be given back; this runs only when budgetSpent is set.
    while (c.budgetSpent && hw_decoder_reserve()) {
        held++;
    }

    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    Decoded d;
    {
        // The inner scope destroys the decoder before the log is read and the budget is checked.
        CVideoDecoder dec;
        ASSERT_TRUE(dec.init(VIDEO_CODEC_H264, NULL, 0, c.hwType));
        // With real hardware the fallback cannot be observed. GTEST_SKIP returns from the test, so
        // the held slots are released first.
        if (dec.isHardware()) {
            dec.uninit();
            for (; held > 0; held--) {
                hw_decoder_release();
            }
            GTEST_SKIP() << "this machine has a usable hardware decoder";
        }
        dec.setCallback(vtest::decoded_cb, &d);
        EXPECT_TRUE(vtest::decode_all(dec, r));
    }
    std::string log = cap.text();
    for (; held > 0; held--) {
        hw_decoder_release();
    }

    EXPECT_EQ(d.count, kFrames);
    // Zero shows that the decoder gave back any slot it took during the failed hardware attempt.
    EXPECT_EQ(hw_decoder_in_use(), 0);
    for (const char* s : c.logged) {
        EXPECT_NE(log.find(s), std::string::npos) << "missing: " << s << "\nlog:\n" << log;
    }
    for (const char* s : c.notLogged) {
        EXPECT_EQ(log.find(s), std::string::npos) << "unexpected: " << s << "\nlog:\n" << log;
    }
}

// The two silent cases expect no hwDecoderInit line at all: one has no slot left to try with, the
// other never asks for hardware.
const HwCase kHwCases[] = {
    {"AutoWithoutDevice",
     HW_DECODE_AUTO,
     false,
     {"[ERROR] hwDecoderInit, Failed to create specified HW device, type=vaapi\r\n",
      "[WARN] init, hwDecoderInit failed\r\n"},
     {}},
    {"OpenclNotOfferedByDecoder",
     HW_DECODE_OPENCL,
     false,
     {"[WARN] hwDecoderInit, decoder h264 does not support device type opencl\r\n",
      "[WARN] init, hwDecoderInit failed\r\n"},
     {}},
    {"UnknownTypeListsDeviceTypes",
     7,
     false,
     {"[WARN] hwDecoderInit, hwdevice type  not support\r\n", "[INFO] hwDecoderInit, vaapi\r\n",
      "[INFO] hwDecoderInit, opencl\r\n", "[WARN] init, hwDecoderInit failed\r\n"},
     {}},
    {"BudgetSpentIsSilent", 7, true, {}, {"hwDecoderInit"}},
    {"SoftwareOnlyIsSilent", HW_DECODE_NONE, false, {}, {"hwDecoderInit"}},
};

// The lambda takes HwCase::name as the test name, so each case shows up as
// Types/VideoDecoderHardware.<name>.
INSTANTIATE_TEST_SUITE_P(Types, VideoDecoderHardware, ::testing::ValuesIn(kHwCases),
                         [](const ::testing::TestParamInfo<HwCase>& info) { return info.param.name; });

TEST(VideoDecoder, GetHWFormatChoosesSoftwareFallback) {
    // The expected values give the preference order: YUV420P over YUVJ420P, YUVJ420P over
    // YUVJ422P, and otherwise the first format offered.
    const struct {
        std::vector<AVPixelFormat> offered;
        AVPixelFormat expected;
    } cases[] = {
        {{AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NV12}, AV_PIX_FMT_YUVJ422P},
        {{AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_YUV420P},
        {{AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P}, AV_PIX_FMT_YUVJ420P},
        {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12}, AV_PIX_FMT_VAAPI},  // no hardware format chosen: first offered
        {{}, AV_PIX_FMT_NONE},
    };
    CVideoDecoder dec;  // never initialised: no hardware format
    AVCodecContext* ctx = avcodec_alloc_context3(NULL);
    // getHWFormat is static and reaches the decoder only through ctx->opaque.
    ctx->opaque = &dec;
    for (const auto& c : cases) {
        std::vector<AVPixelFormat> list = c.offered;
        // The list ends with AV_PIX_FMT_NONE, as FFmpeg's format lists do; the empty case becomes
        // just that terminator and expects NONE.
        list.push_back(AV_PIX_FMT_NONE);
        EXPECT_EQ(CVideoDecoder::getHWFormat(ctx, list.data()), c.expected);
    }
    avcodec_free_context(&ctx);
}

// Hostile input fails single calls but leaves the decoder usable.
class VideoDecoderGarbage : public ::testing::TestWithParam<int> {};

TEST_P(VideoDecoderGarbage, SurvivesGarbageThenDecodes) {
    const int codec = GetParam();
    Received r;
    ASSERT_TRUE(vtest::encode_stream(codec, kW, kH, kFps, kFrames, &r));

    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(codec, NULL, 0, HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    // A fixed seed gives the same junk on every run, so a failure can be repeated.
    srand(1234);
    std::vector<uint8_t> junk(3000);
    for (int round = 0; round < 20; round++) {
        // The length runs from 1 to 3000 bytes, so the whole junk buffer can be used but never
        // overrun.
        size_t len = 1 + (size_t)(rand() % (int)junk.size());
        for (size_t i = 0; i < len; i++) {
            junk[i] = (uint8_t)rand();
        }
        // On even rounds longer than 8 bytes, a 00 00 00 01 start code lets the parser get past
        // synchronisation into the random payload.
        if (round % 2 == 0 && len > 8) {
            junk[0] = 0;  // something that looks like a NAL unit
            junk[1] = 0;
            junk[2] = 0;
            junk[3] = 1;
        }
        // The result is ignored because the only requirement is that the decoder survives.
        dec.decode(junk.data(), (int)len, round);
    }
    // Truncated real frames.
    for (size_t i = 0; i < r.data.size() && i < 4; i++) {
        // Feeds half of each of the first four real packets; the i < 4 bound also covers a shorter
        // stream.
        dec.decode(r.data[i].data(), (int)r.data[i].size() / 2, (int64_t)i);
    }
    dec.flush();

    Decoded good;
    // A fresh Decoded keeps any pictures produced from the junk out of the count.
    dec.setCallback(vtest::decoded_cb, &good);
    vtest::decode_all(dec, r);
    EXPECT_EQ(good.count, kFrames);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderGarbage,
                         ::testing::Values(VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_MP4, VIDEO_CODEC_JPEG));

// After a flush the decoder takes a new stream (a file played again).
TEST(VideoDecoder, DecodesAgainAfterFlush) {
    Received r;
    ASSERT_TRUE(vtest::encode_stream(VIDEO_CODEC_H264, kW, kH, kFps, kFrames, &r));
    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(AV_CODEC_ID_H264, NULL, 0, HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    for (int pass = 0; pass < 3; pass++) {
        EXPECT_TRUE(vtest::decode_all(dec, r)) << pass;
    }
    // d collects across all three passes, so 3 * kFrames shows that no picture is lost or repeated
    // where one pass ends and the next begins.
    EXPECT_EQ(d.count, 3 * kFrames);
}

// Parameter sets given at init (as a demuxer or a pulled stream supplies
// them) are enough: the stream itself need not repeat them.
TEST(VideoDecoder, UsesExtradataFromInit) {
    Received r;
    ASSERT_TRUE(vtest::encode_stream(VIDEO_CODEC_H265, kW, kH, kFps, kFrames, &r));
    // The first block must be parameter sets (param 0), because it is handed to init as extradata.
    ASSERT_EQ(r.param[0], 0);
    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(VIDEO_CODEC_H265, r.data[0].data(), (int)r.data[0].size(), HW_DECODE_NONE));
    Decoded d;
    dec.setCallback(vtest::decoded_cb, &d);
    for (size_t i = 0; i < r.data.size(); i++) {
        // Only picture blocks are fed; every parameter-set block in the stream is skipped,
        // including those before later key frames.
        if (r.param[i] == 1) {
            EXPECT_TRUE(dec.decode(r.data[i].data(), (int)r.data[i].size(), (int64_t)i));
        }
    }
    // flush drains pictures the decoder still holds, which the count needs to reach kFrames.
    dec.flush();
    EXPECT_EQ(d.count, kFrames);
}

// Pictures are decoded and dropped without a callback.
TEST(VideoDecoder, DecodesWithoutCallback) {
    Received r;
    ASSERT_TRUE(vtest::encode_stream(VIDEO_CODEC_JPEG, kW, kH, kFps, 3, &r));
    CVideoDecoder dec;
    ASSERT_TRUE(dec.init(VIDEO_CODEC_JPEG, NULL, 0, HW_DECODE_NONE));
    // No setCallback was made, so this only checks that decoding succeeds with nowhere to deliver
    // pictures.
    EXPECT_TRUE(vtest::decode_all(dec, r));
}

TEST(VideoDecoder, RefusesUseBeforeInitAndUnknownCodec) {
    CVideoDecoder dec;
    uint8_t data[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
    // The bytes only need a plausible shape; an uninitialised decoder must refuse them.
    EXPECT_FALSE(dec.decode(data, sizeof(data), 0));
    EXPECT_FALSE(dec.readFrame());
    dec.flush();  // harmless before init

    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    EXPECT_FALSE(dec.init(VIDEO_CODEC_NONE, NULL, 0, HW_DECODE_NONE));
    dec.uninit();
    // Both "none" codec identifiers fail, and the log names the missing codec; uninit in between
    // runs after a failed init.
    EXPECT_FALSE(dec.init(AV_CODEC_ID_NONE, NULL, 0, HW_DECODE_NONE));
    std::string log = cap.text();
    EXPECT_NE(log.find("[ERROR] init, m_pCodec is NULL\r\n"), std::string::npos) << log;
    EXPECT_FALSE(dec.decode(data, sizeof(data), 0));

    // A decoder can be initialised again after uninit.
    dec.uninit();
    EXPECT_TRUE(dec.init(VIDEO_CODEC_H264, NULL, 0, HW_DECODE_NONE));
    // Even after a good init, a NULL buffer with a nonzero length and a zero length are both
    // refused.
    EXPECT_FALSE(dec.decode(NULL, 10, 0));
    EXPECT_FALSE(dec.decode(data, 0, 0));
}

}  // namespace
