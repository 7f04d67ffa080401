// The RTMP client's handling of the messages it receives, fed in directly:
// events, access units, parameter sets, AAC and G.711, metadata, aggregates
// and malformed messages.
#include "clients/rtmp_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/media_types.h"
#include "pusher/flv_tags.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Frame {
    Bytes data;
    uint32_t ts;
    int32_t cts;
};

struct Sink {
    std::vector<int> events;
    std::vector<Frame> video;
    std::vector<Frame> audio;
};

void on_event(int e, void* u)
{
    ((Sink*)u)->events.push_back(e);
}

void on_video(uint8_t* d, unsigned n, uint32_t ts, int32_t cts, void* u)
{
    ((Sink*)u)->video.push_back(Frame{Bytes(d, d + n), ts, cts});
}

void on_audio(uint8_t* d, unsigned n, uint32_t ts, int32_t cts, void* u)
{
    ((Sink*)u)->audio.push_back(Frame{Bytes(d, d + n), ts, cts});
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40, 0x16, 0xE8, 0x40};
const Bytes kSps2 = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes avc_header(const Bytes& sps)
{
    uint8_t body[FLV_SEQ_HEADER_MAX];
    int n = flv_avc_sequence_header(body, sizeof(body), sps.data(), (int)sps.size(), kPps.data(), (int)kPps.size());
    return Bytes(body, body + (n > 0 ? n : 0));
}

Bytes sc(const Bytes& unit)
{
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

class RtmpMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_.set_notify_cb(on_event, &s_);
        c_.set_video_cb(on_video);
        c_.set_audio_cb(on_audio);
    }
    int msg(int type, Bytes body, uint32_t ts = 0) { return c_.handle_message(type, body.data(), (int)body.size(), ts); }

    CRtmpClient c_;
    Sink s_;
};

}  // namespace

// A picture of two NAL units (4-byte lengths, an SEI among them) with a
// composition time: one callback, Annex B, the SEI gone, the source's
// time stamp and offset kept.
TEST_F(RtmpMessages, H264HeaderThenOneAccessUnit)
{
    ASSERT_EQ(0, msg(9, avc_header(kSps), 0));
    ASSERT_EQ(1u, s_.events.size());
    EXPECT_EQ(RTMP_EVT_VIDEO, s_.events[0]);
    EXPECT_EQ(VIDEO_CODEC_H264, c_.get_video_codec());
    ASSERT_EQ(1u, s_.video.size());
    Bytes block = sc(kSps);
    Bytes pps = sc(kPps);
    block.insert(block.end(), pps.begin(), pps.end());
    EXPECT_EQ(block, s_.video[0].data);

    Bytes pic = {0x27, 0x01, 0x00, 0x00, 0x50,  // inter frame, cts 80
                 0, 0, 0, 3, 0x06, 0x05, 0x80,  // SEI
                 0, 0, 0, 3, 0x41, 0x9A, 0x01,  // slice
                 0, 0, 0, 2, 0x01, 0x02};       // another slice of the picture
    ASSERT_EQ(0, msg(9, pic, 1040));
    ASSERT_EQ(2u, s_.video.size());
    Bytes want = {0, 0, 0, 1, 0x41, 0x9A, 0x01, 0, 0, 0, 1, 0x01, 0x02};
    EXPECT_EQ(want, s_.video[1].data);
    EXPECT_EQ(1040u, s_.video[1].ts);
    EXPECT_EQ(80, s_.video[1].cts);

    // Stored sets, and on request one block stamped with the last picture.
    uint8_t sps[300], ppsb[300];
    int sl = sizeof(sps), pl = sizeof(ppsb);
    ASSERT_TRUE(c_.get_h264_params(sps, &sl, ppsb, &pl));
    EXPECT_EQ(sc(kSps), Bytes(sps, sps + sl));
    c_.send_h264_params();
    ASSERT_EQ(3u, s_.video.size());
    EXPECT_EQ(block, s_.video[2].data);
    EXPECT_EQ(1040u, s_.video[2].ts);
}

// A publisher that restarts with other settings sends a new header: its
// sets replace the old ones (a stale SPS would be injected in front of the
// new key frames).
TEST_F(RtmpMessages, NewSequenceHeaderReplacesSets)
{
    msg(9, avc_header(kSps));
    msg(9, avc_header(kSps2), 5000);
    uint8_t sps[300], pps[300];
    int sl = sizeof(sps), pl = sizeof(pps);
    ASSERT_TRUE(c_.get_h264_params(sps, &sl, pps, &pl));
    EXPECT_EQ(sc(kSps2), Bytes(sps, sps + sl));
    EXPECT_EQ(1u, s_.events.size());  // the codec was known already
    EXPECT_EQ(5000u, s_.video.back().ts);
}

