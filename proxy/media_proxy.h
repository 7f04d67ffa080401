// A network source shared by the sessions that publish it: one pull client
// chosen by the URL's scheme, reconnected with a growing back-off whenever it
// fails, the source's media learnt from the client's events, each medium
// passed through or transcoded to the configured output (decided once, when
// the source's media are known), parameter sets injected in front of the key
// frames a subscriber needs them for, and every frame handed to each
// subscriber with its time on the proxy's timeline (proxy/proxy_timeline.h:
// microseconds close to the monotonic clock, source spacing kept).
//
// Threads: the client's receive thread (events, frames, decoding and
// encoding, the fan-out), the proxy's event thread (connects, waits out the
// back-off, reconnects, and finally stops the client and deletes the proxy)
// and the sessions' threads (subscribe, read what the source carries).
#pragma once

#include <stdint.h>

#include <atomic>

#include "base/media_types.h"
#include "base/stop_event.h"
#include "proxy/proxy_cfg.h"
#include "proxy/proxy_events.h"
#include "proxy/proxy_params.h"
#include "proxy/proxy_recodec.h"
#include "proxy/proxy_timeline.h"

struct AVFrame;
struct LINKED_LIST;
class CRtspClient;
class CHttpMjpeg;
class CRtmpClient;
class CSrtClient;
class CVideoDecoder;
class CAudioDecoder;
class CVideoEncoder;
class CAudioEncoder;

// The source clients.
enum {
    PROXY_CLIENT_NONE = 0,
    PROXY_CLIENT_RTSP = 1,
    PROXY_CLIENT_MJPEG = 2,
    PROXY_CLIENT_RTMP = 3,
    PROXY_CLIENT_SRT = 4,
};

// The client for a URL by its scheme (case-insensitive). http:// and
// https:// may be an RTSP tunnel or an MJPEG stream: PROXY_CLIENT_MJPEG with
// *probe set, and the probe decides.
int proxy_client_kind(const char* url, bool* probe);

// The wait before the next reconnect, in seconds, from the one before (1 at
// first): 2, 4, 8, then 16 for good; back to 2 when the source had streamed
// for a minute before it failed.
int proxy_next_backoff(int backoff, bool streamed);

// What a proxy hands on, once its decisions are made: for each medium the
// source has, the codec, size and rate its frames have.
struct PROXY_OUTPUT {
    int media;  // PROXY_MEDIA_*: the source's media
    int videoRecodec;  // RECODEC_*
    int videoCodec;
    int width;
    int height;
    double fps;
    int audioRecodec;
    int audioCodec;
    int sampleRate;
    int channels;
};

// Bits of the proxy's state.
enum {
    PROXY_STATE_READY = 0x01,     // the source's media are known
    PROXY_STATE_STOPPING = 0x02,
};

// Client events that make the proxy reconnect, and one of its own.
enum {
    PROXY_EV_START = 1000,  // connect (the event thread's first work)
    PROXY_EV_END = -1,
};

// One subscription.
struct PROXY_SUBSCRIBER {
    ProxyFrameCallback fn;
    void* userdata;
    PROXY_SUB_STATE params;
};

class CMediaProxy {
public:
    explicit CMediaProxy(const MEDIA_PROXY_CFG* cfg);

    CMediaProxy(const CMediaProxy&) = delete;
    CMediaProxy& operator=(const CMediaProxy&) = delete;

    // Starts the event thread, which connects to the source at once; false
    // (logged) when it cannot start.
    bool start();
    // Ends the proxy: the event thread stops the client and deletes the
    // proxy (at once when it never started). Nothing may touch it afterwards.
    void release();

    // (fn, userdata) identifies a subscriber; adding it twice does nothing.
    // Frames are handed over on the client's thread with the subscriber
    // lock held: fn must not subscribe or unsubscribe. Once delCallback
    // returns, fn is not called again for that subscriber.
    void addCallback(ProxyFrameCallback fn, void* userdata);
    void delCallback(ProxyFrameCallback fn, void* userdata);

    bool isReady() const { return (m_nState.load() & PROXY_STATE_READY) != 0; }
    int media() const { return m_nMedia.load(); }
    int clientKind() const { return m_nClientKind.load(); }
    // The client delivers all its media's descriptions at once (RTSP,
    // MJPEG); RTMP and SRT learn each medium from its first frames.
    bool describesAtOnce() const;
    int videoRecodec() const { return m_nVideoRecodec.load(); }
    int audioRecodec() const { return m_nAudioRecodec.load(); }
    // An RTSP source with an ONVIF metadata track.
    bool hasMetadata() const { return m_bMetadata.load(); }
    void getOutput(PROXY_OUTPUT* out) const;
    // The source URL with its password masked, for log lines.
    const char* shownUrl() const { return m_szShown; }

