/*
 * Keeps one upstream source connected and republishes its media. The URL scheme picks an RTSP,
 * HTTP MJPEG, RTMP or SRT client, and an http(s) source is probed for an RTSP tunnel. The client's
 * receive thread calls onEvent, onVideo, onAudio, onMetadata and onRtcp: stamps are mapped onto
 * m_Timeline, each medium is decided once to pass through or to run through a decoder and encoder,
 * and fanOut hands frames to the subscribers under m_pSubLock. A separate event thread runs
 * notifyHandler, which connects, reconnects after doubling waits and stops the client under
 * m_pConnLock. After release, that thread deletes the proxy.
 */
#include "proxy/media_proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "base/linked_list.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "clients/aac_headers.h"
#include "clients/rtmp_client.h"
#include "clients/srt_client.h"
#include "http/http_client.h"
#include "http/http_mjpeg.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/codec_map.h"
#include "media/frame_key.h"
#include "media/sdp_fmtp.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "media/video_size.h"
#include "rtp/aac_rx.h"
#include "rtp/rtcp_sr_rx.h"
#include "rtsp/rtsp_client.h"

// How long the probe of an http:// source may take.
static const int PROBE_TIMEOUT_MS = 5000;
// Reconnect waits double up to 16 s ...
static const int BACKOFF_DOUBLE_UP_TO = 9;
// ... and start over at 2 s for a source that streamed this long before it
// failed: one outage a week must not cost 16 s because of old ones.
static const int64_t BACKOFF_RESET_US = 60000000;
// Frames of a stream stamped with presentation times are assumed to be
// reordered this deep until the stream shows more (none for H.264 Baseline).
static const int DEFAULT_REORDER = 2;
// This is compared with byte 5 of the SPS that the RTSP client returns, to drop the reorder delay
// for Baseline streams.
static const int H264_PROFILE_BASELINE = 66;
// Samples per channel reported for every passed-through AAC frame.
static const int AAC_FRAME_SAMPLES = 1024;
// The sleep step while the event thread waits for release() to finish touching the proxy.
static const int RELEASE_POLL_US = 1000;

// Proxies constructed and not yet destroyed. It is decremented only after the delete, so
// media_proxy_wait_all sees 0 only once every destructor has run.
static std::atomic<int> g_live{0};

// Indexed by the client kind in log lines, so its order must follow the numbering of the
// PROXY_CLIENT_* kinds.
static const char* const CLIENT_NAMES[] = {"none", "rtsp", "mjpeg", "rtmp", "srt"};

// ---------------------------------------------------------------------------
// Client choice

struct SCHEME_CLIENT {
    const char* prefix;
    int kind;
    bool probe;
};

// Every prefix ends in "://", so no entry is a prefix of another and the table order does not
// decide the match. ws and wss go to the RTSP client; http and https are probed first.
static const SCHEME_CLIENT SCHEMES[] = {
    {"rtsp://", PROXY_CLIENT_RTSP, false},    {"http://", PROXY_CLIENT_MJPEG, true},
    {"https://", PROXY_CLIENT_MJPEG, true},   {"ws://", PROXY_CLIENT_RTSP, false},
    {"wss://", PROXY_CLIENT_RTSP, false},     {"rtmp://", PROXY_CLIENT_RTMP, false},
    {"rtmpt://", PROXY_CLIENT_RTMP, false},   {"rtmps://", PROXY_CLIENT_RTMP, false},
    {"rtmpe://", PROXY_CLIENT_RTMP, false},   {"rtmpfp://", PROXY_CLIENT_RTMP, false},
    {"rtmpte://", PROXY_CLIENT_RTMP, false},  {"rtmpts://", PROXY_CLIENT_RTMP, false},
    {"srt://", PROXY_CLIENT_SRT, false},
};

int proxy_client_kind(const char* url, bool* probe)
{
    *probe = false;
    for (const SCHEME_CLIENT& s : SCHEMES) {
        if (strncasecmp(url, s.prefix, strlen(s.prefix)) == 0) {
            *probe = s.probe;
            return s.kind;
        }
    }
    return PROXY_CLIENT_NONE;
}

// ---------------------------------------------------------------------------
// The clients' callbacks: each turns its client's stamps into the timeline's.

static void rtsp_notify(int event, void* user)
{
    ((CMediaProxy*)user)->onEvent(event);
}

// RTP stamps are presentation times (RFC 3550 5.1); the description's
// parameter sets come with 0 and are recognised by their content.
static void rtsp_video(uint8_t* data, int len, uint32_t ts, uint16_t, void* user)
{
    ((CMediaProxy*)user)->onVideo(data, len, ts, 0);
}

// An audio RTP stamp goes to the timeline as is, with no presentation offset.
static void rtsp_audio(uint8_t* data, int len, uint32_t ts, uint16_t, void* user)
{
    ((CMediaProxy*)user)->onAudio(data, len, ts, 0);
}

// The metadata stamp is dropped; onMetadata places the event at the last media time instead.
static void rtsp_metadata(uint8_t* data, int len, uint32_t, uint16_t, void* user)
{
    ((CMediaProxy*)user)->onMetadata(data, len);
}

// The track number lets onRtcp tell video reports from audio ones.
static void rtsp_rtcp(uint8_t* data, int len, int track, void* user)
{
    ((CMediaProxy*)user)->onRtcp(data, len, track);
}

static void mjpeg_notify(int event, void* user)
{
    ((CMediaProxy*)user)->onEvent(event);
}

// MJPEG has no stamps: the arrival in milliseconds stands for one.
static void mjpeg_video(uint8_t* jpeg, unsigned len, uint32_t arrival_ms, void* user)
{
    ((CMediaProxy*)user)->onVideo(jpeg, (int)len, arrival_ms, 0);
}

static void rtmp_notify(int event, void* user)
{
    ((CMediaProxy*)user)->onEvent(event);
}

// The RTMP stamp is the decode time in milliseconds, and cts_ms becomes the presentation offset.
static void rtmp_video(uint8_t* data, unsigned len, uint32_t ts_ms, int32_t cts_ms, void* user)
{
    ((CMediaProxy*)user)->onVideo(data, (int)len, ts_ms, cts_ms);
}

// The audio composition offset is ignored; audio has no reordering here.
static void rtmp_audio(uint8_t* data, unsigned len, uint32_t ts_ms, int32_t, void* user)
{
    ((CMediaProxy*)user)->onAudio(data, (int)len, ts_ms, 0);
}

static void srt_notify(int event, void* user)
{
    ((CMediaProxy*)user)->onEvent(event);
}

// Prefers the decode stamp and falls back to the presentation stamp. The delta exists only when
// both are present: pts 183000 with dts 180000 gives raw 180000 and delta 3000, that is 33.3 ms on
// the 90 kHz clock that setClocks sets for SRT.
static void srt_video(uint8_t* data, unsigned len, int64_t pts, int64_t dts, void* user)
{
    int64_t raw = dts != SRT_NO_TS ? dts : (pts != SRT_NO_TS ? pts : TIMELINE_NO_STAMP);
    int64_t delta = dts != SRT_NO_TS && pts != SRT_NO_TS ? pts - dts : 0;
    ((CMediaProxy*)user)->onVideo(data, (int)len, raw, delta);
}

// Audio is placed by its presentation stamp alone.
static void srt_audio(uint8_t* data, unsigned len, int64_t pts, int64_t, void* user)
{
    ((CMediaProxy*)user)->onAudio(data, (int)len, pts != SRT_NO_TS ? pts : TIMELINE_NO_STAMP, 0);
}

