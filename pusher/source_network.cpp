/*
 * Publishes a network source through a media proxy. init builds the proxy configuration from the
 * pusher's settings, acquires the proxy by its key, and waits until the proxy has described its
 * media and decided how each medium passes on. It then settles the session format from the proxy's
 * output. run starts the pipeline, subscribes onFrame and blocks until the session stops; onFrame,
 * on the proxy's thread, filters each frame, passes it through the live gate and queues the
 * result. uninit releases the proxy under the same key.
 */
#include "pusher/source_network.h"

#include <stdio.h>
#include <string.h>

#include "app/config.h"
#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "proxy/proxy_registry.h"
#include "pusher/media_params.h"
#include "pusher/pusher_rua.h"
#include "pusher/session.h"

// The poll interval while waiting for the proxy, 20 ms.
static const int64_t POLL_US = 20000;

void media_proxy_cfg_from_pusher(const PUSHER_CFG* cfg, MEDIA_PROXY_CFG* out)
{
    // Zeroed first, so fields that the pusher leaves out stay 0 in the configuration and in the
    // key made from it.
    memset(out, 0, sizeof(*out));
    snprintf(out->url, sizeof(out->url), "%s", cfg->srcurl);
    out->transport = PROXY_TRANSPORT_TCP;
    // Output is requested only when the pusher configures video or audio, and each medium's
    // settings are copied only when its flag is set.
    if (cfg->flags & (PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO)) {
        out->flags |= PROXY_CFG_OUTPUT;
    }
    if (cfg->flags & PUSHER_CFG_VIDEO) {
        out->mediaFlags |= PROXY_MEDIA_VIDEO;
        out->videoCodec = cfg->video.codec;
        out->width = cfg->video.width;
        out->height = cfg->video.height;
        out->fps = cfg->video.framerate;
        out->videoBitrate = cfg->video.bitrate;
    }
    if (cfg->flags & PUSHER_CFG_AUDIO) {
        out->mediaFlags |= PROXY_MEDIA_AUDIO;
        out->audioCodec = cfg->audio.codec;
        out->sampleRate = cfg->audio.samplerate;
        out->channels = cfg->audio.channels;
        out->audioBitrate = cfg->audio.bitrate;
    }
    // The key is computed last, from the completed configuration.
    media_proxy_make_key(out, out->key, sizeof(out->key));
}

CNetworkSource::CNetworkSource() : m_pRua(NULL), m_pProxy(NULL), m_nMedia(0)
{
    m_szKey[0] = '\0';
    memset(&m_Gate, 0, sizeof(m_Gate));
}

CNetworkSource::~CNetworkSource()
{
    uninit();
}

bool CNetworkSource::stopping(PUSHER_RUA* rua) const
{
    return rua_stopping(rua) || (rua->quit != NULL && stop_event_is_set(rua->quit));
}

bool CNetworkSource::init(PUSHER_RUA* rua)
{
    m_pRua = rua;
    // No proxy is made here; run then fails, because m_pProxy is NULL.
    if (!media_format_video(&rua->format) && !media_format_audio(&rua->format)) {
        // No video or audio element: nothing to publish, whatever the source has.
        return true;
    }
    MEDIA_PROXY_CFG cfg;
    media_proxy_cfg_from_pusher(rua->cfg, &cfg);
    // The key is kept for uninit, which releases the proxy under it.
    snprintf(m_szKey, sizeof(m_szKey), "%s", cfg.key);
    m_pProxy = get_media_proxy(m_szKey, &cfg);
    // The local copy, which holds the source URL, is wiped once the proxy has been obtained.
    explicit_bzero(&cfg, sizeof(cfg));
    if (m_pProxy == NULL) {
        log_print(LOG_ERROR, "%s, malloc media proxy failed\r\n", "media_proxy_init");
        return false;
    }
    // A failed or stopped wait fails init, and the proxy stays held until uninit.
    if (!waitForMedia(rua)) {
        return false;
    }
    settleFormat(rua);
    return true;
}

