// The RTMP pull client against nginx with the RTMP module: H.264+AAC and
// G.711 published by ffmpeg, H.265 (codec id 12) published by a small
// librtmp publisher built from our own publisher's FLV forms. Every access
// unit decodes, counts and time stamps match what was published, and the
// stops are bounded while connecting, in a blocked read and on a silent
// server.
#include <signal.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <librtmp/rtmp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/media_types.h"
#include "clients/rtmp_client.h"
#include "media/nal_util.h"
#include "peer_util.h"
#include "pusher/flv_tags.h"
#include "pusher/test_peer_process.h"
#include "support/client_sink.h"
#include "support/ffmpeg_decode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using rtmp_test::PeerProcess;

namespace {

typedef std::vector<uint8_t> Bytes;

// The callbacks treat the user pointer as a ClientSink.
void on_event(int e, void* u)
{
    ((ClientSink*)u)->event(e);
}

// ts is passed on as the decode time and ts + cts as the presentation time. For example, ts 80 and
// cts 40 give 120.
void on_video(uint8_t* d, unsigned n, uint32_t ts, int32_t cts, void* u)
{
    ((ClientSink*)u)->frame(true, d, n, ts, (int64_t)ts + cts);
}

void on_audio(uint8_t* d, unsigned n, uint32_t ts, int32_t cts, void* u)
{
    ((ClientSink*)u)->frame(false, d, n, ts, (int64_t)ts + cts);
}

// true when every NAL unit of an Annex B buffer is a parameter set.
bool only_param_sets(const Bytes& d, bool hevc)
{
    // nal_next_unit yields the start-code length sc and the length of the unit including that
    // code, so the NAL header is p[sc]. An empty buffer returns false, because any stays false.
    const uint8_t* p = d.data();
    int left = (int)d.size();
    bool any = false;
    while (left > 0) {
        int sc = 0, unit = 0;
        nal_next_unit(p, left, &sc, &unit);
        // A unit with nothing after its start code ends the walk.
        if (unit <= sc) {
            break;
        }
        // In H.264 the type is the low 5 bits of the header, with 7 and 8 meaning SPS and PPS. In
        // HEVC it is bits 1 to 6, with 32 to 34 meaning VPS, SPS and PPS. For example, an HEVC
        // header byte of 0x40 gives (0x40 >> 1) & 0x3F = 32.
        int t = hevc ? (p[sc] >> 1) & 0x3F : p[sc] & 0x1F;
        if (!(hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8))) {
            return false;
        }
        any = true;
        p += unit;
        left -= unit;
    }
    return any;
}

// These are shared by the whole suite: they are created in SetUpTestSuite and deleted in
// TearDownTestSuite.
TempDir* g_dir = NULL;
PeerProcess* g_nginx = NULL;
int g_port = 0;

// This writes an nginx configuration into the temporary directory. It listens only on loopback at
// g_port, with the live application that url() addresses. daemon off and master_process off keep
// nginx as the one process started. The function succeeds only once the port accepts connections.
bool start_nginx()
{
    std::string conf = g_dir->file("nginx.conf");
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) {
        return false;
    }
    fprintf(f,
            "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
            "events { worker_connections 64; }\n"
            "rtmp { server { listen 127.0.0.1:%d; application live { live on; } } }\n",
            g_dir->path().c_str(), g_dir->path().c_str(), g_port);
    fclose(f);
    return g_nginx->start({"nginx", "-p", g_dir->path(), "-c", conf, "-e", g_dir->file("error.log")},
                          g_dir->file("nginx.out")) &&
           g_nginx->wait_listening(g_port);
}

// x265 access units of a moving pattern, with B-frames, in decode order.
struct Encoded {
    Bytes data;
    // dts_ms is counted from the first packet's dts. cts_ms is pts minus dts, in milliseconds.
    int64_t dts_ms;
    int cts_ms;
};