// Worked sequence from m_nBackoff 1: 2, 4, 8, 16, then 16 for good, since only values up to 9
// double. A streamed connection, or a value below 1, restarts at 1, so its next wait is 2 s.
int proxy_next_backoff(int backoff, bool streamed)
{
    if (streamed || backoff < 1) {
        backoff = 1;
    }
    return backoff <= BACKOFF_DOUBLE_UP_TO ? backoff * 2 : backoff;
}

static bool is_reconnect_event(int event)
{
    // Closed, connect failed or no data, per client family (RTSP 0-7,
    // MJPEG 20-27, RTMP 40-48, SRT 60-68).
    static const int EVENTS[] = {0, 2, 4, 7, 20, 22, 24, 27, 40, 42, 43, 46, 60, 62, 63, 66};
    for (int e : EVENTS) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Life

CMediaProxy::CMediaProxy(const MEDIA_PROXY_CFG* cfg)
    : m_nRefCount(0),
      m_Cfg(*cfg),
      m_pCfgLock(sys_os_create_mutex()),
      m_nState(0),
      m_nMedia(0),
      m_nClientKind(PROXY_CLIENT_NONE),
      m_bMetadata(false),
      m_nSrcVideoCodec(0),
      m_nSrcWidth(0),
      m_nSrcHeight(0),
      m_fSrcFps(0.0),
      m_nSrcAudioCodec(0),
      m_nSrcSampleRate(0),
      m_nSrcChannels(0),
      m_nSrcBits(0),
      m_nBackoff(1),
      m_nProbed(PROXY_CLIENT_NONE),
      m_bStreaming(false),
      m_nStreamingSince(0),
      m_pRtsp(NULL),
      m_pMjpeg(NULL),
      m_pRtmp(NULL),
      m_pSrt(NULL),
      m_pConnLock(sys_os_create_mutex()),
      m_bThread(false),
      m_bReleased(false),
      m_pSubLock(sys_os_create_mutex()),
      m_pSubscribers(linked_list_create(false)),
      m_nVideoRecodec(RECODEC_UNDECIDED),
      m_nAudioRecodec(RECODEC_UNDECIDED),
      m_pVideoDecoder(NULL),
      m_pAudioDecoder(NULL),
      m_pVideoEncoder(NULL),
      m_pAudioEncoder(NULL),
      m_nLastVideoDts(0),
      m_nLastDts(0),
      m_nTestArrival(INT64_MIN)
{
    // m_szShown holds the URL with the password masked, and it is the only form of the URL used in
    // log lines.
    url_mask_password(cfg->url, m_szShown, sizeof(m_szShown));
    param_store_init(&m_Params);
    proxy_events_init(&m_Events);
    stop_event_init(&m_Stop);
    timeline_init(&m_Timeline, TIMELINE_INDEPENDENT);
    // Counted at once; release or the event thread gives the count back after the delete.
    g_live.fetch_add(1);
}

CMediaProxy::~CMediaProxy()
{
    releaseVideoCodecs();
    releaseAudioCodecs();
    // The subscriber entries were calloc'd by addCallback and are freed here, node by node, before
    // the list itself.
    if (m_pSubscribers != NULL) {
        for (LINKED_NODE* n = linked_list_lookup_start(m_pSubscribers); n != NULL;
             n = linked_list_lookup_next(m_pSubscribers, n)) {
            free(n->data);
            n->data = NULL;
        }
        linked_list_lookup_end(m_pSubscribers);
        linked_list_free(m_pSubscribers);
    }
    proxy_events_free(&m_Events);
    param_store_free(&m_Params);
    stop_event_destroy(&m_Stop);
    sys_os_destroy_sem(m_pSubLock);
    sys_os_destroy_sem(m_pConnLock);
    sys_os_destroy_sem(m_pCfgLock);
    // The source's credentials stay in no freed memory.
    explicit_bzero(&m_Cfg, sizeof(m_Cfg));
}

// Checks every lock, list and event the constructor created before anything runs. START is queued
// before the thread exists, so its first wait connects at once. When the thread cannot be created,
// m_bThread stays false and release deletes the proxy directly.
bool CMediaProxy::start()
{
    if (m_Events.lock == NULL || m_Params.lock == NULL || m_pSubLock == NULL || m_pConnLock == NULL || m_pCfgLock == NULL ||
        m_pSubscribers == NULL || m_Stop.sig == NULL) {
        log_print(LOG_ERROR, "%s, %s: out of memory\r\n", "get_media_proxy", m_szShown);
        return false;
    }
    proxy_events_post(&m_Events, PROXY_EV_START);
    m_bThread = sys_os_create_thread(notifyThread, this) != 0;
    return m_bThread;
}

// Without an event thread the proxy is deleted here. Otherwise the stop flag and m_Stop end any
// backoff wait or probe, END wakes the event wait, and the caller must not touch the proxy after
// this returns.
void CMediaProxy::release()
{
    if (!m_bThread) {
        delete this;
        g_live.fetch_sub(1);
        return;
    }
    m_nState.fetch_or(PROXY_STATE_STOPPING);
    stop_event_set(&m_Stop);
    proxy_events_post(&m_Events, PROXY_EV_END);
    // The last touch: the event thread deletes the proxy only after this.
    m_bReleased.store(true);
}

int media_proxy_live_count()
{
    return g_live.load();
}

// Polls every 10 ms until the count reaches 0 or the deadline passes; the result says whether
// every proxy is gone.
bool media_proxy_wait_all(int timeout_ms)
{
    int64_t deadline = sys_os_get_us() + (int64_t)timeout_ms * 1000;
    while (g_live.load() > 0 && sys_os_get_us() < deadline) {
        usleep(10000);
    }
    return g_live.load() == 0;
}

void* CMediaProxy::notifyThread(void* arg)
{
    ((CMediaProxy*)arg)->notifyHandler();
    // The proxy is gone: only the count is left to touch.
    g_live.fetch_sub(1);
    return NULL;
}

// The event thread's loop, which ends on the stopping flag or on a negative event. Connection work
// happens only here, under m_pConnLock, so a client is never started and stopped at the same time.
void CMediaProxy::notifyHandler()
{
    log_print(LOG_DEBUG, "%s, %s: enter\r\n", "notifyHandler", m_szShown);
    while (!(m_nState.load() & PROXY_STATE_STOPPING)) {
        int event;
        // A wait that returns nothing just rechecks the stopping flag.
        if (!proxy_events_wait(&m_Events, INT64_MAX, &event)) {
            continue;
        }
        log_print(LOG_DEBUG, "%s, evt = %d\r\n", "notifyHandler", event);
        if (event < 0) {
            break;
        }
        if (event == PROXY_EV_START) {
            sys_os_lock_mutex(m_pConnLock);
            startConn();
            sys_os_unlock_mutex(m_pConnLock);
        } else if (is_reconnect_event(event)) {
            reconnect(event);
        } else if (event == RTSP_EV_STARTED || event == RTMP_EVT_VIDEO || event == SRT_EVT_VIDEO) {
            // Each of these events makes the client resend its stored parameter sets into onVideo.
            sendParams();
        }
    }
    // Stopping the client waits for its receive thread, so no callback can reach the proxy after
    // this point.
    sys_os_lock_mutex(m_pConnLock);
    stopConn();
    sys_os_unlock_mutex(m_pConnLock);
    log_print(LOG_DEBUG, "%s, %s: exit\r\n", "notifyHandler", m_szShown);
    // The stop woke this thread while release() may still be posting.
    while (!m_bReleased.load()) {
        usleep(RELEASE_POLL_US);
    }
    delete this;
}

void CMediaProxy::reconnect(int event)
{
    // Example: a connection that streamed 90 s and then failed counts as streamed, so the wait
    // starts over at 2 s; one that failed after 30 s keeps doubling.
    bool streamed = m_bStreaming.load() && sys_os_get_us() - m_nStreamingSince.load() >= BACKOFF_RESET_US;
    m_nBackoff = proxy_next_backoff(m_nBackoff, streamed);
    log_print(LOG_WARN, "%s, %s: source lost (event %d), reconnecting in %d s\r\n", "notifyHandler", m_szShown,
              event, m_nBackoff);
    // A true result is taken as the stop: the loop then sees PROXY_STATE_STOPPING and stopConn
    // runs on the way out.
    if (stop_event_wait_for(&m_Stop, (int64_t)m_nBackoff * 1000000)) {
        return;
    }
    // What the old connection reported meanwhile is over with it.
    proxy_events_clear(&m_Events);
    sys_os_lock_mutex(m_pConnLock);
    // The stop may have come while waiting for the lock; checking again keeps a new client from
    // starting during shutdown.
    if (!(m_nState.load() & PROXY_STATE_STOPPING)) {
        stopConn();
        startConn();
    }
    sys_os_unlock_mutex(m_pConnLock);
}

// Under m_pConnLock, on the event thread, with no client running.
bool CMediaProxy::startConn()
{
    bool probe = false;
    int kind = proxy_client_kind(m_Cfg.url, &probe);
    if (probe && m_nProbed != PROXY_CLIENT_NONE) {
        kind = m_nProbed;
    } else if (probe) {
        // An RTSP tunnel answers its GET with its own content type; any
        // other answer (or none) is taken for an MJPEG server. A server that
        // answered keeps its kind for the proxy's life: a reconnect costs it
        // no second connection (a camera may serve few).
        int ctt = 0;
        // m_Stop lets release cut the probe short. A probe that gets no answer keeps the table's
        // MJPEG kind and leaves m_nProbed at none, so the next reconnect probes again.
        if (http_test(m_Cfg.url, m_Cfg.user, m_Cfg.pass, &ctt, PROBE_TIMEOUT_MS, &m_Stop)) {
            m_nProbed = ctt == HTTP_CTT_RTSP_TUNNELLED ? PROXY_CLIENT_RTSP : PROXY_CLIENT_MJPEG;
            kind = m_nProbed;
        }
        if (m_nState.load() & PROXY_STATE_STOPPING) {
            return false;
        }
    }
    // Cleared so the backoff measures only this connection's streaming time.
    m_bStreaming.store(false);
    // RTMP and SRT stamps share one clock for audio and video; RTSP and MJPEG media are mapped
    // independently.
    m_Timeline.mode = (kind == PROXY_CLIENT_RTMP || kind == PROXY_CLIENT_SRT) ? TIMELINE_COMMON : TIMELINE_INDEPENDENT;
    timeline_restart(&m_Timeline);
    // Clocks are set before the client starts because frames can arrive as soon as it runs; for
    // RTSP, describe sets them again once the codecs are known.
    setClocks(kind);
    m_nClientKind.store(kind);
    log_print(LOG_INFO, "%s, %s: connecting (%s)\r\n", "startConn", m_szShown, CLIENT_NAMES[kind]);

    bool ok = false;
    switch (kind) {
    case PROXY_CLIENT_RTSP:
        m_pRtsp = new (std::nothrow) CRtspClient();
        if (m_pRtsp == NULL) {
            log_print(LOG_ERROR, "%s, new rtsp failed\r\n", "startConn");
            return false;
        }
        m_pRtsp->set_notify_cb(rtsp_notify, this);
        m_pRtsp->set_video_cb(rtsp_video);
        m_pRtsp->set_audio_cb(rtsp_audio);
        m_pRtsp->set_metadata_cb(rtsp_metadata);
        m_pRtsp->set_rtcp_cb(rtsp_rtcp);
        if (m_Cfg.transport == PROXY_TRANSPORT_UDP) {
            m_pRtsp->set_rtp_over_udp(true);
        } else if (m_Cfg.transport == PROXY_TRANSPORT_MULTICAST) {
            m_pRtsp->set_rtp_multicast(true);
        }
        ok = m_pRtsp->rtsp_start(m_Cfg.url, m_Cfg.user, m_Cfg.pass, false, false);
        break;
    case PROXY_CLIENT_MJPEG:
        m_pMjpeg = new (std::nothrow) CHttpMjpeg();
        if (m_pMjpeg == NULL) {
            log_print(LOG_ERROR, "%s, new httpmjpeg failed\r\n", "startConn");
            return false;
        }
        m_pMjpeg->set_notify_cb(mjpeg_notify, this);
        m_pMjpeg->set_video_cb(mjpeg_video);
        ok = m_pMjpeg->mjpeg_start(m_Cfg.url, m_Cfg.user, m_Cfg.pass);
        break;
    case PROXY_CLIENT_RTMP:
        m_pRtmp = new (std::nothrow) CRtmpClient();
        if (m_pRtmp == NULL) {
            log_print(LOG_ERROR, "%s, new rtmp client failed\r\n", "startConn");
            return false;
        }
        m_pRtmp->set_notify_cb(rtmp_notify, this);
        m_pRtmp->set_video_cb(rtmp_video);
        m_pRtmp->set_audio_cb(rtmp_audio);
        ok = m_pRtmp->rtmp_start(m_Cfg.url, m_Cfg.user, m_Cfg.pass);
        break;
    case PROXY_CLIENT_SRT:
        m_pSrt = new (std::nothrow) CSrtClient();
        if (m_pSrt == NULL) {
            log_print(LOG_ERROR, "%s, new srt failed\r\n", "startConn");
            return false;
        }
        m_pSrt->set_notify_cb(srt_notify, this);
        m_pSrt->set_video_cb(srt_video);
        m_pSrt->set_audio_cb(srt_audio);
        ok = m_pSrt->srt_start(m_Cfg.url, m_Cfg.user, m_Cfg.pass);
        break;
    default:
        break;
    }
    if (!ok) {
        // Nothing will report an event: the sessions' bounded waits end
        // and their restarts try again with a new proxy.
        log_print(LOG_ERROR, "%s, %s: the %s client did not start\r\n", "startConn", m_szShown, CLIENT_NAMES[kind]);
    }
    return ok;
}

// Under m_pConnLock. Each client's stop clears its callbacks first and
// waits for its receive thread: no callback runs after this.
void CMediaProxy::stopConn()
{
    if (m_pRtsp != NULL) {
        m_pRtsp->rtsp_close();
        delete m_pRtsp;
        m_pRtsp = NULL;
    }
    if (m_pMjpeg != NULL) {
        m_pMjpeg->mjpeg_stop();
        delete m_pMjpeg;
        m_pMjpeg = NULL;
    }
    if (m_pRtmp != NULL) {
        m_pRtmp->rtmp_stop();
        delete m_pRtmp;
        m_pRtmp = NULL;
    }
    if (m_pSrt != NULL) {
        m_pSrt->srt_stop();
        delete m_pSrt;
        m_pSrt = NULL;
    }
}

// The client hands its stored parameter sets to the video handler, so that
// a decoder or a subscriber has them before the first picture.
void CMediaProxy::sendParams()
{
    // Only H.264 and H.265 keep out-of-band sets to resend.
    int codec = m_nSrcVideoCodec.load();
    if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
        return;
    }
    bool hevc = codec == VIDEO_CODEC_H265;
    // Held so that a reconnect cannot delete the client while it is resending.
    sys_os_lock_mutex(m_pConnLock);
    if (m_pRtmp != NULL) {
        hevc ? m_pRtmp->send_h265_params() : m_pRtmp->send_h264_params();
    } else if (m_pSrt != NULL) {
        hevc ? m_pSrt->send_h265_params() : m_pSrt->send_h264_params();
    }
    // An RTSP client sends its description's sets itself when PLAY is answered.
    sys_os_unlock_mutex(m_pConnLock);
}