// Until the proxy knows the source's media and has decided, for each, how
// it passes on. Bounded: a source that never describes itself makes the
// session fail and start again later, and the stop ends the wait at once.
bool CNetworkSource::waitForMedia(PUSHER_RUA* rua)
{
    // begin bounds the wait for a description. ready_at, set on the first ready poll, bounds both
    // the wait for a second medium and the wait for decisions.
    const int64_t begin = sys_os_get_us();
    int64_t ready_at = 0;
    for (;;) {
        if (stopping(rua)) {
            return false;
        }
        int64_t now = sys_os_get_us();
        if (!m_pProxy->isReady()) {
            if (now - begin >= (int64_t)NET_MEDIA_WAIT_MS * 1000) {
                log_print(LOG_ERROR, "%s, pusher %d: %s did not describe its media within %d s\r\n",
                          "media_proxy_thread", rua->number, rua->src_shown, NET_MEDIA_WAIT_MS / 1000);
                return false;
            }
        } else {
            if (ready_at == 0) {
                ready_at = now;
            }
            int media = m_pProxy->media();
            bool both = (media & PROXY_MEDIA_VIDEO) && (media & PROXY_MEDIA_AUDIO);
            // A source that has shown one medium may still show the other, unless the proxy
            // describes everything at once or NET_SECOND_MEDIUM_WAIT_MS has passed since it became
            // ready.
            bool may_show_more = !both && !m_pProxy->describesAtOnce() &&
                                 now - ready_at < (int64_t)NET_SECOND_MEDIUM_WAIT_MS * 1000;
            bool video_open = (media & PROXY_MEDIA_VIDEO) && m_pProxy->videoRecodec() == RECODEC_UNDECIDED;
            bool audio_open = (media & PROXY_MEDIA_AUDIO) && m_pProxy->audioRecodec() == RECODEC_UNDECIDED;
            // The wait ends when no second medium is expected and every known medium has a
            // decision.
            if (!may_show_more && !video_open && !audio_open) {
                return true;
            }
            if (now - ready_at >= (int64_t)NET_DECISION_WAIT_MS * 1000) {
                // At the decision deadline a medium counts only if it is present and decided; with
                // at least one such medium, the other is left out.
                bool video_done = (media & PROXY_MEDIA_VIDEO) && !video_open;
                bool audio_done = (media & PROXY_MEDIA_AUDIO) && !audio_open;
                if (!video_done && !audio_done) {
                    log_print(LOG_ERROR, "%s, pusher %d: %s sent no usable frames within %d s\r\n",
                              "media_proxy_thread", rua->number, rua->src_shown, NET_DECISION_WAIT_MS / 1000);
                    return false;
                }
                log_print(LOG_WARN, "%s, pusher %d: %s sent no %s frames, published without\r\n",
                          "media_proxy_thread", rua->number, rua->src_shown, video_open ? "video" : "audio");
                return true;
            }
        }
        // Sleeps one poll interval, or less if the session stops; the next pass sees the stop.
        stop_event_wait_until(&rua->life.stop, now + POLL_US);
    }
}

// From here on the source decides which media are published; the pusher's
// video and audio elements chose the output settings, and an audio element
// without source audio asks for silence.
void CNetworkSource::settleFormat(PUSHER_RUA* rua)
{
    PROXY_OUTPUT o;
    m_pProxy->getOutput(&o);
    MEDIA_FORMAT* f = &rua->format;
    bool audio_asked = (f->media & MEDIA_HAS_AUDIO) != 0;
    // The three media bits are rebuilt from the proxy's output; other bits, such as metadata, are
    // kept.
    f->media &= ~(MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO | MEDIA_SILENT_AUDIO);
    // A medium is published only when the proxy has it and has decided how it passes on.
    if ((o.media & PROXY_MEDIA_VIDEO) && o.videoRecodec != RECODEC_UNDECIDED) {
        f->media |= MEDIA_HAS_VIDEO;
        // What the frames are, which is what was asked unless the
        // transcoder could not be set up.
        f->video_codec = o.videoCodec;
        f->width = o.width;
        f->height = o.height;
        f->framerate = o.fps;
    }
    if ((o.media & PROXY_MEDIA_AUDIO) && o.audioRecodec != RECODEC_UNDECIDED) {
        f->media |= MEDIA_HAS_AUDIO;
        f->audio_codec = o.audioCodec;
        f->samplerate = o.sampleRate;
        f->channels = o.channels;
    } else if (audio_asked) {
        f->media |= MEDIA_SILENT_AUDIO;  // the configured settings stay
    }
    if (media_format_audio(f)) {
        media_set_audio_params(f, AUDIO_CODEC_AAC, 44100, 2);
    }
    log_print(LOG_INFO, "%s, pusher %d: video %s codec %d %dx%d, audio %s codec %d %d Hz %d ch\r\n",
              "media_proxy_thread", rua->number,
              !(f->media & MEDIA_HAS_VIDEO) ? "none" : (o.videoRecodec == RECODEC_TRANSCODE ? "transcoded" : "passed"),
              f->video_codec, f->width, f->height,
              (f->media & MEDIA_SILENT_AUDIO)
                  ? "silent"
                  : (!(f->media & MEDIA_HAS_AUDIO) ? "none"
                                                   : (o.audioRecodec == RECODEC_TRANSCODE ? "transcoded" : "passed")),
              f->audio_codec, f->samplerate, f->channels);
}

