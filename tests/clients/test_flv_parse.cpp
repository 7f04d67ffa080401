// FLV tag bodies as the RTMP client reads them: headers, decoder
// configuration records and NAL-unit pictures, from our own publisher's
// builders and from truncated or oversized hostile bodies.
#include "clients/flv_parse.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/media_types.h"
#include "pusher/flv_tags.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40, 0x16, 0xE8, 0x40};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes with_sc(const Bytes& unit)
{
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

Bytes prefixed(const std::vector<Bytes>& units, int size)
{
    Bytes out;
    for (const Bytes& u : units) {
        for (int i = size - 1; i >= 0; i--) {
            out.push_back((uint8_t)(u.size() >> (8 * i)));
        }
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace

TEST(FlvParse, VideoTagHeaderAndSignedCompositionTime)
{
    Bytes body = {0x27, 0x01, 0xFF, 0xFF, 0xD8, 0xAA};  // cts -40
    FLV_VIDEO_TAG t;
    ASSERT_TRUE(flv_parse_video_tag(body.data(), (int)body.size(), &t));
    EXPECT_EQ(2, t.frame_type);
    EXPECT_EQ(FLV_CODEC_AVC, t.codec_id);
    EXPECT_EQ(1, t.packet_type);
    EXPECT_EQ(-40, t.cts);
    EXPECT_EQ(1, t.len);
    body = {0x1C, 0x01, 0x00, 0x00, 0x50};
    ASSERT_TRUE(flv_parse_video_tag(body.data(), (int)body.size(), &t));
    EXPECT_EQ(FLV_CODEC_HEVC, t.codec_id);
    EXPECT_EQ(80, t.cts);
    EXPECT_EQ(0, t.len);
    for (int n = 1; n < 5; n++) {
        EXPECT_FALSE(flv_parse_video_tag(body.data(), n, &t)) << n;
    }
}

TEST(FlvParse, AudioTagHeaders)
{
    FLV_AUDIO_TAG a;
    Bytes g711 = {0x76, 0xD5, 0xD5};
    ASSERT_TRUE(flv_parse_audio_tag(g711.data(), 3, &a));
    EXPECT_EQ(FLV_SOUND_G711A, a.sound_format);
    EXPECT_EQ(0, a.stereo);
    EXPECT_EQ(2, a.len);
    Bytes aac = {0xAF, 0x01, 0x21};
    ASSERT_TRUE(flv_parse_audio_tag(aac.data(), 3, &a));
    EXPECT_EQ(1, a.aac_packet_type);
    EXPECT_EQ(1, a.stereo);
    EXPECT_EQ(1, a.len);
    EXPECT_FALSE(flv_parse_audio_tag(aac.data(), 1, &a));
}

// Our publisher's AVC and HEVC sequence headers give back the units it was
// built from.
TEST(FlvParse, OwnSequenceHeadersRoundTrip)
{
    uint8_t body[FLV_SEQ_HEADER_MAX];
    int n = flv_avc_sequence_header(body, sizeof(body), kSps.data(), (int)kSps.size(), kPps.data(), (int)kPps.size());
    ASSERT_GT(n, 0);
    FLV_VIDEO_TAG t;
    ASSERT_TRUE(flv_parse_video_tag(body, n, &t));
    EXPECT_EQ(0, t.packet_type);
    PARAM_SETS ps = {};
    bool changed = false;
    EXPECT_EQ(4, flv_parse_avcc(t.data, t.len, &ps, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(with_sc(kSps), Bytes(ps.unit[PARAM_SET_SPS], ps.unit[PARAM_SET_SPS] + ps.len[PARAM_SET_SPS]));
    EXPECT_EQ(with_sc(kPps), Bytes(ps.unit[PARAM_SET_PPS], ps.unit[PARAM_SET_PPS] + ps.len[PARAM_SET_PPS]));
    EXPECT_EQ(4, flv_parse_avcc(t.data, t.len, &ps, &changed));
    EXPECT_FALSE(changed);  // the same sets again

    // Our own H.264 picture: every NAL unit with its own 4-byte length.
    Bytes au = with_sc({0x65, 0x88, 0x84, 0x00, 0x10});
    Bytes second = with_sc({0x65, 0x11, 0x22});
    au.insert(au.end(), second.begin(), second.end());
    Bytes block(64, 0);
    block.insert(block.end(), au.begin(), au.end());
    uint8_t* conv = NULL;
    bool key = false;
    int m = flv_avcc_convert(block.data() + 64, (int)au.size(), 64, VIDEO_CODEC_H264, &conv, &key);
    ASSERT_GT(m, 0);
    Bytes tagged(conv, conv + m);
    uint8_t* out = NULL;
    ASSERT_EQ((int)au.size(), flv_nalus_to_annexb(tagged.data(), (int)tagged.size(), 4, NULL, 0, &out));
    EXPECT_EQ(au, Bytes(out, out + au.size()));
}

// HEVC arrays with the completeness bit set (0xA0..0xA2) still name VPS,
// SPS and PPS; an array of another type is skipped; the length size comes
// from the record.
TEST(FlvParse, HevcRecordArrays)
{
    Bytes rec(23, 0);
    rec[0] = 1;
    rec[21] = 0xFC | 1;  // lengthSizeMinusOne 1
    rec[22] = 4;
    auto array = [&](uint8_t type, const Bytes& unit) {
        rec.push_back(type);
        rec.push_back(0);
        rec.push_back(1);
        rec.push_back((uint8_t)(unit.size() >> 8));
        rec.push_back((uint8_t)unit.size());
        rec.insert(rec.end(), unit.begin(), unit.end());
    };
    array(0xA0, {0x40, 0x01, 0x0C});
    array(0xA1, {0x42, 0x01, 0x01});
    array(0xA2, {0x44, 0x01, 0xC1});
    array(0x27, {0x4E, 0x01, 0x05});  // SEI array
    PARAM_SETS ps = {};
    EXPECT_EQ(2, flv_parse_hvcc(rec.data(), (int)rec.size(), &ps, NULL));
    EXPECT_TRUE(param_sets_complete(&ps, VIDEO_CODEC_H265));
    EXPECT_EQ(with_sc({0x40, 0x01, 0x0C}), Bytes(ps.unit[0], ps.unit[0] + ps.len[0]));
}

// Truncated and oversized bodies: no crash, nothing read past the end, and
// a failure result (the sanitizer build checks the reads).
TEST(FlvParse, HostileRecordsAndPictures)
{
    Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x0A};
    avcc.insert(avcc.end(), kSps.begin(), kSps.end());
    avcc.push_back(1);
    avcc.push_back(0);
    avcc.push_back(4);
    avcc.insert(avcc.end(), kPps.begin(), kPps.end());
    PARAM_SETS ps = {};
    ASSERT_EQ(4, flv_parse_avcc(avcc.data(), (int)avcc.size(), &ps, NULL));
    for (size_t cut = 0; cut < avcc.size(); cut++) {
        Bytes part(avcc.begin(), avcc.begin() + cut);
        PARAM_SETS p2 = {};
        EXPECT_EQ(-1, flv_parse_avcc(part.data(), (int)part.size(), &p2, NULL)) << cut;
    }
    Bytes huge = avcc;
    huge[6] = 0xFF;  // SPS length 0xFF0A
    EXPECT_EQ(-1, flv_parse_avcc(huge.data(), (int)huge.size(), &ps, NULL));
    Bytes many = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xFF};  // 31 SPS announced, none there
    EXPECT_EQ(-1, flv_parse_avcc(many.data(), (int)many.size(), &ps, NULL));

    Bytes hvcc(23, 0);
    hvcc[22] = 255;  // 255 arrays, none there
    EXPECT_EQ(-1, flv_parse_hvcc(hvcc.data(), (int)hvcc.size(), &ps, NULL));
    Bytes short_hvcc(22, 0);
    EXPECT_EQ(-1, flv_parse_hvcc(short_hvcc.data(), (int)short_hvcc.size(), &ps, NULL));

    // A parameter set above the slot size is not kept.
    Bytes big_sps(PARAM_SET_MAX + 1, 0x67);
    Bytes rec = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, (uint8_t)(big_sps.size() >> 8), (uint8_t)big_sps.size()};
    rec.insert(rec.end(), big_sps.begin(), big_sps.end());
    rec.push_back(0);
    PARAM_SETS p3 = {};
    EXPECT_EQ(4, flv_parse_avcc(rec.data(), (int)rec.size(), &p3, NULL));
    EXPECT_EQ(0, p3.len[PARAM_SET_SPS]);

    struct Pic {
        const char* name;
        Bytes data;
        int size;
    };
    std::vector<Pic> bad = {
        {"length past the end", {0x00, 0x00, 0x10, 0x00, 0x65, 0x01}, 4},
        {"zero length", {0x00, 0x00, 0x00, 0x00, 0x65}, 4},
        {"cut inside a length", {0x00, 0x00, 0x00, 0x02, 0x65, 0x01, 0x00, 0x00}, 4},
        {"2-byte length past the end", {0x00, 0x09, 0x65}, 2},
        {"length size 0", {0x01, 0x65}, 0},
        {"length size 5", {0x00, 0x00, 0x00, 0x00, 0x01, 0x65}, 5},
        {"0xFFFFFFFF length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, 4},
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.name);
        uint8_t scratch[64];
        uint8_t* out = NULL;
        Bytes d = c.data;
        EXPECT_EQ(-1, flv_annexb_size(d.data(), (int)d.size(), c.size));
        EXPECT_EQ(-1, flv_nalus_to_annexb(d.data(), (int)d.size(), c.size, scratch, sizeof(scratch), &out));
    }
}

// 1-, 2- and 3-byte lengths cannot become start codes in place: the picture
// is rebuilt with 4-byte start codes.
TEST(FlvParse, ShortLengthSizesRebuilt)
{
    std::vector<Bytes> units = {{0x65, 0x01, 0x02}, {0x41, 0x9A}};
    Bytes want = with_sc(units[0]);
    Bytes w2 = with_sc(units[1]);
    want.insert(want.end(), w2.begin(), w2.end());
    for (int size = 1; size <= 4; size++) {
        SCOPED_TRACE(size);
        Bytes d = prefixed(units, size);
        EXPECT_EQ((int)want.size(), flv_annexb_size(d.data(), (int)d.size(), size));
        Bytes scratch(want.size());
        uint8_t* out = NULL;
        int n = flv_nalus_to_annexb(d.data(), (int)d.size(), size, scratch.data(), (int)scratch.size(), &out);
        ASSERT_EQ((int)want.size(), n);
        EXPECT_EQ(want, Bytes(out, out + n));
        if (size < 4) {
            EXPECT_EQ(-1, flv_nalus_to_annexb(d.data(), (int)d.size(), size, scratch.data(), n - 1, &out));
        }
    }
    // Already Annex B: passed through without a second start code.
    Bytes annexb = want;
    uint8_t* out = NULL;
    EXPECT_EQ((int)annexb.size(), flv_nalus_to_annexb(annexb.data(), (int)annexb.size(), 4, NULL, 0, &out));
    EXPECT_EQ(want, annexb);
}

namespace {

struct Prop {
    std::string name;
    bool is_bool;
    double number;
    bool operator==(const Prop& o) const { return name == o.name && is_bool == o.is_bool && number == o.number; }
};

std::vector<Prop> script_props(const Bytes& body, int* ret)
{
    std::vector<Prop> out;
    *ret = flv_parse_script_data(body.data(), (int)body.size(),
                                 [](const FLV_SCRIPT_PROP* p, void* u) {
                                     ((std::vector<Prop>*)u)->push_back(
                                         Prop{std::string(p->name, p->name_len), p->is_bool, p->number});
                                 },
                                 &out);
    return out;
}

Bytes amf_name(const std::string& s)
{
    Bytes b = {(uint8_t)(s.size() >> 8), (uint8_t)s.size()};
    for (char c : s) {
        b.push_back((uint8_t)c);
    }
    return b;
}

Bytes amf_string(const std::string& s)
{
    Bytes b = {0x02};
    Bytes n = amf_name(s);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

Bytes amf_number(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    Bytes b = {0x00};
    for (int i = 7; i >= 0; i--) {
        b.push_back((uint8_t)(bits >> (8 * i)));
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Bytes kObjectEnd = {0x00, 0x00, 0x09};

// "name" = (the nesting of depth objects around a number).
Bytes nested(int depth)
{
    Bytes v = amf_number(1);
    for (int i = 0; i < depth; i++) {
        v = cat({{0x03}, amf_name("n"), v, kObjectEnd});
    }
    return v;
}

}  // namespace

// onMetaData as our publisher writes it: every number and boolean of the
// array reaches the callback with its name.
TEST(FlvScriptData, OwnMetadataBody)
{
    FLV_META_INFO info = {};
    info.has_video = 1;
    info.video_codec = VIDEO_CODEC_H264;
    info.width = 640;
    info.height = 360;
    info.framerate = 25;
    info.has_audio = 1;
    info.audio_codec = AUDIO_CODEC_AAC;
    info.samplerate = 44100;
    info.channels = 2;
    uint8_t body[FLV_METADATA_MAX];
    int n = flv_metadata_body(body, sizeof(body), &info);
    ASSERT_GT(n, 0);
    int ret = -2;
    std::vector<Prop> props = script_props(Bytes(body, body + n), &ret);
    ASSERT_EQ(0, ret);
    auto has = [&](const Prop& p) { return std::find(props.begin(), props.end(), p) != props.end(); };
    EXPECT_TRUE(has(Prop{"width", false, 640}));
    EXPECT_TRUE(has(Prop{"height", false, 360}));
    EXPECT_TRUE(has(Prop{"videocodecid", false, 7}));
    EXPECT_TRUE(has(Prop{"audiosamplerate", false, 44100}));
    EXPECT_TRUE(has(Prop{"stereo", true, 1}));
}

// Every AMF0 type a server may put into a data message is stepped over;
// only the numbers and booleans directly inside a top-level object or
// ECMA array are reported, nested ones are not.
TEST(FlvScriptData, EveryValueTypeAndOnlyTopLevelProperties)
{
    Bytes ecma = cat({{0x08, 0x00, 0x00, 0x00, 0x63},  // a wrong count: only a hint
                      amf_name("duration"), amf_number(0),
                      amf_name("stereo"), {0x01, 0x00},
                      amf_name("encoder"), amf_string("Lavf59.27.100"),
                      amf_name("nothing"), {0x05},
                      amf_name("undef"), {0x06},
                      amf_name("when"), {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      amf_name("list"), cat({{0x0A, 0x00, 0x00, 0x00, 0x02}, amf_number(7), amf_string("x")}),
                      amf_name("inner"), cat({{0x03}, amf_name("width"), amf_number(99), kObjectEnd}),
                      amf_name("typed"), cat({{0x10}, amf_name("Cls"), amf_name("a"), amf_number(3), kObjectEnd}),
                      amf_name("long"), {0x0C, 0x00, 0x00, 0x00, 0x01, 'z'},
                      amf_name("xml"), {0x0F, 0x00, 0x00, 0x00, 0x00},
                      amf_name("ref"), {0x07, 0x00, 0x01},
                      amf_name("unsupported"), {0x0D},
                      amf_name("width"), amf_number(320),
                      kObjectEnd});
    Bytes body = cat({amf_string("@setDataFrame"), amf_string("onMetaData"), ecma});
    int ret = -2;
    std::vector<Prop> props = script_props(body, &ret);
    ASSERT_EQ(0, ret);
    EXPECT_EQ((std::vector<Prop>{{"duration", false, 0}, {"stereo", true, 0}, {"width", false, 320}}), props);

    // Cut anywhere, the message is refused whole: nothing is reported.
    for (size_t cut = 1; cut < body.size(); cut++) {
        std::vector<Prop> got = script_props(Bytes(body.begin(), body.begin() + cut), &ret);
        if (ret == 0) {
            // Only cuts between whole top-level values parse.
            EXPECT_TRUE(cut == amf_string("@setDataFrame").size() ||
                        cut == amf_string("@setDataFrame").size() + amf_string("onMetaData").size())
                << cut;
        }
        EXPECT_TRUE(ret == 0 || got.empty()) << cut;
    }
}

// Values that cannot be read refuse the message: movie clips, record sets
// and the AVM+ switch, unknown markers, a stray object end, lengths past
// the body, a strict array that claims more values than there are bytes,
// and nesting deeper than FLV_SCRIPT_MAX_DEPTH.
TEST(FlvScriptData, HostileValuesAreRefused)
{
    struct Case {
        const char* what;
        Bytes body;
        int ret;
    } cases[] = {
        {"movie clip", {0x04}, -1},
        {"record set", {0x0E}, -1},
        {"AVM+", {0x11, 0x01}, -1},
        {"unknown marker", {0x2A}, -1},
        {"object end as a value", {0x09}, -1},
        {"string past the body", {0x02, 0x00, 0x05, 'a'}, -1},
        {"long string past the body", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, -1},
        {"strict array of 2^32 - 1 values", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, -1},
        {"object without its end", cat({{0x03}, amf_name("a"), amf_number(1)}), -1},
        {"property name past the body", {0x03, 0x00, 0x09, 'a'}, -1},
        {"nested to the limit", nested(FLV_SCRIPT_MAX_DEPTH), 0},
        {"nested beyond it", nested(FLV_SCRIPT_MAX_DEPTH + 1), -1},
        {"empty message", {}, 0},
    };
    for (const Case& c : cases) {
        int ret = -2;
        script_props(c.body, &ret);
        EXPECT_EQ(c.ret, ret) << c.what;
    }
}