// ---------------------------------------------------------------------------
// Subscribers

void CMediaProxy::addCallback(ProxyFrameCallback fn, void* userdata)
{
    if (fn == NULL) {
        return;
    }
    sys_os_lock_mutex(m_pSubLock);
    bool found = false;
    for (LINKED_NODE* n = linked_list_lookup_start(m_pSubscribers); n != NULL;
         n = linked_list_lookup_next(m_pSubscribers, n)) {
        PROXY_SUBSCRIBER* s = (PROXY_SUBSCRIBER*)n->data;
        if (s->fn == fn && s->userdata == userdata) {
            found = true;
            break;
        }
    }
    linked_list_lookup_end(m_pSubscribers);
    if (!found) {
        PROXY_SUBSCRIBER* s = (PROXY_SUBSCRIBER*)calloc(1, sizeof(PROXY_SUBSCRIBER));
        if (s != NULL) {
            s->fn = fn;
            s->userdata = userdata;
            s->params.needParams = 1;
            s->params.primed = 0;
            if (!linked_list_add_tail(m_pSubscribers, s)) {
                free(s);
            }
        }
    }
    sys_os_unlock_mutex(m_pSubLock);
}

void CMediaProxy::delCallback(ProxyFrameCallback fn, void* userdata)
{
    sys_os_lock_mutex(m_pSubLock);
    for (LINKED_NODE* n = linked_list_lookup_start(m_pSubscribers); n != NULL;
         n = linked_list_lookup_next(m_pSubscribers, n)) {
        PROXY_SUBSCRIBER* s = (PROXY_SUBSCRIBER*)n->data;
        if (s->fn == fn && s->userdata == userdata) {
            // Freed under m_pSubLock, which fanOut holds for its whole round, so after delCallback
            // returns the function is never called again.
            linked_list_remove(m_pSubscribers, n);
            free(s);
            break;
        }
    }
    linked_list_lookup_end(m_pSubscribers);
    sys_os_unlock_mutex(m_pSubLock);
}

