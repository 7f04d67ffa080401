// The network source: a session that republishes a pulled stream. The
// pulling, reconnecting and any transcoding belong to a media proxy shared
// with every session that would receive the same frames; the session waits
// (bounded) until the proxy knows what the source carries, takes the formats
// over, and for as long as it runs hands the proxy's frames to its pipeline
// on the session's media clock.
#pragma once

#include <stdint.h>

#include <atomic>

#include "proxy/proxy_cfg.h"
#include "pusher/live_gate.h"
#include "pusher/media_pipeline.h"
#include "pusher/media_source.h"

class CMediaProxy;
struct PUSHER_CFG;

// How long a session waits for the source to describe its media, and then
// for each medium's recodec decision (which needs its first frames).
#define NET_MEDIA_WAIT_MS 10000
#define NET_DECISION_WAIT_MS 10000
// RTMP and SRT sources make each medium known with its first frames: a
// source showing one medium gets this long to show the other.
#define NET_SECOND_MEDIUM_WAIT_MS 3000
// Frames a medium's queue holds: a burst after a stall of several seconds
// fits without a loss.
#define NET_QUEUE_UNITS 256

// The proxy configuration of a pusher: its srcurl, its output settings. The
// pusher's user and pass belong to the destination: a source's credentials
// travel in its URL.
void media_proxy_cfg_from_pusher(const PUSHER_CFG* cfg, MEDIA_PROXY_CFG* out);

class CNetworkSource : public CMediaSource {
public:
    CNetworkSource();
    ~CNetworkSource() override;

    bool init(PUSHER_RUA* rua) override;
    int run(PUSHER_RUA* rua) override;
    void uninit() override;

    CMediaProxy* proxy() { return m_pProxy; }
    // Source time of the session's time 0 (benchmarks).
    int64_t origin() const { return m_Gate.origin_us; }

private:
    static void onFrame(const MEDIA_FRAME* frame, void* userdata);
    bool waitForMedia(PUSHER_RUA* rua);
    bool stopping(PUSHER_RUA* rua) const;
    void settleFormat(PUSHER_RUA* rua);

    PUSHER_RUA* m_pRua;
    CMediaProxy* m_pProxy;
    char m_szKey[PROXY_KEY_SIZE];
    MEDIA_PIPELINE m_Pipe;
    LIVE_GATE m_Gate;
    int m_nMedia;  // MEDIA_HAS_* of the run, read on the proxy's thread
};
