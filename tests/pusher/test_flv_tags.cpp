/*
 * Checks the pieces of FLV tags that the publisher builds: video sequence headers, the audio tag
 * byte, the AAC configuration, the onMetaData body, the video tag prefix and the conversion of
 * Annex B frames to length-prefixed units. For H.264 and H.265 the ffmpeg command line encodes a
 * short clip. The clip's Annex B stream goes through rtmp_collect_param_sets, and the collected
 * sets go through flv_avc_sequence_header or flv_hevc_sequence_header. The resulting record is
 * compared with the configuration box that ffmpeg's MP4 muxer wrote for the same clip. The
 * metadata body is read back with a small AMF0 reader, and the conversion cases check where the
 * result lands in the headroom in front of the frame.
 */
#include "pusher/flv_tags.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "pusher/channel_rtmp.h"
#include "rtmp_test_util.h"

using namespace rtmp_test;

namespace {

// Encodes a few frames with the ffmpeg CLI into an MP4 (for the
// configuration box its muxer writes) and into Annex B (for the parameter
// sets as a publisher receives them).
struct EncodedClip {
    std::vector<uint8_t> config;  // avcC or hvcC payload
    std::vector<uint8_t> annexb;
};

// Makes two ffmpeg runs. The first encodes three 96x64 frames of the lavfi test source at 25 fps
// with codec_args into clip.mp4. The second copies that video through the mp4toannexb bitstream
// filter into a raw stream. Returns false if either command fails or if the box or the stream
// comes back empty.
bool encode_clip(const TempDir& dir, const std::string& codec_args, bool hevc, EncodedClip* clip)
{
    std::string mp4 = dir.file("clip.mp4");
    std::string es = dir.file(hevc ? "clip.h265" : "clip.h264");
    std::string enc = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                      "-frames:v 3 " +
                      codec_args + " " + mp4;
    std::string bsf = hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    std::string ext = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + mp4 + " -c copy -bsf:v " + bsf +
                      " -f " + (hevc ? "hevc " : "h264 ") + es;
    if (!run(enc) || !run(ext)) {
        return false;
    }
    clip->config = mp4_box(file_read(mp4), hevc ? "hvcC" : "avcC");
    clip->annexb = file_read(es);
    return !clip->config.empty() && !clip->annexb.empty();
}

// The parameter sets of an Annex B stream, collected as the publisher does.
bool collect(int codec, const std::vector<uint8_t>& es, RTMP_PARAM_SETS* rua)
{
    // Zeroes the set holder before collecting; the codec only decides between H.265 parsing and
    // H.264 parsing.
    memset(rua, 0, sizeof(*rua));
    return rtmp_collect_param_sets(rua, codec == VIDEO_CODEC_H265, es.data(), (int)es.size(), 0);
}

}  // namespace

class AvcSequenceHeader : public ::testing::TestWithParam<const char*> {};

TEST_P(AvcSequenceHeader, MatchesTheRecordOfFfmpegsMp4Muxer)
{
    TempDir dir;
    EncodedClip clip;
    ASSERT_TRUE(encode_clip(dir, std::string("-c:v libx264 ") + GetParam(), false, &clip));
    RTMP_PARAM_SETS rua;
    ASSERT_TRUE(collect(VIDEO_CODEC_H264, clip.annexb, &rua));

    uint8_t body[FLV_SEQ_HEADER_MAX];
    int n = flv_avc_sequence_header(body, sizeof(body), rua.sps, rua.sps_len, rua.pps, rua.pps_len);
    // Besides the SPS and PPS, the body needs at least 16 bytes: 5 of tag prefix and 11 of record
    // fields, counts and lengths. Some profiles add more, so this is only a lower bound.
    ASSERT_GT(n, 16 + rua.sps_len + rua.pps_len - 1);
    // These are the same five bytes as the key H.264 prefix from flv_video_prefix, except the
    // second byte, which is 0 here for a sequence header instead of 1.
    const uint8_t prefix[] = {0x17, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(body, prefix, 5));

    // The whole record, High-profile fields (chroma format, bit depths, no
    // SPS extensions) included, as the MP4 muxer writes it.
    std::vector<uint8_t> ours(body + 5, body + n);
    EXPECT_EQ(clip.config, ours);
}