// One round over the subscribers with the lock held. Passed-through video
// (scan: what proxy_video_scan found in it; 0 for other frames) gets the
// stored parameter sets in front where a subscriber's decoder needs them,
// stamped with the frame's own time.
void CMediaProxy::fanOut(const MEDIA_FRAME* f, int scan)
{
    MEDIA_FRAME params;
    memset(&params, 0, sizeof(params));
    bool params_read = false;
    sys_os_lock_mutex(m_pSubLock);
    for (LINKED_NODE* n = linked_list_lookup_start(m_pSubscribers); n != NULL;
         n = linked_list_lookup_next(m_pSubscribers, n)) {
        PROXY_SUBSCRIBER* s = (PROXY_SUBSCRIBER*)n->data;
        // proxy_params_due decides per subscriber from the scan and its own params state. The sets
        // are read into m_ParamBuf at most once a round, and only when some subscriber needs them;
        // that buffer is shared, so it is filled only under m_pSubLock.
        if (scan != 0 && proxy_params_due(scan, &s->params)) {
            if (!params_read) {
                params_read = true;
                params.len = getParameterSets(m_ParamBuf, sizeof(m_ParamBuf));
                params.data = m_ParamBuf;
                params.type = MEDIA_TYPE_VIDEO;
                params.flags = MEDIA_FRAME_PARAM_SETS;
                // The sets carry the frame's decode time, so they land at the moment of the
                // picture they precede.
                params.dts_us = f->dts_us;
            }
            // With no stored sets the subscriber still gets the frame, but without the sets in
            // front.
            if (params.len > 0) {
                s->fn(&params, s->userdata);
            }
        }
        s->fn(f, s->userdata);
    }
    linked_list_lookup_end(m_pSubscribers);
    sys_os_unlock_mutex(m_pSubLock);
}

// ---------------------------------------------------------------------------
// What the source carries

bool CMediaProxy::describesAtOnce() const
{
    // RTSP knows its media from the description, and MJPEG knows its codec at start; RTMP and SRT
    // learn each medium from its first frames.
    int kind = m_nClientKind.load();
    return kind == PROXY_CLIENT_RTSP || kind == PROXY_CLIENT_MJPEG;
}

void CMediaProxy::getOutput(PROXY_OUTPUT* out) const
{
    memset(out, 0, sizeof(*out));
    out->media = m_nMedia.load();
    out->videoRecodec = m_nVideoRecodec.load();
    out->audioRecodec = m_nAudioRecodec.load();
    sys_os_lock_mutex(m_pCfgLock);
    // The effective configuration holds the source's values where the
    // medium passes through.
    out->videoCodec = m_Cfg.videoCodec;
    out->width = m_Cfg.width;
    out->height = m_Cfg.height;
    out->fps = m_Cfg.fps;
    out->audioCodec = m_Cfg.audioCodec;
    out->sampleRate = m_Cfg.sampleRate;
    out->channels = m_Cfg.channels;
    sys_os_unlock_mutex(m_pCfgLock);
    // A medium that passes through reports the source's codec and size or rate rather than the
    // configured ones.
    if (out->videoRecodec == RECODEC_PASS) {
        out->videoCodec = m_nSrcVideoCodec.load();
        out->width = m_nSrcWidth.load();
        out->height = m_nSrcHeight.load();
    }
    if (out->audioRecodec == RECODEC_PASS) {
        out->audioCodec = m_nSrcAudioCodec.load();
        out->sampleRate = m_nSrcSampleRate.load();
        out->channels = m_nSrcChannels.load();
    }
}

// Receive thread (the client's notify callback).
void CMediaProxy::onEvent(int event)
{
    // describe runs before the post, so the event thread already sees the codec when it handles
    // the event, for example in sendParams.
    describe(event);
    proxy_events_post(&m_Events, event);
}

