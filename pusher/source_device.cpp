/*
 * Feeds a run from capture devices named by a device URL: a camera, screen or window for video,
 * and an audio input. init resolves the devices, initializes their capture objects and rewrites
 * the run's format to what the captures actually deliver, adding generated silence when audio was
 * asked for but none could be had. run fixes media time 0, starts the pipeline and registers
 * onVideo and onAudio as capture callbacks; these rebase capture timestamps onto the run and hand
 * frames to m_Pipe. At the run's stop the callbacks are removed before the pipeline stops.
 */
#include "pusher/source_device.h"

#include <string.h>

#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "capture/audio_capture.h"
#include "capture/screen_capture.h"
#include "capture/video_capture.h"
#include "capture/window_capture.h"
#include "media/frame_key.h"
#include "pusher/media_params.h"
#include "pusher/pusher_rua.h"
#include "pusher/session.h"

// Used when the configuration gives no positive frame rate.
static const double DEFAULT_FRAMERATE = 25.0;

CDeviceSource::CDeviceSource(const DEVICE_URL& url)
    : m_Device(url), m_pRua(NULL), m_pVideo(NULL), m_pAudio(NULL), m_nBaseUs(0), m_nVideoCodec(0),
      m_bWaitKey(true), m_nLastVideoUs(0)
{
    // m_Pipe stays zeroed until media_pipeline_start in run.
    memset((void*)&m_Pipe, 0, sizeof(m_Pipe));
}

CDeviceSource::~CDeviceSource()
{
    // uninit clears its pointers, so the uninit in media_session_free followed by this one
    // releases each capture once.
    uninit();
}

// The number of a device named in the device URL; a name that matches
// none takes the first device, as an index would.
static int resolve_index(int index, const char* name, int found, const char* what)
{
    // An explicit index wins; with index -1 and a name no device has (found -1) the result is 0.
    if (index >= 0) {
        return index;
    }
    if (found < 0) {
        log_print(LOG_WARN, "%s, no %s named %s, taking index 0\r\n", "media_device_parse_url", what, name);
        return 0;
    }
    return found;
}

static bool check_index(const char* who, int index, int nums)
{
    // An index equal to the device count is out of range: with 2 devices only 0 and 1 pass.
    if (index >= nums) {
        log_print(LOG_ERROR, "%s, index=%d, device nums=%d\r\n", who, index, nums);
        return false;
    }
    return true;
}

bool CDeviceSource::initVideo(PUSHER_RUA* rua)
{
    MEDIA_FORMAT* f = &rua->format;
    if (f->video_codec == VIDEO_CODEC_NONE) {
        f->video_codec = VIDEO_CODEC_H264;
    }
    // !(x > 0) also catches a NaN rate.
    if (!(f->framerate > 0)) {
        f->framerate = DEFAULT_FRAMERATE;
    }
    // One dimension 0 makes both 0: no size is requested, and the size comparison below is
    // skipped.
    if (f->width == 0 || f->height == 0) {
        f->width = f->height = 0;
    }
    const char* who;
    const char* what;
    switch (m_Device.video) {
    case DEVICE_VIDEO_CAMERA: {
        who = "media_device_video_init";
        what = "video";
        // The name is looked up only when no index is given; the 0 otherwise is ignored by
        // resolve_index.
        int found = m_Device.video_index < 0 ? CLVideoCapture::getDeviceIndex(m_Device.video_name) : 0;
        int index = resolve_index(m_Device.video_index, m_Device.video_name, found, "camera");
        if (!check_index(who, index, CLVideoCapture::getDeviceNums())) {
            return false;
        }
        m_pVideo = CLVideoCapture::getInstance(index);
        break;
    }
    case DEVICE_VIDEO_SCREEN:
        who = "media_device_screen_init";
        what = "screen";
        if (!check_index(who, m_Device.video_index, CLScreenCapture::getDeviceNums())) {
            return false;
        }
        m_pVideo = CLScreenCapture::getInstance(m_Device.video_index);
        break;
    default:
        who = "media_device_window_init";
        what = "window";
        // A window is taken by name only, without an index check.
        m_pVideo = CLWindowCapture::getInstance(m_Device.video_name);
        break;
    }
    if (m_pVideo == NULL) {
        log_print(LOG_ERROR, "%s, get %s capture object failed\r\n", who, what);
        return false;
    }
    if (!m_pVideo->initCapture(f->video_codec, f->width, f->height, f->video_bitrate, f->framerate)) {
        log_print(LOG_ERROR, "%s, init %s capture failed\r\n", who, what);
        m_pVideo->freeInstance();
        m_pVideo = NULL;
        return false;
    }
    // A capture another session started first keeps the settings it was
    // started with: announce what it really sends.
    if (m_pVideo->getCodec() != f->video_codec ||
        (f->width != 0 && (m_pVideo->getWidth() != f->width || m_pVideo->getHeight() != f->height))) {
        log_print(LOG_INFO, "%s, pusher %d: shared capture sends codec %d at %dx%d\r\n", who, rua->number,
                  m_pVideo->getCodec(), m_pVideo->getWidth(), m_pVideo->getHeight());
    }
    // From here the format holds what the capture delivers, and that is what the run announces.
    f->video_codec = m_pVideo->getCodec();
    f->width = m_pVideo->getWidth();
    f->height = m_pVideo->getHeight();
    f->framerate = m_pVideo->getFps();
    return true;
}

