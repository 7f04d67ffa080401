// The SRT channel publishing real H.264 and AAC to srt-live-transmit on
// loopback; what arrived is checked with ffprobe and ffmpeg.
#include "pusher/media_srt.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_types.h"
#include "pusher/pusher_rua.h"
#include "rtmp_test_util.h"
#include "srt_test_util.h"
#include "test_peer_process.h"

using namespace rtmp_test;

namespace {

struct EncodedFrame {
    std::vector<uint8_t> data;
    int64_t send_ms;   // decode time: when the frame leaves
    int pts_offset;    // presentation minus decode time, ms
};

// H.264 Annex B access units of a moving test pattern, 25 fps, with B-frames
// when asked, in decode order.
bool encode_h264(int frames, int bframes, std::vector<EncodedFrame>* out)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == NULL) {
        return false;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 320;
    c->height = 240;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->gop_size = 25;
    c->max_b_frames = bframes;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    if (avcodec_open2(c, codec, NULL) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    int64_t first_dts = INT64_MIN;
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            if (first_dts == INT64_MIN) {
                first_dts = pkt->dts;
            }
            EncodedFrame e;
            e.data.assign(pkt->data, pkt->data + pkt->size);
            e.send_ms = (pkt->dts - first_dts) * 40;
            e.pts_offset = (int)((pkt->pts - pkt->dts) * 40);
            out->push_back(std::move(e));
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i <= frames; i++) {
        if (i < frames) {
            av_frame_make_writable(f);
            for (int y = 0; y < c->height; y++) {
                for (int x = 0; x < c->width; x++) {
                    f->data[0][y * f->linesize[0] + x] = (uint8_t)(x + y + i * 3);
                }
            }
            for (int y = 0; y < c->height / 2; y++) {
                memset(f->data[1] + y * f->linesize[1], 128 + i, c->width / 2);
                memset(f->data[2] + y * f->linesize[2], 64, c->width / 2);
            }
            f->pts = i;
            avcodec_send_frame(c, f);
        } else {
            avcodec_send_frame(c, NULL);
        }
        drain();
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return (int)out->size() == frames;
}

// Raw AAC LC frames (no ADTS) of a 1 kHz tone, 48 kHz stereo.
bool encode_aac(int frames, std::vector<EncodedFrame>* out)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == NULL) {
        return false;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 48000;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->time_base = AVRational{1, 48000};
    if (avcodec_open2(c, codec, NULL) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->sample_fmt;
    f->nb_samples = c->frame_size;
    f->sample_rate = c->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    int64_t n = 0;
    for (int i = 0; i < frames + 4 && (int)out->size() < frames; i++) {
        av_frame_make_writable(f);
        for (int s = 0; s < f->nb_samples; s++, n++) {
            float v = 0.3f * (float)sin(2 * M_PI * 1000.0 * (double)n / 48000.0);
            ((float*)f->data[0])[s] = v;
            ((float*)f->data[1])[s] = v;
        }
        f->pts = (int64_t)i * c->frame_size;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, pkt) == 0) {
            EncodedFrame e;
            e.data.assign(pkt->data, pkt->data + pkt->size);
            e.send_ms = (int64_t)out->size() * 1024 * 1000 / 48000;
            e.pts_offset = 0;
            out->push_back(std::move(e));
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return (int)out->size() == frames;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class SrtPeer : public SrtSuite {
protected:
    void SetUp() override
    {
        if (!tool_exists("srt-live-transmit") || !tool_exists("ffprobe") || !tool_exists("ffmpeg")) {
            GTEST_SKIP() << "needs srt-live-transmit, ffprobe and ffmpeg";
        }
        ASSERT_TRUE(dir_.ok());
        out_ = dir_.file("out.ts");
    }

    // srt-live-transmit as a one-shot listener writing what it receives to out_.
    bool start_listener(int port)
    {
        std::string uri = "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener";
        return listener_.start({"srt-live-transmit", "-t", "30", "-a", "no", uri, "file://con"}, out_, "/dev/null") &&
               listener_.wait_listening(port, 2000, SOCK_DGRAM);
    }

    // Waits (bounded) for the listener to end by itself after the caller left.
    void stop_listener()
    {
        if (!listener_.wait_exit(5000, NULL)) {
            listener_.stop();
        }
    }

// Sends the frames at their own pace, video and audio interleaved by time.
    void publish(PUSHER_RUA* rua, const std::vector<EncodedFrame>& video, const std::vector<EncodedFrame>& audio)
    {
        size_t vi = 0;
        size_t ai = 0;
        int64_t start = now_ms();
        while (vi < video.size() || ai < audio.size()) {
            bool take_video = ai >= audio.size() || (vi < video.size() && video[vi].send_ms <= audio[ai].send_ms);
            const EncodedFrame& e = take_video ? video[vi++] : audio[ai++];
            int64_t wait = start + e.send_ms - now_ms();
            if (wait > 0) {
                usleep((useconds_t)wait * 1000);
            }
            // The transmitters may write in front of the payload: give them headroom.
            std::vector<uint8_t> block(FRAME_HEADROOM + e.data.size());
            memcpy(block.data() + FRAME_HEADROOM, e.data.data(), e.data.size());
            uint8_t* p = block.data() + FRAME_HEADROOM;
            int rc = take_video ? srt_video_tx(rua, p, (int)e.data.size(), e.pts_offset)
                                : srt_audio_tx(rua, p, (int)e.data.size());
            ASSERT_EQ(rc, 0);
        }
    }

    std::string probe(const std::string& args) { return tool_output("ffprobe -v error " + args + " " + out_, 30); }

    TempDir dir_;
    std::string out_;
    PeerProcess listener_;
};

TEST_F(SrtPeer, H264AndAacArriveAsOneProgramAndDecodeCleanly)
{
    std::vector<EncodedFrame> video;
    std::vector<EncodedFrame> audio;
    ASSERT_TRUE(encode_h264(50, 2, &video));
    ASSERT_TRUE(encode_aac(90, &audio));
    bool has_b = false;
    for (const EncodedFrame& e : video) {
        has_b = has_b || e.pts_offset != 0;
    }
    ASSERT_TRUE(has_b) << "the encoder made no reordered frames";

    int port = free_udp_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start_listener(port));

    PUSHER_RUA rua;
    memset((void*)&rua, 0, sizeof(rua));
    snprintf(rua.dsturl, sizeof(rua.dsturl), "srt://127.0.0.1:%d?streamid=#!::r=live/test,m=publish", port);
    rua.media = RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO;
    rua.video_codec = VIDEO_CODEC_H264;
    rua.audio_codec = AUDIO_CODEC_AAC;
    rua.samplerate = 48000;
    rua.channels = 2;
    ASSERT_EQ(media_srt_channel_open(&rua), 1);
    publish(&rua, video, audio);
    media_srt_channel_close(&rua);
    EXPECT_EQ(rua.srt_sock, 0);
    stop_listener();

    EXPECT_EQ(probe("-show_entries program=program_num,nb_streams:program_stream=index,codec_name,id,sample_rate,"
                    "channels -of flat"),
              "programs.program.0.program_num=1\n"
              "programs.program.0.nb_streams=2\n"
              "programs.program.0.streams.stream.0.index=0\n"
              "programs.program.0.streams.stream.0.codec_name=\"h264\"\n"
              "programs.program.0.streams.stream.0.id=\"0x100\"\n"
              "programs.program.0.streams.stream.1.index=1\n"
              "programs.program.0.streams.stream.1.codec_name=\"aac\"\n"
              "programs.program.0.streams.stream.1.sample_rate=\"48000\"\n"
              "programs.program.0.streams.stream.1.channels=2\n"
              "programs.program.0.streams.stream.1.id=\"0x101\"\n");
    std::string counts = probe("-count_frames -show_entries stream=index,nb_read_frames -of flat");
    EXPECT_NE(counts.find("\nstreams.stream.0.nb_read_frames=\"50\"\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find("\nstreams.stream.1.nb_read_frames=\"90\"\n"), std::string::npos) << counts;
    std::string errors = dir_.file("decode.log");
    EXPECT_TRUE(run("ffmpeg -nostdin -v error -i " + out_ + " -f null - 2> " + errors, 30));
    EXPECT_EQ(read_text(errors), "");

    // Presentation order survives the B-frames: the decoded frames' times rise.
    std::string times = probe("-select_streams v:0 -show_entries frame=pts -of csv=p=0");
    std::vector<long long> pts;
    for (const char* p = times.c_str(); *p != '\0';) {
        char* end;
        long long v = strtoll(p, &end, 10);
        if (end == p) {
            break;
        }
        pts.push_back(v);
        p = end + strspn(end, "\n,");
    }
    ASSERT_EQ(pts.size(), 50u);
    for (size_t i = 1; i < pts.size(); i++) {
        EXPECT_GT(pts[i], pts[i - 1]) << "frame " << i;
    }
}

}  // namespace