TEST_F(RtmpMessages, AnnexBPictureAndTruncatedPicture)
{
    msg(9, avc_header(kSps));
    Bytes annexb = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65, 0x88, 0x80};
    msg(9, annexb, 40);
    ASSERT_EQ(2u, s_.video.size());
    EXPECT_EQ(Bytes({0, 0, 0, 1, 0x65, 0x88, 0x80}), s_.video[1].data);

    Bytes cut = {0x27, 0x01, 0, 0, 0, 0, 0, 0x10, 0x00, 0x41, 0x9A};  // length past the end
    EXPECT_EQ(0, msg(9, cut, 80));
    Bytes tiny = {0x27, 0x01, 0x00};
    EXPECT_EQ(0, msg(9, tiny, 80));
    EXPECT_EQ(2u, s_.video.size());
    Bytes bad_header = {0x17, 0x00, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x40, 0x67};
    EXPECT_EQ(-1, msg(9, bad_header));  // a sequence header that lies ends the connection
}

TEST_F(RtmpMessages, AacConfigFramesAndShortMessage)
{
    ASSERT_EQ(0, msg(8, {0xAF, 0x00, 0x11, 0x90}));
    EXPECT_EQ(std::vector<int>({RTMP_EVT_AUDIO}), s_.events);
    EXPECT_EQ(48000, c_.get_sample_rate());
    EXPECT_EQ(2, c_.get_channels());
    uint8_t cfg[16];
    int cl = sizeof(cfg);
    ASSERT_TRUE(c_.get_aac_config(cfg, &cl));
    EXPECT_EQ(Bytes({0x11, 0x90}), Bytes(cfg, cfg + cl));
    ASSERT_EQ(0, msg(8, {0xAF, 0x00, 0x12, 0x10}));
    EXPECT_EQ(44100, c_.get_sample_rate());

    ASSERT_EQ(0, msg(8, {0xAF, 0x01, 0x21, 0x10, 0x04}, 23));
    ASSERT_EQ(1u, s_.audio.size());
    EXPECT_EQ(Bytes({0x21, 0x10, 0x04}), s_.audio[0].data);
    EXPECT_EQ(23u, s_.audio[0].ts);
    EXPECT_EQ(-1, msg(8, {0xAF, 0x01, 0x21}));
}

TEST_F(RtmpMessages, G711)
{
    ASSERT_EQ(0, msg(8, {0x82, 0xFF, 0x7F, 0xFE}, 100));
    EXPECT_EQ(std::vector<int>({RTMP_EVT_AUDIO}), s_.events);
    EXPECT_EQ(AUDIO_CODEC_G711U, c_.get_audio_codec());
    EXPECT_EQ(8000, c_.get_sample_rate());
    EXPECT_EQ(1, c_.get_channels());
    ASSERT_EQ(1u, s_.audio.size());
    EXPECT_EQ(Bytes({0xFF, 0x7F, 0xFE}), s_.audio[0].data);
}

// onMetaData with codec ids announces both media before any media message.
TEST_F(RtmpMessages, MetadataAnnouncesCodecs)
{
    FLV_META_INFO info = {};
    info.has_video = 1;
    info.video_codec = VIDEO_CODEC_H265;
    info.width = 1280;
    info.height = 720;
    info.framerate = 30;
    info.has_audio = 1;
    info.audio_codec = AUDIO_CODEC_AAC;
    info.samplerate = 48000;
    info.channels = 1;
    uint8_t body[FLV_METADATA_MAX];
    int n = flv_metadata_body(body, sizeof(body), &info);
    ASSERT_GT(n, 0);
    ASSERT_EQ(0, msg(18, Bytes(body, body + n)));
    EXPECT_EQ(std::vector<int>({RTMP_EVT_VIDEO, RTMP_EVT_AUDIO}), s_.events);
    EXPECT_EQ(VIDEO_CODEC_H265, c_.get_video_codec());
    EXPECT_EQ(1280, c_.get_width());
    EXPECT_EQ(720, c_.get_height());
    EXPECT_DOUBLE_EQ(30.0, c_.get_framerate());
    EXPECT_EQ(AUDIO_CODEC_AAC, c_.get_audio_codec());
    EXPECT_EQ(48000, c_.get_sample_rate());
    EXPECT_EQ(1, c_.get_channels());
}