// Baseline, main and high, plus 4:4:4 and 10-bit settings, so that the chroma format and bit-depth
// fields vary.
INSTANTIATE_TEST_SUITE_P(X264Profiles, AvcSequenceHeader,
                         ::testing::Values("-profile:v baseline", "-profile:v main", "-profile:v high",
                                           "-profile:v high444 -pix_fmt yuv444p",
                                           "-profile:v high10 -pix_fmt yuv420p10le"));

TEST(AvcSequenceHeaderBounds, RefusesShortUnitsAndSmallBuffers)
{
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    uint8_t body[64];
    // A 3-byte SPS is refused. With these units the body needs exactly 16 + 5 + 4 = 25 bytes, so a
    // 24-byte buffer fails with -1 and a 25-byte one returns 25.
    EXPECT_EQ(-1, flv_avc_sequence_header(body, sizeof(body), sps, 3, pps, sizeof(pps)));
    EXPECT_EQ(-1, flv_avc_sequence_header(body, 16 + 5 + 4 - 1, sps, sizeof(sps), pps, sizeof(pps)));
    EXPECT_EQ(16 + 5 + 4, flv_avc_sequence_header(body, 16 + 5 + 4, sps, sizeof(sps), pps, sizeof(pps)));
}

class HevcSequenceHeader : public ::testing::TestWithParam<const char*> {};

// HEVCDecoderConfigurationRecord fields: name, byte offset, mask.
struct HvccField {
    const char* name;
    int offset;
    int size;
    uint8_t mask;  // for single-byte fields
};

TEST_P(HevcSequenceHeader, FieldsMatchTheRecordOfFfmpegsMp4Muxer)
{
    TempDir dir;
    EncodedClip clip;
    ASSERT_TRUE(encode_clip(dir, std::string("-c:v libx265 -x265-params log-level=none ") + GetParam(), true,
                            &clip));
    RTMP_PARAM_SETS rua;
    ASSERT_TRUE(collect(VIDEO_CODEC_H265, clip.annexb, &rua));

    uint8_t body[FLV_SEQ_HEADER_MAX];
    int n = flv_hevc_sequence_header(body, sizeof(body), rua.vps, rua.vps_len, rua.sps, rua.sps_len, rua.pps,
                                     rua.pps_len);
    // The exact size is 5 bytes of prefix, 23 of fixed record fields, and 15 for the three arrays,
    // each with a type byte, a 2-byte count and one 2-byte unit length.
    ASSERT_EQ(n, 5 + 23 + 15 + rua.vps_len + rua.sps_len + rua.pps_len);
    const uint8_t prefix[] = {0x1C, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(body, prefix, 5));

    const uint8_t* ours = body + 5;
    const std::vector<uint8_t>& ref = clip.config;
    ASSERT_GE(ref.size(), 23u);
    // Offsets count from the start of the record, after the 5-byte prefix, and every field is
    // compared byte by byte over its size.
    const HvccField fields[] = {
        {"configurationVersion", 0, 1, 0xFF},
        {"profile_space/tier/profile_idc", 1, 1, 0xFF},
        {"profile_compatibility_flags", 2, 4, 0},
        {"constraint_indicator_flags", 6, 6, 0},
        {"level_idc", 12, 1, 0xFF},
        {"min_spatial_segmentation_idc", 13, 2, 0},
        {"parallelismType", 15, 1, 0xFF},
        {"chromaFormat", 16, 1, 0xFF},
        {"bitDepthLumaMinus8", 17, 1, 0xFF},
        {"bitDepthChromaMinus8", 18, 1, 0xFF},
        {"avgFrameRate", 19, 2, 0},
        {"constantFrameRate/numTemporalLayers/temporalIdNested/lengthSizeMinusOne", 21, 1, 0xFF},
    };
    for (const HvccField& f : fields) {
        EXPECT_EQ(std::vector<uint8_t>(ours + f.offset, ours + f.offset + f.size),
                  std::vector<uint8_t>(ref.begin() + f.offset, ref.begin() + f.offset + f.size))
            << f.name;
    }
    // Byte 22 is the number of arrays, expected to be exactly three: VPS, SPS and PPS.
    EXPECT_EQ(3, ours[22]);

    // ffmpeg may add an SEI array; the VPS, SPS and PPS arrays must be equal.
    std::map<int, std::vector<uint8_t>> ref_arrays;
    size_t i = 23;
    // Walks the reference arrays. Each has a type in the low 6 bits of its first byte and a 2-byte
    // count, then count units each behind a 2-byte length. The checks against ref.size() stop the
    // walk at the end of the box. Each array's bytes, header included, are stored under its type.
    for (int a = 0; a < ref[22] && i + 3 <= ref.size(); a++) {
        int type = ref[i] & 0x3F;
        int count = (ref[i + 1] << 8) | ref[i + 2];
        size_t start = i;
        i += 3;
        for (int k = 0; k < count && i + 2 <= ref.size(); k++) {
            i += 2 + ((ref[i] << 8) | ref[i + 1]);
        }
        ref_arrays[type] = std::vector<uint8_t>(ref.begin() + start, ref.begin() + i);
    }
    const uint8_t* p = ours + 23;
    // Our arrays come in type order 32, 33, 34 with one unit each, whose length sits at p[3] and
    // p[4]. A type missing from the reference compares against an empty vector and fails.
    for (int type = 32; type <= 34; type++) {
        int unit = (p[3] << 8) | p[4];
        std::vector<uint8_t> array(p, p + 5 + unit);
        EXPECT_EQ(ref_arrays[type], array) << "array of NAL type " << type;
        p += 5 + unit;
    }
    // Nothing may follow the last array.
    EXPECT_EQ(body + n, p);
}