int CNetworkSource::run(PUSHER_RUA* rua)
{
    log_print(LOG_DEBUG, "%s, enter ...\r\n", "media_proxy_thread");
    m_pRua = rua;
    // The format is read once per run, and onFrame filters frames by this copy.
    m_nMedia = rua->format.media;
    bool silent = (m_nMedia & MEDIA_SILENT_AUDIO) != 0;
    // A missing proxy, or a gate that cannot start, calls media_commit_reconn and fails the run.
    if (m_pProxy == NULL || !live_gate_init(&m_Gate, (m_nMedia & MEDIA_HAS_VIDEO) != 0, silent, sys_os_get_us())) {
        log_print(LOG_ERROR, "%s, proxy object is null\r\n", "media_proxy_send");
        media_commit_reconn(rua);
        return RUN_FAILED;
    }
    if (!media_pipeline_start(&m_Pipe, rua, NET_QUEUE_UNITS)) {
        live_gate_free(&m_Gate);
        media_commit_reconn(rua);
        return RUN_FAILED;
    }
    // The session's clock begins with its pipeline: silence is due from now.
    m_Gate.start_us = sys_os_get_us();
    m_pProxy->addCallback(onFrame, this);
    // Blocks the session thread until stop; frames flow in onFrame on the proxy's thread.
    stop_event_wait_until(&rua->life.stop, INT64_MAX);
    // No frame reaches the session once this returns.
    m_pProxy->delCallback(onFrame, this);
    // The pipeline is stopped only after onFrame is unsubscribed, so no frame is put into a
    // stopped pipeline.
    media_pipeline_stop(&m_Pipe);
    uint32_t dropped = m_Pipe.dropped.load();
    if (dropped > 0) {
        log_print(LOG_INFO, "%s, pusher %d: %u frames dropped (queues full)\r\n", "media_proxy_send", rua->number,
                  dropped);
    }
    live_gate_free(&m_Gate);
    log_print(LOG_DEBUG, "%s, exit ...\r\n", "media_proxy_thread");
    // A stop set by a failure reports RUN_FAILED, and any other stop reports RUN_STOPPED.
    return rua->life.failed.load() ? RUN_FAILED : RUN_STOPPED;
}

// On the proxy's thread, one frame at a time (the proxy's subscriber lock).
void CNetworkSource::onFrame(const MEDIA_FRAME* in, void* userdata)
{
    CNetworkSource* self = (CNetworkSource*)userdata;
    static const int WANTED[] = {MEDIA_HAS_VIDEO, MEDIA_HAS_AUDIO, MEDIA_HAS_METADATA};
    // Out-of-range types are rejected before WANTED is indexed by type, and types the settled
    // format lacks are dropped.
    if (in->type < 0 || in->type > MEDIA_TYPE_METADATA || !(self->m_nMedia & WANTED[in->type])) {
        return;
    }
    MEDIA_FRAME out[2];
    // The gate returns how many frames to queue, up to the two that out holds.
    int n = live_gate_pass(&self->m_Gate, in, sys_os_get_us(), out);
    for (int i = 0; i < n; i++) {
        // When a queue is full the frame is lost, and the gate is told which medium lost one.
        if (!media_pipeline_put(&self->m_Pipe, &out[i])) {
            live_gate_lost(&self->m_Gate, out[i].type);
        }
    }
}

void CNetworkSource::uninit()
{
    if (m_pProxy != NULL) {
        // m_pProxy is cleared, so a second uninit, such as the destructor's, does not release
        // again.
        free_media_proxy(m_szKey);
        m_pProxy = NULL;
    }
    explicit_bzero(m_szKey, sizeof(m_szKey));
}
