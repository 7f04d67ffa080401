#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "base/media_types.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "tests/media/audio_test_util.h"

using namespace atest;

namespace {

const double k_freqs[2] = {1000.0, 2000.0};
const double k_amp = 8000.0;

AUDIO_ENC_PARAM make_param(int srcRate, int srcCh, int srcFmt, int codec, int dstRate, int dstCh, int bitrate,
                           int dstFmt) {
    AUDIO_ENC_PARAM p;
    p.srcSampleRate = srcRate;
    p.srcChannels = srcCh;
    p.srcSampleFmt = srcFmt;
    p.codec = codec;
    p.dstSampleRate = dstRate;
    p.dstChannels = dstCh;
    p.bitrate = bitrate;
    p.dstSampleFmt = dstFmt;
    return p;
}

// Decodes every packet with CAudioDecoder into S16.
PcmSink decode_all(int codec, int rate, int channels, int bits, const std::vector<PACKET>& packets) {
    PcmSink out;
    CAudioDecoder dec;
    if (!dec.init(codec, rate, channels, bits)) {
        ADD_FAILURE() << "decoder init failed for codec " << codec;
        return out;
    }
    dec.setCallback(PcmSink::onFrame, &out);
    int64_t pts = 0;
    for (const PACKET& p : packets) {
        EXPECT_TRUE(dec.decode(p.data.data(), (int)p.data.size(), pts));
        pts += p.samples;
    }
    dec.uninit();
    return out;
}

void expect_tone(const PcmSink& out, int ch, double freq, double minFraction, double amplitude) {
    const int rate = out.rate;
    const size_t count = (size_t)rate / 5;  // 200 ms: whole periods of 1 and 2 kHz
    ASSERT_GE(out.samples(), count * 2);
    size_t start = out.samples() / 2 - count / 2;
    TONE_RESULT r = measure_tone(out.pcm, out.channels, ch, rate, freq, start, count);
    EXPECT_GE(r.fraction, minFraction) << "channel " << ch << " at " << freq << " Hz";
    double expectRms = amplitude / sqrt(2.0);
    EXPECT_GT(r.rms, expectRms * 0.5) << "channel " << ch;
    EXPECT_LT(r.rms, expectRms * 1.5) << "channel " << ch;
}

// ---------------------------------------------------------------------------
// Every codec: a tone at the codec's rate, fed in odd pieces, comes out in
// whole encoder frames whose sample counts add up to what the decoder gives
// back, and the decoder hears the same tone.

struct RoundTripCase {
    const char* name;
    int codec;
    int rate;
    int channels;
    int bitrate;        // kbit/s, 0 = default
    int frameSize;      // expected samples per frame, 0 = whatever the encoder uses
    int decoderBits;    // bitsPerSample for CAudioDecoder (G.726)
    double minFraction;
};

class AudioRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(AudioRoundTrip, ToneSurvivesWithExactSampleCounts) {
    const RoundTripCase& c = GetParam();
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, c.bitrate,
                                   AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    const int fs = enc.getFrameSize();
    if (c.frameSize) {
        EXPECT_EQ(fs, c.frameSize);
    }
    ASSERT_GT(fs, 0);
    // Encoders with a delay hold back their priming samples until drained;
    // the others (G.722) only announce them.
    const AVCodecContext* ctx = enc.getCodecContext();
    const int padding = (ctx->codec->capabilities & AV_CODEC_CAP_DELAY) ? ctx->initial_padding : 0;

    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);

    const int total = c.rate;  // one second
    std::vector<int16_t> pcm = tone_s16(c.rate, c.channels, k_freqs, total, k_amp);
    EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), total, 2 * c.channels, {331, 17, 2000, 1}));
    const size_t whileFeeding = sink.packets.size();
    enc.uninit();  // drains

    ASSERT_GT(whileFeeding, 0u);
    for (size_t i = 0; i < sink.packets.size(); i++) {
        EXPECT_EQ(sink.packets[i].samples, i < whileFeeding ? fs : 0) << "packet " << i;
    }
    // Every complete frame leaves the encoder, plus the codec's priming
    // samples; the partial frame left in the buffer is dropped.
    const int frames = total / fs;
    const size_t expectPackets = (size_t)((int64_t)frames * fs + padding + fs - 1) / fs;
    EXPECT_EQ(sink.packets.size(), expectPackets);

    PcmSink out = decode_all(c.codec, c.rate, c.channels, c.decoderBits, sink.packets);
    EXPECT_TRUE(out.consistent);
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.samples(), sink.packets.size() * (size_t)fs);
    for (int ch = 0; ch < c.channels; ch++) {
        expect_tone(out, ch, k_freqs[ch], c.minFraction, k_amp);
    }
}