bool CDeviceSource::initAudio(PUSHER_RUA* rua)
{
    const char* who = "media_device_audio_init";
    int found = m_Device.audio_index < 0 ? CLAudioCapture::getDeviceIndex(m_Device.audio_name) : 0;
    int index = resolve_index(m_Device.audio_index, m_Device.audio_name, found, "audio input");
    if (!check_index(who, index, CLAudioCapture::getDeviceNums())) {
        return false;
    }
    MEDIA_FORMAT* f = &rua->format;
    // Audio is always requested as AAC, 44100 Hz, stereo, whatever the configuration names; the
    // actual values are read back after init.
    media_set_audio_params(f, AUDIO_CODEC_AAC, 44100, 2);
    m_pAudio = CLAudioCapture::getInstance(index);
    if (m_pAudio == NULL) {
        log_print(LOG_ERROR, "%s, get audio capture object failed\r\n", who);
        return false;
    }
    if (!m_pAudio->initCapture(f->audio_codec, f->samplerate, f->channels, f->audio_bitrate)) {
        log_print(LOG_ERROR, "%s, init audio capture failed\r\n", who);
        m_pAudio->freeInstance();
        m_pAudio = NULL;
        return false;
    }
    f->audio_codec = m_pAudio->getCodec();
    f->samplerate = m_pAudio->getSampleRate();
    f->channels = m_pAudio->getChannels();
    return true;
}

bool CDeviceSource::init(PUSHER_RUA* rua)
{
    m_pRua = rua;
    MEDIA_FORMAT* f = &rua->format;
    // Remembered before the bits are cleared below; it decides the silence case.
    bool audio_configured = (f->media & MEDIA_HAS_AUDIO) != 0;
    // The device URL names the media; the configuration only sets them.
    f->media &= ~(MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO | MEDIA_SILENT_AUDIO);
    // && skips initVideo for a URL without video; video and audio are tried independently.
    bool video = m_Device.video != DEVICE_VIDEO_NONE && initVideo(rua);
    bool audio = m_Device.audio && initAudio(rua);
    // What failed is not announced: a player would wait for it for ever.
    if (video) {
        f->media |= MEDIA_HAS_VIDEO;
    }
    if (audio) {
        f->media |= MEDIA_HAS_AUDIO;
    } else if (video && (audio_configured || m_Device.audio)) {
        // Audio asked for and none to be had: the session sends silence.
        f->media |= MEDIA_SILENT_AUDIO;
        media_set_audio_params(f, AUDIO_CODEC_AAC, 44100, 2);
    }
    // Kept for the key-frame test in onVideo.
    m_nVideoCodec = f->video_codec;
    // false makes media_session_create return SETUP_RETRY.
    return video || audio;
}

void CDeviceSource::uninit()
{
    if (m_pVideo != NULL) {
        m_pVideo->freeInstance();
        m_pVideo = NULL;
    }
    if (m_pAudio != NULL) {
        m_pAudio->freeInstance();
        m_pAudio = NULL;
    }
}

void CDeviceSource::onVideo(uint8_t* data, int len, int param, int64_t tsUs, void* userdata)
{
    CDeviceSource* self = (CDeviceSource*)userdata;
    int flags = 0;
    // param 0 marks parameter sets; any other frame is tested for a key frame with the run's
    // codec.
    if (param == 0) {
        flags = MEDIA_FRAME_PARAM_SETS;
    } else if (video_frame_is_key(self->m_nVideoCodec, data, len, 0)) {
        flags = MEDIA_FRAME_KEY;
    }
    // A subscriber that joined a running capture starts at a picture a
    // decoder can start from (parameter sets come right before one).
    if (self->m_bWaitKey) {
        if (flags == 0) {
            return;
        }
        self->m_bWaitKey = false;
    }
    if (tsUs == ENC_NO_TIMESTAMP) {
        tsUs = sys_os_get_us();
    }
    // A picture grabbed just before the run began counts from its start.
    int64_t t = tsUs - self->m_nBaseUs;
    // Media time never goes back: with m_nBaseUs 1000000, a frame stamped 990000 gives t -10000,
    // raised to the previous t (0 at the start).
    if (t < self->m_nLastVideoUs) {
        t = self->m_nLastVideoUs;
    }
    self->m_nLastVideoUs = t;
    MEDIA_FRAME fr;
    fr.data = data;
    fr.len = len;
    fr.type = MEDIA_TYPE_VIDEO;
    fr.flags = flags;
    fr.samples = 0;
    fr.dts_us = t;
    fr.pts_offset_us = 0;
    media_pipeline_put(&self->m_Pipe, &fr);
}

