// Shared harness of the RTSP client's integration tests: the real peers
// (GStreamer's RTSP server, the WebSocket/TLS bridge) started once per test
// program on loopback, a sink that records everything a client hands over,
// and an FFmpeg decoder that checks the frames.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "base/sys_buf.h"
#include "http/http_client.h"
#include "http/http_msg.h"
#include "pusher/test_peer_process.h"
#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_msg.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace itest {

using rtmp_test::free_tcp_port;
using rtmp_test::PeerProcess;

inline std::string peer_script(const char* name)
{
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "peers" / name).string();
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Pools and libraries as the daemon sets them up, once per program.
inline void init_process()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    signal(SIGPIPE, SIG_IGN);
    // TAVRIX_TEST_LOG=path keeps the client's debug log of a run.
    const char* log = getenv("TAVRIX_TEST_LOG");
    if (log != NULL && log_init(log) == 0) {
        log_set_level(LOG_DEBUG);
    }
    sys_buf_init(32);
    rtsp_msg_buf_init(8);
    http_msg_buf_init(8);
    srtp_init();
}

// A peer script run with /usr/bin/python3 (it needs gi), ready once it
// printed "ready" (bounded wait).
class ScriptPeer {
public:
    bool start(const TempDir& dir, const std::string& name, const std::vector<std::string>& args)
    {
        log_ = dir.file(name + ".log");
        std::vector<std::string> argv = {"/usr/bin/python3", "-u", peer_script(name.c_str())};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!proc_.start(argv, log_)) {
            return false;
        }
        for (int waited = 0; waited < 20000; waited += 50) {
            if (read_text(log_).find("ready") != std::string::npos) {
                return true;
            }
            if (!proc_.running()) {
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    void stop() { proc_.stop(); }
    // Freezes and thaws the peer (a paused process).
    void pause() { proc_.signal(SIGSTOP); }
    void resume() { proc_.signal(SIGCONT); }
    std::string log() const { return read_text(log_); }

private:
    PeerProcess proc_;
    std::string log_;
};

// A test CA and a server certificate for 127.0.0.1 signed by it, made with
// openssl in dir.
inline bool make_test_ca(const TempDir& dir)
{
    std::string d = dir.path();
    std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return tool_run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                    "/ca.pem -days 2 -subj /CN=tavrix-test-ca") &&
           tool_run("openssl req " + ec + " -keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=127.0.0.1") &&
           tool_run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
                    "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 2 -extfile " + d + "/san.ext");
}

struct Frame {
    std::vector<uint8_t> data;
    uint32_t ts;
    uint16_t seq;
};

// Everything one client hands over, with waits bounded by the caller.
class Sink {
public:
    void attach(CRtspClient* c)
    {
        c->set_notify_cb(on_event, this);
        c->set_video_cb(on_video);
        c->set_audio_cb(on_audio);
        c->set_metadata_cb(on_meta);
        c->set_rtcp_cb(on_rtcp);
    }