const RoundTripCase k_round_trips[] = {
    {"G711A", AUDIO_CODEC_G711A, 8000, 1, 0, 1024, 0, 0.98},
    {"G711U", AUDIO_CODEC_G711U, 8000, 1, 0, 1024, 0, 0.98},
    {"G711A_stereo", AUDIO_CODEC_G711A, 8000, 2, 0, 1024, 0, 0.98},
    // A decoder told 0 bits per sample takes the stream as 2-bit (16 kbit/s).
    {"G726_16_default_bits", AUDIO_CODEC_G726, 8000, 1, 16, 0, 0, 0.9},
    {"G726_32", AUDIO_CODEC_G726, 8000, 1, 32, 0, 4, 0.95},
    {"G726_40", AUDIO_CODEC_G726, 8000, 1, 40, 0, 5, 0.95},
    {"AAC_44k_stereo", AUDIO_CODEC_AAC, 44100, 2, 0, 1024, 0, 0.95},
    {"AAC_16k_mono", AUDIO_CODEC_AAC, 16000, 1, 0, 1024, 0, 0.95},
    {"G722", AUDIO_CODEC_G722, 16000, 1, 0, 0, 0, 0.95},
    {"OPUS_48k_stereo", AUDIO_CODEC_OPUS, 48000, 2, 0, 960, 0, 0.95},
};