// This encodes 320x240 at 25 fps with 2 B-frames, so one time-base tick is 40 ms. For example, a
// packet 3 ticks after the first dts with pts 2 ticks later gets dts_ms 120 and cts_ms 80. It
// fails without libx265, and also unless every frame came out as one packet.
bool encode_h265(int frames, std::vector<Encoded>* out)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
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
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "x265-params", "log-level=error:bframes=2", 0);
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
    int64_t first = INT64_MIN;
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            if (first == INT64_MIN) {
                first = pkt->dts;
            }
            out->push_back(Encoded{Bytes(pkt->data, pkt->data + pkt->size), (pkt->dts - first) * 40,
                                   (int)((pkt->pts - pkt->dts) * 40)});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; i++) {
        // The encoder may still hold a reference to the frame last sent, so the buffer is made
        // writable before it is drawn into again.
        av_frame_make_writable(f);
        for (int y = 0; y < c->height; y++) {
            for (int x = 0; x < c->width; x++) {
                // Luma x + y + 3i wraps in uint8_t, so the pattern moves every frame. U also
                // changes per frame, reaching 152 at i = 24.
                f->data[0][y * f->linesize[0] + x] = (uint8_t)(x + y + i * 3);
            }
        }
        for (int y = 0; y < c->height / 2; y++) {
            memset(f->data[1] + y * f->linesize[1], 128 + i, c->width / 2);
            memset(f->data[2] + y * f->linesize[2], 64, c->width / 2);
        }
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    // Sending NULL starts draining, which returns the packets held back for the B-frames.
    avcodec_send_frame(c, NULL);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return (int)out->size() == frames;
}

// This builds one video packet with a large header on channel 6, for the connection's stream, at
// timestamp ts. The body is allocated by RTMPPacket_Alloc and freed again after the send, whether
// the send worked or not.
bool send_video(RTMP* r, uint32_t ts, const Bytes& body)
{
    RTMPPacket p;
    memset(&p, 0, sizeof(p));
    if (!RTMPPacket_Alloc(&p, (uint32_t)body.size())) {
        return false;
    }
    p.m_packetType = RTMP_PACKET_TYPE_VIDEO;
    p.m_nChannel = 6;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_nTimeStamp = ts;
    p.m_nInfoField2 = r->m_stream_id;
    p.m_nBodySize = (uint32_t)body.size();
    memcpy(p.m_body, body.data(), body.size());
    bool ok = RTMP_SendPacket(r, &p, FALSE) != 0;
    RTMPPacket_Free(&p);
    return ok;
}

// Publishes H.265 as our RTMP publisher does: an HEVC sequence header of
// the stream's VPS, SPS and PPS, then every access unit as length-prefixed
// NAL units behind a codec-id-12 prefix with its CompositionTime.
bool publish_h265(const std::string& url, const std::vector<Encoded>& aus)
{
    // The first access unit's first VPS, SPS and PPS (types 32 to 34) go into units[0..2] without
    // their start codes. Zero bytes trailing a unit are dropped. If a set is missing, its slot
    // stays empty.
    Bytes units[3];
    const Bytes& first = aus[0].data;
    const uint8_t* p = first.data();
    int left = (int)first.size();
    while (left > 0) {
        int sc = 0, unit = 0;
        nal_next_unit(p, left, &sc, &unit);
        int t = (p[sc] >> 1) & 0x3F;
        if (t >= 32 && t <= 34 && units[t - 32].empty()) {
            units[t - 32].assign(p + sc, p + unit);
            while (!units[t - 32].empty() && units[t - 32].back() == 0) {
                units[t - 32].pop_back();
            }
        }
        p += unit;
        left -= unit;
    }
    uint8_t hdr[FLV_SEQ_HEADER_MAX];
    int hn = flv_hevc_sequence_header(hdr, sizeof(hdr), units[0].data(), (int)units[0].size(), units[1].data(),
                                      (int)units[1].size(), units[2].data(), (int)units[2].size());
    if (hn <= 0) {
        return false;
    }
    char buf[256];
    // RTMP_SetupURL takes a non-const char*, so the URL is copied. A URL over 255 characters would
    // be cut short.
    snprintf(buf, sizeof(buf), "%s", url.c_str());
    RTMP* r = RTMP_Alloc();
    RTMP_Init(r);
    // RTMP_EnableWrite comes before RTMP_Connect through the comma operator, so the connection
    // publishes. The sequence header then goes out at timestamp 0, ahead of any access unit.
    bool ok = RTMP_SetupURL(r, buf) && (RTMP_EnableWrite(r), RTMP_Connect(r, NULL)) && RTMP_ConnectStream(r, 0);
    ok = ok && send_video(r, 0, Bytes(hdr, hdr + hn));
    for (size_t i = 0; ok && i < aus.size(); i++) {
        // Each access unit is placed behind 64 + extra zero bytes, and that head room is passed to
        // flv_avcc_convert with the data. It returns the converted size, the start of the result
        // in conv and the key-frame flag.
        int extra = flv_avcc_extra(aus[i].data.data(), (int)aus[i].data.size());
        Bytes block(64 + extra, 0);
        block.insert(block.end(), aus[i].data.begin(), aus[i].data.end());
        uint8_t* conv = NULL;
        bool key = false;
        int n = flv_avcc_convert(block.data() + 64 + extra, (int)aus[i].data.size(), 64 + extra, VIDEO_CODEC_H265,
                                 &conv, &key);
        ok = n > 0;
        if (ok) {
            Bytes body(FLV_VIDEO_PREFIX_SIZE);
            // The video prefix carries the H.265 codec, the key flag and the access unit's
            // composition time.
            flv_video_prefix(body.data(), VIDEO_CODEC_H265, key, aus[i].cts_ms);
            body.insert(body.end(), conv, conv + n);
            ok = send_video(r, (uint32_t)aus[i].dts_ms, body);
            usleep(5000);
        }
    }
    RTMP_Close(r);
    RTMP_Free(r);
    return ok;
}

class RtmpClientPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Every test of this suite publishes and plays through librtmp, so SIGPIPE is ignored once
        // for all of them.
        signal(SIGPIPE, SIG_IGN);  // librtmp sends without MSG_NOSIGNAL
        g_dir = new TempDir();
        g_nginx = new PeerProcess();
        g_port = rtmp_test::free_tcp_port();
        ASSERT_TRUE(start_nginx());
        // This makes 2 s of H.264 with GOP 25 and 2 B-frames, plus AAC at 48 kHz.
        ASSERT_TRUE(tool_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
                             "sine=frequency=1000:sample_rate=48000:duration=2 -c:v libx264 -g 25 -bf 2 "
                             "-pix_fmt yuv420p -c:a aac -b:a 64k -f flv " + g_dir->file("h264.flv")));
        // This makes 1 s of mono G.711 µ-law at 8 kHz.
        ASSERT_TRUE(tool_run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000:duration=1 "
                             "-c:a pcm_mulaw -ar 8000 -ac 1 -f flv " + g_dir->file("g711.flv")));
    }
    static void TearDownTestSuite()
    {
        delete g_nginx;
        g_nginx = NULL;
        delete g_dir;
        g_dir = NULL;
    }

    void SetUp() override
    {
        // Each test gets a fresh client. Events reach sink_ through the notify callback's user
        // pointer.
        client_.reset(new CRtmpClient());
        client_->set_notify_cb(on_event, &sink_);
        client_->set_video_cb(on_video);
        client_->set_audio_cb(on_audio);
    }

    std::string url(const std::string& stream) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(g_port) + "/live/" + stream;
    }

    // The client plays first, so that it sees the whole publish.
    void play_then(const std::string& stream, const std::function<void()>& publish)
    {
        // The client starts and must report PLAYING within 10 s before publish runs.
        ASSERT_TRUE(client_->rtmp_start(url(stream).c_str(), "", ""));
        ASSERT_TRUE(sink_.wait_event(RTMP_EVT_PLAYING, 10000));
        publish();
        // nginx keeps the play open after the publisher left.
        sink_.wait_quiet(700, 10000);
        client_->rtmp_stop();
    }

    ClientSink sink_;
    std::unique_ptr<CRtmpClient> client_;
};

}  // namespace

