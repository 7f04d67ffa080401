#include "pusher/media_pipeline.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include "base/hqueue.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "pusher/media_rtmp.h"
#include "pusher/media_srt.h"
#include "pusher/session.h"

// Sleeps of a paced sender are cut into slices so that a session stop is
// not held up by a long frame interval.
static const int64_t PACE_SLICE_US = 100000;
static const int STOP_POLL_US = 10000;
static const int AUX_POLL_US = 100000;
static const int SILENCE_QUEUE_UNITS = 10;
// Metadata interval when the session has no frame rate.
static const int64_t DEFAULT_META_INTERVAL_US = 40000;

// Raw AAC-LC frames that decode to 1024 samples of silence: a channel pair
// element for stereo, a single channel element for mono (a decoder given a
// pair on a mono track switches to stereo output).
static const uint8_t AAC_SILENT_STEREO[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
static const uint8_t AAC_SILENT_MONO[4] = {0x01, 0x40, 0x20, 0x07};
// G.711 code words of the zero level (ITU-T G.711 tables 1a/2a); byte 0
// would be a full-scale offset.
static const uint8_t ALAW_SILENCE = 0xD5;
static const uint8_t ULAW_SILENCE = 0xFF;

// ---------------------------------------------------------------------------
// Pacing

int64_t media_pace_step(MEDIA_PACE* pace, int64_t interval_us, uint32_t now_ms)
{
    if (interval_us <= 0) {
        return 0;
    }
    if (!pace->started) {
        pace->started = 1;
        pace->debt_us = interval_us;
        pace->last_ms = now_ms;
        return pace->debt_us;
    }
    // The elapsed time includes the previous sleep, so the debt settles on
    // one frame per interval.
    uint32_t elapsed_ms = now_ms - pace->last_ms;
    pace->last_ms = now_ms;
    pace->debt_us += interval_us - (int64_t)elapsed_ms * 1000;
    if (pace->debt_us > 999) {
        return pace->debt_us;
    }
    pace->debt_us = 0;
    return 0;
}

int64_t media_video_interval_us(double framerate)
{
    if (!(framerate > 0)) {
        return 0;
    }
    double us = 1000000.0 / framerate;
    // A nonsensical rate must not turn into an hour-long sleep.
    if (us > 10000000.0) {
        us = 10000000.0;
    }
    return (int64_t)us;
}

int64_t media_audio_interval_us(int samples, int rate)
{
    if (samples <= 0 || rate <= 0) {
        return 0;
    }
    return (int64_t)samples * 1000000 / rate;
}

static void media_pace_sleep(PUSHER_RUA* rua, int64_t us)
{
    while (us > 0 && rua_running(rua)) {
        int64_t step = us > PACE_SLICE_US ? PACE_SLICE_US : us;
        usleep((useconds_t)step);
        us -= step;
    }
}

// ---------------------------------------------------------------------------
// Transmitters

static int video_tx_rtmp(PUSHER_RUA* rua, PUSHER_FRAME* f, int)
{
    // Stamped at send time; two frames sent within one millisecond (a sender
    // catching up) would share a decode time, which players refuse.
    uint32_t ts = sys_os_get_ms() - rua->rtmp_base_ms;
    if ((int32_t)(ts - rua->rtmp_video_ts) <= 0) {
        ts = rua->rtmp_video_ts + 1;
    }
    rua->rtmp_video_ts = ts;
    sys_os_lock_mutex(rua->rtmp_mutex);
    int ret = rtmp_video_tx(rua, f->data, f->len, ts, f->pts_offset);
    sys_os_unlock_mutex(rua->rtmp_mutex);
    return ret;
}

static int video_tx_srt(PUSHER_RUA* rua, PUSHER_FRAME* f, int)
{
    return srt_video_tx(rua, f->data, f->len, f->pts_offset);
}

// RTMP audio time follows the samples sent, so the first frame of a file
// carries the duration of one frame; without a sample count the clock
// since the channel opened is used.
static uint32_t rtmp_audio_stamp(PUSHER_RUA* rua, const PUSHER_FRAME* f, int rate)
{
    if (f->samples > 0 && rate > 0) {
        rua->audio_ts += (double)f->samples * 1000.0 / rate;
    } else {
        rua->audio_ts = (double)(uint32_t)(sys_os_get_ms() - rua->rtmp_base_ms);
    }
    return (uint32_t)(uint64_t)rua->audio_ts;
}

static int audio_tx_rtmp_aac(PUSHER_RUA* rua, PUSHER_FRAME* f, int rate)
{
    uint32_t ts = rtmp_audio_stamp(rua, f, rate);
    sys_os_lock_mutex(rua->rtmp_mutex);
    int ret = rtmp_aac_audio_tx(rua, f->data, f->len, ts);
    sys_os_unlock_mutex(rua->rtmp_mutex);
    return ret;
}

static int audio_tx_rtmp_g711(PUSHER_RUA* rua, PUSHER_FRAME* f, int rate)
{
    uint32_t ts = rtmp_audio_stamp(rua, f, rate);
    sys_os_lock_mutex(rua->rtmp_mutex);
    int ret = rtmp_send_audio(rua, f->data, f->len, ts);
    sys_os_unlock_mutex(rua->rtmp_mutex);
    return ret;
}

static int audio_tx_srt(PUSHER_RUA* rua, PUSHER_FRAME* f, int)
{
    return srt_audio_tx(rua, f->data, f->len);
}

MEDIA_TX_FN media_video_tx_select(const PUSHER_RUA* rua)
{
    uint8_t state = rua->state.load();
    int codec = rua->video_codec;
    if (state & RUA_STATE_RTMP) {
        if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265) {
            return video_tx_rtmp;
        }
    } else if (state & RUA_STATE_SRT) {
        if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_MP4 || codec == VIDEO_CODEC_H265) {
            return video_tx_srt;
        }
    }
    // RTP packetizers for RTSP destinations are not part of this build.
    return NULL;
}