INSTANTIATE_TEST_SUITE_P(AudioCodecs, AudioRoundTrip, ::testing::ValuesIn(k_round_trips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Defaults chosen by init.

struct DefaultsCase {
    const char* name;
    int codec;
    int rate;
    int channels;
    int bitrate;
    int64_t expectBitRate;
    int expectBitsPerCodedSample;  // -1: not checked
    int expectFrameSize;           // 0: not checked
};

TEST(AudioEncoderInit, DefaultsPerCodec) {
    const DefaultsCase cases[] = {
        {"aac 44.1k stereo", AUDIO_CODEC_AAC, 44100, 2, 0, 128000, -1, 1024},
        {"aac 48k mono", AUDIO_CODEC_AAC, 48000, 1, 0, 64000, -1, 1024},
        {"aac configured", AUDIO_CODEC_AAC, 48000, 2, 128, 128000, -1, 1024},
        {"alaw 8k mono", AUDIO_CODEC_G711A, 8000, 1, 0, 64000, -1, 1024},
        {"ulaw 8k stereo", AUDIO_CODEC_G711U, 8000, 2, 0, 128000, -1, 1024},
        {"g726 default", AUDIO_CODEC_G726, 8000, 1, 0, 16000, 2, 0},
        {"g726 32", AUDIO_CODEC_G726, 8000, 1, 32, 32000, 4, 0},
        {"g726 40", AUDIO_CODEC_G726, 8000, 1, 40, 40000, 5, 0},
        {"g722", AUDIO_CODEC_G722, 16000, 1, 0, 64000, -1, 0},
        {"opus 48k stereo", AUDIO_CODEC_OPUS, 48000, 2, 0, 96000, -1, 960},
        {"opus 16k mono", AUDIO_CODEC_OPUS, 16000, 1, 0, 16000, -1, 320},
    };
    for (const DefaultsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioEncoder enc;
        AUDIO_ENC_PARAM p =
            make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, c.bitrate, AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(enc.init(&p));
        const AVCodecContext* ctx = enc.getCodecContext();
        EXPECT_EQ(ctx->bit_rate, c.expectBitRate);
        if (c.expectBitsPerCodedSample >= 0) {
            EXPECT_EQ(ctx->bits_per_coded_sample, c.expectBitsPerCodedSample);
        }
        if (c.expectFrameSize) {
            EXPECT_EQ(enc.getFrameSize(), c.expectFrameSize);
        }
        if (c.codec == AUDIO_CODEC_AAC) {
            EXPECT_EQ(enc.getParams()->dstSampleFmt, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(ctx->profile, FF_PROFILE_AAC_LOW);
        }
        if (c.codec == AUDIO_CODEC_OPUS) {
            EXPECT_STREQ(ctx->codec->name, "libopus");
        }
    }
}

TEST(AudioEncoderInit, RefusesBadParameters) {
    struct {
        const char* name;
        AUDIO_ENC_PARAM p;
    } cases[] = {
        {"no codec", make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_NONE, 8000, 1, 0, AV_SAMPLE_FMT_S16)},
        {"unknown codec", make_param(8000, 1, AV_SAMPLE_FMT_S16, 99, 8000, 1, 0, AV_SAMPLE_FMT_S16)},
        {"no source channels", make_param(8000, 0, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16)},
        {"no source format", make_param(8000, 1, AV_SAMPLE_FMT_NONE, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16)},
        {"no destination rate", make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 0, 1, 0, AV_SAMPLE_FMT_S16)},
        // Only two planes are buffered: planar 5.1 would leave the encoder
        // reading planes that do not exist.
        {"planar 5.1 AAC", make_param(48000, 6, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 48000, 6, 0, AV_SAMPLE_FMT_S16)},
        {"format the encoder lacks", make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_DBL)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioEncoder enc;
        EXPECT_FALSE(enc.init(&c.p));
        EXPECT_FALSE(enc.isInited());
        int16_t pcm[64] = {0};
        EXPECT_FALSE(enc.encode((const uint8_t*)pcm, sizeof(pcm)));
    }
}

TEST(AudioEncoderInit, EncodeBeforeInitFails) {
    CAudioEncoder enc;
    int16_t pcm[64] = {0};
    EXPECT_FALSE(enc.encode((const uint8_t*)pcm, sizeof(pcm)));
    EXPECT_FALSE(enc.encode((AVFrame*)NULL));
    EXPECT_EQ(enc.getAuxSDPLine(96), nullptr);
    enc.flush();
    enc.uninit();
}

// ---------------------------------------------------------------------------
// Conversion on the way in.

TEST(AudioEncoderConvert, FloatStereo44kToG711Mono8k) {
    const int srcRate = 44100;
    const int seconds = 2;
    const double freqs[2] = {1000.0, 1000.0};
    std::vector<float> pcm = tone_flt(srcRate, 2, freqs, srcRate * seconds, 0.25, false);

    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(srcRate, 2, AV_SAMPLE_FMT_FLT, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);
    EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), srcRate * seconds, 8, {441, 1000, 3}));
    enc.uninit();

    // 16000 samples at 8 kHz, less the resampler's few samples of delay.
    ASSERT_EQ(sink.packets.size(), 15u);
    for (const PACKET& pk : sink.packets) {
        EXPECT_EQ(pk.samples, 1024);
        EXPECT_EQ(pk.data.size(), 1024u);
    }
    PcmSink out = decode_all(AUDIO_CODEC_G711A, 8000, 1, 0, sink.packets);
    EXPECT_EQ(out.rate, 8000);
    EXPECT_EQ(out.channels, 1);
    // Two channels of 0.25 full scale each mixed into one.
    expect_tone(out, 0, 1000.0, 0.98, 0.25 * 32768 * sqrt(2.0));
}

// Source S16 at the encoder's own rate and channels still needs conversion
// to AAC's planar float.
TEST(AudioEncoderConvert, S16IntoAacAtSameRate) {
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(48000, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 48000, 2, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);
    std::vector<int16_t> pcm = tone_s16(48000, 2, k_freqs, 48000, k_amp);
    EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), 48000, 4, {960}));
    enc.uninit();
    PcmSink out = decode_all(AUDIO_CODEC_AAC, 48000, 2, 0, sink.packets);
    EXPECT_EQ(out.rate, 48000);
    expect_tone(out, 0, 1000.0, 0.95, k_amp);
    expect_tone(out, 1, 2000.0, 0.95, k_amp);
}