// onMetaData that cannot be read is passed over: nothing is announced from
// it and the stream goes on (the media messages describe themselves), and
// what was read of it is freed (the Debug build's leak checker fails the
// binary otherwise): a server that sends such messages again and again must
// neither end the pull nor make the client grow. Found by fuzz_flv.
TEST_F(RtmpMessages, UnreadableMetadataIsPassedOver)
{
    const Bytes name = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
    auto named = [&name](const Bytes& rest) {
        Bytes b = name;
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const Bytes broken[] = {
        // The number 100.0, then a value of an unknown type.
        named({0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0, 0x2A, 0x00}),
        // An object whose second property breaks off.
        named({0x03, 0x00, 0x01, 'w', 0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'h', 0x2A}),
        // An ECMA array with a codec id, cut before its end marker.
        named({0x08, 0, 0, 0, 1, 0x00, 0x0C, 'v', 'i', 'd', 'e', 'o', 'c', 'o', 'd', 'e', 'c', 'i', 'd', 0x00, 0x40,
               0x1C, 0, 0, 0, 0, 0, 0}),
        // A name longer than the message.
        {0x02, 0x00, 0x40, 'o', 'n'},
    };
    for (const Bytes& b : broken) {
        EXPECT_EQ(0, msg(18, b));
    }
    EXPECT_TRUE(s_.events.empty());
    EXPECT_EQ(0, c_.get_video_codec());
    // Another data message is no metadata, whatever it holds.
    EXPECT_EQ(0, msg(18, {0x02, 0x00, 0x0A, 'o', 'n', 'T', 'e', 'x', 't', 'D', 'a', 't', 'a', 0x03, 0x00, 0x0C, 'v',
                          'i', 'd', 'e', 'o', 'c', 'o', 'd', 'e', 'c', 'i', 'd', 0x00, 0x40, 0x1C, 0, 0, 0, 0, 0, 0,
                          0x00, 0x00, 0x09}));
    EXPECT_TRUE(s_.events.empty());
    // The pull goes on: the next media message is read.
    ASSERT_EQ(0, msg(8, {0x82, 0xFF, 0x7F, 0xFE}, 100));
    EXPECT_EQ(std::vector<int>({RTMP_EVT_AUDIO}), s_.events);
}

// An aggregate message: its FLV tags, stamped relative to the message.
TEST_F(RtmpMessages, AggregateMessage)
{
    auto tag = [](int type, uint32_t ts, const Bytes& body) {
        Bytes t = {(uint8_t)type, (uint8_t)(body.size() >> 16), (uint8_t)(body.size() >> 8), (uint8_t)body.size(),
                   (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts, (uint8_t)(ts >> 24), 0, 0, 0};
        t.insert(t.end(), body.begin(), body.end());
        uint32_t prev = (uint32_t)t.size();
        t.push_back((uint8_t)(prev >> 24));
        t.push_back((uint8_t)(prev >> 16));
        t.push_back((uint8_t)(prev >> 8));
        t.push_back((uint8_t)prev);
        return t;
    };
    Bytes agg = tag(8, 7000, {0x72, 0xD5});
    Bytes t2 = tag(8, 7020, {0x72, 0xD4});
    agg.insert(agg.end(), t2.begin(), t2.end());
    Bytes t3 = tag(8, 7040, {0x72, 0xD3, 0x00, 0x00});
    t3.resize(t3.size() - 6);  // cut: its body runs past the message
    agg.insert(agg.end(), t3.begin(), t3.end());
    ASSERT_EQ(0, msg(22, agg, 500));
    ASSERT_EQ(2u, s_.audio.size());
    EXPECT_EQ(500u, s_.audio[0].ts);
    EXPECT_EQ(520u, s_.audio[1].ts);
    EXPECT_EQ(AUDIO_CODEC_G711A, c_.get_audio_codec());
}

TEST(RtmpClient, RefusesOtherSchemes)
{
    CRtmpClient c;
    EXPECT_FALSE(c.rtmp_start("http://host/live", "", ""));
    EXPECT_FALSE(c.rtmp_start("srt://host:1", "", ""));
    EXPECT_FALSE(c.rtmp_start(NULL, "", ""));
}