INSTANTIATE_TEST_SUITE_P(X265Formats, HevcSequenceHeader,
                         ::testing::Values("-pix_fmt yuv420p", "-pix_fmt yuv420p10le", "-pix_fmt yuv444p"));

TEST(HevcSequenceHeaderBounds, RefusesAnUnreadableSps)
{
    const uint8_t vps[] = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    // A 3-byte SPS gives too little to read, so the whole header is refused.
    const uint8_t sps[] = {0x42, 0x01, 0x01};
    const uint8_t pps[] = {0x44, 0x01, 0xC1};
    uint8_t body[FLV_SEQ_HEADER_MAX];
    EXPECT_EQ(-1, flv_hevc_sequence_header(body, sizeof(body), vps, sizeof(vps), sps, sizeof(sps), pps,
                                           sizeof(pps)));
}

struct AudioTagCase {
    int codec;
    int rate;
    int channels;
    int byte;
};

class AudioTagByte : public ::testing::TestWithParam<AudioTagCase> {};

TEST_P(AudioTagByte, CodecRateSizeAndChannels)
{
    const AudioTagCase& c = GetParam();
    // -1 marks codecs with no FLV audio tag byte, here Opus and G.726.
    EXPECT_EQ(c.byte, flv_audio_tag_byte(c.codec, c.rate, c.channels));
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioTagByte,
                         ::testing::Values(AudioTagCase{AUDIO_CODEC_AAC, 48000, 2, 0xAF},
                                           AudioTagCase{AUDIO_CODEC_AAC, 44100, 1, 0xAE},
                                           AudioTagCase{AUDIO_CODEC_AAC, 16000, 1, 0xAA},
                                           AudioTagCase{AUDIO_CODEC_G711U, 8000, 1, 0x86},
                                           AudioTagCase{AUDIO_CODEC_G711A, 8000, 1, 0x76},
                                           AudioTagCase{AUDIO_CODEC_G711A, 5500, 2, 0x73},
                                           AudioTagCase{AUDIO_CODEC_G711U, 11025, 1, 0x8A},
                                           AudioTagCase{AUDIO_CODEC_OPUS, 48000, 2, -1},
                                           AudioTagCase{AUDIO_CODEC_G726, 8000, 1, -1}));

struct AacConfigCase {
    int rate;
    int channels;
    uint8_t bytes[4];
};

class AacSequenceHeader : public ::testing::TestWithParam<AacConfigCase> {};

TEST_P(AacSequenceHeader, AudioSpecificConfigOfAacLc)
{
    const AacConfigCase& c = GetParam();
    uint8_t out[4];
    // The body is 4 bytes, and all of them are written into the exact-size buffer.
    ASSERT_EQ(4, flv_aac_sequence_header(out, sizeof(out), c.rate, c.channels));
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + 4), std::vector<uint8_t>(out, out + 4));
}

INSTANTIATE_TEST_SUITE_P(Rates, AacSequenceHeader,
                         ::testing::Values(AacConfigCase{48000, 2, {0xAF, 0x00, 0x11, 0x90}},
                                           AacConfigCase{44100, 2, {0xAF, 0x00, 0x12, 0x10}},
                                           AacConfigCase{22050, 1, {0xAE, 0x00, 0x13, 0x88}},
                                           AacConfigCase{8000, 1, {0xA6, 0x00, 0x15, 0x88}},
                                           AacConfigCase{7350, 2, {0xA7, 0x00, 0x16, 0x10}},
                                           // no index of its own: announced as 44100
                                           AacConfigCase{12345, 2, {0xAB, 0x00, 0x12, 0x10}}));