void CMediaProxy::describe(int event)
{
    int media = 0;
    switch (event) {
    case RTSP_EV_STARTED:
        if (m_pRtsp == NULL) {
            return;
        }
        m_nSrcVideoCodec.store(m_pRtsp->get_video_codec());
        m_nSrcAudioCodec.store(m_pRtsp->get_audio_codec());
        // A codec of 0 means the description has no such medium.
        if (m_pRtsp->get_video_codec() != 0) {
            media |= PROXY_MEDIA_VIDEO;
        }
        if (m_pRtsp->get_audio_codec() != 0) {
            media |= PROXY_MEDIA_AUDIO;
            m_nSrcSampleRate.store(m_pRtsp->get_audio_samplerate());
            m_nSrcChannels.store(m_pRtsp->get_audio_channels());
            m_nSrcBits.store(m_pRtsp->get_audio_bits());
        }
        // A metadata track counts only when the description gave it a control string.
        m_bMetadata.store(m_pRtsp->get_track(RTSP_TRACK_METADATA) != NULL &&
                          m_pRtsp->get_track(RTSP_TRACK_METADATA)->ctl[0] != '\0');
        // Now that the codecs are known, the clocks are set again: Baseline or JPEG video drops
        // the reorder delay, and audio gets its real rate.
        setClocks(PROXY_CLIENT_RTSP);
        break;
    case MJPEG_EVT_STARTED:
        m_nSrcVideoCodec.store(VIDEO_CODEC_JPEG);
        media |= PROXY_MEDIA_VIDEO;
        break;
    case RTMP_EVT_VIDEO:
        if (m_pRtmp == NULL || m_pRtmp->get_video_codec() == 0) {
            return;
        }
        m_nSrcVideoCodec.store(m_pRtmp->get_video_codec());
        // The frame rate is kept only when the server announced one.
        if (m_pRtmp->get_framerate() > 0) {
            m_fSrcFps.store(m_pRtmp->get_framerate());
        }
        media |= PROXY_MEDIA_VIDEO;
        break;
    case RTMP_EVT_AUDIO:
        if (m_pRtmp == NULL || m_pRtmp->get_audio_codec() == 0) {
            return;
        }
        m_nSrcAudioCodec.store(m_pRtmp->get_audio_codec());
        m_nSrcSampleRate.store(m_pRtmp->get_sample_rate());
        m_nSrcChannels.store(m_pRtmp->get_channels());
        media |= PROXY_MEDIA_AUDIO;
        break;
    case SRT_EVT_VIDEO:
        if (m_pSrt == NULL || m_pSrt->get_video_codec() == 0) {
            return;
        }
        m_nSrcVideoCodec.store(m_pSrt->get_video_codec());
        media |= PROXY_MEDIA_VIDEO;
        break;
    case SRT_EVT_AUDIO:
        if (m_pSrt == NULL || m_pSrt->get_audio_codec() == 0) {
            return;
        }
        m_nSrcAudioCodec.store(m_pSrt->get_audio_codec());
        m_nSrcSampleRate.store(m_pSrt->get_sample_rate());
        m_nSrcChannels.store(m_pSrt->get_channels());
        media |= PROXY_MEDIA_AUDIO;
        break;
    default:
        return;
    }
    // The description accumulates over reconnections and is never cleared.
    m_nMedia.fetch_or(media);
    m_nState.fetch_or(PROXY_STATE_READY);
}

// Test entry point. Unlike describe, it replaces m_nMedia rather than adding to it, and it also
// sets the picture size and frame rate.
void CMediaProxy::describeForTest(int clientKind, const PROXY_SOURCE* src)
{
    m_Timeline.mode = (clientKind == PROXY_CLIENT_RTMP || clientKind == PROXY_CLIENT_SRT) ? TIMELINE_COMMON
                                                                                          : TIMELINE_INDEPENDENT;
    m_nClientKind.store(clientKind);
    m_nSrcVideoCodec.store(src->videoCodec);
    m_nSrcWidth.store(src->width);
    m_nSrcHeight.store(src->height);
    m_fSrcFps.store(src->fps);
    m_nSrcAudioCodec.store(src->audioCodec);
    m_nSrcSampleRate.store(src->sampleRate);
    m_nSrcChannels.store(src->channels);
    m_nSrcBits.store(src->bitsPerSample);
    setClocks(clientKind);
    m_nMedia.store((src->videoCodec ? PROXY_MEDIA_VIDEO : 0) | (src->audioCodec ? PROXY_MEDIA_AUDIO : 0));
    m_nState.fetch_or(PROXY_STATE_READY);
}

// The clocks of the client's stamps.
void CMediaProxy::setClocks(int kind)
{
    switch (kind) {
    case PROXY_CLIENT_RTSP: {
        // Video at 90 kHz (RFC 6184 5.1 and the other video payloads);
        // audio at its RTP clock, which for G.722 says 8000 although it
        // samples at 16 kHz (RFC 3551 4.5.2).
        int codec = m_nSrcVideoCodec.load();
        int reorder = DEFAULT_REORDER;
        if (codec == VIDEO_CODEC_JPEG) {
            reorder = 0;
        } else if (codec == VIDEO_CODEC_H264) {
            uint8_t sps[PARAM_SET_MAX + 4];
            uint8_t pps[PARAM_SET_MAX + 4];
            int sps_len = 0;
            int pps_len = 0;
            if (m_pRtsp != NULL && m_pRtsp->get_h264_params(sps, sizeof(sps), &sps_len, pps, sizeof(pps), &pps_len) &&
                sps_len > 5 && sps[5] == H264_PROFILE_BASELINE) {
                reorder = 0;  // Baseline has no B-slices
            }
        }
        timeline_set_clock(&m_Timeline, TIMELINE_VIDEO, 32, 90000, true, reorder);
        timeline_set_smoothing(&m_Timeline, TIMELINE_VIDEO, false);
        int rate = m_nSrcAudioCodec.load() == AUDIO_CODEC_G722 ? 8000 : m_nSrcSampleRate.load();
        // An unknown rate of 0 falls back to 8000.
        timeline_set_clock(&m_Timeline, TIMELINE_AUDIO, 32, rate > 0 ? rate : 8000, false, 0);
        break;
    }
    case PROXY_CLIENT_MJPEG:
        // Arrival milliseconds stand for the stamps MJPEG does not have.
        timeline_set_clock(&m_Timeline, TIMELINE_VIDEO, 32, 1000, false, 0);
        // Smoothing is turned on only here, where the stamps are arrival times.
        timeline_set_smoothing(&m_Timeline, TIMELINE_VIDEO, true);
        break;
    case PROXY_CLIENT_RTMP:
        timeline_set_smoothing(&m_Timeline, TIMELINE_VIDEO, false);
        timeline_set_clock(&m_Timeline, TIMELINE_VIDEO, 32, 1000, false, 0);
        timeline_set_clock(&m_Timeline, TIMELINE_AUDIO, 32, 1000, false, 0);
        break;
    case PROXY_CLIENT_SRT:
        timeline_set_smoothing(&m_Timeline, TIMELINE_VIDEO, false);
        timeline_set_clock(&m_Timeline, TIMELINE_VIDEO, 33, 90000, false, 0);
        timeline_set_clock(&m_Timeline, TIMELINE_AUDIO, 33, 90000, false, 0);
        break;
    default:
        break;
    }
}

int64_t CMediaProxy::arrival() const
{
    // Any value other than INT64_MIN pins the time for tests; otherwise it is the current time
    // from sys_os_get_us.
    return m_nTestArrival != INT64_MIN ? m_nTestArrival : sys_os_get_us();
}

void CMediaProxy::markStreaming(int64_t now)
{
    // Only the first frame after startConn cleared the flag sets the start time, which reconnect
    // compares with BACKOFF_RESET_US.
    if (!m_bStreaming.load()) {
        m_nStreamingSince.store(now);
        m_bStreaming.store(true);
    }
}

// ---------------------------------------------------------------------------
// Frames