MEDIA_TX_FN media_audio_tx_select(const PUSHER_RUA* rua)
{
    uint8_t state = rua->state.load();
    int codec = rua->audio_codec;
    if (state & RUA_STATE_RTMP) {
        if (codec == AUDIO_CODEC_AAC) {
            return audio_tx_rtmp_aac;
        }
        if (codec == AUDIO_CODEC_G711A || codec == AUDIO_CODEC_G711U) {
            return audio_tx_rtmp_g711;
        }
    } else if (state & RUA_STATE_SRT) {
        if (codec == AUDIO_CODEC_AAC) {
            return audio_tx_srt;
        }
    }
    return NULL;
}

MEDIA_TX_FN media_metadata_tx_select(const PUSHER_RUA*)
{
    // Metadata travels only as an RTP track of an RTSP destination; the RTSP
    // channel does not exist in this build, so no transmitter is available.
    return NULL;
}

// ---------------------------------------------------------------------------
// Queues and senders

int media_put_stop_marker(HQUEUE* queue)
{
    PUSHER_FRAME marker;
    memset(&marker, 0, sizeof(marker));
    return hqBufPut(queue, &marker);
}

void media_clear_queue(HQUEUE* queue)
{
    if (queue == NULL) {
        return;
    }
    PUSHER_FRAME f;
    // Queues block on an empty get: look before taking.
    while (!hqBufIsEmpty(queue)) {
        if (hqBufGet(queue, &f) == 0) {
            log_print(LOG_ERROR, "%s, hqBufGet failed\r\n", "media_clear_queue");
            break;
        }
        free(f.buf);
    }
}

void media_sender_loop(PUSHER_RUA* rua, const MEDIA_SENDER* sender)
{
    HQUEUE* queue = sender->queue->load();
    MEDIA_PACE pace;
    memset(&pace, 0, sizeof(pace));
    int result = -1;  // a destination without transmitter fails at the first frame

    while (rua_running(rua)) {
        PUSHER_FRAME f;
        if (sender->generate) {
            // Nothing else is queued for a generator: an entry is the stop
            // request of media_metadata_stop.
            if (!hqBufIsEmpty(queue)) {
                if (hqBufGet(queue, &f) == 0 || f.buf == NULL) {
                    break;
                }
                free(f.buf);
                continue;
            }
            if (!media_build_event(rua, &f)) {
                break;
            }
        } else {
            if (hqBufGet(queue, &f) == 0) {
                log_print(LOG_ERROR, "%s, hqBufGet failed\r\n", sender->name);
                break;
            }
            if (f.buf == NULL) {
                break;  // stop marker
            }
        }

        if (sender->tx != NULL) {
            result = sender->tx(rua, &f, sender->rate);
        }
        free(f.buf);
        if (result < 0) {
            media_commit_reconn(rua);
            break;
        }
        if (f.pace) {
            int64_t interval = sender->rate > 0 ? media_audio_interval_us(f.samples, sender->rate)
                                                : sender->interval_us;
            int64_t us = media_pace_step(&pace, interval, sys_os_get_ms());
            media_pace_sleep(rua, us);
        }
    }
    // Draining releases a producer blocked on a full queue.
    media_clear_queue(queue);
}

