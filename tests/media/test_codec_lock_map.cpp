/*
 * Checks that program codec numbers and libavcodec ids map both ways, and that numbers or ids
 * outside either table map to none or 0. It also checks the process-wide hardware decoder budget:
 * reserve succeeds until HW_DECODER_LIMIT slots are held, release frees one, and extra releases
 * never drive the count below zero. The budget tests share that count, so each one gives back what
 * it took, leaving it at 0. The last test opens and closes decoders from several threads through
 * the codec-lock wrappers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/media_types.h"
#include "media/codec_lock.h"
#include "media/codec_map.h"

namespace {

// One program codec number and the libavcodec id it must map to, checked in both directions.
struct CodecPairCase {
    int codec;
    AVCodecID id;
};

TEST(CodecMap, VideoIdsMapBothWays) {
    const CodecPairCase cases[] = {
        {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
        {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
        {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
        {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_codec_to_avcodec_id(c.codec), c.id) << c.codec;
        EXPECT_EQ(avcodec_id_to_video_codec(c.id), c.codec) << c.codec;
    }
}

TEST(CodecMap, AudioIdsMapBothWays) {
    const CodecPairCase cases[] = {
        {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW}, {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
        {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726}, {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
        {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722}, {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_codec_to_avcodec_id(c.codec), c.id) << c.codec;
        EXPECT_EQ(avcodec_id_to_audio_codec(c.id), c.codec) << c.codec;
    }
}

TEST(CodecMap, UnknownIdsMapToNone) {
    for (int codec : {0, 5, -1, 99}) {
        EXPECT_EQ(video_codec_to_avcodec_id(codec), AV_CODEC_ID_NONE) << codec;
    }
    for (int codec : {0, 7, -1}) {
        EXPECT_EQ(audio_codec_to_avcodec_id(codec), AV_CODEC_ID_NONE) << codec;
    }
    // Each reverse map gives 0 for any id outside its own table, even a valid id of the other
    // media kind.
    EXPECT_EQ(avcodec_id_to_video_codec(AV_CODEC_ID_NONE), 0);
    EXPECT_EQ(avcodec_id_to_video_codec(AV_CODEC_ID_VP8), 0);
    EXPECT_EQ(avcodec_id_to_video_codec(AV_CODEC_ID_AAC), 0);  // audio id is not a video codec
    EXPECT_EQ(avcodec_id_to_audio_codec(AV_CODEC_ID_H264), 0);
}

TEST(HwDecoderBudget, AllowsTwoAndCountsReleases) {
    // ASSERT rather than EXPECT: a slot still held from earlier in the process would shift every
    // count below.
    ASSERT_EQ(hw_decoder_in_use(), 0);
    EXPECT_TRUE(hw_decoder_reserve());
    EXPECT_TRUE(hw_decoder_reserve());
    // Two held already equals HW_DECODER_LIMIT, so a third reservation is refused.
    EXPECT_FALSE(hw_decoder_reserve());
    EXPECT_EQ(hw_decoder_in_use(), HW_DECODER_LIMIT);
    hw_decoder_release();
    EXPECT_TRUE(hw_decoder_reserve());
    hw_decoder_release();
    hw_decoder_release();
    EXPECT_EQ(hw_decoder_in_use(), 0);
    hw_decoder_release();  // an extra release never drives the count negative
    EXPECT_EQ(hw_decoder_in_use(), 0);
}

// Many threads racing for slots never get more than the limit between them.
TEST(HwDecoderBudget, ConcurrentReservationsRespectLimit) {
    // Atomic because up to eight threads may increment it at once.
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&granted] {
            if (hw_decoder_reserve()) {
                granted++;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Nothing is released during the race, so exactly HW_DECODER_LIMIT of the eight reservations
    // succeed.
    EXPECT_EQ(granted.load(), HW_DECODER_LIMIT);
    // Releases exactly what was granted, so the shared count is back at 0.
    for (int i = 0; i < granted.load(); i++) {
        hw_decoder_release();
    }
    EXPECT_EQ(hw_decoder_in_use(), 0);
}

// Open and close from several threads at once through the codec lock.
TEST(CodecLock, ParallelOpenCloseSucceeds) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&failures] {
            for (int k = 0; k < 10; k++) {
                const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
                AVCodecContext* ctx = avcodec_alloc_context3(codec);
                // Close runs only after a successful open, so one bad iteration counts as one
                // failure; the context is freed either way.
                if (avcodec_thread_open(ctx, codec, NULL) < 0 || avcodec_thread_close(ctx) < 0) {
                    failures++;
                }
                avcodec_free_context(&ctx);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