TEST_F(RtmpClientPeer, H264AndAacFromFfmpeg)
{
    std::string file = g_dir->file("h264.flv");
    play_then("h264", [&] {
        ASSERT_TRUE(tool_run("ffmpeg -v error -re -i " + file + " -c copy -f flv " + url("h264"), 30));
    });
    EXPECT_EQ(VIDEO_CODEC_H264, client_->get_video_codec());
    EXPECT_EQ(320, client_->get_width());
    EXPECT_EQ(240, client_->get_height());

    // Parameter-set blocks (from the sequence header) and pictures.
    auto want = peer::packet_times(file, "v");
    // Blocks made only of parameter sets are counted and held back, then put in front of the next
    // picture. The decoder receives each picture together with the sets sent before it.
    std::vector<SinkFrame> pics;
    int blocks = 0;
    TestDecoder dec(AV_CODEC_ID_H264);
    Bytes params;  // a decoder takes parameter sets together with a picture
    for (auto& f : sink_.video()) {
        if (only_param_sets(f.data, false)) {
            blocks++;
            params.insert(params.end(), f.data.begin(), f.data.end());
            continue;
        }
        pics.push_back(f);
        Bytes pkt = params;
        pkt.insert(pkt.end(), f.data.begin(), f.data.end());
        params.clear();
        EXPECT_TRUE(dec.decode(pkt.data(), (int)pkt.size())) << pics.size();
    }
    dec.flush();
    EXPECT_GE(blocks, 1);
    // There must be one picture per packet ffprobe lists in the file.
    ASSERT_EQ(want.size(), pics.size());
    EXPECT_EQ((int)pics.size(), dec.frames());
    EXPECT_EQ(0, dec.errors());
    for (size_t i = 0; i < pics.size(); i++) {
        // FLV times are in milliseconds, so ffprobe's values compare directly with the callback's.
        // Decode-time steps must match, and pts minus dts is the composition offset that the
        // B-frames make.
        EXPECT_EQ(want[i].second - want[0].second, pics[i].ts - pics[0].ts) << i;
        EXPECT_EQ(want[i].first - want[i].second, pics[i].pts - pics[i].ts) << i;  // B-frames
    }
    uint8_t sps[300], pps[300];
    int sl = sizeof(sps), pl = sizeof(pps);
    ASSERT_TRUE(client_->get_h264_params(sps, &sl, pps, &pl));
    // The expected SPS type at byte 4 means the returned SPS starts with a four-byte prefix ahead
    // of its NAL header.
    EXPECT_EQ(7, sps[4] & 0x1F);

    auto awant = peer::packet_times(file, "a");
    auto audio = sink_.audio();
    ASSERT_EQ(awant.size(), audio.size());
    EXPECT_EQ(AUDIO_CODEC_AAC, client_->get_audio_codec());
    EXPECT_EQ(48000, client_->get_sample_rate());
    uint8_t asc[16];
    int al = sizeof(asc);
    ASSERT_TRUE(client_->get_aac_config(asc, &al));
    // The AudioSpecificConfig from the client is the AAC decoder's extradata.
    TestDecoder adec(AV_CODEC_ID_AAC, Bytes(asc, asc + al));
    for (auto& f : audio) {
        EXPECT_TRUE(adec.decode(f.data.data(), (int)f.data.size()));
    }
    adec.flush();
    EXPECT_EQ((int)audio.size(), adec.frames());
    // Each codec is announced once.
    EXPECT_EQ(1, sink_.count_event(RTMP_EVT_VIDEO));
    EXPECT_EQ(1, sink_.count_event(RTMP_EVT_AUDIO));
}

TEST_F(RtmpClientPeer, H265FromOwnPublisherForm)
{
    std::vector<Encoded> aus;
    ASSERT_TRUE(encode_h265(25, &aus));
    play_then("h265", [&] { ASSERT_TRUE(publish_h265(url("h265"), aus)); });
    EXPECT_EQ(VIDEO_CODEC_H265, client_->get_video_codec());
    std::vector<SinkFrame> pics;
    TestDecoder dec(AV_CODEC_ID_HEVC);
    // Here every block, parameter sets included, goes straight to the decoder. Only blocks that
    // are not parameter sets alone count as pictures.
    for (auto& f : sink_.video()) {
        if (!only_param_sets(f.data, true)) {
            pics.push_back(f);
        }
        EXPECT_TRUE(dec.decode(f.data.data(), (int)f.data.size()));
    }
    dec.flush();
    ASSERT_EQ(aus.size(), pics.size());
    EXPECT_EQ((int)aus.size(), dec.frames());
    for (size_t i = 0; i < pics.size(); i++) {
        // Times must match the encoder's decode-order dts_ms and cts_ms.
        EXPECT_EQ(aus[i].dts_ms - aus[0].dts_ms, pics[i].ts - pics[0].ts) << i;
        EXPECT_EQ(aus[i].cts_ms, pics[i].pts - pics[i].ts) << i;
    }
    uint8_t vps[300], sps[300], pps[300];
    int vl = sizeof(vps), sl = sizeof(sps), pl = sizeof(pps);
    ASSERT_TRUE(client_->get_h265_params(vps, &vl, sps, &sl, pps, &pl));
    // Byte 4 of each returned set is its NAL header: VPS 32, SPS 33 and PPS 34.
    EXPECT_EQ(32, (vps[4] >> 1) & 0x3F);
    EXPECT_EQ(33, (sps[4] >> 1) & 0x3F);
    EXPECT_EQ(34, (pps[4] >> 1) & 0x3F);
}