// Whether the session relays metadata documents of its source instead of
// generating events: only a network source pulled over RTSP with a metadata
// track has any, and network sources cannot feed a session in this build.
static bool media_metadata_relay(const PUSHER_RUA*)
{
    return false;
}

void media_sender_setup(PUSHER_RUA* rua, int kind, MEDIA_SENDER* out)
{
    memset(out, 0, sizeof(*out));
    switch (kind) {
    case MEDIA_KIND_VIDEO:
        out->name = "media_video_thread";
        out->queue = &rua->video_queue;
        out->thread = &rua->video_thread;
        out->tx = media_video_tx_select(rua);
        out->interval_us = media_video_interval_us(rua->framerate);
        break;
    case MEDIA_KIND_AUDIO:
        out->name = "media_audio_thread";
        out->queue = &rua->audio_queue;
        out->thread = &rua->audio_thread;
        out->tx = media_audio_tx_select(rua);
        out->rate = rua->samplerate;
        break;
    default:
        out->name = "media_metadata_thread";
        out->queue = &rua->meta_queue;
        out->thread = &rua->meta_thread;
        out->tx = media_metadata_tx_select(rua);
        out->interval_us =
            rua->framerate > 0 ? media_video_interval_us(rua->framerate) : DEFAULT_META_INTERVAL_US;
        out->generate = media_metadata_relay(rua) ? 0 : 1;
        break;
    }
}

static void* media_sender_run(void* arg, int kind)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    MEDIA_SENDER s;
    media_sender_setup(rua, kind, &s);
    media_sender_loop(rua, &s);
    log_print(LOG_DEBUG, "%s, exit\r\n", s.name);
    // The stopper deletes the queue and the session may be freed once this
    // reads 0: nothing of the session is touched after it.
    s.thread->store(0);
    return NULL;
}

void* media_video_thread(void* rua)
{
    return media_sender_run(rua, MEDIA_KIND_VIDEO);
}

void* media_audio_thread(void* rua)
{
    return media_sender_run(rua, MEDIA_KIND_AUDIO);
}

void* media_metadata_thread(void* rua)
{
    return media_sender_run(rua, MEDIA_KIND_METADATA);
}

bool media_start_thread(std::atomic<pthread_t>* field, void* (*entry)(void*), void* arg)
{
    // Nonzero before the thread can run, so a waiter never misses it; a
    // thread that ends before the real id is stored keeps its 0.
    const pthread_t starting = pthread_self();
    field->store(starting);
    pthread_t tid = sys_os_create_thread(entry, arg);
    if (tid == 0) {
        field->store(0);
        return false;
    }
    pthread_t expected = starting;
    field->compare_exchange_strong(expected, tid);
    return true;
}

static bool media_sender_start(PUSHER_RUA* rua, std::atomic<HQUEUE*>* queue, std::atomic<pthread_t>* thread,
                               void* (*entry)(void*), int unit_num, int flags)
{
    if (queue->load() != NULL) {
        return true;
    }
    HQUEUE* q = hqCreate((unsigned)unit_num, sizeof(PUSHER_FRAME), (unsigned)flags);
    if (q == NULL) {
        log_print(LOG_ERROR, "%s, hqCreate failed\r\n", "media_queue_init");
        return false;
    }
    queue->store(q);
    if (!media_start_thread(thread, entry, rua)) {
        queue->store(NULL);
        hqDelete(q);
        return false;
    }
    return true;
}