// Planar PCM handed as one buffer holds its planes back to back; the right
// channel must come from the second plane, not from past the end of the
// first.
TEST(AudioEncoderConvert, PlanarSourceBuffer) {
    struct {
        const char* name;
        int codec;
        int dstFmt;
    } cases[] = {
        {"aac takes planar float as it is", AUDIO_CODEC_AAC, AV_SAMPLE_FMT_FLTP},
        {"opus converts to interleaved", AUDIO_CODEC_OPUS, AV_SAMPLE_FMT_S16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioEncoder enc;
        AUDIO_ENC_PARAM p = make_param(48000, 2, AV_SAMPLE_FMT_FLTP, c.codec, 48000, 2, 0, c.dstFmt);
        ASSERT_TRUE(enc.init(&p));
        PacketSink sink;
        enc.addCallback(PacketSink::onFrame, &sink);
        // 100 ms pieces, each with its own planes.
        const int piece = 4800;
        for (int i = 0; i < 10; i++) {
            std::vector<float> pcm = tone_flt(48000, 2, k_freqs, piece, k_amp / 32768, true);
            // Keep the phase running across pieces: whole periods per piece.
            EXPECT_TRUE(enc.encode((const uint8_t*)pcm.data(), (int)(pcm.size() * sizeof(float))));
        }
        enc.uninit();
        PcmSink out = decode_all(c.codec, 48000, 2, 0, sink.packets);
        expect_tone(out, 0, 1000.0, 0.9, k_amp);
        expect_tone(out, 1, 2000.0, 0.9, k_amp);
    }
}

// A decoder may hand over frames that differ from what the stream announced
// (HE-AAC, parametric stereo). Such frames are converted by what they are.
TEST(AudioEncoderConvert, FrameUnlikeTheAnnouncedSource) {
    struct {
        const char* name;
        int declaredRate;
        int declaredChannels;
        int frameRate;
        int frameChannels;
    } cases[] = {
        {"mono frame into a stereo stream", 8000, 2, 8000, 1},
        {"stereo frame into a mono stream", 8000, 1, 8000, 2},
        {"44.1k stereo frame into an 8k mono stream", 8000, 1, 44100, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioEncoder enc;
        AUDIO_ENC_PARAM p = make_param(c.declaredRate, c.declaredChannels, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711U,
                                       c.declaredRate, c.declaredChannels, 0, AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(enc.init(&p));
        PacketSink sink;
        enc.addCallback(PacketSink::onFrame, &sink);

        const double freqs[2] = {1000.0, 1000.0};
        const int perFrame = c.frameRate / 10;
        AVFrame* f = av_frame_alloc();
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 10; i++) {
            f->format = AV_SAMPLE_FMT_S16;
            f->sample_rate = c.frameRate;
            f->nb_samples = perFrame;
            av_channel_layout_default(&f->ch_layout, c.frameChannels);
            ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
            std::vector<int16_t> pcm = tone_s16(c.frameRate, c.frameChannels, freqs, perFrame, k_amp);
            memcpy(f->data[0], pcm.data(), pcm.size() * 2);
            EXPECT_TRUE(enc.encode(f));
            av_frame_unref(f);
        }
        av_frame_free(&f);
        enc.uninit();

        // One second at the encoder's rate: 7 whole frames of 1024.
        EXPECT_EQ(sink.packets.size(), 7u);
        for (const PACKET& pk : sink.packets) {
            EXPECT_EQ(pk.data.size(), 1024u * c.declaredChannels);
        }
        PcmSink out = decode_all(AUDIO_CODEC_G711U, c.declaredRate, c.declaredChannels, 0, sink.packets);
        for (int ch = 0; ch < c.declaredChannels; ch++) {
            EXPECT_GE(measure_tone(out.pcm, out.channels, ch, out.rate, 1000.0, 2048, 1600).fraction, 0.95);
        }
    }
}

// ---------------------------------------------------------------------------
// Regrouping into encoder frames.

// Chunking must not change a byte of the output: the same PCM fed in
// different piece sizes gives the same packets, each 1024 samples.
TEST(AudioEncoderRegroup, OutputIndependentOfChunking) {
    struct {
        const char* name;
        int codec;
        int rate;
        int channels;
    } codecs[] = {
        {"alaw", AUDIO_CODEC_G711A, 8000, 1},
        {"aac stereo (two planes)", AUDIO_CODEC_AAC, 44100, 2},
    };
    const std::vector<std::vector<int>> chunkings = {
        {1}, {7, 1023}, {1025}, {4097}, {940, 941, 13}, {63 * 1024},
    };
    for (auto& c : codecs) {
        SCOPED_TRACE(c.name);
        const int total = 10 * 1024 + 500;
        std::vector<int16_t> pcm = tone_s16(c.rate, c.channels, k_freqs, total, k_amp);
        std::vector<PACKET> reference;
        for (size_t k = 0; k < chunkings.size(); k++) {
            SCOPED_TRACE(k);
            CAudioEncoder enc;
            AUDIO_ENC_PARAM p = make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, 0,
                                           AV_SAMPLE_FMT_S16);
            ASSERT_TRUE(enc.init(&p));
            PacketSink sink;
            enc.addCallback(PacketSink::onFrame, &sink);
            EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), total, 2 * c.channels, chunkings[k]));
            for (const PACKET& pk : sink.packets) {
                EXPECT_EQ(pk.samples, 1024);
            }
            enc.uninit();
            if (k == 0) {
                reference = sink.packets;
                ASSERT_GE(reference.size(), 10u);
                continue;
            }
            ASSERT_EQ(sink.packets.size(), reference.size());
            for (size_t i = 0; i < reference.size(); i++) {
                EXPECT_EQ(sink.packets[i].data, reference[i].data) << "packet " << i;
                EXPECT_EQ(sink.packets[i].samples, reference[i].samples) << "packet " << i;
            }
        }
    }
}