namespace {

// AMF0 values of an onMetaData body, in order, as name -> printed value.
struct AmfReader {
    const uint8_t* p;
    const uint8_t* end;
    // Once a read runs short, ok stays false and every later need fails, so one short read ends
    // the decoding.
    bool ok = true;

    bool need(int n)
    {
        ok = ok && end - p >= n;
        return ok;
    }
    std::string short_string()
    {
        if (!need(2)) {
            return "";
        }
        // Reads a 2-byte big-endian length, then that many bytes.
        int n = (p[0] << 8) | p[1];
        p += 2;
        if (!need(n)) {
            return "";
        }
        std::string s((const char*)p, n);
        p += n;
        return s;
    }
    std::string value()
    {
        if (!need(1)) {
            return "";
        }
        uint8_t marker = *p++;
        // Marker 0x02 is a string, printed in quotes. 0x01 is a boolean. 0x00 is an 8-byte
        // big-endian double printed with %g, so 29.97 prints as 29.97 and 48000 as 48000. Any
        // other marker stops the reader.
        if (marker == 0x02) {
            return "'" + short_string() + "'";
        }
        if (marker == 0x01 && need(1)) {
            return *p++ ? "true" : "false";
        }
        if (marker == 0x00 && need(8)) {
            uint64_t bits = ((uint64_t)get_be32(p) << 32) | get_be32(p + 4);
            p += 8;
            double d;
            memcpy(&d, &bits, sizeof(d));
            char buf[32];
            snprintf(buf, sizeof(buf), "%g", d);
            return buf;
        }
        ok = false;
        return "";
    }
};

std::vector<std::string> decode_metadata(const uint8_t* body, int len)
{
    std::vector<std::string> out;
    AmfReader r{body, body + len};
    out.push_back(r.value());
    out.push_back(r.value());
    // The two leading values are the handler names, and an object marker 0x03 must follow them.
    if (!r.need(1) || *r.p++ != 0x03) {
        out.push_back("<no object>");
        return out;
    }
    while (r.ok) {
        std::string name = r.short_string();
        // An empty name followed by 0x09 ends the object; an empty name without it is still
        // recorded as a property.
        if (name.empty() && r.need(1) && *r.p == 0x09) {
            r.p++;
            out.push_back("<end>");
            break;
        }
        out.push_back(name + "=" + r.value());
    }
    // A short body is reported after whatever was read, and bytes left after the end marker are
    // reported too, so the body must end exactly there.
    if (!r.ok) {
        out.push_back("<truncated>");
    } else if (r.p != r.end) {
        out.push_back("<trailing bytes>");
    }
    return out;
}

}  // namespace

struct MetadataCase {
    const char* name;
    FLV_META_INFO info;
    std::vector<std::string> expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const MetadataCase& c, std::ostream* os)
{
    *os << c.name;
}

class MetadataBody : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataBody, PropertiesInOrder)
{
    const MetadataCase& c = GetParam();
    uint8_t body[FLV_METADATA_MAX];
    int n = flv_metadata_body(body, sizeof(body), &c.info);
    ASSERT_GT(n, 0);
    EXPECT_EQ(c.expected, decode_metadata(body, n));
    // A buffer one byte smaller than the body must fail, so the size check is exact.
    EXPECT_EQ(-1, flv_metadata_body(body, n - 1, &c.info));
}