    // "a=fmtp:" lines of what the proxy hands on (new[]-allocated, the
    // caller deletes them), or NULL.
    char* getVideoAuxSDPLine(int payloadType);
    char* getAudioAuxSDPLine(int payloadType);
    char* getMP4AuxSDPLine(int payloadType);

    // The intake of the source client, called on its receive thread;
    // public for the tests, which play a client. raw and ptsDelta as
    // timeline_map takes them.
    void onEvent(int event);
    void onVideo(uint8_t* data, int len, int64_t raw, int64_t ptsDelta);
    void onAudio(uint8_t* data, int len, int64_t raw, int64_t ptsDelta);
    void onMetadata(uint8_t* data, int len);
    void onRtcp(uint8_t* data, int len, int track);
    // Tests: the source as a client of this kind would have described it.
    void describeForTest(int clientKind, const PROXY_SOURCE* src);
    // Tests: the time of the next frames' arrival instead of the clock.
    void setArrivalForTest(int64_t us) { m_nTestArrival = us; }
    int backoffForTest() const { return m_nBackoff; }

private:
    ~CMediaProxy();

    static void* notifyThread(void* arg);
    void notifyHandler();
    void reconnect(int event);
    bool startConn();
    void stopConn();
    void sendParams();

    void describe(int event);
    void setClocks(int kind);
    int64_t arrival() const;
    void markStreaming(int64_t now);
    int needVideoRecodec();
    int needAudioRecodec();
    bool openVideoTranscoder(const MEDIA_PROXY_CFG* c);
    bool openAudioTranscoder(const MEDIA_PROXY_CFG* c);
    void releaseVideoCodecs();
    void releaseAudioCodecs();
    int getParameterSets(uint8_t* dst, int size);
    int getAacConfig(uint8_t* dst, int size);
    void fanOut(const MEDIA_FRAME* frame, int scan);
    int audioSamples(int len) const;

    static void onDecodedPicture(AVFrame* picture, void* userdata);
    static void onDecodedAudio(AVFrame* frame, void* userdata);
    static void onEncodedVideo(uint8_t* data, int len, int param, int64_t ts, void* userdata);
    static void onEncodedAudio(uint8_t* data, int len, int param, int64_t ts, void* userdata);

public:
    int m_nRefCount;  // holders, guarded by the registry's lock

private:
    MEDIA_PROXY_CFG m_Cfg;  // effective values once decided; m_pCfgLock guards its copies out
    void* m_pCfgLock;
    char m_szShown[320];
    std::atomic<int> m_nState;
    std::atomic<int> m_nMedia;
    std::atomic<int> m_nClientKind;
    std::atomic<bool> m_bMetadata;

    // The source as learnt (written on the receive thread before the
    // ready bit).
    std::atomic<int> m_nSrcVideoCodec;
    std::atomic<int> m_nSrcWidth;
    std::atomic<int> m_nSrcHeight;
    std::atomic<double> m_fSrcFps;
    std::atomic<int> m_nSrcAudioCodec;
    std::atomic<int> m_nSrcSampleRate;
    std::atomic<int> m_nSrcChannels;
    std::atomic<int> m_nSrcBits;

    int m_nBackoff;  // seconds; the event thread only
    int m_nProbed;   // the client an http(s) server's answer chose; the event thread only
    std::atomic<bool> m_bStreaming;        // frames came since the last connect
    std::atomic<int64_t> m_nStreamingSince;

    CRtspClient* m_pRtsp;
    CHttpMjpeg* m_pMjpeg;
    CRtmpClient* m_pRtmp;
    CSrtClient* m_pSrt;
    void* m_pConnLock;  // serialises client changes against the SDP readers
    PROXY_EVENTS m_Events;
    STOP_EVENT m_Stop;
    bool m_bThread;  // the event thread was started
    std::atomic<bool> m_bReleased;  // release() is done with the proxy

    void* m_pSubLock;
    LINKED_LIST* m_pSubscribers;  // PROXY_SUBSCRIBER, guarded by m_pSubLock

    std::atomic<int> m_nVideoRecodec;
    std::atomic<int> m_nAudioRecodec;
    CVideoDecoder* m_pVideoDecoder;
    CAudioDecoder* m_pAudioDecoder;
    CVideoEncoder* m_pVideoEncoder;
    CAudioEncoder* m_pAudioEncoder;

    // The latest parameter sets the stream carried (its own lock: the SDP
    // readers take them from other threads).
    PARAM_STORE m_Params;

    // Receive thread only.
    PROXY_TIMELINE m_Timeline;
    int64_t m_nLastVideoDts;
    int64_t m_nLastDts;
    int64_t m_nTestArrival;
    uint8_t m_ParamBuf[2048];
};

// Proxies not yet ended by their event threads (released ones included).
int media_proxy_live_count();
// Waits until every released proxy has ended, timeout_ms at most; false when
// one has not (its event thread is still stopping its client).
bool media_proxy_wait_all(int timeout_ms);