void media_queue_init(PUSHER_RUA* rua, int unit_num, int flags)
{
    uint8_t media = rua->media.load();
    uint8_t src_kind = rua->src_kind.load();
    if (media & RUA_MEDIA_VIDEO) {
        media_sender_start(rua, &rua->video_queue, &rua->video_thread, media_video_thread, unit_num, flags);
    }
    if (media & RUA_MEDIA_AUDIO) {
        media_sender_start(rua, &rua->audio_queue, &rua->audio_thread, media_audio_thread, unit_num, flags);
    } else if (src_kind & RUA_SRC_SILENT_AUDIO) {
        // The silence feeder makes frames as fast as the queue takes them; a
        // short queue keeps the silence sent after the source ended short.
        media_sender_start(rua, &rua->audio_queue, &rua->audio_thread, media_audio_thread,
                           unit_num < SILENCE_QUEUE_UNITS ? unit_num : SILENCE_QUEUE_UNITS, flags | HQ_PUT_WAIT);
    }
    if (media & RUA_MEDIA_METADATA) {
        media_sender_start(rua, &rua->meta_queue, &rua->meta_thread, media_metadata_thread, unit_num, flags);
    }
}

static void media_sender_stop(std::atomic<HQUEUE*>* queue, std::atomic<pthread_t>* thread)
{
    HQUEUE* q = queue->load();
    bool marked = false;
    while (thread->load() != 0) {
        // A live queue refuses a put when full; the marker then goes in once
        // the sender has taken a frame.
        if (q != NULL && !marked) {
            marked = media_put_stop_marker(q) != 0;
        }
        if (thread->load() == 0) {
            break;
        }
        usleep(STOP_POLL_US);
    }
    if (q != NULL) {
        media_clear_queue(q);
        queue->store(NULL);
        hqDelete(q);
    }
}

void media_video_stop(PUSHER_RUA* rua)
{
    media_sender_stop(&rua->video_queue, &rua->video_thread);
}

void media_audio_stop(PUSHER_RUA* rua)
{
    media_sender_stop(&rua->audio_queue, &rua->audio_thread);
}

void media_metadata_stop(PUSHER_RUA* rua)
{
    media_sender_stop(&rua->meta_queue, &rua->meta_thread);
}

// ---------------------------------------------------------------------------
// Hand-over

static void media_queue_frame(PUSHER_RUA* rua, HQUEUE* queue, const std::atomic<pthread_t>& sender,
                              const uint8_t* data, int len, int samples, int pace, int pts_offset,
                              int headroom)
{
    if (data == NULL || len == 0) {
        media_put_stop_marker(queue);
        return;
    }
    if (len < 0 || queue == NULL || !rua_running(rua) || sender.load() == 0) {
        return;
    }
    uint8_t* buf = (uint8_t*)malloc((size_t)len + (size_t)headroom);
    if (buf == NULL) {
        return;
    }
    memcpy(buf + headroom, data, (size_t)len);

    PUSHER_FRAME f;
    f.buf = buf;
    f.data = buf + headroom;
    f.len = len;
    f.samples = samples;
    f.pace = pace;
    f.pts_offset = pts_offset;
    if (hqBufPut(queue, &f) == 0) {
        free(buf);  // a live queue is full: the newest frame is dropped
    }
}

void media_video_callback(uint8_t* data, int len, int, void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    media_queue_frame(rua, rua->video_queue.load(), rua->video_thread, data, len, 0, 0, 0, FRAME_HEADROOM);
}

void media_audio_callback(uint8_t* data, int len, int samples, void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    media_queue_frame(rua, rua->audio_queue.load(), rua->audio_thread, data, len, samples, 0, 0,
                      FRAME_HEADROOM);
}

void media_file_callback(uint8_t* data, int len, int type, int samples, int param, int pts_offset,
                         void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    uint8_t media = rua->media.load();
    // Parameter-set blocks (param 0) go out at once with their key frame.
    int pace = param ? 1 : 0;
    if (type == 0) {
        if (media & RUA_MEDIA_VIDEO) {
            media_queue_frame(rua, rua->video_queue.load(), rua->video_thread, data, len, 0, pace, pts_offset,
                              FRAME_HEADROOM);
        }
    } else if (type == 1) {
        if (media & RUA_MEDIA_AUDIO) {
            media_queue_frame(rua, rua->audio_queue.load(), rua->audio_thread, data, len, samples, pace, 0,
                              FRAME_HEADROOM);
        }
    }
}