// G.711 is sample for sample: the packets must be the A-law of the input
// in order, with nothing lost or repeated at the piece boundaries.
TEST(AudioEncoderRegroup, G711KeepsEverySampleInOrder) {
    const int total = 5 * 1024 + 100;
    std::vector<int16_t> pcm(total);
    for (int i = 0; i < total; i++) {
        pcm[i] = (int16_t)((i * 37) % 20000 - 10000);  // a ramp no two neighbours share
    }
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711U, 8000, 1, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);
    EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), total, 2, {333, 1, 1500}));
    enc.uninit();
    ASSERT_EQ(sink.packets.size(), 5u);

    PcmSink out = decode_all(AUDIO_CODEC_G711U, 8000, 1, 0, sink.packets);
    ASSERT_EQ(out.pcm.size(), 5u * 1024);
    for (int i = 0; i < 5 * 1024; i++) {
        // mu-law keeps about 3 % relative precision (plus a small step at 0).
        ASSERT_NEAR(out.pcm[i], pcm[i], fabs(pcm[i]) * 0.04 + 40) << "sample " << i;
    }
}

TEST(AudioEncoderRegroup, RefusesMoreThanTheBufferHoldsAndRecovers) {
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);

    std::vector<int16_t> pcm(65 * 1024, 1000);
    EXPECT_FALSE(enc.encode((const uint8_t*)pcm.data(), (int)pcm.size() * 2));
    EXPECT_TRUE(sink.packets.empty());

    EXPECT_TRUE(enc.encode((const uint8_t*)pcm.data(), 2 * 1024 * 2));
    EXPECT_EQ(sink.packets.size(), 2u);
}

// ---------------------------------------------------------------------------
// Subscribers.

class AudioEncoderSubscribers : public ::testing::Test {
protected:
    void SetUp() override {
        AUDIO_ENC_PARAM p = make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(enc.init(&p));
        pcm.assign(1024, 500);
    }
    bool oneFrame() { return enc.encode((const uint8_t*)pcm.data(), 1024 * 2); }

    static void record(uint8_t*, int, int, int64_t, void* userdata) { order.push_back((int)(intptr_t)userdata); }

    CAudioEncoder enc;
    std::vector<int16_t> pcm;
    static std::vector<int> order;
};

std::vector<int> AudioEncoderSubscribers::order;

