// Added latency of a pass-through relay: from a video frame's arrival at the
// media proxy (its last RTP packet in, the access unit complete) to the
// return of its send on the RTMP connection, for every frame of an RTSP
// source relayed for a while by a real session (proxy, network source,
// pipeline, RTMP channel). Printed as percentiles beside one frame interval,
// the target. Only prints figures; it judges nothing.
//
// usage: bench_relay_latency_bench RTSP_URL RTMP_URL [SECONDS]
// bench/relay_latency_bench.sh starts the servers and runs it.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <srtp2/srtp.h>

#include "app/config.h"
#include "base/log.h"
#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "http/http_msg.h"
#include "proxy/media_proxy.h"
#include "pusher/media_channel.h"
#include "pusher/session.h"
#include "pusher/source_network.h"
#include "rtsp/rtsp_msg.h"

namespace {

// When each frame reached the proxy's subscribers, by its time on the
// proxy's line.
struct Arrivals {
    std::mutex mu;
    std::map<int64_t, int64_t> at;

    static void observe(const MEDIA_FRAME* f, void* user)
    {
        if (f->type != MEDIA_TYPE_VIDEO || (f->flags & MEDIA_FRAME_PARAM_SETS)) {
            return;
        }
        Arrivals* a = (Arrivals*)user;
        std::lock_guard<std::mutex> lk(a->mu);
        a->at[f->dts_us] = sys_os_get_us();
    }
};

// The session's real channel, with the moment each picture's send returned.
class TimingChannel : public CMediaChannel {
public:
    explicit TimingChannel(CMediaChannel* inner) : m_inner(inner) {}
    ~TimingChannel() override { delete m_inner; }

    bool canCarry(const MEDIA_FORMAT* f, char* why, int size) const override { return m_inner->canCarry(f, why, size); }
    bool acceptsUrl(const char* url, char* why, int size) const override { return m_inner->acceptsUrl(url, why, size); }
    bool open(const MEDIA_CHANNEL_PARAMS* p) override { return m_inner->open(p); }
    int sendVideo(PUSHER_FRAME* f) override
    {
        int64_t dts = f->dts_us;
        bool picture = !(f->flags & MEDIA_FRAME_PARAM_SETS);
        int r = m_inner->sendVideo(f);
        if (picture) {
            std::lock_guard<std::mutex> lk(mu);
            sent.push_back({dts, sys_os_get_us()});
        }
        return r;
    }
    int sendAudio(PUSHER_FRAME* f) override { return m_inner->sendAudio(f); }
    int sendMetadata(PUSHER_FRAME* f) override { return m_inner->sendMetadata(f); }
    bool carriesMetadata() const override { return m_inner->carriesMetadata(); }
    void abort() override { m_inner->abort(); }
    void close() override { m_inner->close(); }

    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> sent;  // session time, send returned

private:
    CMediaChannel* m_inner;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s RTSP_URL RTMP_URL [SECONDS]\n", argv[0]);
        return 2;
    }
    int seconds = argc > 3 ? atoi(argv[3]) : 20;
    signal(SIGPIPE, SIG_IGN);
    sys_buf_init(32);
    rtsp_msg_buf_init(8);
    http_msg_buf_init(8);
    srtp_init();

    PUSHER_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.srcurl, sizeof(cfg.srcurl), "%s", argv[1]);
    snprintf(cfg.dsturl, sizeof(cfg.dsturl), "%s", argv[2]);
    cfg.flags = PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO;
    cfg.video.codec = VIDEO_CODEC_H264;
    cfg.audio.codec = AUDIO_CODEC_AAC;
    ENGINE_CTX ctx = {1, 2};

    PUSHER_RUA* rua = NULL;
    if (media_session_create(&cfg, 1, &ctx, &rua) != SETUP_OK) {
        fprintf(stderr, "the session could not be set up (source %s)\n", argv[1]);
        return 1;
    }
    if (!(rua->format.media & MEDIA_HAS_VIDEO) || rua->format.video_codec != VIDEO_CODEC_H264) {
        fprintf(stderr, "the source has no H.264 video\n");
        media_session_free(rua);
        return 1;
    }
    CNetworkSource* source = (CNetworkSource*)rua->source;
    CMediaProxy* proxy = source->proxy();
    Arrivals arrivals;
    // First in the proxy's list: it sees each frame just before the session.
    proxy->addCallback(Arrivals::observe, &arrivals);
    TimingChannel* timing = new TimingChannel(rua->channel);
    rua->channel = timing;

    std::thread run([rua] { media_run(rua); });
    sleep((unsigned)seconds);
    media_stop(rua);
    run.join();
    proxy->delCallback(Arrivals::observe, &arrivals);

    std::vector<double> ms;
    std::vector<double> intervals;
    {
        std::lock_guard<std::mutex> lk(timing->mu);
        for (size_t i = 1; i < timing->sent.size(); i++) {
            intervals.push_back((double)(timing->sent[i].first - timing->sent[i - 1].first) / 1000.0);
        }
        std::lock_guard<std::mutex> lk2(arrivals.mu);
        for (const auto& s : timing->sent) {
            auto it = arrivals.at.find(s.first + source->origin());
            if (it != arrivals.at.end()) {
                ms.push_back((double)(s.second - it->second) / 1000.0);
            }
        }
    }
    int width = rua->format.width;
    int height = rua->format.height;
    bool failed = rua->life.failed.load();
    media_session_free(rua);
    media_proxy_wait_all(2000);
    if (ms.empty() || intervals.empty() || failed) {
        fprintf(stderr, "no frame was relayed%s\n", failed ? " (the destination failed)" : "");
        return 1;
    }
    printf("relay %dx%d H.264 pass-through, RTSP -> RTMP, %zu frames in %d s\n", width, height, ms.size(), seconds);
    printf("%-28s %8s %8s %8s %8s\n", "arrival -> sent (ms)", "p50", "p95", "p99", "max");
    printf("%-28s %8.2f %8.2f %8.2f %8.2f\n", "tavrix", percentile(ms, 0.5), percentile(ms, 0.95),
           percentile(ms, 0.99), percentile(ms, 1.0));
    // The source's own rate, from its stamps.
    printf("%-28s %8.2f\n", "one frame interval (target)", percentile(intervals, 0.5));
    return 0;
}
