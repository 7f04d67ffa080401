#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
}

#include "base/media_types.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "support/process_util.h"
#include "support/temp_dir.h"
#include "tests/media/audio_test_util.h"

using namespace atest;

namespace {

const double k_freqs[2] = {1000.0, 2000.0};
const double k_amp = 8000.0;

// config: receives the encoder's decoder configuration (extradata) if given.
std::vector<PACKET> encode_tone(int codec, int rate, int channels, int seconds,
                                std::vector<uint8_t>* config = NULL) {
    PacketSink sink;
    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = {rate, channels, AV_SAMPLE_FMT_S16, codec, rate, channels, 0, AV_SAMPLE_FMT_S16};
    if (!enc.init(&p)) {
        ADD_FAILURE() << "encoder init failed for codec " << codec;
        return sink.packets;
    }
    const AVCodecContext* ctx = enc.getCodecContext();
    if (config && ctx->extradata) {
        config->assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    }
    enc.addCallback(PacketSink::onFrame, &sink);
    std::vector<int16_t> pcm = tone_s16(rate, channels, k_freqs, rate * seconds, k_amp);
    EXPECT_TRUE(feed_chunks(enc, (const uint8_t*)pcm.data(), rate * seconds, 2 * channels, {1000}));
    enc.uninit();
    return sink.packets;
}

// ADTS header (ISO/IEC 13818-7 6.2) for one raw AAC-LC frame.
void adts_header(uint8_t h[7], int freqIndex, int channels, int payloadLen) {
    int len = payloadLen + 7;
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    h[2] = (uint8_t)((1 << 6) | (freqIndex << 2) | (channels >> 2));  // profile LC
    h[3] = (uint8_t)(((channels & 3) << 6) | (len >> 11));
    h[4] = (uint8_t)((len >> 3) & 0xFF);
    h[5] = (uint8_t)(((len & 7) << 5) | 0x1F);
    h[6] = 0xFC;
}

// Decodes raw 44.1 kHz stereo AAC-LC frames, each behind its ADTS header.
void decode_as_adts(CAudioDecoder& dec, const std::vector<PACKET>& packets) {
    std::vector<uint8_t> adts;
    for (const PACKET& p : packets) {
        adts.resize(7 + p.data.size());
        adts_header(adts.data(), 4, 2, (int)p.data.size());
        memcpy(adts.data() + 7, p.data.data(), p.data.size());
        dec.decode(adts.data(), (int)adts.size(), 0);
    }
}

TEST(AudioDecoder, FailsCleanlyWithoutInitOrCodec) {
    CAudioDecoder dec;
    uint8_t data[16] = {0};
    EXPECT_FALSE(dec.decode(data, sizeof(data), 0));
    EXPECT_FALSE(dec.decode((AVPacket*)NULL));
    EXPECT_FALSE(dec.init(AUDIO_CODEC_NONE, 8000, 1, 0));
    EXPECT_FALSE(dec.init(99, 8000, 1, 0));
    EXPECT_FALSE(dec.isInited());
    dec.flush();
    dec.uninit();
}

// G.711 decodes to S16 natively: every frame keeps the packet's timestamp
// and one sample per byte.
TEST(AudioDecoder, PassesS16FramesThrough) {
    std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_G711A, 8000, 1, 1);
    ASSERT_EQ(packets.size(), 7u);
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AUDIO_CODEC_G711A, 8000, 1, 0));
    PcmSink out;
    dec.setCallback(PcmSink::onFrame, &out);
    for (size_t i = 0; i < packets.size(); i++) {
        EXPECT_TRUE(dec.decode(packets[i].data.data(), (int)packets[i].data.size(), (int64_t)i * 1024));
    }
    dec.flush();
    EXPECT_TRUE(out.consistent);
    ASSERT_EQ(out.frames, 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(out.pts[i], i * 1024);
    }
    EXPECT_EQ(out.samples(), 7u * 1024);

    // After a flush the decoder takes a new stream.
    EXPECT_TRUE(dec.decode(packets[0].data.data(), (int)packets[0].data.size(), 0));
    EXPECT_EQ(out.frames, 8);
    dec.uninit();
}

