// AAC headers (ADTS, AudioSpecificConfig) and the access-unit rewrite that
// both pull clients apply to H.264 and H.265 pictures.
#include <gtest/gtest.h>

#include <vector>

#include "base/media_types.h"
#include "clients/aac_headers.h"
#include "clients/video_au.h"
#include "pusher/ts_mux.h"

namespace {
typedef std::vector<uint8_t> Bytes;
}

TEST(AacHeaders, AudioSpecificConfigTable)
{
    struct Case {
        Bytes asc;
        bool ok;
        int rate;
        int config;
    };
    std::vector<Case> cases = {
        {{0x12, 0x10}, true, 44100, 2},
        {{0x11, 0x90}, true, 48000, 2},
        {{0x15, 0x88}, true, 8000, 1},
        {{0x13, 0x88}, true, 22050, 1},
        {{0x17, 0x80, 0x1F, 0x40, 0x10}, true, 16000, 2},  // explicit 24-bit rate
        {{0xF8, 0x08, 0x40}, true, 44100, 2},                    // object type escape
        {{0x16, 0x88}, false, 0, 0},                             // index 13: reserved
        {{0x12}, false, 0, 0},
        {{0x17, 0x80, 0x00}, false, 0, 0},                       // explicit rate cut off
    };
    for (auto& c : cases) {
        int rate = 0;
        int config = 0;
        EXPECT_EQ(c.ok, aac_parse_asc(c.asc.data(), (int)c.asc.size(), &rate, &config)) << (int)c.asc[0];
        if (c.ok) {
            EXPECT_EQ(c.rate, rate);
            EXPECT_EQ(c.config, config);
        }
    }
    EXPECT_EQ(8, aac_channel_count(7));
    EXPECT_EQ(2, aac_channel_count(2));
}

// Our publisher's ADTS header reads back; the CRC form has 9 bytes; broken
// headers are refused.
TEST(AacHeaders, AdtsHeaders)
{
    uint8_t h[7];
    ASSERT_EQ(7, ts_mux_build_adts(h, 300, 48000, 2));
    ADTS_HEADER a;
    ASSERT_TRUE(adts_parse_header(h, 7, &a));
    EXPECT_EQ(48000, a.sample_rate);
    EXPECT_EQ(2, a.channels);
    EXPECT_EQ(307, a.frame_length);
    EXPECT_EQ(7, a.header_length);
    EXPECT_EQ(1, a.raw_blocks);
    uint8_t asc[2];
    adts_to_asc(&a, asc);
    EXPECT_EQ(0x11, asc[0]);
    EXPECT_EQ(0x90, asc[1]);

    Bytes crc = {0xFF, 0xF0, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x00, 0x00};
    ASSERT_TRUE(adts_parse_header(crc.data(), 9, &a));
    EXPECT_EQ(9, a.header_length);
    EXPECT_EQ(16, a.frame_length);
    EXPECT_FALSE(adts_parse_header(crc.data(), 8, &a));  // CRC cut off

    Bytes bad_sync = {0xFF, 0xE1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
    EXPECT_FALSE(adts_parse_header(bad_sync.data(), 7, &a));
    Bytes bad_rate = {0xFF, 0xF1, 0x7C, 0x80, 0x02, 0x1F, 0xFC};  // index 15
    EXPECT_FALSE(adts_parse_header(bad_rate.data(), 7, &a));
    Bytes short_len = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC};  // frame_length 6
    EXPECT_FALSE(adts_parse_header(short_len.data(), 7, &a));
}

// AUD + SPS + PPS + SEI + IDR: one access unit of SPS, PPS and IDR; the
// sets are stored once, a changed SPS replaces the stored one.
TEST(VideoAu, FilterAndStoreH264)
{
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0,                    // AUD
                0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E,        // SPS
                0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,           // PPS behind a 3-byte start code
                0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80,        // SEI
                0, 0, 0, 1, 0x65, 0x88, 0x84};             // IDR
    Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    PARAM_SETS ps = {};
    bool changed = false;
    Bytes a = au;
    int n = annexb_filter_au(a.data(), (int)a.size(), VIDEO_CODEC_H264, &ps, &changed);
    EXPECT_EQ(want, Bytes(a.begin(), a.begin() + n));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(param_sets_complete(&ps, VIDEO_CODEC_H264));
    EXPECT_FALSE(param_sets_complete(&ps, VIDEO_CODEC_H265));
    a = au;
    annexb_filter_au(a.data(), (int)a.size(), VIDEO_CODEC_H264, &ps, &changed);
    EXPECT_FALSE(changed);

    Bytes sps2 = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28};
    annexb_filter_au(sps2.data(), (int)sps2.size(), VIDEO_CODEC_H264, &ps, &changed);
    EXPECT_TRUE(changed);
    uint8_t sps[PARAM_SET_MAX + 4];
    uint8_t pps[PARAM_SET_MAX + 4];
    int sl = sizeof(sps);
    int pl = sizeof(pps);
    ASSERT_TRUE(param_sets_copy(&ps, PARAM_SET_SPS, sps, &sl) && param_sets_copy(&ps, PARAM_SET_PPS, pps, &pl));
    EXPECT_EQ(sps2, Bytes(sps, sps + sl));
    int small = 4;
    EXPECT_FALSE(param_sets_copy(&ps, PARAM_SET_SPS, sps, &small));
    EXPECT_EQ(0, small);

    uint8_t block[64];
    EXPECT_EQ(sl + pl, param_sets_block(&ps, VIDEO_CODEC_H264, block, sizeof(block)));

    // Nothing but dropped units and leading garbage leaves nothing.
    Bytes junk = {0x12, 0x34, 0, 0, 1, 0x09, 0x10};
    EXPECT_EQ(0, annexb_filter_au(junk.data(), (int)junk.size(), VIDEO_CODEC_H264, &ps, NULL));
}

TEST(VideoAu, FilterAndStoreH265)
{
    Bytes au = {0, 0, 0, 1, 0x46, 0x01, 0x10,        // AUD (35)
                0, 0, 0, 1, 0x40, 0x01, 0x0C,        // VPS
                0, 0, 0, 1, 0x42, 0x01, 0x01,        // SPS
                0, 0, 0, 1, 0x44, 0x01, 0xC1,        // PPS
                0, 0, 0, 1, 0x4E, 0x01, 0x05,        // prefix SEI (39)
                0, 0, 0, 1, 0x26, 0x01, 0xAF};       // IDR_W_RADL
    PARAM_SETS ps = {};
    int n = annexb_filter_au(au.data(), (int)au.size(), VIDEO_CODEC_H265, &ps, NULL);
    EXPECT_EQ(4 * 7, n);
    EXPECT_TRUE(param_sets_complete(&ps, VIDEO_CODEC_H265));
    EXPECT_EQ(0x40, au[4]);
    EXPECT_EQ(0x26, au[n - 3]);
}
