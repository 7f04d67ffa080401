/*
 * Tests avc_parse_video_size against real encoder output and hand-built bitstreams for H.264,
 * H.265, MPEG-4 and JPEG. The real-clip suite encodes a clip, asks ffprobe for its size and
 * expects the parser to agree. BitWriter-based builders produce H.264 parameter sets and MPEG-4
 * VOL headers whose fields each table case edits from a default, so every case traces to a
 * computed width and height or to a refusal. Each call either returns 0 and writes both sizes, or
 * returns -1 and leaves both outputs as the caller preset them; the truncation and random-input
 * tests also check that any reported size lies within VIDEO_SIZE_MIN..VIDEO_SIZE_MAX.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/media_types.h"
#include "media/video_size.h"
#include "support/log_capture.h"
#include "tests/media/ps_test_util.h"

using pstest::BitWriter;
using pstest::Bytes;
using pstest::cat;
using pstest::kStart3;
using pstest::kStart4;

namespace {

// ---------------------------------------------------------------------------
// Real streams: the size found must be the one ffprobe reports.

struct ClipCase {
    const char* name;
    int type;
    int width;
    int height;
    const char* args;      // encoder and output format
    const char* ext;
    bool codedSize;        // H.265: the size before the conformance window
};

// Each instance encodes its own clip into a fresh temporary directory, so the cases share no
// files.
class RealClipSize : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RealClipSize, MatchesFfprobe)
{
    const ClipCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file(std::string("clip.") + c.ext);
    ASSERT_TRUE(pstest::make_video(path, c.width, c.height, c.args, 1)) << c.args;

    // For codedSize cases the expected values are ffprobe's coded dimensions, so the H.265 result
    // must be the size before the conformance window, not the displayed size.
    int probeW = pstest::probe_int(path, c.codedSize ? "coded_width" : "width");
    int probeH = pstest::probe_int(path, c.codedSize ? "coded_height" : "height");
    ASSERT_GT(probeW, 0);
    ASSERT_GT(probeH, 0);

    // The whole elementary stream is passed, so the parser must find the parameter unit itself
    // among the encoder's other units.
    Bytes data = file_read(path);
    // The -1 presets make a call that returns 0 without writing a size fail the comparisons below.
    int w = -1, h = -1;
    EXPECT_EQ(avc_parse_video_size(c.type, data.data(), (int)data.size(), &w, &h), 0);
    EXPECT_EQ(w, probeW);
    EXPECT_EQ(h, probeH);
}

// Odd sizes, 4:2:2, 4:4:4, interlacing, scaling matrices and 10-bit input each change how the size
// or the bits before it are coded.
const ClipCase kClips[] = {
    {"h264_1080p_cropped", VIDEO_CODEC_H264, 1920, 1080, "-c:v libx264 -f h264", "h264", false},
    {"h264_baseline_qcif", VIDEO_CODEC_H264, 176, 144, "-c:v libx264 -profile:v baseline -f h264",
     "h264", false},
    {"h264_642x362", VIDEO_CODEC_H264, 642, 362, "-c:v libx264 -f h264", "h264", false},
    {"h264_444_odd", VIDEO_CODEC_H264, 321, 241, "-c:v libx264 -pix_fmt yuv444p -f h264", "h264",
     false},
    {"h264_422", VIDEO_CODEC_H264, 322, 242, "-c:v libx264 -pix_fmt yuv422p -f h264", "h264",
     false},
    {"h264_interlaced_1080", VIDEO_CODEC_H264, 1920, 1080,
     "-c:v libx264 -x264-params interlaced=1 -f h264", "h264", false},
    {"h264_scaling_matrix", VIDEO_CODEC_H264, 640, 360, "-c:v libx264 -x264-params cqm=jvt -f h264",
     "h264", false},
    {"h265_1080p", VIDEO_CODEC_H265, 1920, 1080,
     "-c:v libx265 -x265-params log-level=error -f hevc", "hevc", true},
    {"h265_642x362", VIDEO_CODEC_H265, 642, 362,
     "-c:v libx265 -x265-params log-level=error -f hevc", "hevc", true},
    {"h265_444_odd", VIDEO_CODEC_H265, 321, 241,
     "-c:v libx265 -pix_fmt yuv444p -x265-params log-level=error -f hevc", "hevc", true},
    {"h265_main10", VIDEO_CODEC_H265, 640, 360,
     "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error -f hevc", "hevc", true},
    {"mpeg4_odd", VIDEO_CODEC_MP4, 321, 241, "-c:v mpeg4 -f m4v", "m4v", false},
    {"mpeg4_1080p", VIDEO_CODEC_MP4, 1920, 1080, "-c:v mpeg4 -f m4v", "m4v", false},
    {"mjpeg_odd", VIDEO_CODEC_JPEG, 321, 241, "-c:v mjpeg -f mjpeg", "jpg", false},
    {"mjpeg_1080p", VIDEO_CODEC_JPEG, 1920, 1080, "-c:v mjpeg -f mjpeg", "jpg", false},
};

// The case name becomes the test-name suffix, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clips, RealClipSize, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Hand-made H.264 sequence parameter sets.

struct SpsFields {
    int profile = 66;
    int chromaFormat = 1;  // written only for the high profiles
    int separatePlanes = 0;
    bool scalingMatrix = false;
    int pocType = 2;
    // Wide enough to write counts near 2^32 as ue codes, so the parser's range check is reached.
    uint64_t pocCycle = 0;
    // 119 means 120 macroblocks of 16, so 1920 pixels wide.
    uint64_t widthMbsMinus1 = 119;
    // 67 means 68 units; at 16 lines each that is 1088 when frameMbsOnly is 1, and 2 × 68 × 16
    // when it is 0.
    uint64_t heightMapUnitsMinus1 = 67;
    int frameMbsOnly = 1;
    bool crop = false;
    uint64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
};

// The NAL unit (header 0x67 included) with emulation prevention applied.
Bytes make_sps(const SpsFields& f)
{
    BitWriter w;
    w.put(f.profile, 8);
    w.put(0, 8);   // constraint flags
    w.put(40, 8);  // level_idc
    w.ue(0);       // seq_parameter_set_id
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        w.ue(f.chromaFormat);
        if (f.chromaFormat == 3) {
            w.put(f.separatePlanes, 1);
        }
        // Bit depths for luma and chroma (minus 8), then the transform-bypass flag, all zero.
        w.ue(0);
        w.ue(0);
        w.put(0, 1);
        w.put(f.scalingMatrix, 1);
        if (f.scalingMatrix) {
            // 4:4:4 carries twelve scaling lists; the other formats carry eight.
            int lists = f.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                // Every third list is marked absent, so a reader must skip those lists' deltas
                // entirely.
                w.put(i % 3 != 2, 1);  // some lists absent
                if (i % 3 == 2) {
                    continue;
                }
                int size = i < 6 ? 16 : 64;
                // 7.3.2.1.1.1: deltas are coded until the next scale is 0
                int last = 8;
                for (int j = 0; j < size; j++) {
                    // Starting from 8, the alternating deltas give 187, 31, 210, 54, 233, 77 and
                    // then 0 at j = 6, so these lists both wrap and end early too.
                    int delta = (i % 3 == 0) ? (j % 2 ? 100 : -77)  // wraps past 255 and 0
                                             : (j < 2 ? 4 : -16);   // 12, 16, then 0: ends early
                    w.se(delta);
                    // The double modulo keeps the value in 0..255, since C++ % of a negative
                    // number is negative; (8 - 77) % 256 is -69, which becomes 187.
                    int next = ((last + delta) % 256 + 256) % 256;
                    if (next == 0) {
                        break;
                    }
                    last = next;
                }
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.pocType);
    if (f.pocType == 0) {
        // log2_max_pic_order_cnt_lsb_minus4.
        w.ue(2);
    } else if (f.pocType == 1) {
        // The always-zero flag, then the two signed offsets written ahead of the cycle count.
        w.put(0, 1);
        w.se(-3);
        w.se(5);
        w.ue(f.pocCycle);
        // At most 1000 offsets are written, so a count near 2^32 yields a short unit and the
        // parser has to refuse it from the count alone.
        for (uint64_t i = 0; i < f.pocCycle && i < 1000; i++) {
            w.se((int64_t)(i % 5) - 2);
        }
    }
    w.ue(4);       // max_num_ref_frames
    w.put(0, 1);   // gaps
    w.ue(f.widthMbsMinus1);
    w.ue(f.heightMapUnitsMinus1);
    w.put(f.frameMbsOnly, 1);
    if (!f.frameMbsOnly) {
        // mb_adaptive_frame_field_flag, present only when frameMbsOnly is 0.
        w.put(1, 1);
    }
    w.put(1, 1);  // direct_8x8_inference_flag
    w.put(f.crop, 1);
    if (f.crop) {
        w.ue(f.cropL);
        w.ue(f.cropR);
        w.ue(f.cropT);
        w.ue(f.cropB);
    }
    w.put(0, 1);  // vui_parameters_present_flag
    // Emulation prevention applies only to the payload; the one-byte header is prepended after
    // escaping.
    return cat({{0x67}, pstest::escape(w.rbsp())});
}

struct SpsCase {
    const char* name;
    SpsFields f;
    int width;   // -1: refused, outputs untouched
    int height;
};

// A captureless lambda converts to this function pointer, so each case edits a copy of the
// defaults inline.
SpsFields fields(void (*edit)(SpsFields&))
{
    SpsFields f;
    edit(f);
    return f;
}

TEST(H264SpsSize, HandMadeTable)
{
    // Crop offsets are in units of 2 lines and 2 columns for 4:2:0 progressive, 4 lines when
    // interlaced, 1 for 4:4:4, separate planes and monochrome, and 2 columns by 1 line for 4:2:2;
    // the first case is 1088 - 4 × 2 = 1080.
    const SpsCase cases[] = {
        {"1080p progressive, bottom crop 4",
         fields([](SpsFields& f) { f.crop = true; f.cropB = 4; }), 1920, 1080},
        {"interlaced 34 map units, no crop",
         fields([](SpsFields& f) { f.frameMbsOnly = 0; f.heightMapUnitsMinus1 = 33; }), 1920, 1088},
        {"interlaced with crop (unit 4 lines)",
         fields([](SpsFields& f) {
             // Height is 2 × 34 × 16 = 1088, minus 2 units of 4 lines = 1080.
             f.frameMbsOnly = 0; f.heightMapUnitsMinus1 = 33; f.crop = true; f.cropB = 2;
         }), 1920, 1080},
        {"4:4:4, crop units 1",
         fields([](SpsFields& f) {
             // 21 × 16 = 336 - 15 = 321 wide and 16 × 16 = 256 - 15 = 241 high.
             f.profile = 244; f.chromaFormat = 3; f.widthMbsMinus1 = 20; f.heightMapUnitsMinus1 = 15;
             f.crop = true; f.cropR = 15; f.cropB = 15;
         }), 321, 241},
        {"4:4:4 separate planes, crop units 1",
         fields([](SpsFields& f) {
             f.profile = 244; f.chromaFormat = 3; f.separatePlanes = 1; f.widthMbsMinus1 = 20;
             f.heightMapUnitsMinus1 = 15; f.crop = true; f.cropR = 15; f.cropB = 15;
         }), 321, 241},
        {"4:2:2, crop units 2 and 1",
         fields([](SpsFields& f) {
             // 336 - 7 × 2 = 322 wide and 256 - 14 × 1 = 242 high.
             f.profile = 122; f.chromaFormat = 2; f.widthMbsMinus1 = 20; f.heightMapUnitsMinus1 = 15;
             f.crop = true; f.cropR = 7; f.cropB = 14;
         }), 322, 242},
        {"monochrome, crop units 1 and 1",
         fields([](SpsFields& f) {
             f.profile = 100; f.chromaFormat = 0; f.widthMbsMinus1 = 20; f.heightMapUnitsMinus1 = 15;
             f.crop = true; f.cropR = 15; f.cropB = 15;
         }), 321, 241},
        {"scaling matrices skipped",
         fields([](SpsFields& f) { f.profile = 100; f.scalingMatrix = true; }), 1920, 1088},
        {"scaling matrices, 4:4:4 has 12 lists",
         fields([](SpsFields& f) { f.profile = 244; f.chromaFormat = 3; f.scalingMatrix = true; }),
         1920, 1088},
        {"poc type 0", fields([](SpsFields& f) { f.pocType = 0; }), 1920, 1088},
        {"poc type 1 with 255 offsets",
         fields([](SpsFields& f) { f.pocType = 1; f.pocCycle = 255; }), 1920, 1088},
        {"poc cycle of 256 refused",
         fields([](SpsFields& f) { f.pocType = 1; f.pocCycle = 256; }), -1, -1},
        {"poc cycle near 2^32 refused",
         fields([](SpsFields& f) { f.pocType = 1; f.pocCycle = 0xFFFFFFFEull; }), -1, -1},
        {"16384 wide accepted",
         fields([](SpsFields& f) { f.widthMbsMinus1 = 1023; }), 16384, 1088},
        {"16400 wide refused", fields([](SpsFields& f) { f.widthMbsMinus1 = 1024; }), -1, -1},
        {"width code near 2^32 refused",
         fields([](SpsFields& f) { f.widthMbsMinus1 = 0xFFFFFFFEull; }), -1, -1},
        {"crop eating the width refused",
         fields([](SpsFields& f) { f.crop = true; f.cropL = 480; f.cropR = 480; }), -1, -1},
        {"crop beyond the height refused",
         fields([](SpsFields& f) { f.crop = true; f.cropB = 0xFFFFFFF0ull; }), -1, -1},
        {"chroma_format_idc 4 refused",
         fields([](SpsFields& f) { f.profile = 100; f.chromaFormat = 4; }), -1, -1},
    };
    // The expected outcome follows from each case's width: a negative width means a refusal.
    for (const SpsCase& c : cases) {
        Bytes nal = make_sps(c.f);
        // Units are placed before and after the SPS, with both prefix lengths, so the parser has
        // to pick out the SPS rather than read the first unit.
        Bytes annexb = cat({kStart4, {0x09, 0x10}, kStart4, nal, kStart3, {0x68, 0xCE, 0x3C, 0x80}});
        int w = -1, h = -1;
        int rc = avc_parse_video_size(VIDEO_CODEC_H264, annexb.data(), (int)annexb.size(), &w, &h);
        EXPECT_EQ(rc, c.width < 0 ? -1 : 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
}

TEST(H264SpsSize, LogLines)
{
    // Messages at LOG_INFO and above are collected while this object lives.
    LogCapture log(LOG_INFO);
    ASSERT_TRUE(log.ok());
    SpsFields f;
    f.crop = true;
    f.cropB = 4;
    // Only one unit follows the prefix here, so the SPS is also the last unit in the buffer.
    Bytes good = cat({kStart4, make_sps(f)});
    int w = 0, h = 0;
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, good.data(), (int)good.size(), &w, &h), 0);

    // A cycle count of 300 is above the 255 accepted in the table, so this SPS is refused and its
    // count is logged.
    f.pocType = 1;
    f.pocCycle = 300;
    Bytes bad = cat({kStart4, make_sps(f)});
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, bad.data(), (int)bad.size(), &w, &h), -1);

    std::string text = log.text();
    // The line must match exactly, including the CRLF ending, so any change to the log format
    // breaks this check.
    EXPECT_NE(text.find("[INFO] avc_parse_video_size, H264 width[1920],height[1080]\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("h264_sps_parse_size, num_ref_frames_in_pic_order_cnt_cycle[300]"),
              std::string::npos)
        << text;
}

// The RBSP copy is bounded: a long SPS (trailing junk) neither overflows the
// copy nor changes the size read from its head.
TEST(H264SpsSize, LongUnitIsBounded)
{
    SpsFields f;
    f.crop = true;
    f.cropB = 4;
    Bytes sps = make_sps(f);
    // 3000 bytes of filler follow the real fields; the size comes only from the leading bits.
    sps.insert(sps.end(), 3000, 0xA5);
    int w = 0, h = 0;
    // Called past the one-byte header, since this function takes the unit body rather than an
    // Annex B stream.
    EXPECT_EQ(h264_sps_parse_size(sps.data() + 1, (int)sps.size() - 1, &w, &h), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

// Every truncation of real SPS units (with and without scaling matrices and
// poc offsets) must stay in bounds and never yield an out-of-range size.
TEST(H264SpsSize, TruncatedUnits)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("cqm.h264");
    ASSERT_TRUE(pstest::make_video(path, 642, 362, "-c:v libx264 -x264-params cqm=jvt -f h264", 1));
    // Uses an SPS from a real libx264 stream with scaling matrices, alongside the hand-built one
    // with matrices and 40 poc offsets.
    Bytes real = pstest::first_unit_h264(file_read(path), 7);
    ASSERT_GT(real.size(), 8u);

    SpsFields f;
    f.profile = 100;
    f.scalingMatrix = true;
    f.pocType = 1;
    f.pocCycle = 40;
    std::vector<Bytes> units = {real, make_sps(f)};
    for (const Bytes& unit : units) {
        // n runs from 0 to the full length inclusive, so it covers the bare prefix, a header-only
        // unit and the complete unit.
        for (size_t n = 0; n <= unit.size(); n++) {
            Bytes cut = cat({kStart4, Bytes(unit.begin(), unit.begin() + n)});
            int w = -1, h = -1;
            // A prefix may still parse if the cut falls after the size fields, so success is
            // allowed, but only with an in-range size.
            if (avc_parse_video_size(VIDEO_CODEC_H264, cut.data(), (int)cut.size(), &w, &h) == 0) {
                EXPECT_GE(w, VIDEO_SIZE_MIN);
                EXPECT_LE(w, VIDEO_SIZE_MAX);
                EXPECT_GE(h, VIDEO_SIZE_MIN);
                EXPECT_LE(h, VIDEO_SIZE_MAX);
            } else {
                // On refusal, neither output may be written, not even partly.
                EXPECT_EQ(w, -1);
                EXPECT_EQ(h, -1);
            }
        }
    }
}

// Random bytes behind each kind of header: the readers must stay in bounds
// (the Debug build checks that) and report only sizes in range.
TEST(VideoSize, RandomInputStaysInBounds)
{
    struct Kind {
        int type;
        Bytes head;
    };
    // Each head makes the parser enter the given codec's size reader before the random bytes
    // begin.
    const Kind kinds[] = {
        {VIDEO_CODEC_H264, {0, 0, 0, 1, 0x67}},
        {VIDEO_CODEC_H265, {0, 0, 0, 1, 0x42, 0x01}},
        {VIDEO_CODEC_MP4, {0, 0, 1, 0x20}},
        {VIDEO_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xC0}},
    };
    // A fixed seed makes every run see the same inputs, so a failure can be reproduced.
    std::mt19937 rng(2024);
    for (const Kind& k : kinds) {
        for (int round = 0; round < 3000; round++) {
            size_t n = rng() % 80;
            Bytes data = k.head;
            for (size_t i = 0; i < n; i++) {
                // About a quarter of the bytes are zero, which produces runs of zeros like those
                // that separate units.
                data.push_back((uint8_t)(rng() % 4 == 0 ? 0 : rng()));
            }
            int w = -1, h = -1;
            // ASSERT stops at the first out-of-range size instead of reporting thousands.
            if (avc_parse_video_size(k.type, data.data(), (int)data.size(), &w, &h) == 0) {
                ASSERT_GE(w, VIDEO_SIZE_MIN);
                ASSERT_LE(w, VIDEO_SIZE_MAX);
                ASSERT_GE(h, VIDEO_SIZE_MIN);
                ASSERT_LE(h, VIDEO_SIZE_MAX);
            }
        }
    }
}

TEST(VideoSize, ShortOrMissingDataChangesNothing)
{
    const Bytes four = {0, 0, 0, 1};
    const Bytes noSps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88};
    // Non-default presets show whether any failing call writes an output.
    int w = 7, h = 9;
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, four.data(), 4, &w, &h), -1);
    // A null buffer with a nonzero length must be refused before any read.
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, nullptr, 100, &w, &h), -1);
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, noSps.data(), (int)noSps.size(), &w, &h), -1);
    // Type 0 matches none of the codec constants used here, so the call returns -1 even though the
    // data is the same.
    EXPECT_EQ(avc_parse_video_size(0, noSps.data(), (int)noSps.size(), &w, &h), -1);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
}

// ---------------------------------------------------------------------------
// Hand-made MPEG-4 video object layers.

struct VolFields {
    bool identifier = false;
    int verid = 1;
    bool extendedPar = false;
    bool control = false;
    bool vbv = false;
    // 0 is the only shape that writes width and height; other values give no size.
    int shape = 0;
    // Also sets how many bits the fixed time increment takes.
    int resolution = 25;
    bool fixedRate = true;
    int increment = 1;
    int width = 352;
    int height = 288;
};

// Visual object sequence, visual object and the VOL (with its start code).
Bytes make_vol(const VolFields& f)
{
    BitWriter w;
    w.put(0, 1);  // random_accessible_vol
    w.put(1, 8);  // simple object
    w.put(f.identifier, 1);
    if (f.identifier) {
        w.put(f.verid, 4);
        w.put(1, 3);
    }
    // 15 selects the extended aspect ratio, which adds two 8-bit fields that the reader must skip.
    w.put(f.extendedPar ? 15 : 1, 4);
    if (f.extendedPar) {
        w.put(12, 8);
        w.put(11, 8);
    }
    w.put(f.control, 1);
    if (f.control) {
        // Chroma format and low-delay bits, then the VBV flag.
        w.put(1, 2);
        w.put(1, 1);
        w.put(f.vbv, 1);
        if (f.vbv) {
            // 79 bits alternating so that a misplaced skip shows
            for (int i = 0; i < 79; i++) {
                w.put(i % 2, 1);
            }
        }
    }
    w.put(f.shape, 2);
    // The 4-bit shape extension is written only for grayscale shape with a verid other than 1, so
    // the reader has to apply the same condition.
    if (f.shape == 3 && f.verid != 1) {
        w.put(0, 4);
    }
    w.put(1, 1);
    w.put(f.resolution, 16);
    w.put(1, 1);
    w.put(f.fixedRate, 1);
    if (f.fixedRate) {
        int bits = 1;
        // Bits is the smallest count, at least 1 and at most 16, with 2^bits not below the
        // resolution: 25 gives 5, 30000 gives 15 and 1 gives 1.
        while (bits < 16 && (1 << bits) < f.resolution) {
            bits++;
        }
        w.put(f.increment, bits);
    }
    // Width and height are 13 bits each, with a marker bit before, between and after them.
    if (f.shape == 0) {
        w.put(1, 1);
        w.put(f.width, 13);
        w.put(1, 1);
        w.put(f.height, 13);
        w.put(1, 1);
    }
    w.put(0, 1);  // interlaced
    w.put(1, 1);  // obmc_disable
    Bytes vos = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00};
    // Another unit follows the VOL, so the VOL body ends where that unit begins.
    return cat({vos, {0, 0, 1, 0x20}, w.rbsp(), {0, 0, 1, 0xB3, 0x00, 0x10, 0x07}});
}

struct VolCase {
    const char* name;
    VolFields f;
    int width;  // -1: no size
    int height;
};

VolFields vol(void (*edit)(VolFields&))
{
    VolFields f;
    edit(f);
    return f;
}

TEST(Mpeg4VolSize, HandMadeTable)
{
    const VolCase cases[] = {
        {"plain CIF", vol([](VolFields&) {}), 352, 288},
        {"identifier, extended PAR, VBV, 30000 Hz",
         vol([](VolFields& f) {
             // Turns on every optional field before the size, so a skip of the wrong width in any
             // of them shows up as a wrong size.
             f.identifier = true; f.verid = 2; f.extendedPar = true; f.control = true; f.vbv = true;
             f.resolution = 30000; f.increment = 1001; f.width = 1920; f.height = 1080;
         }), 1920, 1080},
        {"control without VBV",
         vol([](VolFields& f) { f.control = true; f.width = 321; f.height = 241; }), 321, 241},
        {"resolution 1, one increment bit", vol([](VolFields& f) { f.resolution = 1; f.increment = 0; }),
         352, 288},
        {"resolution 65535, no fixed rate",
         vol([](VolFields& f) { f.resolution = 65535; f.fixedRate = false; }), 352, 288},
        {"binary shape: no size", vol([](VolFields& f) { f.shape = 1; }), -1, -1},
        {"grayscale shape, verid 2: no size",
         vol([](VolFields& f) { f.identifier = true; f.verid = 2; f.shape = 3; }), -1, -1},
        {"resolution 0 refused", vol([](VolFields& f) { f.resolution = 0; }), -1, -1},
        {"width 0 refused", vol([](VolFields& f) { f.width = 0; }), -1, -1},
    };
    // A negative width means the call must return -1 and leave both outputs at -1.
    for (const VolCase& c : cases) {
        Bytes data = make_vol(c.f);
        int w = -1, h = -1;
        int rc = avc_parse_video_size(VIDEO_CODEC_MP4, data.data(), (int)data.size(), &w, &h);
        EXPECT_EQ(rc, c.width < 0 ? -1 : 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
}

TEST(Mpeg4VolSize, NoVolAndTruncatedVol)
{
    const Bytes vosOnly = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0xB6, 0x10};
    int w = -1, h = -1;
    // The stream has units but no VOL, so there is no size to find.
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, vosOnly.data(), (int)vosOnly.size(), &w, &h), -1);

    // The reader stops at the VOL's end: a VOL cut before its size, followed
    // by a VOP whose bits would otherwise be read as the size, gives none.
    VolFields f;
    Bytes full = make_vol(f);
    // 14 bytes of leading units, the 4-byte VOL prefix and 4 body bytes; that is 32 body bits,
    // while the default VOL's width starts only at bit 42.
    Bytes volHead(full.begin(), full.begin() + 14 + 4 + 4);
    // The trailing bytes are all ones, so any read that crosses into this unit would yield a
    // nonzero size.
    Bytes cut = cat({volHead, {0, 0, 1, 0xB6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, cut.data(), (int)cut.size(), &w, &h), -1);
    EXPECT_EQ(w, -1);
}

// ---------------------------------------------------------------------------
// JPEG marker walk.

struct JpegCase {
    const char* name;
    Bytes data;
    int width;  // -1: no size
    int height;
};

TEST(JpegSize, Table)
{
    const Bytes app0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
    const Bytes sof0 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,
                        0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const Bytes sof2 = {0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,
                        0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const JpegCase cases[] = {
        {"SOI, APP0, SOF0", cat({{0xFF, 0xD8}, app0, sof0}), 640, 480},
        {"SOF0 right after SOI", cat({{0xFF, 0xD8}, sof0}), 640, 480},
        {"first marker without FF", cat({{0x00, 0xD8}, app0, sof0}), -1, -1},
        {"junk between segments", cat({{0xFF, 0xD8}, app0, {0x00}, sof0}), -1, -1},
        {"progressive only", cat({{0xFF, 0xD8}, app0, sof2}), -1, -1},
        {"segment length 0", cat({{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00}, sof0}), -1, -1},
        {"segment length past the end",
         cat({{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}, sof0}), -1, -1},
        {"SOF0 cut short", cat({{0xFF, 0xD8}, app0, Bytes(sof0.begin(), sof0.begin() + 8)}), -1, -1},
        {"zero height refused",
         cat({{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x02, 0x80}}), -1, -1},
    };
    // As in the other tables, a negative width means a refusal with both outputs left at -1.
    for (const JpegCase& c : cases) {
        int w = -1, h = -1;
        int rc = avc_parse_video_size(VIDEO_CODEC_JPEG, c.data.data(), (int)c.data.size(), &w, &h);
        EXPECT_EQ(rc, c.width < 0 ? -1 : 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
}

}  // namespace