TEST_F(RtmpClientPeer, G711FromFfmpeg)
{
    std::string file = g_dir->file("g711.flv");
    play_then("g711", [&] {
        ASSERT_TRUE(tool_run("ffmpeg -v error -re -i " + file + " -c copy -f flv " + url("g711"), 30));
    });
    EXPECT_EQ(AUDIO_CODEC_G711U, client_->get_audio_codec());
    EXPECT_EQ(8000, client_->get_sample_rate());
    EXPECT_EQ(1, client_->get_channels());
    size_t bytes = 0;
    for (auto& f : sink_.audio()) {
        bytes += f.data.size();
    }
    EXPECT_EQ(peer::packet_times(file, "a").size(), sink_.audio().size());
    // One second of µ-law at 8000 Hz is 8000 one-byte samples, checked within 1100 bytes.
    EXPECT_NEAR(8000.0, (double)bytes, 1100.0);
}

// Playing a stream nobody publishes: the server is silent. One no-data
// event, and stop returns at once from the waiting read.
TEST_F(RtmpClientPeer, SilentServerAndStop)
{
    // The no-data limit is set to 1. One NODATA event must follow within 5 s, and after 1.5 s more
    // there is still only one.
    client_->set_no_data_limit(1);
    ASSERT_TRUE(client_->rtmp_start(url("nobody").c_str(), "", ""));
    ASSERT_TRUE(sink_.wait_event(RTMP_EVT_PLAYING, 10000));
    ASSERT_TRUE(sink_.wait_event(RTMP_EVT_NODATA, 5000));
    usleep(1500000);
    EXPECT_EQ(1, sink_.count_event(RTMP_EVT_NODATA));
    EXPECT_LT(elapsed_ms([&] { client_->rtmp_stop(); }), 1000);
}

// A connect that hangs (the listener's queue is full) and a handshake that
// is never answered (rtmp and rtmps): stop wakes the thread at once. The
// rtmps connection warns once that the server's identity is not checked.
TEST(RtmpClientStop, WhileConnectingAndInHandshake)
{
    // fill makes the TCP connect itself hang. Without fill the connection is accepted into the
    // backlog, but no RTMP or TLS handshake is ever answered.
    signal(SIGPIPE, SIG_IGN);
    LogCapture log(LOG_WARN);
    struct Case {
        bool fill;
        const char* scheme;
    };
    const Case cases[] = {{true, "rtmp"}, {false, "rtmp"}, {false, "rtmps"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + (c.fill ? " connect" : " handshake"));
        peer::DeafListener deaf(c.fill);
        ASSERT_GT(deaf.port(), 0);
        ClientSink sink;
        CRtmpClient client;
        client.set_notify_cb(on_event, &sink);
        std::string u = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(deaf.port()) + "/live/x";
        ASSERT_TRUE(client.rtmp_start(u.c_str(), "", ""));
        ASSERT_TRUE(sink.wait_event(RTMP_EVT_CONNECTING, 2000));
        usleep(500000);
        // Only the CONNECTING event has come 500 ms after the start.
        EXPECT_TRUE(sink.events().size() == 1u);  // still connecting
        EXPECT_LT(elapsed_ms([&] { client.rtmp_stop(); }), 1000);
    }
    // Across all three cases the warning appears exactly once.
    EXPECT_EQ(1u, log.count("the server's identity is not verified"));
}