TEST_F(AudioEncoderSubscribers, CalledInOrderOncePerPairAndRemovable) {
    order.clear();
    enc.addCallback(record, (void*)1);
    enc.addCallback(record, (void*)2);
    enc.addCallback(record, (void*)1);  // duplicate: ignored
    ASSERT_TRUE(oneFrame());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    order.clear();
    enc.delCallback(record, (void*)1);
    enc.delCallback(record, (void*)3);  // never added
    ASSERT_TRUE(oneFrame());
    EXPECT_EQ(order, (std::vector<int>{2}));

    order.clear();
    enc.delCallback(record, (void*)2);
    ASSERT_TRUE(oneFrame());
    EXPECT_TRUE(order.empty());

    enc.addCallback(record, (void*)1);
    ASSERT_TRUE(oneFrame());
    EXPECT_EQ(order, (std::vector<int>{1}));
}

// Sessions subscribe and leave while the capture thread encodes.
TEST_F(AudioEncoderSubscribers, ChangesFromAnotherThreadWhileEncoding) {
    std::atomic<int> calls{0};
    auto count = [](uint8_t*, int len, int param, int64_t, void* userdata) {
        if (len == 1024 && param == 1024) {
            ((std::atomic<int>*)userdata)->fetch_add(1);
        }
    };
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 2000 && !stop; i++) {
            enc.addCallback(count, &calls);
            enc.addCallback(record, (void*)7);
            enc.delCallback(count, &calls);
        }
    });
    order.clear();
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(oneFrame());
    }
    stop = true;
    churn.join();
    enc.delCallback(record, (void*)7);
    for (int v : order) {
        EXPECT_EQ(v, 7);
    }
}

// AAC holds back its priming frame: flush hands it out (sample count 0) and
// uninit afterwards has nothing left to drain.
TEST(AudioEncoderFlush, DeliversTheHeldBackPackets) {
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(44100, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 44100, 2, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);
    std::vector<int16_t> pcm = tone_s16(44100, 2, k_freqs, 4 * 1024, k_amp);
    ASSERT_TRUE(enc.encode((const uint8_t*)pcm.data(), (int)pcm.size() * 2));
    const size_t before = sink.packets.size();
    EXPECT_LT(before, 5u);
    enc.flush();
    ASSERT_EQ(sink.packets.size(), 5u);  // 4 frames and the priming frame
    for (size_t i = before; i < sink.packets.size(); i++) {
        EXPECT_EQ(sink.packets[i].samples, 0);
    }
    enc.uninit();
    EXPECT_EQ(sink.packets.size(), 5u);
}

// ---------------------------------------------------------------------------
// SDP.