// A frame rate of 0 is announced as 25. Without the audio flag no audio properties appear, and
// without video no video ones. One channel gives stereo=false. MPEG-4 video gets no videocodecid,
// and audiosamplesize is 16 in every case.
INSTANTIATE_TEST_SUITE_P(
    Media, MetadataBody,
    ::testing::Values(
        MetadataCase{"H264Aac",
                     {1, VIDEO_CODEC_H264, 1920, 1080, 29.97, 1, AUDIO_CODEC_AAC, 48000, 2},
                     {"'@setDataFrame'", "'onMetaData'", "hasVideo=true", "width=1920", "height=1080",
                      "framerate=29.97", "videocodecid=7", "hasAudio=true", "stereo=true",
                      "audiosamplerate=48000", "audiosamplesize=16", "audiocodecid=10", "<end>"}},
        MetadataCase{"H265NoRateNoAudio",
                     {1, VIDEO_CODEC_H265, 640, 360, 0, 0, 0, 0, 0},
                     {"'@setDataFrame'", "'onMetaData'", "hasVideo=true", "width=640", "height=360",
                      "framerate=25", "videocodecid=12", "<end>"}},
        MetadataCase{"G711AlawOnly",
                     {0, 0, 0, 0, 0, 1, AUDIO_CODEC_G711A, 8000, 1},
                     {"'@setDataFrame'", "'onMetaData'", "hasAudio=true", "stereo=false",
                      "audiosamplerate=8000", "audiosamplesize=16", "audiocodecid=7", "<end>"}},
        MetadataCase{"MuLawAndUnannouncedVideo",
                     {1, VIDEO_CODEC_MP4, 320, 240, 10, 1, AUDIO_CODEC_G711U, 8000, 1},
                     {"'@setDataFrame'", "'onMetaData'", "hasVideo=true", "width=320", "height=240",
                      "framerate=10", "hasAudio=true", "stereo=false", "audiosamplerate=8000",
                      "audiosamplesize=16", "audiocodecid=8", "<end>"}}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

// The composition time is written as a signed 24-bit big-endian value, so -40 becomes FF FF D8.
// Values beyond that range are clamped: 0x1000000 becomes 7F FF FF and -0x1000000 becomes 80 00
// 00.
TEST(VideoPrefix, FrameTypeCodecAndSignedCompositionTime)
{
    struct Case {
        int codec;
        bool key;
        int cts;
        uint8_t bytes[5];
    } cases[] = {
        {VIDEO_CODEC_H264, true, 0, {0x17, 0x01, 0x00, 0x00, 0x00}},
        {VIDEO_CODEC_H264, false, 80, {0x27, 0x01, 0x00, 0x00, 0x50}},
        {VIDEO_CODEC_H265, true, 0x123456, {0x1C, 0x01, 0x12, 0x34, 0x56}},
        {VIDEO_CODEC_H265, false, -40, {0x2C, 0x01, 0xFF, 0xFF, 0xD8}},
        {VIDEO_CODEC_H264, false, 0x1000000, {0x27, 0x01, 0x7F, 0xFF, 0xFF}},
        {VIDEO_CODEC_H264, false, -0x1000000, {0x27, 0x01, 0x80, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        uint8_t out[5];
        flv_video_prefix(out, c.codec, c.key, c.cts);
        EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + 5), std::vector<uint8_t>(out, out + 5)) << c.cts;
    }
}

// Annex B to length-prefixed units.
struct AvccCase {
    const char* name;
    int codec;
    std::vector<uint8_t> annexb;
    std::vector<uint8_t> avcc;
    bool key;
};

void PrintTo(const AvccCase& c, std::ostream* os)
{
    *os << c.name;
}

class AvccConvert : public ::testing::TestWithParam<AvccCase> {};

TEST_P(AvccConvert, EveryUnitGetsItsOwnLength)
{
    const AvccCase& c = GetParam();
    HeadroomFrame f = make_frame(c.annexb);
    // extra is how much the frame grows: each 3-byte start code becomes a 4-byte length, and a
    // unit with no start code gains 4 bytes. The result is expected to begin extra bytes before
    // data.
    int extra = flv_avcc_extra(f.data(), f.len());
    uint8_t* out = NULL;
    // key starts opposite the expected value, so the final check proves the call set it.
    bool key = !c.key;
    int n = flv_avcc_convert(f.data(), f.len(), FRAME_HEADROOM, c.codec, &out, &key);
    ASSERT_EQ((int)c.avcc.size(), n);
    EXPECT_EQ(f.data() - extra, out);
    EXPECT_EQ(c.avcc, std::vector<uint8_t>(out, out + n));
    EXPECT_EQ(c.key, key);
    // Nothing in front of the result is touched.
    EXPECT_EQ(std::vector<uint8_t>(FRAME_HEADROOM - extra, 0xEE),
              std::vector<uint8_t>(f.block.begin(), f.block.begin() + FRAME_HEADROOM - extra));
}

// Start codes of 3 and 4 bytes each become the 4-byte length of the unit after them. Empty units
// and a trailing start code are dropped, so 14 bytes shrink to 7. The key flag follows the NAL
// type as the given codec reads it.
INSTANTIATE_TEST_SUITE_P(
    StartCodes, AvccConvert,
    ::testing::Values(
        AvccCase{"SeiIdrFourByte",
                 VIDEO_CODEC_H264,
                 {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21},
                 {0, 0, 0, 4, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21},
                 true},
        AvccCase{"SeiIdrThreeByte",
                 VIDEO_CODEC_H264,
                 {0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x21},
                 {0, 0, 0, 4, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21},
                 true},
        AvccCase{"MixedSlicesOfAPFrame",
                 VIDEO_CODEC_H264,
                 {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A, 0x02, 0, 0, 1, 0x41, 0x9B, 0, 0, 0, 1, 0x41, 0x9C},
                 {0, 0, 0, 2, 0x09, 0x30, 0, 0, 0, 3, 0x41, 0x9A, 0x02, 0, 0, 0, 2, 0x41, 0x9B, 0, 0, 0, 2,
                  0x41, 0x9C},
                 false},
        AvccCase{"EmptyUnitsVanish",
                 VIDEO_CODEC_H264,
                 {0, 0, 0, 1, 0, 0, 1, 0x41, 0x9A, 0x10, 0, 0, 0, 1},
                 {0, 0, 0, 3, 0x41, 0x9A, 0x10},
                 false},
        AvccCase{"NoLeadingStartCode", VIDEO_CODEC_H264, {0x65, 0x88, 0x80}, {0, 0, 0, 3, 0x65, 0x88, 0x80}, true},
        AvccCase{"HevcIdrWRadl",
                 VIDEO_CODEC_H265,
                 {0, 0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 1, 0x26, 0x01, 0xAF},
                 {0, 0, 0, 3, 0x4E, 0x01, 0x05, 0, 0, 0, 3, 0x26, 0x01, 0xAF},
                 true},
        AvccCase{"HevcCra",
                 VIDEO_CODEC_H265,
                 {0, 0, 1, 0x2A, 0x01, 0xAF, 0x11},
                 {0, 0, 0, 4, 0x2A, 0x01, 0xAF, 0x11},
                 true},
        AvccCase{"HevcTrailIsNoKey",
                 VIDEO_CODEC_H265,
                 {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x0A},
                 {0, 0, 0, 4, 0x02, 0x01, 0xD0, 0x0A},
                 false},
        // A NAL type 5 byte of H.264 is a trail picture in H.265 and vice versa.
        AvccCase{"H264TypeByteOfHevcIrap",
                 VIDEO_CODEC_H264,
                 {0, 0, 0, 1, 0x26, 0x01, 0xAF},
                 {0, 0, 0, 3, 0x26, 0x01, 0xAF},
                 false}),
    [](const ::testing::TestParamInfo<AvccCase>& info) { return std::string(info.param.name); });

TEST(AvccConvertRoom, TooLittleRoomLeavesTheBufferAlone)
{
    // Three units behind 3-byte start codes need three bytes in front.
    std::vector<uint8_t> es = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B};
    HeadroomFrame f = make_frame(es);
    // Each of the three start codes grows by one byte, so extra is 3.
    ASSERT_EQ(3, flv_avcc_extra(f.data(), f.len()));
    uint8_t* out = NULL;
    bool key = false;
    // Room of 2 is less than 3, so the call returns -1 and neither the frame nor its headroom
    // changes.
    EXPECT_EQ(-1, flv_avcc_convert(f.data(), f.len(), 2, VIDEO_CODEC_H264, &out, &key));
    EXPECT_EQ(es, std::vector<uint8_t>(f.data(), f.data() + f.len()));
    EXPECT_EQ(std::vector<uint8_t>(FRAME_HEADROOM, 0xEE),
              std::vector<uint8_t>(f.block.begin(), f.block.begin() + FRAME_HEADROOM));
    // With room of 3 the call succeeds: 15 bytes plus 3 gives 18.
    EXPECT_EQ(3 + (int)es.size(), flv_avcc_convert(f.data(), f.len(), 3, VIDEO_CODEC_H264, &out, &key));
}

TEST(AvccConvertRoom, OnlyStartCodesIsNothingToSend)
{
    std::vector<uint8_t> es = {0, 0, 0, 1, 0, 0, 1};
    HeadroomFrame f = make_frame(es);
    uint8_t* out = NULL;
    bool key = false;
    // The two empty units leave nothing to send, so the conversion returns -1.
    EXPECT_EQ(-1, flv_avcc_convert(f.data(), f.len(), FRAME_HEADROOM, VIDEO_CODEC_H264, &out, &key));
}