// The AAC decoder's own output is planar float.
TEST(AudioDecoder, AacBecomesInterleavedS16AtStreamRate) {
    struct {
        int rate;
        int channels;
    } cases[] = {{44100, 2}, {22050, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_AAC, c.rate, c.channels, 1);
        ASSERT_FALSE(packets.empty());
        PcmSink out;
        CAudioDecoder dec;
        ASSERT_TRUE(dec.init(AV_CODEC_ID_AAC, c.rate, c.channels, 16));
        dec.setCallback(PcmSink::onFrame, &out);
        for (const PACKET& p : packets) {
            EXPECT_TRUE(dec.decode(p.data.data(), (int)p.data.size(), 0));
        }
        dec.uninit();
        EXPECT_TRUE(out.consistent);
        EXPECT_EQ(out.rate, c.rate);
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.samples(), packets.size() * 1024);
        size_t count = (size_t)c.rate / 5;
        EXPECT_GT(measure_tone(out.pcm, out.channels, 0, out.rate, 1000.0, out.samples() / 2, count).fraction, 0.95);
    }
}

// A stream that announces 8000 Hz mono but carries 44.1 kHz stereo (ADTS says
// so): the frames come out as the stream really is, not dropped.
TEST(AudioDecoder, FollowsTheStreamWhenTheAnnouncementIsWrong) {
    std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_AAC, 44100, 2, 1);
    ASSERT_FALSE(packets.empty());
    PcmSink out;
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AUDIO_CODEC_AAC, 8000, 1, 0));
    dec.setCallback(PcmSink::onFrame, &out);
    decode_as_adts(dec, packets);
    dec.uninit();
    EXPECT_TRUE(out.consistent);
    EXPECT_EQ(out.rate, 44100);
    EXPECT_EQ(out.channels, 2);
    ASSERT_GE(out.samples(), 40000u);
    EXPECT_GT(measure_tone(out.pcm, 2, 1, 44100, 2000.0, 20000, 8820).fraction, 0.95);
}

// Raw AAC frames as a file carries them, with the AudioSpecificConfig as the
// stream's configuration: the configuration, not the announcement, decides
// rate and channels.
TEST(AudioDecoder, TakesTheStreamConfiguration) {
    std::vector<uint8_t> config;
    std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_AAC, 44100, 2, 1, &config);
    ASSERT_FALSE(packets.empty());
    ASSERT_FALSE(config.empty());

    PcmSink out;
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AV_CODEC_ID_AAC, 8000, 1, 0, config.data(), (int)config.size()));
    dec.setCallback(PcmSink::onFrame, &out);
    for (const PACKET& p : packets) {
        dec.decode(p.data.data(), (int)p.data.size(), 0);
    }
    dec.uninit();
    EXPECT_TRUE(out.consistent);
    EXPECT_EQ(out.rate, 44100);
    EXPECT_EQ(out.channels, 2);
    ASSERT_GE(out.samples(), 40000u);
    EXPECT_GT(measure_tone(out.pcm, 2, 1, 44100, 2000.0, 20000, 8820).fraction, 0.95);
}