    bool wait_event(int ev, int ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms),
                            [&] { return std::find(events_.begin(), events_.end(), ev) != events_.end(); });
    }
    // Waits for n video frames that are not parameter sets.
    bool wait_video(size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return media_frames(video_) >= n; });
    }
    bool wait_audio(size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return audio_.size() >= n; });
    }

    std::vector<int> events()
    {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    int count(int ev)
    {
        std::lock_guard<std::mutex> l(m_);
        return (int)std::count(events_.begin(), events_.end(), ev);
    }
    std::vector<Frame> video()
    {
        std::lock_guard<std::mutex> l(m_);
        return video_;
    }
    std::vector<Frame> audio()
    {
        std::lock_guard<std::mutex> l(m_);
        return audio_;
    }
    int rtcp()
    {
        std::lock_guard<std::mutex> l(m_);
        return rtcp_;
    }
    // Whether any callback ran after `after` was set (none may, after close).
    int calls_after_mark()
    {
        std::lock_guard<std::mutex> l(m_);
        return after_mark_;
    }
    void mark()
    {
        std::lock_guard<std::mutex> l(m_);
        marked_ = true;
    }

    // Frames of the stream proper: the description's parameter sets come
    // with timestamp 0 and sequence 0.
    static size_t media_frames(const std::vector<Frame>& v)
    {
        size_t n = 0;
        for (const Frame& f : v) {
            n += (f.ts != 0 || f.seq != 0) ? 1 : 0;
        }
        return n;
    }

private:
    static void add(Sink* s, std::vector<Frame>* to, uint8_t* data, int len, uint32_t ts, uint16_t seq)
    {
        std::lock_guard<std::mutex> l(s->m_);
        s->after_mark_ += s->marked_ ? 1 : 0;
        to->push_back(Frame{std::vector<uint8_t>(data, data + len), ts, seq});
        s->cv_.notify_all();
    }
    static void on_event(int ev, void* u)
    {
        Sink* s = (Sink*)u;
        std::lock_guard<std::mutex> l(s->m_);
        s->after_mark_ += s->marked_ ? 1 : 0;
        s->events_.push_back(ev);
        s->cv_.notify_all();
    }
    static void on_video(uint8_t* d, int len, uint32_t ts, uint16_t seq, void* u)
    {
        add((Sink*)u, &((Sink*)u)->video_, d, len, ts, seq);
    }
    static void on_audio(uint8_t* d, int len, uint32_t ts, uint16_t seq, void* u)
    {
        add((Sink*)u, &((Sink*)u)->audio_, d, len, ts, seq);
    }
    static void on_meta(uint8_t* d, int len, uint32_t ts, uint16_t seq, void* u)
    {
        add((Sink*)u, &((Sink*)u)->meta_, d, len, ts, seq);
    }
    static void on_rtcp(uint8_t*, int, int, void* u)
    {
        Sink* s = (Sink*)u;
        std::lock_guard<std::mutex> l(s->m_);
        s->rtcp_++;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> events_;
    std::vector<Frame> video_;
    std::vector<Frame> audio_;
    std::vector<Frame> meta_;
    int rtcp_ = 0;
    bool marked_ = false;
    int after_mark_ = 0;
};

struct Decoded {
    int packets = 0;
    int errors = 0;
    int frames = 0;
    int width = 0;
    int height = 0;
    int64_t samples = 0;  // per channel
    int sample_rate = 0;
    int channels = 0;
    std::vector<int> frame_samples;  // per decoded audio frame
};

// Decodes every frame as one packet with FFmpeg's decoder for id.
inline Decoded decode_frames(AVCodecID id, const std::vector<Frame>& frames, const std::vector<uint8_t>& extradata,
                             int sample_rate = 0, int channels = 0)
{
    Decoded r;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == NULL) {
        ADD_FAILURE() << "no decoder " << id;
        return r;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!extradata.empty()) {
        ctx->extradata = (uint8_t*)av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = (int)extradata.size();
    }
    if (sample_rate > 0) {
        ctx->sample_rate = sample_rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
    }
    if (avcodec_open2(ctx, codec, NULL) < 0) {
        ADD_FAILURE() << "cannot open decoder " << id;
        avcodec_free_context(&ctx);
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            r.frames++;
            r.width = frame->width;
            r.height = frame->height;
            if (frame->nb_samples > 0) {
                r.samples += frame->nb_samples;
                r.frame_samples.push_back(frame->nb_samples);
                r.sample_rate = frame->sample_rate;
                r.channels = frame->ch_layout.nb_channels;
            }
            av_frame_unref(frame);
        }
    };
    for (const Frame& f : frames) {
        av_new_packet(pkt, (int)f.data.size());
        memcpy(pkt->data, f.data.data(), f.data.size());
        r.packets++;
        if (avcodec_send_packet(ctx, pkt) < 0) {
            r.errors++;
        }
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, NULL);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

// The video frames of the stream proper (parameter-set frames dropped) in
// order.
inline std::vector<Frame> media_only(const std::vector<Frame>& v)
{
    std::vector<Frame> out;
    for (const Frame& f : v) {
        if (f.ts != 0 || f.seq != 0) {
            out.push_back(f);
        }
    }
    return out;
}

// The stream with its leading parameter-set frames joined to the first
// picture, as a player feeds its decoder.
inline std::vector<Frame> params_joined(const std::vector<Frame>& v)
{
    std::vector<Frame> out;
    std::vector<uint8_t> params;
    for (const Frame& f : v) {
        if (f.ts == 0 && f.seq == 0) {
            params.insert(params.end(), f.data.begin(), f.data.end());
            continue;
        }
        out.push_back(f);
        if (!params.empty()) {
            out.back().data.insert(out.back().data.begin(), params.begin(), params.end());
            params.clear();
        }
    }
    return out;
}

// Checks that consecutive timestamps step by whole multiples of step (the
// source's clock, not arrival times) and returns how many steps were not
// exactly one.
inline int timestamp_irregularities(const std::vector<Frame>& v, uint32_t step)
{
    int odd = 0;
    for (size_t i = 1; i < v.size(); i++) {
        uint32_t d = v[i].ts - v[i - 1].ts;
        EXPECT_TRUE(d != 0 && d % step == 0) << "frame " << i << " steps " << d;
        odd += d != step ? 1 : 0;
    }
    return odd;
}

}  // namespace itest