void CMediaProxy::onVideo(uint8_t* data, int len, int64_t raw, int64_t ptsDelta)
{
    int codec = m_nSrcVideoCodec.load();
    if (codec == 0 || data == NULL || len <= 0) {
        return;
    }
    int64_t now = arrival();
    // H.264 and H.265 are read up to their first slice: the parameter sets
    // in front are kept, the slice tells a key frame.
    int scan = proxy_video_scan(codec, data, len, &m_Params);
    bool avc = codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
    // Tried on every frame until a size is known. JPEG frames carry it in SOF0, while H.264 and
    // H.265 carry it only in a unit that holds an SPS.
    if (m_nSrcWidth.load() <= 0 || m_nSrcHeight.load() <= 0) {
        int w = 0;
        int h = 0;
        if (avc_parse_video_size(codec, data, len, &w, &h) == 0) {
            m_nSrcWidth.store(w);
            m_nSrcHeight.store(h);
        }
    }
    int decision = needVideoRecodec();
    if (decision == RECODEC_UNDECIDED) {
        return;  // nothing can use a picture of unknown size
    }
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = MEDIA_TYPE_VIDEO;
    if (avc && !(scan & VIDEO_SCAN_PICTURE)) {
        if (decision == RECODEC_TRANSCODE) {
            // While transcoding, a units-only frame goes to the decoder without a time and never
            // reaches subscribers; the encoder supplies its own sets.
            m_pVideoDecoder->decode(data, len, AV_NOPTS_VALUE);
            return;
        }
        // Sets alone. Their own stamp may be none (an RTSP description's
        // come with 0): they belong with the pictures that follow.
        f.flags = MEDIA_FRAME_PARAM_SETS;
        // The sets are stamped with the last picture's time; before any picture that is 0.
        f.dts_us = m_nLastVideoDts;
        fanOut(&f, scan);
        return;
    }
    uint32_t jumps = m_Timeline.jumps;
    // timeline_map turns the raw stamp and pts delta into a decode time and presentation offset in
    // microseconds. A false result drops the frame and leaves the last stamps unchanged.
    if (!timeline_map(&m_Timeline, TIMELINE_VIDEO, raw, ptsDelta, now, &f.dts_us, &f.pts_offset_us)) {
        return;
    }
    // A changed jump counter means the timeline re-placed this stream; it is only logged.
    if (m_Timeline.jumps != jumps) {
        log_print(LOG_INFO, "%s, %s: video time stamps jumped, placed anew\r\n", "media_proxy_video", m_szShown);
    }
    markStreaming(now);
    // m_nLastVideoDts stamps later parameter-set units and encoder output that has no time;
    // m_nLastDts, shared with audio, stamps metadata.
    m_nLastVideoDts = f.dts_us;
    m_nLastDts = f.dts_us;
    if (decision == RECODEC_TRANSCODE) {
        // Pictures leave the decoder in presentation order with the
        // presentation time they went in with.
        m_pVideoDecoder->decode(data, len, f.dts_us + f.pts_offset_us);
        return;
    }
    // H.264 and H.265 take the key flag from the scan of their slices; other codecs ask
    // video_frame_is_key about the whole frame.
    bool key = avc ? (scan & VIDEO_SCAN_KEY) != 0 : video_frame_is_key(codec, data, len, 0);
    f.flags = key ? MEDIA_FRAME_KEY : 0;
    fanOut(&f, scan);
}

void CMediaProxy::onAudio(uint8_t* data, int len, int64_t raw, int64_t ptsDelta)
{
    if (m_nSrcAudioCodec.load() == 0 || data == NULL || len <= 0) {
        return;
    }
    int64_t now = arrival();
    // Audio is decided on its first frame, before any timeline mapping.
    int decision = needAudioRecodec();
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = MEDIA_TYPE_AUDIO;
    uint32_t jumps = m_Timeline.jumps;
    if (!timeline_map(&m_Timeline, TIMELINE_AUDIO, raw, ptsDelta, now, &f.dts_us, &f.pts_offset_us)) {
        return;
    }
    if (m_Timeline.jumps != jumps) {
        log_print(LOG_INFO, "%s, %s: audio time stamps jumped, placed anew\r\n", "media_proxy_audio", m_szShown);
    }
    markStreaming(now);
    m_nLastDts = f.dts_us;
    if (decision == RECODEC_TRANSCODE) {
        // Audio is not reordered, so its decode time serves as the decoder's presentation time.
        m_pAudioDecoder->decode(data, len, f.dts_us);
        return;
    }
    // Sample counts come from the source codec and settings; 0 means unknown.
    f.samples = audioSamples(len);
    fanOut(&f, 0);
}

void CMediaProxy::onMetadata(uint8_t* data, int len)
{
    if (data == NULL || len <= 0) {
        return;
    }
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = MEDIA_TYPE_METADATA;
    // An event belongs to the moment of the media around it.
    f.dts_us = m_nLastDts;
    fanOut(&f, 0);
}

void CMediaProxy::onRtcp(uint8_t* data, int len, int track)
{
    // Only RTSP video and audio tracks map to a timeline medium; reports on other tracks, and
    // packets with no sender report, are ignored.
    int medium = track == RTSP_TRACK_VIDEO ? TIMELINE_VIDEO : (track == RTSP_TRACK_AUDIO ? TIMELINE_AUDIO : -1);
    RTCP_SR_INFO sr;
    if (medium < 0 || !rtcp_find_sr(data, len, &sr)) {
        return;
    }
    if (timeline_sender_report(&m_Timeline, medium, sr.rtp_ts, sr.ntp)) {
        log_print(LOG_DEBUG, "%s, %s: audio lined up with video by the sender's reports\r\n", "media_proxy_rtcp",
                  m_szShown);
    }
}