void CDeviceSource::onAudio(uint8_t* data, int len, int param, int64_t tsUs, void* userdata)
{
    CDeviceSource* self = (CDeviceSource*)userdata;
    // Sound recorded before the run began (the encoder's priming among it)
    // belongs to no picture of this run.
    if (tsUs == ENC_NO_TIMESTAMP || tsUs < self->m_nBaseUs) {
        return;
    }
    MEDIA_FRAME fr;
    fr.data = data;
    fr.len = len;
    fr.type = MEDIA_TYPE_AUDIO;
    fr.flags = 0;
    // The capture's param carries the frame's sample count.
    fr.samples = param;
    fr.dts_us = tsUs - self->m_nBaseUs;
    fr.pts_offset_us = 0;
    media_pipeline_put(&self->m_Pipe, &fr);
}

bool CDeviceSource::subscribe()
{
    const MEDIA_FORMAT* f = &m_pRua->format;
    bool ok = true;
    // Only media the format announces are subscribed; both are tried even when the first fails to
    // start.
    if (m_pVideo != NULL && (f->media & MEDIA_HAS_VIDEO)) {
        m_pVideo->addCallback(onVideo, this);
        if (!m_pVideo->startCapture()) {
            log_print(LOG_ERROR, "%s, pusher %d: video capture did not start\r\n", "media_device_thread",
                      m_pRua->number);
            ok = false;
        }
    }
    if (m_pAudio != NULL && (f->media & MEDIA_HAS_AUDIO)) {
        m_pAudio->addCallback(onAudio, this);
        if (!m_pAudio->startCapture()) {
            log_print(LOG_ERROR, "%s, pusher %d: audio capture did not start\r\n", "media_device_thread",
                      m_pRua->number);
            ok = false;
        }
    }
    return ok;
}

void CDeviceSource::unsubscribe()
{
    // Each removal waits for a delivery in progress: no frame of this
    // session is handed over after it.
    if (m_pVideo != NULL) {
        m_pVideo->delCallback(onVideo, this);
    }
    if (m_pAudio != NULL) {
        m_pAudio->delCallback(onAudio, this);
    }
}

int CDeviceSource::run(PUSHER_RUA* rua)
{
    log_print(LOG_DEBUG, "%s, enter ...\r\n", "media_device_thread");
    m_pRua = rua;
    m_bWaitKey = true;
    // Per-run state is reset so a later run again waits for a key frame and counts from its own
    // start.
    m_nLastVideoUs = 0;
    m_nBaseUs = sys_os_get_us();
    // Media time 0 is now, for captured frames and generated silence alike.
    media_clock_deadline(&rua->clock, 0, m_nBaseUs);
    // The pipeline runs before subscribe, so the first callback finds it started.
    if (!media_pipeline_start(&m_Pipe, rua, MEDIA_LIVE_QUEUE_UNITS)) {
        media_commit_reconn(rua);
        return RUN_FAILED;
    }
    if (!subscribe()) {
        // media_commit_reconn sets the stop, so the wait below returns at once and the run tears
        // down as RUN_FAILED.
        media_commit_reconn(rua);
    }
    stop_event_wait_until(&rua->life.stop, INT64_MAX);
    // Callbacks are removed before the pipeline stops, so no frame is put into a stopped pipeline.
    unsubscribe();
    media_pipeline_stop(&m_Pipe);
    if (m_Pipe.dropped.load() > 0) {
        log_print(LOG_INFO, "%s, pusher %d: %u frames dropped (destination too slow)\r\n", "media_device_thread",
                  rua->number, m_Pipe.dropped.load());
    }
    log_print(LOG_DEBUG, "%s, exit ...\r\n", "media_device_thread");
    // Never RUN_FINISHED: a device run ends only at its stop or a failure, and media_run then
    // aborts the channel before closing it.
    return rua->life.failed.load() ? RUN_FAILED : RUN_STOPPED;
}