TEST(AudioEncoderSdp, AacLineCarriesTheAudioSpecificConfig) {
    const char* prefix =
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
        "indexdeltalength=3;config=";
    struct {
        const char* name;
        int codec;
        int rate;
        int channels;
        const char* configStart;  // NULL: no line
    } cases[] = {
        // AAC LC (2), frequency index 4 or 3, then the channel count.
        {"aac 44.1k stereo", AUDIO_CODEC_AAC, 44100, 2, "1210"},
        {"aac 48k mono", AUDIO_CODEC_AAC, 48000, 1, "1188"},
        {"alaw", AUDIO_CODEC_G711A, 8000, 1, NULL},
        {"opus", AUDIO_CODEC_OPUS, 48000, 2, NULL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioEncoder enc;
        AUDIO_ENC_PARAM p =
            make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, 0, AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(enc.init(&p));
        char* line = enc.getAuxSDPLine(97);
        if (!c.configStart) {
            EXPECT_EQ(line, nullptr);
            delete[] line;
            continue;
        }
        ASSERT_NE(line, nullptr);
        // The whole AudioSpecificConfig, whatever extensions FFmpeg appends.
        const AVCodecContext* ctx = enc.getCodecContext();
        std::string expect = prefix;
        char hex[3];
        for (int i = 0; i < ctx->extradata_size; i++) {
            snprintf(hex, sizeof(hex), "%02X", ctx->extradata[i]);
            expect += hex;
        }
        EXPECT_EQ(std::string(line), expect);
        EXPECT_EQ(expect.compare(strlen(prefix), 4, c.configStart), 0) << expect;
        delete[] line;
    }
}

// ---------------------------------------------------------------------------
// The sample timeline: every delivered frame carries the media time of its
// first sample, the codec's own priming included.

struct TimelineCodec {
    const char* name;
    int codec;
    int rate;
    int channels;
    int toleranceMs;  // how far an input may land from where the samples before it end
};

void PrintTo(const TimelineCodec& c, std::ostream* os) { *os << c.name; }

const TimelineCodec k_timeline_codecs[] = {
    {"G711A", AUDIO_CODEC_G711A, 8000, 1, 128},  // a frame of 1024 samples
    {"AAC_48k_stereo", AUDIO_CODEC_AAC, 48000, 2, 40},
    {"AAC_44k_mono", AUDIO_CODEC_AAC, 44100, 1, 40},
    {"Opus_48k_stereo", AUDIO_CODEC_OPUS, 48000, 2, 40},
};

// Where the input's samples lie: from sample `start` on, sample i is at
// `time` + (i - start) / rate.
struct Segment {
    long start;
    int64_t time;
};

class AudioTimeline : public ::testing::TestWithParam<TimelineCodec> {
protected:
    void SetUp() override {
        const TimelineCodec& c = GetParam();
        AUDIO_ENC_PARAM p = make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, 0,
                                       AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(enc.init(&p));
        enc.addCallback(PacketSink::onFrame, &sink);
        fs = enc.getFrameSize();
        const AVCodecContext* ctx = enc.getCodecContext();
        priming = (ctx->codec->capabilities & AV_CODEC_CAP_DELAY) ? ctx->initial_padding : 0;
        pcm = tone_s16(c.rate, c.channels, k_freqs, 4 * c.rate, k_amp);
    }

    int64_t us(long samples) const { return (int64_t)llround(samples * 1e6 / GetParam().rate); }

    // Feeds samples [from, from + n) of the tone with the given time.
    void feed(long from, long n, int64_t ts) {
        ASSERT_LE((size_t)(from + n) * GetParam().channels, pcm.size());
        ASSERT_TRUE(enc.encode((const uint8_t*)(pcm.data() + from * GetParam().channels),
                               (int)(n * 2 * GetParam().channels), ts));
    }

    // Frame k starts with output sample k * fs, which is input sample
    // k * fs - priming: its time on the timeline the segments describe.
    void expectTimes(const std::vector<Segment>& segs) {
        ASSERT_FALSE(sink.packets.empty());
        for (size_t k = 0; k < sink.packets.size(); k++) {
            long i = (long)k * fs - priming;
            const Segment* seg = &segs[0];
            for (const Segment& s : segs) {
                if (s.start <= i) {
                    seg = &s;
                }
            }
            EXPECT_NEAR(seg->time + us(i - seg->start), sink.packets[k].ts, 1) << "frame " << k;
        }
    }

    CAudioEncoder enc;
    PacketSink sink;
    int fs = 0;
    int priming = 0;
    std::vector<int16_t> pcm;
};

const int64_t k_t0 = 10 * 1000000LL;  // a whole number of samples at every rate

// Pieces of any size stamped with the time of their first sample: the
// frames follow the samples, the priming frame ahead of the first, and the
// drained ones at the end too.
TEST_P(AudioTimeline, FramesCarryTheTimeOfTheirFirstSample) {
    const std::vector<int> pieces = {331, 17, 2000, 1, 960};
    long at = 0;
    for (size_t k = 0; at < GetParam().rate; k++) {
        long n = pieces[k % pieces.size()];
        feed(at, n, k_t0 + us(at));
        at += n;
    }
    enc.flush();
    ASSERT_GE(sink.packets.size(), (size_t)(GetParam().rate / fs));
    expectTimes({{0, k_t0}});
    if (priming > 0) {
        EXPECT_LT(sink.packets[0].ts, k_t0) << "the priming frame lies before the first sample";
    }
}

// Input times that wander around where the samples actually are (a capture
// clock, a demuxer's rounding) never reach the output: the frames keep the
// sample clock of the first input.
TEST_P(AudioTimeline, JitterIsAbsorbed) {
    std::mt19937 rng(4242);
    const int maxJitterMs = GetParam().toleranceMs * 3 / 4;
    long at = 0;
    for (int k = 0; at < 2 * GetParam().rate; k++) {
        long n = GetParam().rate / 100 + (long)(rng() % 200);
        int jitterMs = k == 0 ? 0 : (int)(rng() % (2 * maxJitterMs + 1)) - maxJitterMs;
        feed(at, n, k_t0 + us(at) + jitterMs * 1000);
        at += n;
    }
    enc.flush();
    expectTimes({{0, k_t0}});
}

// A real gap or jump between inputs (a stalled capture, a file's next play,
// a clock reset) moves the timeline to the new input; a shift within the
// tolerance does not.
struct JumpCase {
    const char* name;
    int shiftMs;
    int toleranceSign;  // the codec's tolerance is added (1) or taken off (-1) the shift
    bool moves;
};

TEST_P(AudioTimeline, GapOrJumpMovesTheTimeline) {
    const TimelineCodec& c = GetParam();
    const JumpCase cases[] = {
        {"gap of half a second", 500, 0, true},
        {"jump back two seconds", -2000, 0, true},
        {"late just past the tolerance", 10, 1, true},
        {"late just within the tolerance", -10, 1, false},
        {"early just within the tolerance", 10, -1, false},
        {"early just past the tolerance", -10, -1, true},
    };
    for (const JumpCase& j : cases) {
        SCOPED_TRACE(j.name);
        CAudioEncoder e;
        AUDIO_ENC_PARAM p = make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, 0,
                                       AV_SAMPLE_FMT_S16);
        ASSERT_TRUE(e.init(&p));
        sink.packets.clear();
        e.addCallback(PacketSink::onFrame, &sink);
        const int64_t shift = ((int64_t)j.shiftMs + (int64_t)j.toleranceSign * c.toleranceMs) * 1000;
        // Whole frames, so nothing waits in the buffer at the jump.
        const long before = 5L * fs;
        for (long at = 0; at < before + 5L * fs; at += fs) {
            int64_t ts = k_t0 + us(at) + (at >= before ? shift : 0);
            ASSERT_TRUE(e.encode((const uint8_t*)(pcm.data() + at * c.channels), fs * 2 * c.channels, ts));
        }
        e.flush();
        expectTimes({{0, k_t0}, {before, k_t0 + us(before) + (j.moves ? shift : 0)}});
    }
}