// Samples per channel of a passed-through audio frame, 0 when not known.
int CMediaProxy::audioSamples(int len) const
{
    // Worked examples with one channel: 160 bytes of G.711 give 160 samples, of G.722 give 320,
    // and of G.726 at 4 bits give 160*8/4 = 320. Two-channel G.711 halves the count.
    int channels = m_nSrcChannels.load() > 0 ? m_nSrcChannels.load() : 1;
    switch (m_nSrcAudioCodec.load()) {
    case AUDIO_CODEC_AAC:
        return AAC_FRAME_SAMPLES;
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        return len / channels;
    case AUDIO_CODEC_G722:
        return len * 2;  // 4 bits a sample at 64 kbit/s
    case AUDIO_CODEC_G726:
        return m_nSrcBits.load() > 0 ? len * 8 / m_nSrcBits.load() : 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Recodec decisions (receive thread)

int CMediaProxy::needVideoRecodec()
{
    // Once stored, the decision is final for the proxy, so later frames pay one atomic load.
    int decision = m_nVideoRecodec.load();
    if (decision != RECODEC_UNDECIDED) {
        return decision;
    }
    PROXY_SOURCE src;
    memset(&src, 0, sizeof(src));
    src.videoCodec = m_nSrcVideoCodec.load();
    src.width = m_nSrcWidth.load();
    src.height = m_nSrcHeight.load();
    src.fps = m_fSrcFps.load();
    MEDIA_PROXY_CFG c;
    sys_os_lock_mutex(m_pCfgLock);
    // A copy taken under m_pCfgLock is what proxy_video_decision and the transcoder work on, so
    // the lock is not held during codec setup.
    c = m_Cfg;
    sys_os_unlock_mutex(m_pCfgLock);
    decision = proxy_video_decision(&c, &src);
    if (decision == RECODEC_UNDECIDED) {
        return decision;
    }
    if (decision == RECODEC_TRANSCODE && !openVideoTranscoder(&c)) {
        // Logged once; the frames go on as they are.
        decision = RECODEC_PASS;
    }
    // Whatever the decision left in the copy becomes the effective configuration, written under
    // the lock that getOutput reads it with.
    sys_os_lock_mutex(m_pCfgLock);
    m_Cfg.videoCodec = c.videoCodec;
    m_Cfg.width = c.width;
    m_Cfg.height = c.height;
    m_Cfg.fps = c.fps;
    sys_os_unlock_mutex(m_pCfgLock);
    if (decision == RECODEC_PASS) {
        log_print(LOG_INFO, "%s, %s: video passes through (codec %d, %dx%d)\r\n", "needVideoRecodec", m_szShown,
                  src.videoCodec, src.width, src.height);
    } else {
        log_print(LOG_INFO, "%s, %s: video transcoded from codec %d %dx%d to codec %d %dx%d\r\n", "needVideoRecodec",
                  m_szShown, src.videoCodec, src.width, src.height, c.videoCodec, c.width, c.height);
    }
    m_nVideoRecodec.store(decision);
    return decision;
}

int CMediaProxy::needAudioRecodec()
{
    int decision = m_nAudioRecodec.load();
    if (decision != RECODEC_UNDECIDED) {
        return decision;
    }
    if (m_nSrcAudioCodec.load() == AUDIO_CODEC_AAC) {
        // The AudioSpecificConfig is what a decoder goes by: an RTMP
        // server's onMetaData may have announced another rate before it
        // (FLV's rate bits know no 48 kHz) and a channel layout it has not.
        uint8_t config[64];
        int len = getAacConfig(config, sizeof(config));
        int rate = 0;
        int channel_config = 0;
        // The announced values are overridden only when the config parses and names a known
        // channel count; otherwise they stand.
        if (len > 0 && aac_parse_asc(config, len, &rate, &channel_config) && aac_channel_count(channel_config) > 0) {
            m_nSrcSampleRate.store(rate);
            m_nSrcChannels.store(aac_channel_count(channel_config));
        }
    }
    PROXY_SOURCE src;
    memset(&src, 0, sizeof(src));
    src.audioCodec = m_nSrcAudioCodec.load();
    src.sampleRate = m_nSrcSampleRate.load();
    src.channels = m_nSrcChannels.load();
    src.bitsPerSample = m_nSrcBits.load();
    MEDIA_PROXY_CFG c;
    sys_os_lock_mutex(m_pCfgLock);
    c = m_Cfg;
    sys_os_unlock_mutex(m_pCfgLock);
    decision = proxy_audio_decision(&c, &src);
    if (decision == RECODEC_TRANSCODE && !openAudioTranscoder(&c)) {
        decision = RECODEC_PASS;
    }
    sys_os_lock_mutex(m_pCfgLock);
    m_Cfg.audioCodec = c.audioCodec;
    m_Cfg.sampleRate = c.sampleRate;
    m_Cfg.channels = c.channels;
    sys_os_unlock_mutex(m_pCfgLock);
    if (decision == RECODEC_PASS) {
        log_print(LOG_INFO, "%s, %s: audio passes through (codec %d, %d Hz, %d channels)\r\n", "needAudioRecodec",
                  m_szShown, src.audioCodec, src.sampleRate, src.channels);
    } else {
        log_print(LOG_INFO, "%s, %s: audio transcoded from codec %d %d Hz %d ch to codec %d %d Hz %d ch\r\n",
                  "needAudioRecodec", m_szShown, src.audioCodec, src.sampleRate, src.channels, c.audioCodec,
                  c.sampleRate, c.channels);
    }
    m_nAudioRecodec.store(decision);
    return decision;
}

// Builds a chain: decoded pictures reach onDecodedPicture, which feeds m_pVideoEncoder, whose
// packets reach onEncodedVideo and fanOut. On any failure both are deleted through
// releaseVideoCodecs and false is returned, leaving both pointers NULL for the pass-through
// fallback.
bool CMediaProxy::openVideoTranscoder(const MEDIA_PROXY_CFG* c)
{
    int codec = m_nSrcVideoCodec.load();
    m_pVideoDecoder = new (std::nothrow) CVideoDecoder();
    if (m_pVideoDecoder == NULL) {
        log_print(LOG_ERROR, "%s, new video decoder failed\r\n", "needVideoRecodec");
        return false;
    }
    uint8_t extra[1024];
    // The decoder is primed with the stored parameter sets; an MPEG-4 source without them takes
    // its configuration from the RTSP client instead.
    int extra_len = getParameterSets(extra, sizeof(extra));
    if (extra_len == 0 && codec == VIDEO_CODEC_MP4 && m_pRtsp != NULL &&
        !m_pRtsp->get_mp4_config(extra, sizeof(extra), &extra_len)) {
        extra_len = 0;
    }
    if (!m_pVideoDecoder->init(codec, extra_len > 0 ? extra : NULL, extra_len, HW_DECODE_AUTO)) {
        log_print(LOG_ERROR, "%s, video decoder init failed\r\n", "needVideoRecodec");
        releaseVideoCodecs();
        return false;
    }
    m_pVideoDecoder->setCallback(onDecodedPicture, this);
    m_pVideoEncoder = new (std::nothrow) CVideoEncoder();
    if (m_pVideoEncoder == NULL) {
        log_print(LOG_ERROR, "%s, new video encoder failed\r\n", "needVideoRecodec");
        releaseVideoCodecs();
        return false;
    }
    VIDEO_ENC_PARAM p;
    memset(&p, 0, sizeof(p));
    // The encoder is given the source size and YUV420P; its AVFrame path accepts pictures of any
    // size and format.
    p.srcWidth = m_nSrcWidth.load();
    p.srcHeight = m_nSrcHeight.load();
    p.srcPixFmt = AV_PIX_FMT_YUV420P;
    p.codec = c->videoCodec;
    p.dstWidth = c->width;
    p.dstHeight = c->height;
    p.fps = c->fps;
    p.bitrate = c->videoBitrate;
    if (!m_pVideoEncoder->init(&p)) {
        log_print(LOG_ERROR, "%s, video encoder init failed\r\n", "needVideoRecodec");
        releaseVideoCodecs();
        return false;
    }
    m_pVideoEncoder->addCallback(onEncodedVideo, this);
    return true;
}

// Same chain for audio: onDecodedAudio feeds m_pAudioEncoder, whose frames reach onEncodedAudio.
// On failure both are released and false is returned.
bool CMediaProxy::openAudioTranscoder(const MEDIA_PROXY_CFG* c)
{
    int codec = m_nSrcAudioCodec.load();
    m_pAudioDecoder = new (std::nothrow) CAudioDecoder();
    if (m_pAudioDecoder == NULL) {
        log_print(LOG_ERROR, "%s, new audio decoder failed\r\n", "needAudioRecodec");
        return false;
    }
    // AAC without its AudioSpecificConfig cannot know of SBR or another
    // object type.
    uint8_t config[64];
    int config_len = codec == AUDIO_CODEC_AAC ? getAacConfig(config, sizeof(config)) : 0;
    if (!m_pAudioDecoder->init(audio_codec_to_avcodec_id(codec), m_nSrcSampleRate.load(), m_nSrcChannels.load(),
                               m_nSrcBits.load(), config_len > 0 ? config : NULL, config_len)) {
        log_print(LOG_ERROR, "%s, audio decoder init failed\r\n", "needAudioRecodec");
        releaseAudioCodecs();
        return false;
    }
    m_pAudioDecoder->setCallback(onDecodedAudio, this);
    m_pAudioEncoder = new (std::nothrow) CAudioEncoder();
    if (m_pAudioEncoder == NULL) {
        log_print(LOG_ERROR, "%s, new audio encoder failed\r\n", "needAudioRecodec");
        releaseAudioCodecs();
        return false;
    }
    AUDIO_ENC_PARAM p;
    memset(&p, 0, sizeof(p));
    // Decoded audio is described to the encoder as S16 at the source rate and channels; the target
    // codec, rate, channels and bit rate come from the decided configuration.
    p.srcSampleRate = m_nSrcSampleRate.load();
    p.srcChannels = m_nSrcChannels.load();
    p.srcSampleFmt = AV_SAMPLE_FMT_S16;
    p.codec = c->audioCodec;
    p.dstSampleRate = c->sampleRate;
    p.dstChannels = c->channels;
    p.bitrate = c->audioBitrate;
    p.dstSampleFmt = AV_SAMPLE_FMT_S16;
    if (!m_pAudioEncoder->init(&p)) {
        log_print(LOG_ERROR, "%s, audio encoder init failed\r\n", "needAudioRecodec");
        releaseAudioCodecs();
        return false;
    }
    m_pAudioEncoder->addCallback(onEncodedAudio, this);
    return true;
}

// Deleting NULL does nothing, so this serves both the partial failures in the open functions and
// the destructor.
void CMediaProxy::releaseVideoCodecs()
{
    delete m_pVideoDecoder;
    delete m_pVideoEncoder;
    m_pVideoDecoder = NULL;
    m_pVideoEncoder = NULL;
}

void CMediaProxy::releaseAudioCodecs()
{
    delete m_pAudioDecoder;
    delete m_pAudioEncoder;
    m_pAudioDecoder = NULL;
    m_pAudioEncoder = NULL;
}

void CMediaProxy::onDecodedPicture(AVFrame* picture, void* userdata)
{
    CMediaProxy* self = (CMediaProxy*)userdata;
    // The pts is the microsecond presentation time that onVideo handed to decode.
    // best_effort_timestamp stands in when pts is missing, and ENC_NO_TIMESTAMP when both are
    // missing.
    int64_t ts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    self->m_pVideoEncoder->encode(picture, ts == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP : ts);
}

void CMediaProxy::onDecodedAudio(AVFrame* frame, void* userdata)
{
    CMediaProxy* self = (CMediaProxy*)userdata;
    self->m_pAudioEncoder->encode(frame, frame->pts == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP : frame->pts);
}

void CMediaProxy::onEncodedVideo(uint8_t* data, int len, int param, int64_t ts, void* userdata)
{
    CMediaProxy* self = (CMediaProxy*)userdata;
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = MEDIA_TYPE_VIDEO;
    int codec = self->m_pVideoEncoder->getParams()->codec;
    // A zero param marks the encoder's parameter sets. Other packets are checked for a key picture
    // in the target codec, not the source's.
    f.flags = param == 0 ? MEDIA_FRAME_PARAM_SETS : (video_frame_is_key(codec, data, len, 0) ? MEDIA_FRAME_KEY : 0);
    // Output with no time takes the last source video time.
    f.dts_us = ts != ENC_NO_TIMESTAMP ? ts : self->m_nLastVideoDts;
    // Our encoder's parameter sets come before every key frame already.
    self->fanOut(&f, 0);
}

void CMediaProxy::onEncodedAudio(uint8_t* data, int len, int param, int64_t ts, void* userdata)
{
    CMediaProxy* self = (CMediaProxy*)userdata;
    MEDIA_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = data;
    f.len = len;
    f.type = MEDIA_TYPE_AUDIO;
    // A param above zero is taken as the frame's sample count; otherwise the encoder's frame size
    // is used.
    f.samples = param > 0 ? param : self->m_pAudioEncoder->getFrameSize();
    f.dts_us = ts != ENC_NO_TIMESTAMP ? ts : self->m_nLastDts;
    self->fanOut(&f, 0);
}

// ---------------------------------------------------------------------------
// Parameter sets and decoder configurations of the active client

// VPS (H.265), SPS and PPS with their start codes, as the stream carried
// them last (an RTSP description's, an RTMP sequence header's, or in-band);
// a set that does not fit is left out.
int CMediaProxy::getParameterSets(uint8_t* dst, int size)
{
    int codec = m_nSrcVideoCodec.load();
    if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
        return 0;
    }
    // param_store_block builds the block from what proxy_video_scan stored in m_Params.
    return param_store_block(&m_Params, codec, dst, size);
}

// Asks whichever client exists. RTMP passes the size in and the length back through len, and SRT
// yields a 2-byte config or nothing. getAudioAuxSDPLine holds m_pConnLock around this call.
int CMediaProxy::getAacConfig(uint8_t* dst, int size)
{
    int len = 0;
    if (m_pRtsp != NULL) {
        if (!m_pRtsp->get_aac_config(dst, size, &len)) {
            len = 0;
        }
    } else if (m_pRtmp != NULL) {
        len = size;
        if (!m_pRtmp->get_aac_config(dst, &len)) {
            len = 0;
        }
    } else if (m_pSrt != NULL && size >= 2) {
        len = m_pSrt->get_aac_config(dst) ? 2 : 0;
    }
    return len;
}

char* CMediaProxy::getVideoAuxSDPLine(int payloadType)
{
    // A transcoded stream is described by the encoder's own line. Otherwise MPEG-4 uses the RTSP
    // client's configuration, and H.264 or H.265 the stored parameter sets, which gives NULL while
    // none are stored.
    if (m_pVideoEncoder != NULL && m_nVideoRecodec.load() == RECODEC_TRANSCODE) {
        return m_pVideoEncoder->getAuxSDPLine(payloadType);
    }
    int codec = m_nSrcVideoCodec.load();
    if (codec == VIDEO_CODEC_MP4) {
        return getMP4AuxSDPLine(payloadType);
    }
    uint8_t sets[2048];
    int n = getParameterSets(sets, sizeof(sets));
    if (codec == VIDEO_CODEC_H264) {
        return n > 0 ? sdp_h264_fmtp(payloadType, sets, n) : NULL;
    }
    if (codec == VIDEO_CODEC_H265) {
        return n > 0 ? sdp_h265_fmtp(payloadType, sets, n) : NULL;
    }
    return NULL;
}

char* CMediaProxy::getMP4AuxSDPLine(int payloadType)
{
    uint8_t config[1024];
    int len = 0;
    // Held so that a reconnect cannot delete the RTSP client during the read.
    sys_os_lock_mutex(m_pConnLock);
    bool ok = m_pRtsp != NULL && m_pRtsp->get_mp4_config(config, sizeof(config), &len);
    sys_os_unlock_mutex(m_pConnLock);
    if (!ok) {
        log_print(LOG_ERROR, "%s, get_mp4_sdp_desc failed\r\n", "getMP4AuxSDPLine");
        return NULL;
    }
    return sdp_mpeg4_fmtp(payloadType, config, len);
}

char* CMediaProxy::getAudioAuxSDPLine(int payloadType)
{
    if (m_pAudioEncoder != NULL && m_nAudioRecodec.load() == RECODEC_TRANSCODE) {
        return m_pAudioEncoder->getAuxSDPLine(payloadType);
    }
    if (m_nSrcAudioCodec.load() != AUDIO_CODEC_AAC) {
        return NULL;
    }
    uint8_t config[64];
    sys_os_lock_mutex(m_pConnLock);
    int len = getAacConfig(config, sizeof(config));
    sys_os_unlock_mutex(m_pConnLock);
    if (len <= 0) {
        // Without a config from the client, a 2-byte one is synthesized from the source rate and
        // channels.
        aac_synth_config(m_nSrcSampleRate.load(), m_nSrcChannels.load(), config);
        len = 2;
    }
    return sdp_aac_fmtp(payloadType, config, len);
}