void media_proxy_callback(uint8_t* data, int len, int type, void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    uint8_t media = rua->media.load();
    if (type == 0) {
        if (media & RUA_MEDIA_VIDEO) {
            media_queue_frame(rua, rua->video_queue.load(), rua->video_thread, data, len, 0, 0, 0, FRAME_HEADROOM);
        }
    } else if (type == 1) {
        if (media & RUA_MEDIA_AUDIO) {
            media_queue_frame(rua, rua->audio_queue.load(), rua->audio_thread, data, len, 0, 0, 0, FRAME_HEADROOM);
        }
    } else if (type == 2) {
        if (media & RUA_MEDIA_METADATA) {
            media_queue_frame(rua, rua->meta_queue.load(), rua->meta_thread, data, len, 0, 0, 0, META_HEADROOM);
        }
    }
}

// ---------------------------------------------------------------------------
// Generated media

int media_build_silence(int codec, int channels, uint8_t* out)
{
    if (codec == AUDIO_CODEC_G711A || codec == AUDIO_CODEC_G711U) {
        int n = (channels > 0 ? channels : 1) * MEDIA_SILENCE_SAMPLES;
        if (n > MEDIA_SILENCE_MAX_BYTES) {
            n = MEDIA_SILENCE_MAX_BYTES;
        }
        memset(out, codec == AUDIO_CODEC_G711A ? ALAW_SILENCE : ULAW_SILENCE, (size_t)n);
        return n;
    }
    if (codec == AUDIO_CODEC_AAC) {
        if (channels == 1) {
            memcpy(out, AAC_SILENT_MONO, sizeof(AAC_SILENT_MONO));
            return (int)sizeof(AAC_SILENT_MONO);
        }
        memcpy(out, AAC_SILENT_STEREO, sizeof(AAC_SILENT_STEREO));
        return (int)sizeof(AAC_SILENT_STEREO);
    }
    return 0;
}

void* media_silent_audio_thread(void* arg)
{
    PUSHER_RUA* rua = (PUSHER_RUA*)arg;
    log_print(LOG_DEBUG, "%s, enter\r\n", "media_silent_audio_thread");

    media_sender_start(rua, &rua->audio_queue, &rua->audio_thread, media_audio_thread, SILENCE_QUEUE_UNITS,
                       HQ_GET_WAIT | HQ_PUT_WAIT);

    uint8_t frame[MEDIA_SILENCE_MAX_BYTES];
    int len = media_build_silence(rua->audio_codec, rua->channels, frame);

    while (rua_running(rua) && !(rua->src_kind.load() & RUA_SRC_GEN_STOP)) {
        if (len > 0) {
            // The put waits while the queue is full: the audio sender's pacing
            // sets the rate.
            media_queue_frame(rua, rua->audio_queue.load(), rua->audio_thread, frame, len, MEDIA_SILENCE_SAMPLES,
                              1, 0, FRAME_HEADROOM);
            usleep(1000);
        } else {
            usleep(STOP_POLL_US);  // no silence for this codec: only wait for the stop
        }
    }

    media_audio_stop(rua);
    log_print(LOG_DEBUG, "%s, exit\r\n", "media_silent_audio_thread");
    rua->aux_thread.store(0);
    return NULL;
}

void media_aux_stop(PUSHER_RUA* rua)
{
    rua_set_bits(rua->src_kind, RUA_SRC_GEN_STOP);
    while (rua->aux_thread.load() != 0) {
        usleep(AUX_POLL_US);
    }
}

