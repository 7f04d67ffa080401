/*
 * Tests the SDP a=fmtp line builders for H.264, H.265, MPEG-4 Part 2 and AAC. The first group
 * encodes short clips with ffmpeg and reads the fmtp line ffmpeg's RTP muxer writes. It compares
 * that line field by field with the builders fed the raw stream, the container extradata or
 * separate parameter sets. The second group uses fixed parameter sets with exact expected lines,
 * including inputs that must yield NULL. Each builder returns a new[] string or NULL, which Line
 * holds and frees with delete[].
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <random>

#include "media/sdp_fmtp.h"
#include "tests/media/ps_test_util.h"

using pstest::Bytes;
using pstest::cat;
using pstest::kStart3;
using pstest::kStart4;

namespace {

// Owns a builder's result.
struct Line {
    // Takes ownership of the builder's result, which may be NULL.
    explicit Line(char* p) : ptr(p) {}
    ~Line() { delete[] ptr; }
    // Copying is deleted so two Lines never delete[] the same buffer.
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    // NULL becomes "(null)", so tables can compare a missing line as a string.
    std::string str() const { return ptr ? std::string(ptr) : std::string("(null)"); }
    char* ptr;
};

// Folds hex to upper case for the fields where the builder writes upper case and the reference may
// not.
std::string upper(std::string s)
{
    for (char& c : s) {
        // The cast keeps a negative char from reaching toupper, where it is undefined.
        c = (char)toupper((unsigned char)c);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Against the SDP that ffmpeg's RTP muxer writes for the same stream.

struct VideoClip {
    const char* name;
    int width;
    int height;
    const char* args;
};

class H264FmtpVsFfmpeg : public ::testing::TestWithParam<VideoClip> {};

// The same SPS and PPS are given three ways: the whole Annex B stream, the extradata ffmpeg reads
// from the file, and a proxy pair of an SPS behind a 4-byte start code and a bare PPS.
TEST_P(H264FmtpVsFfmpeg, FieldByField)
{
    const VideoClip& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("clip.h264");
    // " -f h264" writes a raw Annex B stream, the same bytes the builder is fed below.
    ASSERT_TRUE(pstest::make_video(path, c.width, c.height, std::string(c.args) + " -f h264"));
    std::string ref = pstest::ffmpeg_fmtp_line(path, dir.file("ref.sdp"));
    ASSERT_FALSE(ref.empty());
    std::map<std::string, std::string> want = pstest::fmtp_fields(ref);

    Bytes stream = file_read(path);
    Bytes extradata = pstest::av_extradata(path);
    ASSERT_FALSE(extradata.empty());
    Bytes sps = pstest::first_unit_h264(stream, 7);
    Bytes pps = pstest::first_unit_h264(stream, 8);

    Line fromStream(sdp_h264_fmtp(96, stream.data(), (int)stream.size()));
    Line fromExtradata(sdp_h264_fmtp(96, extradata.data(), (int)extradata.size()));
    Bytes sps4 = cat({kStart4, sps});
    Line fromProxy(sdp_h264_fmtp_ps(96, sps4.data(), (int)sps4.size(), pps.data(), (int)pps.size()));

    for (const Line* line : {&fromStream, &fromExtradata, &fromProxy}) {
        std::map<std::string, std::string> got = pstest::fmtp_fields(line->str());
        EXPECT_EQ(got["pt"], want["pt"]) << line->str();
        EXPECT_EQ(got["packetization-mode"], want["packetization-mode"]);
        EXPECT_EQ(got["sprop-parameter-sets"], want["sprop-parameter-sets"]);
        // Only profile-level-id is folded, on the reference side, because the builder writes it in
        // upper case.
        EXPECT_EQ(got["profile-level-id"], upper(want["profile-level-id"]));
        // Exactly four fields: pt and the three above, nothing extra.
        EXPECT_EQ(got.size(), 4u) << line->str();
    }
    // Stream and extradata hold the same parameter sets, so the whole lines must match byte for
    // byte.
    EXPECT_EQ(fromStream.str(), fromExtradata.str());
}

// The name generator uses each clip's name as the test name. The clips cover baseline, main with a
// custom quantiser matrix, high, and high 4:4:4 at odd and large sizes.
INSTANTIATE_TEST_SUITE_P(
    Clips, H264FmtpVsFfmpeg,
    ::testing::Values(VideoClip{"baseline_qcif", 176, 144, "-c:v libx264 -profile:v baseline"},
                      VideoClip{"high_1080p", 1920, 1080, "-c:v libx264"},
                      VideoClip{"high444_odd", 321, 241, "-c:v libx264 -pix_fmt yuv444p"},
                      VideoClip{"main_cqm", 640, 360,
                                "-c:v libx264 -profile:v main -x264-params cqm=jvt"}),
    [](const ::testing::TestParamInfo<VideoClip>& info) { return std::string(info.param.name); });

class H265FmtpVsFfmpeg : public ::testing::TestWithParam<VideoClip> {};

TEST_P(H265FmtpVsFfmpeg, FieldByField)
{
    const VideoClip& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("clip.hevc");
    std::string mp4 = dir.file("clip.mp4");
    ASSERT_TRUE(pstest::make_video(path, c.width, c.height,
                                   std::string(c.args) + " -x265-params log-level=error -f hevc"));
    // Remuxing into MP4 gives ffmpeg's hvcC record, a second reading of profile, tier, level and
    // constraint flags.
    ASSERT_TRUE(tool_run("ffmpeg -nostdin -v error -y -i '" + path + "' -c copy '" + mp4 + "'"));
    std::string ref = pstest::ffmpeg_fmtp_line(path, dir.file("ref.sdp"));
    ASSERT_FALSE(ref.empty());
    std::map<std::string, std::string> want = pstest::fmtp_fields(ref);
    Bytes hvcc = pstest::av_extradata(mp4);  // FFmpeg's own reading of the VPS
    // Makes sure byte 12, the highest one read below, lies inside the record.
    ASSERT_GE(hvcc.size(), 23u);
    // Six bytes as two hex digits each, plus the terminator, make 13 chars.
    char interop[13];
    snprintf(interop, sizeof(interop), "%02X%02X%02X%02X%02X%02X", hvcc[6], hvcc[7], hvcc[8],
             hvcc[9], hvcc[10], hvcc[11]);

    Bytes stream = file_read(path);
    // First VPS, SPS and PPS (types 32, 33, 34) of the stream, each behind a 4-byte start code for
    // the proxy builder.
    Bytes vps = cat({kStart4, pstest::first_unit_h265(stream, 32)});
    Bytes sps = cat({kStart4, pstest::first_unit_h265(stream, 33)});
    Bytes pps = cat({kStart4, pstest::first_unit_h265(stream, 34)});

    Line fromStream(sdp_h265_fmtp(96, stream.data(), (int)stream.size()));
    Line fromProxy(sdp_h265_fmtp_ps(96, vps.data(), (int)vps.size(), sps.data(), (int)sps.size(),
                                    pps.data(), (int)pps.size()));
    EXPECT_EQ(fromStream.str(), fromProxy.str());

    std::map<std::string, std::string> got = pstest::fmtp_fields(fromStream.str());
    EXPECT_EQ(got["pt"], want["pt"]);
    EXPECT_EQ(got["sprop-vps"], want["sprop-vps"]);
    EXPECT_EQ(got["sprop-sps"], want["sprop-sps"]);
    EXPECT_EQ(got["sprop-pps"], want["sprop-pps"]);
    // Byte 1 of the record packs profile space in its top two bits, the tier flag next, and the
    // profile id in the low five.
    EXPECT_EQ(got["profile-space"], std::to_string(hvcc[1] >> 6));
    EXPECT_EQ(got["tier-flag"], std::to_string((hvcc[1] >> 5) & 1));
    EXPECT_EQ(got["profile-id"], std::to_string(hvcc[1] & 0x1F));
    EXPECT_EQ(got["level-id"], std::to_string(hvcc[12]));
    // The level is checked a second time against the value the probe helper reads from the file.
    EXPECT_EQ(got["level-id"], std::to_string(pstest::probe_int(path, "level")));
    EXPECT_EQ(got["interop-constraints"], interop);
    // Nine fields: pt, profile space, tier, profile id, level, interop-constraints and three sprop
    // sets.
    EXPECT_EQ(got.size(), 9u) << fromStream.str();
}

INSTANTIATE_TEST_SUITE_P(
    Clips, H265FmtpVsFfmpeg,
    ::testing::Values(VideoClip{"main_642x362", 642, 362, "-c:v libx265"},
                      VideoClip{"main10_1080p", 1920, 1080, "-c:v libx265 -pix_fmt yuv420p10le"},
                      VideoClip{"rext444", 320, 240, "-c:v libx265 -pix_fmt yuv444p"}),
    [](const ::testing::TestParamInfo<VideoClip>& info) { return std::string(info.param.name); });

TEST(Mpeg4Fmtp, VsFfmpeg)
{
    const VideoClip clips[] = {{"odd", 321, 241, "-c:v mpeg4"},
                               {"720p_bframes", 1280, 720, "-c:v mpeg4 -bf 2"}};
    for (const VideoClip& c : clips) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.file("clip.m4v");
        ASSERT_TRUE(pstest::make_video(path, c.width, c.height, std::string(c.args) + " -f m4v", 3));
        std::string ref = pstest::ffmpeg_fmtp_line(path, dir.file("ref.sdp"));
        ASSERT_FALSE(ref.empty()) << c.name;
        std::map<std::string, std::string> want = pstest::fmtp_fields(ref);
        Bytes config = pstest::av_extradata(path);
        ASSERT_FALSE(config.empty()) << c.name;

        Line line(sdp_mpeg4_fmtp(96, config.data(), (int)config.size()));
        std::map<std::string, std::string> got = pstest::fmtp_fields(line.str());
        EXPECT_EQ(got["pt"], want["pt"]) << c.name;
        // The builder always writes profile-level-id 1, and ffmpeg's line must agree.
        EXPECT_EQ(got["profile-level-id"], "1") << c.name;
        EXPECT_EQ(got["profile-level-id"], want["profile-level-id"]) << c.name;
        // config is the extradata as hex, written in upper case by the builder.
        EXPECT_EQ(got["config"], upper(want["config"])) << c.name;
        EXPECT_EQ(got.size(), 3u) << line.str();
    }
}

TEST(AacFmtp, VsFfmpeg)
{
    struct Clip {
        int rate;
        int channels;
    };
    const Clip clips[] = {{44100, 2}, {48000, 1}, {22050, 2}, {8000, 1}};
    for (const Clip& c : clips) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.file("clip.m4a");
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=" +
                          std::to_string(c.rate) + ":duration=0.5 -ac " +
                          std::to_string(c.channels) + " -c:a aac '" + path + "'";
        ASSERT_TRUE(tool_run(cmd));
        std::string ref = pstest::ffmpeg_fmtp_line(path, dir.file("ref.sdp"));
        ASSERT_FALSE(ref.empty());
        std::map<std::string, std::string> want = pstest::fmtp_fields(ref);
        Bytes asc = pstest::av_extradata(path);
        ASSERT_GE(asc.size(), 2u);

        // The payload type comes from the reference line, so pt compares equal whatever number
        // ffmpeg chose.
        Line line(sdp_aac_fmtp(atoi(want["pt"].c_str()), asc.data(), (int)asc.size()));
        std::map<std::string, std::string> got = pstest::fmtp_fields(line.str());
        SCOPED_TRACE(line.str());
        EXPECT_EQ(got["pt"], want["pt"]);
        for (const char* key : {"profile-level-id", "mode", "sizelength", "indexlength",
                                "indexdeltalength", "config"}) {
            // These values are folded on both sides, so only case-insensitive equality is
            // required.
            EXPECT_EQ(upper(got[key]), upper(want[key])) << key;
        }
        EXPECT_EQ(got["streamtype"], "5");

        // The synthesised config agrees with the encoder's on the first two
        // bytes: object type, rate index and channels.
        uint8_t synth[2];
        aac_synth_config(c.rate, c.channels, synth);
        EXPECT_EQ(synth[0], asc[0]);
        // The mask keeps the top five bits of byte 1, the last rate-index bit and the four channel
        // bits; the low three bits are not compared.
        EXPECT_EQ(synth[1] & 0xF8, asc[1] & 0xF8);
    }
}

// ---------------------------------------------------------------------------
// Byte-level cases.

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0x50, 0x1E, 0x90, 0x0F, 0x08, 0x84, 0x6A};
// kSps and kPps, with the base64 forms they must take in sprop-parameter-sets, SPS first.
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const char* const kSpsB64 = "Z0LAH4yNQFAekA8IhGo=";
const char* const kPpsB64 = "aM48gA==";

struct H264Case {
    const char* name;
    Bytes extradata;
    const char* expect;  // NULL: no line
};

// Bytes 1 to 3 of kSps, 42 C0 1F, become profile-level-id, and the fields come in a fixed order.
// Parameter sets are found among other units in any order, and the last SPS wins. Profile bytes
// are read after 03 removal while sprop keeps the escaped unit, so 67 00 00 03 1F gives 00001F. A
// missing PPS or SPS, an SPS under 4 bytes, input under 9 bytes or input with no start code gives
// NULL.
TEST(H264Fmtp, Table)
{
    const std::string ok = std::string("a=fmtp:96 packetization-mode=1;profile-level-id=42C01F;"
                                       "sprop-parameter-sets=") + kSpsB64 + "," + kPpsB64;
    const Bytes otherSps = {0x67, 0x4D, 0x40, 0x1E};
    const Bytes escapedSps = {0x67, 0x00, 0x00, 0x03, 0x1F, 0x8C};
    const H264Case cases[] = {
        {"4-byte start codes", cat({kStart4, kSps, kStart4, kPps}), ok.c_str()},
        {"3-byte start codes", cat({kStart3, kSps, kStart3, kPps}), ok.c_str()},
        {"PPS first, SEI between", cat({kStart4, kPps, kStart3, {0x06, 0x05, 0x01}, kStart4, kSps}),
         ok.c_str()},
        {"second SPS wins", cat({kStart4, otherSps, kStart4, kSps, kStart4, kPps}), ok.c_str()},
        {"escaped profile bytes",
         cat({kStart4, escapedSps, kStart4, kPps}),
         "a=fmtp:96 packetization-mode=1;profile-level-id=00001F;"
         "sprop-parameter-sets=ZwAAAx+M,aM48gA=="},
        {"no PPS", cat({kStart4, kSps, kStart4, {0x65, 0x88, 0x84}}), NULL},
        {"no SPS", cat({kStart4, {0x06, 0x05, 0x01, 0x02}, kStart4, kPps}), NULL},
        {"header-only SPS", cat({kStart4, kStart4, kPps, kStart4, {0x67}}), NULL},
        {"SPS shorter than 4 bytes", cat({kStart4, {0x67, 0x42, 0xC0}, kStart4, kPps}), NULL},
        {"shorter than 9 bytes", cat({kStart4, {0x67, 0x42, 0xC0, 0x1F}}), NULL},
        {"no start code", kSps, NULL},
    };
    for (const H264Case& c : cases) {
        Line line(sdp_h264_fmtp(96, c.extradata.data(), (int)c.extradata.size()));
        EXPECT_EQ(line.str(), c.expect ? c.expect : "(null)") << c.name;
    }
    // A NULL buffer gives NULL whatever the length.
    Line none(sdp_h264_fmtp(96, nullptr, 100));
    EXPECT_EQ(none.ptr, nullptr);
}

struct H264PsCase {
    const char* name;
    Bytes sps;
    Bytes pps;
    bool expectOk;
};

// The proxy builder takes SPS and PPS separately, bare or behind a 3- or 4-byte start code. A
// 3-byte SPS or PPS, or a start code with no unit, gives NULL.
TEST(H264Fmtp, ProxyUnits)
{
    const std::string ok = std::string("a=fmtp:97 packetization-mode=1;profile-level-id=42C01F;"
                                       "sprop-parameter-sets=") + kSpsB64 + "," + kPpsB64;
    const H264PsCase cases[] = {
        {"bare units", kSps, kPps, true},
        {"4-byte start codes", cat({kStart4, kSps}), cat({kStart4, kPps}), true},
        {"3-byte start codes", cat({kStart3, kSps}), cat({kStart3, kPps}), true},
        {"PPS of 3 bytes", kSps, {0x68, 0xCE, 0x3C}, false},
        {"start code only", kSps, kStart4, false},
        {"SPS of 3 bytes", {0x67, 0x42, 0xC0}, kPps, false},
    };
    for (const H264PsCase& c : cases) {
        Line line(sdp_h264_fmtp_ps(97, c.sps.data(), (int)c.sps.size(), c.pps.data(),
                                   (int)c.pps.size()));
        EXPECT_EQ(line.str(), c.expectOk ? ok : "(null)") << c.name;
    }
}

// A VPS as x265 writes it: the profile_tier_level only lines up after the
// emulation-prevention bytes are removed (level 0x3F at unescaped byte 17).
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3F, 0x95, 0x98, 0x09};
// H.265 SPS and PPS headers (types 33 and 34) with short bodies.
const Bytes kHSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kHPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
// level-id=63 is the 0x3F at unescaped byte 17, and interop-constraints is unescaped bytes 11 to
// 16, 90 00 00 00 00 00. The sprop values encode the escaped units.
const char* const kH265Line =
    "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=63;"
    "interop-constraints=900000000000;sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA/lZgJ;"
    "sprop-sps=QgEBAWA=;sprop-pps=RAHBcrRiQA==";

// The last VPS, SPS and PPS win, and other units, such as the type 39 unit at the end, are
// ignored. In vpsFlags, byte 6 is 0xA4, bits 10 1 00100, giving space 2, tier 1 and profile 4.
TEST(H265Fmtp, Table)
{
    // space 2, tier 1, profile 4 and a level of 0xBA in an unescaped VPS
    Bytes vpsFlags = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0xA4, 0x08, 0x00, 0x00, 0x00,
                      0x9E, 0x1F, 0x00, 0x10, 0x00, 0x01, 0xBA, 0x95};
    // One byte short of the level at unescaped index 17, so no line is built.
    Bytes shortVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                      0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00};  // 17 bytes unescaped
    struct Case {
        const char* name;
        Bytes extradata;
        const char* expect;
    };
    // NULL rows: a VPS too short for the level, a missing PPS, a missing VPS, and input under 12
    // bytes.
    const Case cases[] = {
        {"VPS SPS PPS", cat({kStart4, kVps, kStart4, kHSps, kStart4, kHPps}), kH265Line},
        {"last of each wins",
         cat({kStart4, vpsFlags, kStart4, {0x42, 0x01, 0x99}, kStart3, kVps, kStart4, kHSps,
              kStart4, kHPps, kStart3, {0x4E, 0x01, 0x05}}),
         kH265Line},
        {"flags and level",
         cat({kStart4, vpsFlags, kStart4, kHSps, kStart4, kHPps}),
         "a=fmtp:96 profile-space=2;profile-id=4;tier-flag=1;level-id=186;"
         "interop-constraints=9E1F00100001;sprop-vps=QAEMAf//pAgAAACeHwAQAAG6lQ==;"
         "sprop-sps=QgEBAWA=;sprop-pps=RAHBcrRiQA=="},
        {"VPS of 17 bytes", cat({kStart4, shortVps, kStart4, kHSps, kStart4, kHPps}), NULL},
        {"no PPS", cat({kStart4, kVps, kStart4, kHSps}), NULL},
        {"no VPS", cat({kStart4, kHSps, kStart4, kHPps, kStart4, kHPps}), NULL},
        {"shorter than 12 bytes", cat({kStart4, {0x40, 0x01, 0x0C}, kStart4}), NULL},
    };
    for (const Case& c : cases) {
        Line line(sdp_h265_fmtp(96, c.extradata.data(), (int)c.extradata.size()));
        EXPECT_EQ(line.str(), c.expect ? c.expect : "(null)") << c.name;
    }
}

// A VPS and SPS behind start codes with a bare PPS give the same line as the stream.
TEST(H265Fmtp, ProxyUnits)
{
    Bytes vps4 = cat({kStart4, kVps});
    Bytes sps4 = cat({kStart4, kHSps});
    Line withStartCodes(sdp_h265_fmtp_ps(96, vps4.data(), (int)vps4.size(), sps4.data(),
                                         (int)sps4.size(), kHPps.data(), (int)kHPps.size()));
    EXPECT_EQ(withStartCodes.str(), kH265Line);

    // A PPS cut to 3 bytes gives NULL, and so does an SPS that is only a start code.
    Line shortPps(sdp_h265_fmtp_ps(96, kVps.data(), (int)kVps.size(), kHSps.data(),
                                   (int)kHSps.size(), kHPps.data(), 3));
    EXPECT_EQ(shortPps.ptr, nullptr);
    Line onlyStartCode(sdp_h265_fmtp_ps(96, kVps.data(), (int)kVps.size(), kStart4.data(), 4,
                                        kHPps.data(), (int)kHPps.size()));
    EXPECT_EQ(onlyStartCode.ptr, nullptr);
}

TEST(Mpeg4Fmtp, Lines)
{
    const Bytes config = {0x00, 0x00, 0x01, 0xB0, 0xF5, 0x00, 0x00, 0x01, 0x20, 0xab};
    Line line(sdp_mpeg4_fmtp(96, config.data(), (int)config.size()));
    // config is the bytes in upper-case hex (ab becomes AB), and profile-level-id is fixed at 1.
    EXPECT_EQ(line.str(), "a=fmtp:96 profile-level-id=1;config=000001B0F500000120AB");

    // A zero length gives NULL.
    Line empty(sdp_mpeg4_fmtp(96, config.data(), 0));
    EXPECT_EQ(empty.ptr, nullptr);

    struct ParamCase {
        const char* name;
        std::string params;
        bool ok;
    };
    // Announced parameters are copied after "a=fmtp:98 " unchanged. Up to 1023 characters are
    // accepted; empty text, 1024 characters, or text holding CR LF or a tab gives NULL, so a value
    // cannot start a new SDP line.
    const ParamCase cases[] = {
        {"announced parameters", "profile-level-id=245;config=000001B0F5", true},
        {"1023 characters", std::string(1023, 'a'), true},
        {"1024 characters", std::string(1024, 'a'), false},
        {"empty", "", false},
        {"CR LF injecting a line", "profile-level-id=1\r\na=control:evil", false},
        {"tab", "config=00\t", false},
    };
    for (const ParamCase& c : cases) {
        Line l(sdp_mpeg4_fmtp_params(98, c.params.c_str()));
        EXPECT_EQ(l.str(), c.ok ? "a=fmtp:98 " + c.params : "(null)") << c.name;
    }
    // A NULL parameter string gives NULL.
    Line none(sdp_mpeg4_fmtp_params(98, nullptr));
    EXPECT_EQ(none.ptr, nullptr);
}

TEST(AacFmtp, Lines)
{
    const Bytes lcStereo = {0x12, 0x10};
    Line line(sdp_aac_fmtp(97, lcStereo.data(), 2));
    // Fixed AAC-hbr fields, with config as the hex of the given bytes.
    EXPECT_EQ(line.str(),
              "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
              "indexlength=3;indexdeltalength=3;config=1210");
    Line empty(sdp_aac_fmtp(97, lcStereo.data(), 0));
    EXPECT_EQ(empty.ptr, nullptr);
}

// aac_synth_config packs a 5-bit object type 2, a 4-bit rate index and a 4-bit channel
// configuration: 48000/2 is 00010 0011 0010 000, or 11 90. Bad input gives 15 88, the same as 8000
// mono. An unlisted rate takes 44100's index 4. Eight channels map to configuration 7, and seven
// or sixteen to 0.
TEST(AacFmtp, SynthesisedConfig)
{
    struct Case {
        int rate;
        int channels;
        uint8_t b0;
        uint8_t b1;
    };
    const Case cases[] = {
        {48000, 2, 0x11, 0x90}, {8000, 1, 0x15, 0x88},  {44100, 2, 0x12, 0x10},
        {96000, 6, 0x10, 0x30}, {7350, 1, 0x16, 0x08},  {11025, 2, 0x15, 0x10},
        {12345, 2, 0x12, 0x10},  // a rate without an index: 44100's
        {0, 0, 0x15, 0x88},      {-1, 2, 0x15, 0x88},    {44100, 0, 0x15, 0x88},
        {48000, 8, 0x11, 0xB8},  // eight channels: configuration 7
        {48000, 7, 0x11, 0x80},  // no configuration for seven: 0 (PCE)
        {48000, 16, 0x11, 0x80}, // must not spill into the rate index bit
    };
    for (const Case& c : cases) {
        // Both bytes start as 0xEE, so a byte left unwritten shows.
        uint8_t cfg[2] = {0xEE, 0xEE};
        aac_synth_config(c.rate, c.channels, cfg);
        EXPECT_EQ(cfg[0], c.b0) << c.rate << "/" << c.channels;
        EXPECT_EQ(cfg[1], c.b1) << c.rate << "/" << c.channels;
    }
}

// Random Annex-B-looking input: every builder stays in bounds.
TEST(SdpFmtp, RandomInput)
{
    std::mt19937 rng(99);
    const uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x40, 0x42, 0x44, 0x67, 0x68, 0xFF};
    for (int round = 0; round < 3000; round++) {
        Bytes d(rng() % 96);
        for (uint8_t& b : d) {
            b = alphabet[rng() % sizeof(alphabet)];
        }
        int n = (int)d.size();
        delete[] sdp_h264_fmtp(96, d.data(), n);
        delete[] sdp_h265_fmtp(96, d.data(), n);
        // The proxy builders get halves or thirds of the same buffer, and each result, NULL
        // included, is freed with delete[].
        delete[] sdp_h264_fmtp_ps(96, d.data(), n / 2, d.data() + n / 2, n - n / 2);
        delete[] sdp_h265_fmtp_ps(96, d.data(), n / 3, d.data() + n / 3, n / 3,
                                  d.data() + 2 * (n / 3), n - 2 * (n / 3));
        delete[] sdp_mpeg4_fmtp(96, d.data(), n);
        delete[] sdp_aac_fmtp(96, d.data(), n);
    }
}

}  // namespace