// Without any time the frames count samples from 0; an input without a
// time follows the one before.
TEST_P(AudioTimeline, InputsWithoutTimeFollowOn) {
    long at = 0;
    for (; at < GetParam().rate / 2; at += 500) {
        feed(at, 500, ENC_NO_TIMESTAMP);
    }
    enc.flush();
    expectTimes({{0, 0}});

    CAudioEncoder e;
    const TimelineCodec& c = GetParam();
    AUDIO_ENC_PARAM p =
        make_param(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(e.init(&p));
    sink.packets.clear();
    e.addCallback(PacketSink::onFrame, &sink);
    for (at = 0; at < c.rate / 2; at += 500) {
        ASSERT_TRUE(e.encode((const uint8_t*)(pcm.data() + at * c.channels), 500 * 2 * c.channels,
                             at == 0 ? k_t0 : ENC_NO_TIMESTAMP));
    }
    e.flush();
    expectTimes({{0, k_t0}});
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioTimeline, ::testing::ValuesIn(k_timeline_codecs),
                         [](const ::testing::TestParamInfo<TimelineCodec>& info) { return std::string(info.param.name); });

// Samples waiting for a whole frame when the timeline jumps are placed right
// before the new input: the frame they start carries the new time minus
// what they last.
TEST(AudioTimelineBuffered, WaitingSamplesMoveWithTheJump) {
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = make_param(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16);
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);
    std::vector<int16_t> pcm(4000, 100);
    ASSERT_TRUE(enc.encode((const uint8_t*)pcm.data(), 1500 * 2, k_t0));  // a frame out, 476 samples wait
    ASSERT_EQ(sink.packets.size(), 1u);
    const int64_t jumped = k_t0 + 187500 + 1000000;  // one second after where the 1500 samples end
    ASSERT_TRUE(enc.encode((const uint8_t*)pcm.data(), 2000 * 2, jumped));
    ASSERT_EQ(sink.packets.size(), 3u);
    EXPECT_EQ(sink.packets[0].ts, k_t0);
    EXPECT_EQ(sink.packets[1].ts, jumped - 476 * 125);
    EXPECT_EQ(sink.packets[2].ts, jumped - 476 * 125 + 128000);
}

}  // namespace