void media_set_audio_params(PUSHER_RUA* rua, int codec, int samplerate, int channels)
{
    if (rua->audio_codec == 0) {
        rua->audio_codec = codec != 0 ? codec : AUDIO_CODEC_AAC;
    }
    if (rua->samplerate == 0) {
        rua->samplerate = samplerate;
    }
    if (rua->channels == 0) {
        rua->channels = channels;
    }
    if (rua->channels > 2) {
        rua->channels = 2;
    }

    switch (rua->audio_codec) {
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        // RTP payload types 0 and 8 are 8000 Hz mono (RFC 3551 section 4.5.14),
        // and FLV players decode G.711 at 8000 Hz whatever the tag says.
        rua->channels = 1;
        rua->samplerate = 8000;
        return;
    case AUDIO_CODEC_G726:
        rua->channels = 1;
        rua->samplerate = 8000;
        if (rua->audio_bitrate == 0) {
            rua->audio_bitrate = 16;
        }
        return;
    case AUDIO_CODEC_G722:
        rua->channels = 1;
        rua->samplerate = 16000;
        return;
    case AUDIO_CODEC_OPUS:
        rua->channels = 2;
        rua->samplerate = 48000;
        return;
    default:
        break;
    }

    static const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    int sr = rua->samplerate;
    if (sr > 96000) {
        rua->samplerate = 48000;
        return;
    }
    for (int rate : rates) {
        if (sr <= rate) {
            rua->samplerate = rate;
            return;
        }
    }
}

bool media_build_event(PUSHER_RUA*, PUSHER_FRAME* out)
{
    uint8_t* buf = (uint8_t*)malloc(META_HEADROOM + MEDIA_EVENT_TEXT_SIZE);
    if (buf == NULL) {
        return false;
    }
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);

    char* text = (char*)buf + META_HEADROOM;
    int n = snprintf(text, MEDIA_EVENT_TEXT_SIZE,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\""
                     " xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
                     "<tt:Event>"
                     "<wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
                     "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
                     "tns1:Device/Trigger/DigitalInput</wsnt:Topic>"
                     "<wsnt:Message>"
                     "<tt:Message PropertyOperation=\"Changed\" UtcTime=\"%04d-%02d-%02dT%02d:%02d:%02dZ\">"
                     "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"DIGIT_INPUT_000\"/></tt:Source>"
                     "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\"/></tt:Data>"
                     "</tt:Message>"
                     "</wsnt:Message>"
                     "</wsnt:NotificationMessage>"
                     "</tt:Event>"
                     "</tt:MetadataStream>",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || n >= MEDIA_EVENT_TEXT_SIZE) {
        free(buf);
        return false;
    }
    out->buf = buf;
    out->data = (uint8_t*)text;
    out->len = n;
    out->samples = 0;
    out->pace = 1;
    out->pts_offset = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Destination channel

bool media_channel_open(PUSHER_RUA* rua)
{
    // Prefixes compare byte for byte: the scheme is matched as configured.
    if (strncmp(rua->dsturl, "rtmp://", 7) == 0) {
        rua_set_bits(rua->state, RUA_STATE_RTMP);
        rua_clear_bits(rua->media, RUA_MEDIA_METADATA);
        return media_rtmp_channel_open(rua);
    }
    char masked[256];
    url_mask_password(rua->dsturl, masked, sizeof(masked));
    if (strncmp(rua->dsturl, "rtsp://", 7) == 0) {
        rua_set_bits(rua->state, RUA_STATE_RTSP);
        log_print(LOG_ERROR, "%s, rtsp publishing is not available, dst %s\r\n", "media_channel_open", masked);
        return false;
    }
    if (strncmp(rua->dsturl, "srt://", 6) == 0) {
        rua_set_bits(rua->state, RUA_STATE_SRT);
        rua_clear_bits(rua->media, RUA_MEDIA_METADATA);
        return media_srt_channel_open(rua) > 0;
    }
    log_print(LOG_ERROR, "%s, unsupported destination %s\r\n", "media_channel_open", masked);
    return false;
}

void media_channel_close(PUSHER_RUA* rua)
{
    if (rua->rtmp != NULL) {
        RTMP_Close(rua->rtmp);
        RTMP_Free(rua->rtmp);
        rua->rtmp = NULL;
    }
    if (rua->rtmp_mutex != NULL) {
        sys_os_destroy_sem(rua->rtmp_mutex);
        rua->rtmp_mutex = NULL;
    }
    // The RTP sockets belong to the RTSP client, which closes them.
    for (int i = 0; i < 4; i++) {
        rua->rtp[i].fd = 0;
        rua->rtp[i].rtcp_fd = 0;
    }
    // An RTSP client is released here once RTSP publishing exists.
    media_srt_channel_close(rua);
}
