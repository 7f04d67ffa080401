/*
 * Checks the H.265 parameter-set parsers against real libx265 streams and against hand-built
 * units. h265_parser_parse fills an H265_SPS_INFO from an SPS payload with its two-byte NAL header
 * removed, and its fields are compared to ffprobe output or to the values that make_h265_sps
 * wrote. hevc_hvcc_init runs first, then hevc_vps_parse and hevc_pps_parse fold each VPS and PPS
 * into one shared HVCC_INFO. That record is compared to the hvcC record from an MP4 remux or to
 * hand-built units. Oversized, truncated and out-of-range units check the -1 returns and the log
 * lines that refusals write.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "base/media_types.h"
#include "media/h265_sps.h"
#include "media/hevc_hvcc.h"
#include "media/video_size.h"
#include "support/log_capture.h"
#include "tests/media/ps_test_util.h"

using pstest::BitWriter;
using pstest::Bytes;
using pstest::cat;
using pstest::kStart4;

namespace {

// Payload after the two-byte NAL unit header.
Bytes payload(const Bytes& nal)
{
    // A unit of two bytes or fewer, header only or missing, yields an empty payload rather than an
    // iterator past the end.
    return nal.size() > 2 ? Bytes(nal.begin() + 2, nal.end()) : Bytes();
}

// ---------------------------------------------------------------------------
// SPS fields of real x265 streams against ffprobe.

struct SpsClip {
    // name becomes the test-name suffix; width and height are the requested encode size, pixFmt
    // the ffmpeg pixel format, and the last three are what the SPS must carry for that format,
    // chromaFormat being chroma_format_idc.
    const char* name;
    int width;
    int height;
    const char* pixFmt;
    int profileIdc;
    int chromaFormat;
    int bitDepthMinus8;
};

class H265RealSps : public ::testing::TestWithParam<SpsClip> {};

TEST_P(H265RealSps, FieldsMatchFfprobe)
{
    const SpsClip& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("clip.hevc");
    // log-level=error limits libx265 to error messages, and -f hevc writes a raw elementary stream
    // rather than a container.
    std::string args = std::string("-c:v libx265 -pix_fmt ") + c.pixFmt +
                       " -x265-params log-level=error -f hevc";
    ASSERT_TRUE(pstest::make_video(path, c.width, c.height, args, 1));
    std::map<std::string, std::string> probe = pstest::probe(path);

    // 33 is the NAL unit type asked for; the two-byte header is then stripped because the parser
    // takes the payload behind it.
    Bytes sps = pstest::first_unit_h265(file_read(path), 33);
    ASSERT_GT(sps.size(), 2u);
    Bytes body = payload(sps);

    H265_SPS_INFO info;
    // Zeroing every field means fields the parser skips, such as separate_colour_plane_flag when
    // chroma_format_idc is not 3, compare as 0.
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(h265_parser_parse(&info, body.data(), (int)body.size()), 0);

    EXPECT_EQ(info.general_profile_idc, c.profileIdc);
    EXPECT_EQ(info.general_level_idc, atoi(probe["level"].c_str()));
    EXPECT_EQ(info.chroma_format_idc, c.chromaFormat);
    EXPECT_EQ(info.separate_colour_plane_flag, 0);
    EXPECT_EQ(info.bit_depth_luma_minus8, c.bitDepthMinus8);
    EXPECT_EQ(info.bit_depth_chroma_minus8, c.bitDepthMinus8);
    EXPECT_EQ(info.sps_max_sub_layers_minus1, 0);
    // These are the coded sizes in the SPS, while ffprobe's width and height below are the sizes
    // after cropping.
    EXPECT_EQ(info.pic_width_in_luma_samples, atoi(probe["coded_width"].c_str()));
    EXPECT_EQ(info.pic_height_in_luma_samples, atoi(probe["coded_height"].c_str()));

    // The conformance window turns the coded size into the display size.
    int subW = c.chromaFormat == 3 ? 1 : 2;
    int subH = c.chromaFormat == 1 ? 2 : 1;
    // The window must be present exactly when the coded size differs from the requested one in
    // either dimension.
    EXPECT_EQ(info.conformance_window_flag,
              (c.width != info.pic_width_in_luma_samples || c.height != info.pic_height_in_luma_samples)
                  ? 1 : 0);
    // For example, a coded width of 648 with left plus right offsets of 3 gives 648 - 2*3 = 642 in
    // 4:2:0; in the 4:4:4 row nothing is doubled, so an odd width such as 321 can be reached.
    EXPECT_EQ(info.pic_width_in_luma_samples -
                  subW * (info.conf_win_left_offset + info.conf_win_right_offset),
              atoi(probe["width"].c_str()));
    EXPECT_EQ(info.pic_height_in_luma_samples -
                  subH * (info.conf_win_top_offset + info.conf_win_bottom_offset),
              atoi(probe["height"].c_str()));
}

// The rows mix even and odd sizes, 4:2:0 at 8 and 10 bits (bit depth minus 8 of 2), and 4:4:4
// where offsets are not doubled.
const SpsClip kSpsClips[] = {
    {"main_1080p", 1920, 1080, "yuv420p", 1, 1, 0},
    {"main_642x362", 642, 362, "yuv420p", 1, 1, 0},
    {"main10_640x360", 640, 360, "yuv420p10le", 2, 1, 2},
    {"rext444_321x241", 321, 241, "yuv444p", 4, 3, 0},
};

// The name field becomes the suffix, e.g. Clips/H265RealSps.FieldsMatchFfprobe/main_1080p.
INSTANTIATE_TEST_SUITE_P(Clips, H265RealSps, ::testing::ValuesIn(kSpsClips),
                         [](const ::testing::TestParamInfo<SpsClip>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Hand-made SPS units.

struct H265SpsFields {
    // Defaults describe a plain 4:2:0 1280x720 8-bit SPS without sub-layers or window, and each
    // table row changes a few fields through hf; the code values are uint64_t so rows can write
    // codes near 2^32 without int overflow.
    int maxSubLayersMinus1 = 0;
    uint32_t subLayerFlags = 0;  // bit 2i: profile present, bit 2i+1: level present
    int profileIdc = 1;
    int levelIdc = 93;
    uint64_t chromaFormat = 1;
    int separatePlanes = 0;
    uint64_t width = 1280;
    uint64_t height = 720;
    // When true, the left and top offsets are written as 0, and only right and bottom come from
    // these fields.
    bool window = false;
    uint64_t right = 0;
    uint64_t bottom = 0;
    // Both depths are the _minus8 values, so 4 means 12 bits.
    uint64_t bitDepthLuma = 0;
    uint64_t bitDepthChroma = 0;
};

// The SPS payload after the NAL header, emulation prevention applied.
Bytes make_h265_sps(const H265SpsFields& f)
{
    BitWriter w;
    // Fields in syntax order: sps_video_parameter_set_id (4 bits), sps_max_sub_layers_minus1 (3),
    // temporal_id_nesting set, then the general profile_tier_level with space 0, tier 0, the
    // profile, 32 compatibility bits, 48 constraint bits and the level.
    w.put(0, 4);
    w.put(f.maxSubLayersMinus1, 3);
    w.put(1, 1);
    w.put(0, 2);
    w.put(0, 1);
    w.put(f.profileIdc, 5);
    w.put(0x60000000, 32);
    w.put(0x900000000000ull, 48);
    w.put(f.levelIdc, 8);
    // Only sub-layers below maxSubLayersMinus1 get flag pairs; 3 writes three pairs and then five
    // reserved pairs, 16 bits in all, and with the cap a 7 writes six pairs plus two reserved
    // ones.
    int n = f.maxSubLayersMinus1 > 6 ? 6 : f.maxSubLayersMinus1;
    for (int i = 0; i < n; i++) {
        // Flags of sub-layer i sit at bits 2i and 2i+1: 0x2D (binary 101101) with three sub-layers
        // gives layer 0 profile only, layer 1 both, and layer 2 level only.
        w.put((f.subLayerFlags >> (2 * i)) & 1, 1);
        w.put((f.subLayerFlags >> (2 * i + 1)) & 1, 1);
    }
    // Reserved two-bit fields pad the flag pairs to eight slots, but only when there are
    // sub-layers.
    if (n > 0) {
        for (int i = n; i < 8; i++) {
            w.put(0, 2);
        }
    }
    for (int i = 0; i < n; i++) {
        // A present profile adds 88 bits and a present level 8, so the parser must skip exactly
        // these to reach sps_seq_parameter_set_id.
        if ((f.subLayerFlags >> (2 * i)) & 1) {
            // sub-layer profile: alternating bits so a wrong skip shows
            for (int b = 0; b < 88; b++) {
                w.put(b & 1, 1);
            }
        }
        if ((f.subLayerFlags >> (2 * i + 1)) & 1) {
            w.put(0xB4, 8);
        }
    }
    w.ue(0);  // sps_seq_parameter_set_id
    // chroma_format_idc; separate_colour_plane_flag follows it only for 4:4:4, value 3.
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) {
        w.put(f.separatePlanes, 1);
    }
    // pic_width and pic_height in luma samples, as unsigned exp-Golomb codes.
    w.ue(f.width);
    w.ue(f.height);
    w.put(f.window, 1);
    if (f.window) {
        // conf_win_left_offset and conf_win_top_offset are always 0 here.
        w.ue(0);
        w.ue(f.right);
        w.ue(0);
        w.ue(f.bottom);
    }
    w.ue(f.bitDepthLuma);
    w.ue(f.bitDepthChroma);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4, then the rest is not read
    return pstest::escape(w.rbsp());
}

// Builds a default H265SpsFields and lets a capture-less lambda, converted to a function pointer,
// change it, so each table row stays one expression.
H265SpsFields hf(void (*edit)(H265SpsFields&))
{
    H265SpsFields f;
    edit(f);
    return f;
}

struct H265SpsCase {
    const char* name;
    H265SpsFields f;
    // rc is the return expected from h265_parser_parse: 0 to parse, -1 to refuse.
    int rc;
};

TEST(H265ParserParse, HandMadeTable)
{
    // 0xFFF sets both flags for all six sub-layers; bit depth 17 comes from a chroma _minus8 value
    // of 9; a right offset of 640 in 4:2:0 crops 2*640 = 1280 columns, the whole width.
    const H265SpsCase cases[] = {
        {"plain 720p", hf([](H265SpsFields&) {}), 0},
        {"three sub-layers, mixed present flags",
         hf([](H265SpsFields& f) { f.maxSubLayersMinus1 = 3; f.subLayerFlags = 0x2D; }), 0},
        {"six sub-layers, all present",
         hf([](H265SpsFields& f) { f.maxSubLayersMinus1 = 6; f.subLayerFlags = 0xFFF; }), 0},
        {"4:4:4 with separate planes",
         hf([](H265SpsFields& f) { f.chromaFormat = 3; f.separatePlanes = 1; }), 0},
        {"window and 12-bit depths",
         hf([](H265SpsFields& f) {
             // Right 3 and bottom 4 are in chroma units, so 6 columns and 8 rows are cropped;
             // depths of 4 mean 12 bits.
             f.window = true; f.right = 3; f.bottom = 4; f.bitDepthLuma = 4; f.bitDepthChroma = 4;
         }), 0},
        {"seven sub-layers refused", hf([](H265SpsFields& f) { f.maxSubLayersMinus1 = 7; }), -1},
        {"chroma_format_idc 4 refused", hf([](H265SpsFields& f) { f.chromaFormat = 4; }), -1},
        {"chroma code near 2^32 refused",
         hf([](H265SpsFields& f) { f.chromaFormat = 0xFFFFFFFEull; }), -1},
        {"zero width refused", hf([](H265SpsFields& f) { f.width = 0; }), -1},
        {"width 16385 refused", hf([](H265SpsFields& f) { f.width = 16385; }), -1},
        {"window as wide as the picture refused",
         hf([](H265SpsFields& f) { f.window = true; f.right = 640; }), -1},
        {"window code near 2^32 refused",
         hf([](H265SpsFields& f) { f.window = true; f.bottom = 0xFFFFFFFEull; }), -1},
        {"bit depth 17 refused", hf([](H265SpsFields& f) { f.bitDepthChroma = 9; }), -1},
        {"height code near 2^32 refused",
         hf([](H265SpsFields& f) { f.height = 0xFFFFFFFEull; }), -1},
    };
    for (const H265SpsCase& c : cases) {
        Bytes body = make_h265_sps(c.f);
        H265_SPS_INFO info;
        memset(&info, 0, sizeof(info));
        // ASSERT stops the test at the first wrong return code, and the streamed name tells which
        // row it was.
        ASSERT_EQ(h265_parser_parse(&info, body.data(), (int)body.size()), c.rc) << c.name;
        // Fields are compared only for rows that parse.
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(info.sps_max_sub_layers_minus1, c.f.maxSubLayersMinus1) << c.name;
        EXPECT_EQ(info.general_profile_idc, c.f.profileIdc) << c.name;
        EXPECT_EQ(info.general_level_idc, c.f.levelIdc) << c.name;
        EXPECT_EQ(info.chroma_format_idc, (int)c.f.chromaFormat) << c.name;
        EXPECT_EQ(info.separate_colour_plane_flag, c.f.separatePlanes) << c.name;
        EXPECT_EQ(info.pic_width_in_luma_samples, (int)c.f.width) << c.name;
        EXPECT_EQ(info.pic_height_in_luma_samples, (int)c.f.height) << c.name;
        EXPECT_EQ(info.conformance_window_flag, c.f.window ? 1 : 0) << c.name;
        // Only right and bottom are compared because make_h265_sps writes the other two offsets as
        // 0.
        EXPECT_EQ(info.conf_win_right_offset, (int)c.f.right) << c.name;
        EXPECT_EQ(info.conf_win_bottom_offset, (int)c.f.bottom) << c.name;
        EXPECT_EQ(info.bit_depth_luma_minus8, (int)c.f.bitDepthLuma) << c.name;
        EXPECT_EQ(info.bit_depth_chroma_minus8, (int)c.f.bitDepthChroma) << c.name;
    }
}

TEST(H265ParserParse, SizeLimitOfTheUnit)
{
    Bytes body = make_h265_sps(H265SpsFields());
    Bytes big = body;
    // Padding with 0xA5 bytes up to H265_MAX_PS_SIZE still parses, since the SPS fields sit in the
    // first bytes and the same width comes back.
    big.resize(H265_MAX_PS_SIZE, 0xA5);
    H265_SPS_INFO info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(h265_parser_parse(&info, big.data(), (int)big.size()), 0);
    EXPECT_EQ(info.pic_width_in_luma_samples, 1280);

    // One byte past the limit is refused although the same valid SPS leads it.
    big.push_back(0xA5);
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(h265_parser_parse(&info, big.data(), (int)big.size()), -1);
    // Zero length and a null pointer are refused as well.
    EXPECT_EQ(h265_parser_parse(&info, body.data(), 0), -1);
    EXPECT_EQ(h265_parser_parse(&info, nullptr, 10), -1);
}

// A unit with seven sub-layers is refused with its log line and the size
// comes from the next SPS in the data.
TEST(H265ParserParse, SevenSubLayersSkippedForNextSps)
{
    // Captures lines from LOG_INFO up so both the error lines and the info line of
    // avc_parse_video_size can be matched.
    LogCapture log(LOG_INFO);
    ASSERT_TRUE(log.ok());
    H265SpsFields bad;
    bad.maxSubLayersMinus1 = 7;
    H265SpsFields good;
    good.width = 648;
    good.height = 368;
    // Each unit sits behind a four-byte start code; 0x40 >> 1 = 32 marks the first as a VPS, and
    // (0x42 >> 1) & 0x3F = 33 marks both generated bodies as SPS.
    Bytes data = cat({kStart4, {0x40, 0x01, 0x0C, 0x01}, kStart4, {0x42, 0x01},
                      make_h265_sps(bad), kStart4, {0x42, 0x01}, make_h265_sps(good)});
    int w = -1, h = -1;
    // The refused SPS must not end the search: the size comes from the later 648x368 unit.
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H265, data.data(), (int)data.size(), &w, &h), 0);
    EXPECT_EQ(w, 648);
    EXPECT_EQ(h, 368);

    // chroma_format_idc 5 is above the 0 to 3 range and produces the second error line checked
    // below.
    H265SpsFields chroma;
    chroma.chromaFormat = 5;
    Bytes body = make_h265_sps(chroma);
    H265_SPS_INFO info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(h265_parser_parse(&info, body.data(), (int)body.size()), -1);

    std::string text = log.text();
    // Lines are matched with the [LEVEL] prefix and the \r\n ending as the capture records them.
    EXPECT_NE(text.find("[ERROR] h265_parser_parse, sps_max_sub_layers_minus1[7]>6!!!\r\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR] h265_parser_parse, chroma_format_idc[5]!!!\r\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] avc_parse_video_size, H265 width[648],height[368]\r\n"),
              std::string::npos) << text;
}

TEST(H265ParserParse, TruncatedRealSps)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("clip.hevc");
    ASSERT_TRUE(pstest::make_video(path, 642, 362, "-c:v libx265 -x265-params log-level=error -f hevc", 1));
    Bytes body = payload(pstest::first_unit_h265(file_read(path), 33));
    ASSERT_GT(body.size(), 10u);
    // Every prefix length from 0 to the full size is tried; parsing may fail, but any success must
    // report sizes within VIDEO_SIZE_MIN and VIDEO_SIZE_MAX.
    for (size_t n = 0; n <= body.size(); n++) {
        Bytes cut(body.begin(), body.begin() + n);  // exact-size heap copy
        H265_SPS_INFO info;
        memset(&info, 0, sizeof(info));
        if (h265_parser_parse(&info, cut.data(), (int)cut.size()) == 0) {
            EXPECT_GE(info.pic_width_in_luma_samples, VIDEO_SIZE_MIN);
            EXPECT_LE(info.pic_width_in_luma_samples, VIDEO_SIZE_MAX);
            EXPECT_GE(info.pic_height_in_luma_samples, VIDEO_SIZE_MIN);
            EXPECT_LE(info.pic_height_in_luma_samples, VIDEO_SIZE_MAX);
        }
    }
}

// ---------------------------------------------------------------------------
// HEVC decoder configuration record.

TEST(HevcHvcc, InitValues)
{
    HVCC_INFO h;
    // Filling with 0x5A first makes any field that init leaves alone fail its check instead of
    // passing on zeroed memory.
    memset(&h, 0x5A, sizeof(h));
    hevc_hvcc_init(&h);
    // Starting the flags at all ones lets the AND merge seen in VpsMerge keep the first unit's
    // flags.
    EXPECT_EQ(h.general_profile_compatibility_flags, 0xFFFFFFFFu);
    EXPECT_EQ(h.general_constraint_indicator_flags, 0xFFFFFFFFFFFFull);
    EXPECT_EQ(h.min_spatial_segmentation_idc, 4097);
    EXPECT_EQ(h.lengthSizeMinusOne, 3);
    EXPECT_EQ(h.general_profile_space, 0);
    EXPECT_EQ(h.general_tier_flag, 0);
    EXPECT_EQ(h.general_profile_idc, 0);
    EXPECT_EQ(h.general_level_idc, 0);
    EXPECT_EQ(h.parallelismType, 0);
    EXPECT_EQ(h.numTemporalLayers, 0);
    EXPECT_EQ(h.avgFrameRate, 0);
}

// VPS and PPS of a real x265 stream against the hvcC record that FFmpeg's
// MP4 muxer builds from the same units.
class HevcHvccReal : public ::testing::TestWithParam<const char*> {};

TEST_P(HevcHvccReal, MatchesFfmpegRecord)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string hevc = dir.file("clip.hevc");
    std::string mp4 = dir.file("clip.mp4");
    // GetParam adds a pixel format or x265 parameters; the third row forces high tier and a level,
    // so tier flag 1 gets compared.
    std::string args = std::string("-c:v libx265 ") + GetParam() + " -f hevc";
    ASSERT_TRUE(pstest::make_video(hevc, 642, 362, args, 2));
    // -c copy keeps the encoded units, so the MP4 muxer builds its hvcC from the same parameter
    // sets.
    ASSERT_TRUE(tool_run("ffmpeg -nostdin -v error -y -i '" + hevc + "' -c copy '" + mp4 + "'"));

    Bytes stream = file_read(hevc);
    // 32 and 34 are the NAL types requested for VPS and PPS; no SPS is parsed, so the compared
    // fields all come from the VPS.
    Bytes vps = payload(pstest::first_unit_h265(stream, 32));
    Bytes pps = payload(pstest::first_unit_h265(stream, 34));
    Bytes rec = pstest::av_extradata(mp4);
    // 23 bytes is the fixed part of hvcC before the parameter-set arrays, enough for the indexes
    // up to 21 read below.
    ASSERT_GE(rec.size(), 23u);
    ASSERT_EQ(rec[0], 1);  // configurationVersion

    HVCC_INFO h;
    hevc_hvcc_init(&h);
    ASSERT_EQ(hevc_vps_parse(&h, vps.data(), (int)vps.size()), 0);
    ASSERT_EQ(hevc_pps_parse(&h, pps.data(), (int)pps.size()), 0);

    // Byte 1 packs the profile space in its top 2 bits, the tier in the next bit and profile_idc
    // in the low 5.
    EXPECT_EQ(h.general_profile_space, rec[1] >> 6);
    EXPECT_EQ(h.general_tier_flag, (rec[1] >> 5) & 1);
    EXPECT_EQ(h.general_profile_idc, rec[1] & 0x1F);
    // Bytes 2 to 5 hold the 32 compatibility flags big-endian, bytes 6 to 11 the 48 constraint
    // bits, and byte 12 the level.
    uint32_t compat = ((uint32_t)rec[2] << 24) | ((uint32_t)rec[3] << 16) | ((uint32_t)rec[4] << 8) |
                      rec[5];
    EXPECT_EQ(h.general_profile_compatibility_flags, compat);
    uint64_t constraint = 0;
    for (int i = 6; i < 12; i++) {
        constraint = (constraint << 8) | rec[i];
    }
    EXPECT_EQ(h.general_constraint_indicator_flags, constraint);
    EXPECT_EQ(h.general_level_idc, rec[12]);
    // Byte 21 holds numTemporalLayers in bits 3 to 5, between constantFrameRate above and
    // temporalIdNested and lengthSizeMinusOne below.
    EXPECT_EQ(h.numTemporalLayers, (rec[21] >> 3) & 7);
}

INSTANTIATE_TEST_SUITE_P(Clips, HevcHvccReal,
                         ::testing::Values("-x265-params log-level=error",
                                           "-pix_fmt yuv420p10le -x265-params log-level=error",
                                           "-x265-params log-level=error:high-tier=1:level-idc=5.1"));

// wavefront (x265's default) and plain slices, from real PPS units
TEST(HevcHvcc, ParallelismOfRealPps)
{
    struct Case {
        const char* params;
        int parallelism;
    };
    // Expected hvcC parallelismType: 3 when entropy coding sync is on alone, 1 when neither tiles
    // nor sync is on.
    const Case cases[] = {{"log-level=error", 3}, {"log-level=error:wpp=0", 1}};
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.file("clip.hevc");
        ASSERT_TRUE(pstest::make_video(path, 320, 240,
                                       std::string("-c:v libx265 -x265-params ") + c.params + " -f hevc",
                                       1));
        Bytes pps = payload(pstest::first_unit_h265(file_read(path), 34));
        HVCC_INFO h;
        hevc_hvcc_init(&h);
        ASSERT_EQ(hevc_pps_parse(&h, pps.data(), (int)pps.size()), 0);
        EXPECT_EQ(h.parallelismType, c.parallelism) << c.params;
    }
}

Bytes make_pps(bool cuQpDelta, bool tiles, bool entropySync)
{
    BitWriter w;
    // pps_pic_parameter_set_id and pps_seq_parameter_set_id, then seven bits from
    // dependent_slice_segments_enabled_flag to cabac_init_present_flag, the two num_ref_idx
    // defaults and init_qp_minus26.
    w.ue(0);
    w.ue(0);
    w.put(0x15, 7);
    w.ue(2);
    w.ue(0);
    w.se(-5);
    // constrained_intra_pred_flag and transform_skip_enabled_flag.
    w.put(1, 2);
    // cu_qp_delta_enabled_flag; when it is set, diff_cu_qp_delta_depth follows, so rows with and
    // without it check that the parser shifts its reading past that code.
    w.put(cuQpDelta, 1);
    if (cuQpDelta) {
        w.ue(3);
    }
    // pps_cb_qp_offset and pps_cr_qp_offset as signed codes, then the four flags before
    // tiles_enabled_flag.
    w.se(-2);
    w.se(2);
    w.put(0, 4);
    w.put(tiles, 1);
    w.put(entropySync, 1);
    w.put(0x1F, 5);  // whatever follows
    return pstest::escape(w.rbsp());
}

TEST(HevcHvcc, ParallelismTable)
{
    struct Case {
        bool cuQpDelta;
        bool tiles;
        bool sync;
        int expect;
    };
    // Tiles alone give 2, sync alone 3, both 0 and neither 1, whatever cu_qp_delta is.
    const Case cases[] = {
        {false, false, false, 1}, {true, false, false, 1}, {false, true, false, 2},
        {true, true, false, 2},   {false, false, true, 3}, {true, true, true, 0},
    };
    for (const Case& c : cases) {
        Bytes pps = make_pps(c.cuQpDelta, c.tiles, c.sync);
        HVCC_INFO h;
        hevc_hvcc_init(&h);
        ASSERT_EQ(hevc_pps_parse(&h, pps.data(), (int)pps.size()), 0);
        EXPECT_EQ(h.parallelismType, c.expect)
            << "cu_qp_delta " << c.cuQpDelta << " tiles " << c.tiles << " sync " << c.sync;
    }
}

Bytes make_vps(int subLayersMinus1, int space, int tier, int profile, uint32_t compat,
               uint64_t constraint, int level)
{
    BitWriter w;
    // vps_video_parameter_set_id, both base-layer flags set, vps_max_layers_minus1 of 0, then
    // vps_max_sub_layers_minus1, the nesting flag and the 16 reserved one bits.
    w.put(0, 4);
    w.put(3, 2);
    w.put(0, 6);
    w.put(subLayersMinus1, 3);
    w.put(1, 1);
    w.put(0xFFFF, 16);
    // General profile_tier_level; the unit ends after general_level_idc and carries no sub-layer
    // flags, even when subLayersMinus1 is above 0.
    w.put(space, 2);
    w.put(tier, 1);
    w.put(profile, 5);
    w.put(compat, 32);
    w.put(constraint, 48);
    w.put(level, 8);
    return pstest::escape(w.rbsp());
}

// Several VPS units merge into one record: the highest tier and, within
// it, the highest level; flags ANDed.
TEST(HevcHvcc, VpsMerge)
{
    HVCC_INFO h;
    hevc_hvcc_init(&h);
    // b has the higher tier with the lower level 90, c the lower tier with level 150, d the higher
    // tier with level 93, and only b has narrower flags.
    Bytes a = make_vps(0, 0, 0, 1, 0x60000000, 0x900000000000ull, 120);
    Bytes b = make_vps(2, 0, 1, 2, 0x20000000, 0x800000000000ull, 90);
    Bytes c = make_vps(1, 0, 0, 1, 0x60000000, 0x900000000000ull, 150);
    Bytes d = make_vps(0, 0, 1, 1, 0x60000000, 0x900000000000ull, 93);

    ASSERT_EQ(hevc_vps_parse(&h, a.data(), (int)a.size()), 0);
    EXPECT_EQ(h.general_level_idc, 120);
    EXPECT_EQ(h.general_tier_flag, 0);
    // numTemporalLayers is sub_layers_minus1 + 1: 0 gives 1 here, and 2 in b gives 3.
    EXPECT_EQ(h.numTemporalLayers, 1);

    ASSERT_EQ(hevc_vps_parse(&h, b.data(), (int)b.size()), 0);  // higher tier: its level wins
    EXPECT_EQ(h.general_tier_flag, 1);
    EXPECT_EQ(h.general_level_idc, 90);
    EXPECT_EQ(h.general_profile_idc, 2);
    EXPECT_EQ(h.numTemporalLayers, 3);

    ASSERT_EQ(hevc_vps_parse(&h, c.data(), (int)c.size()), 0);  // lower tier: larger level
    EXPECT_EQ(h.general_tier_flag, 1);
    // The level takes c's 150, while tier 1, profile 2 and three layers stay from b; c's two
    // layers do not lower the count.
    EXPECT_EQ(h.general_level_idc, 150);
    EXPECT_EQ(h.general_profile_idc, 2);
    EXPECT_EQ(h.numTemporalLayers, 3);

    ASSERT_EQ(hevc_vps_parse(&h, d.data(), (int)d.size()), 0);
    // d's 93 is below 150 and leaves the level; ANDing gives 0x60000000 & 0x20000000 = 0x20000000
    // and 0x900000000000 & 0x800000000000 = 0x800000000000.
    EXPECT_EQ(h.general_level_idc, 150);
    EXPECT_EQ(h.general_profile_compatibility_flags, 0x20000000u);
    EXPECT_EQ(h.general_constraint_indicator_flags, 0x800000000000ull);
}

TEST(HevcHvcc, OversizedAndTruncatedUnits)
{
    HVCC_INFO h;
    hevc_hvcc_init(&h);
    // One byte above H265_MAX_PS_SIZE is refused by both parsers, whatever the contents.
    Bytes big(H265_MAX_PS_SIZE + 1, 0x5A);
    EXPECT_EQ(hevc_vps_parse(&h, big.data(), (int)big.size()), -1);
    EXPECT_EQ(hevc_pps_parse(&h, big.data(), (int)big.size()), -1);

    Bytes vps = make_vps(0, 0, 0, 1, 0x60000000, 0x900000000000ull, 93);
    Bytes pps = make_pps(true, true, true);
    // Every truncation down to zero bytes must return 0, so running out of bits is not an error
    // here; init runs each round so earlier merges do not carry over.
    for (size_t n = 0; n <= vps.size(); n++) {
        Bytes cut(vps.begin(), vps.begin() + n);
        hevc_hvcc_init(&h);
        EXPECT_EQ(hevc_vps_parse(&h, cut.data(), (int)cut.size()), 0);
    }
    for (size_t n = 0; n <= pps.size(); n++) {
        Bytes cut(pps.begin(), pps.begin() + n);
        hevc_hvcc_init(&h);
        EXPECT_EQ(hevc_pps_parse(&h, cut.data(), (int)cut.size()), 0);
    }
}

}  // namespace