// Decoder output goes straight into an encoder configured from the (wrong)
// announcement: the chain still yields the tone at the encoder's rate.
TEST(AudioDecoder, FeedsAnEncoderConfiguredFromTheAnnouncement) {
    std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_AAC, 44100, 2, 2);
    ASSERT_FALSE(packets.empty());

    CAudioEncoder enc;
    AUDIO_ENC_PARAM p = {8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0, AV_SAMPLE_FMT_S16};
    ASSERT_TRUE(enc.init(&p));
    PacketSink sink;
    enc.addCallback(PacketSink::onFrame, &sink);

    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AUDIO_CODEC_AAC, 8000, 1, 0));
    dec.setCallback([](AVFrame* f, void* user) { ((CAudioEncoder*)user)->encode(f); }, &enc);
    decode_as_adts(dec, packets);
    dec.uninit();
    enc.uninit();

    // About 2 s at 8 kHz (plus AAC priming) in frames of 1024.
    ASSERT_GE(sink.packets.size(), 15u);
    ASSERT_LE(sink.packets.size(), 17u);
    std::vector<int16_t> pcm;
    CAudioDecoder alaw;
    PcmSink out;
    ASSERT_TRUE(alaw.init(AUDIO_CODEC_G711A, 8000, 1, 0));
    alaw.setCallback(PcmSink::onFrame, &out);
    for (const PACKET& pk : sink.packets) {
        EXPECT_EQ(pk.data.size(), 1024u);
        alaw.decode(pk.data.data(), (int)pk.data.size(), 0);
    }
    alaw.uninit();
    // Both channels mixed: 1 kHz and 2 kHz each hold about half the energy.
    TONE_RESULT r1 = measure_tone(out.pcm, 1, 0, 8000, 1000.0, 6000, 1600);
    TONE_RESULT r2 = measure_tone(out.pcm, 1, 0, 8000, 2000.0, 6000, 1600);
    EXPECT_GT(r1.fraction, 0.35);
    EXPECT_GT(r2.fraction, 0.35);
    EXPECT_GT(r1.fraction + r2.fraction, 0.95);
}

// Hostile packets: decode may fail but must not read out of bounds, and the
// decoder must still take good data afterwards.
TEST(AudioDecoder, SurvivesGarbage) {
    struct {
        const char* name;
        int codec;
        int rate;
        int channels;
    } cases[] = {
        {"aac", AUDIO_CODEC_AAC, 44100, 2},
        {"opus", AUDIO_CODEC_OPUS, 48000, 2},
        {"g722", AUDIO_CODEC_G722, 16000, 1},
        {"g726", AUDIO_CODEC_G726, 8000, 1},
    };
    unsigned seed = 12345;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioDecoder dec;
        ASSERT_TRUE(dec.init(c.codec, c.rate, c.channels, 0));
        PcmSink out;
        dec.setCallback(PcmSink::onFrame, &out);
        for (int i = 0; i < 200; i++) {
            std::vector<uint8_t> junk(1 + rand_r(&seed) % 700);
            for (uint8_t& b : junk) {
                b = (uint8_t)rand_r(&seed);
            }
            dec.decode(junk.data(), (int)junk.size(), i);
        }
        EXPECT_TRUE(out.consistent);

        out = PcmSink();
        std::vector<PACKET> good = encode_tone(c.codec, c.rate, c.channels, 1);
        for (const PACKET& p : good) {
            dec.decode(p.data.data(), (int)p.data.size(), 0);
        }
        dec.uninit();
        EXPECT_TRUE(out.consistent);
        EXPECT_GT(out.samples(), (size_t)c.rate / 2);
    }
}

// Independent check with the ffmpeg tool: a raw A-law file written from the
// encoder's packets plays for the expected time at 1 kHz.
TEST(AudioDecoder, FfmpegCliAgreesOnG711) {
    if (!tool_exists("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string in = dir.file("tone.alaw");
    std::string out = dir.file("tone.s16");

    std::vector<PACKET> packets = encode_tone(AUDIO_CODEC_G711A, 8000, 1, 2);
    ASSERT_EQ(packets.size(), 15u);
    std::vector<uint8_t> alaw;
    for (const PACKET& p : packets) {
        alaw.insert(alaw.end(), p.data.begin(), p.data.end());
    }
    ASSERT_TRUE(file_write(in, alaw));

    ASSERT_TRUE(tool_run("ffmpeg -nostdin -loglevel error -y -f alaw -ar 8000 -ac 1 -i '" + in + "' -f s16le '" +
                         out + "'"));
    std::vector<uint8_t> raw = file_read(out);
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    EXPECT_EQ(pcm.size(), 15u * 1024);
    EXPECT_GT(measure_tone(pcm, 1, 0, 8000, 1000.0, 4000, 1600).fraction, 0.98);
}

}  // namespace
