#include "pusher/media_pipeline.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/hqueue.h"
#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "pusher/media_channel.h"
#include "pusher/media_params.h"
#include "pusher/pusher_rua.h"
#include "pusher/session.h"

static const int STOP_POLL_US = 2000;
static const char* const SENDER_NAMES[MEDIA_PIPELINE_KINDS] = {"media_video_thread", "media_audio_thread",
                                                                 "media_metadata_thread"};

static bool kind_enabled(const MEDIA_FORMAT* f, int kind)
{
    switch (kind) {
    case MEDIA_TYPE_VIDEO:
        return (f->media & MEDIA_HAS_VIDEO) != 0;
    case MEDIA_TYPE_AUDIO:
        return (f->media & (MEDIA_HAS_AUDIO | MEDIA_SILENT_AUDIO)) != 0;
    default:
        return (f->media & MEDIA_HAS_METADATA) != 0;
    }
}

static int put_stop_marker(HQUEUE* q)
{
    PUSHER_FRAME marker;
    memset(&marker, 0, sizeof(marker));
    return hqBufPut(q, &marker);
}

static void clear_queue(HQUEUE* q)
{
    PUSHER_FRAME f;
    // Queues block on an empty get: look before taking.
    while (q != NULL && !hqBufIsEmpty(q)) {
        if (hqBufGet(q, &f) == 0) {
            break;
        }
        free(f.buf);
    }
}

static int send_kind(PUSHER_RUA* rua, int kind, PUSHER_FRAME* f)
{
    switch (kind) {
    case MEDIA_TYPE_VIDEO:
        return rua->channel->sendVideo(f);
    case MEDIA_TYPE_AUDIO:
        return rua->channel->sendAudio(f);
    default:
        return rua->channel->sendMetadata(f);
    }
}

// Silence for a session whose source has no audio: made by the audio
// sender itself, one frame at each deadline of the media clock.
static void send_silence(MEDIA_PIPELINE* pipe)
{
    PUSHER_RUA* rua = pipe->rua;
    const MEDIA_FORMAT* f = &rua->format;
    uint8_t* block = (uint8_t*)malloc(FRAME_HEADROOM + MEDIA_SILENCE_MAX_BYTES);
    int len = block ? media_build_silence(f->audio_codec, f->channels, block + FRAME_HEADROOM) : 0;
    for (int64_t k = 0; len > 0 && f->samplerate > 0 && !rua_stopping(rua); k++) {
        PUSHER_FRAME fr;
        fr.buf = block;
        fr.data = block + FRAME_HEADROOM;
        fr.len = len;
        fr.type = MEDIA_TYPE_AUDIO;
        fr.flags = 0;
        fr.samples = MEDIA_SILENCE_SAMPLES;
        fr.dts_us = k * MEDIA_SILENCE_SAMPLES * 1000000 / f->samplerate;
        fr.pts_offset_us = 0;
        int64_t due = media_clock_deadline(&rua->clock, fr.dts_us, sys_os_get_us());
        if (stop_event_wait_until(&rua->life.stop, due)) {
            break;
        }
        if (rua->channel->sendAudio(&fr) < 0) {
            media_commit_reconn(rua);
            break;
        }
    }
    free(block);
    // Until the stop marker: nothing else is queued for a silent medium.
    stop_event_wait_until(&rua->life.stop, INT64_MAX);
}

// Event documents for a metadata track, made by the metadata sender itself
// while the source queues none, one per frame interval at the deadlines of
// the media clock. Returns true once the source queued metadata of its own
// (the sender relays it from then on), false when the run stops or fails.
static bool send_events(MEDIA_PIPELINE* pipe, HQUEUE* q)
{
    PUSHER_RUA* rua = pipe->rua;
    MEDIA_EVENT_GEN gen;
    if (!media_event_gen_init(&gen, rua->format.framerate)) {
        return true;
    }
    bool relay = false;
    while (!rua_stopping(rua)) {
        if (!hqBufIsEmpty(q)) {
            relay = true;
            break;
        }
        int64_t due = media_clock_deadline(&rua->clock, gen.next_t, sys_os_get_us());
        if (stop_event_wait_until(&rua->life.stop, due)) {
            break;
        }
        if (!hqBufIsEmpty(q)) {
            relay = true;
            break;
        }
        PUSHER_FRAME ev;
        if (!media_event_gen_next(&gen, &rua->clock, &ev)) {
            relay = true;  // nothing to generate: whatever comes is relayed
            break;
        }
        if (rua->channel->sendMetadata(&ev) < 0) {
            media_commit_reconn(rua);
            break;
        }
    }
    media_event_gen_free(&gen);
    return relay;
}

static void* sender_run(MEDIA_PIPELINE* pipe, int kind)
{
    PUSHER_RUA* rua = pipe->rua;
    HQUEUE* q = pipe->queue[kind].load();
    if (kind == MEDIA_TYPE_AUDIO && (rua->format.media & MEDIA_SILENT_AUDIO)) {
        send_silence(pipe);
    } else if (kind == MEDIA_TYPE_METADATA && rua->channel->carriesMetadata() && !send_events(pipe, q)) {
        // Stopped or failed while generating: the stopper frees the queue.
    } else {
        for (;;) {
            PUSHER_FRAME f;
            if (hqBufGet(q, &f) == 0) {
                log_print(LOG_ERROR, "%s, hqBufGet failed\r\n", SENDER_NAMES[kind]);
                break;
            }
            if (f.buf == NULL) {
                break;  // stop marker
            }
            int ret = rua_stopping(rua) ? 0 : send_kind(rua, kind, &f);
            free(f.buf);
            if (ret < 0) {
                media_commit_reconn(rua);
                // The producers go on until the stop: what they queue is dropped.
            }
        }
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", SENDER_NAMES[kind]);
    // The stopper frees the queue once this reads 0: nothing is touched after it.
    pipe->thread[kind].store(0);
    return NULL;
}

void* media_video_thread(void* pipe)
{
    return sender_run((MEDIA_PIPELINE*)pipe, MEDIA_TYPE_VIDEO);
}

void* media_audio_thread(void* pipe)
{
    return sender_run((MEDIA_PIPELINE*)pipe, MEDIA_TYPE_AUDIO);
}

void* media_metadata_thread(void* pipe)
{
    return sender_run((MEDIA_PIPELINE*)pipe, MEDIA_TYPE_METADATA);
}

bool media_pipeline_start(MEDIA_PIPELINE* pipe, PUSHER_RUA* rua, int unit_num)
{
    pipe->rua = rua;
    pipe->gate_users.store(0);
    pipe->gate_closed.store(false);
    pipe->dropped.store(0);
    static void* (*const entries[MEDIA_PIPELINE_KINDS])(void*) = {media_video_thread, media_audio_thread,
                                                                   media_metadata_thread};
    for (int k = 0; k < MEDIA_PIPELINE_KINDS; k++) {
        pipe->queue[k].store(NULL);
        pipe->thread[k].store(0);
    }
    for (int k = 0; k < MEDIA_PIPELINE_KINDS; k++) {
        if (!kind_enabled(&rua->format, k)) {
            continue;
        }
        HQUEUE* q = hqCreate((unsigned)unit_num, sizeof(PUSHER_FRAME), HQ_GET_WAIT);
        if (q == NULL) {
            log_print(LOG_ERROR, "%s, hqCreate failed\r\n", "media_queue_init");
            media_pipeline_stop(pipe);
            return false;
        }
        pipe->queue[k].store(q);
        pipe->thread[k].store(pthread_self());  // set before the thread can end
        pthread_t tid = sys_os_create_thread(entries[k], pipe);
        if (tid == 0) {
            pipe->thread[k].store(0);
            media_pipeline_stop(pipe);
            return false;
        }
        pthread_t self = pthread_self();
        pipe->thread[k].compare_exchange_strong(self, tid);
    }
    return true;
}

bool media_pipeline_put(MEDIA_PIPELINE* pipe, const MEDIA_FRAME* in)
{
    if (in == NULL || in->data == NULL || in->len <= 0 || in->type < 0 || in->type >= MEDIA_PIPELINE_KINDS) {
        return false;
    }
    pipe->gate_users.fetch_add(1);
    bool stored = false;
    HQUEUE* q;
    if (!pipe->gate_closed.load() && (q = pipe->queue[in->type].load()) != NULL &&
        !(in->type == MEDIA_TYPE_AUDIO && (pipe->rua->format.media & MEDIA_SILENT_AUDIO))) {
        uint8_t* buf = (uint8_t*)malloc((size_t)in->len + FRAME_HEADROOM);
        if (buf != NULL) {
            memcpy(buf + FRAME_HEADROOM, in->data, (size_t)in->len);
            PUSHER_FRAME f;
            f.buf = buf;
            f.data = buf + FRAME_HEADROOM;
            f.len = in->len;
            f.type = in->type;
            f.flags = in->flags;
            f.samples = in->samples;
            f.dts_us = in->dts_us;
            f.pts_offset_us = in->pts_offset_us;
            // A live queue never makes its producer wait: the newest frame is dropped.
            stored = hqBufPut(q, &f) != 0;
            if (!stored) {
                free(buf);
            }
        }
    }
    if (!stored) {
        pipe->dropped.fetch_add(1);
    }
    pipe->gate_users.fetch_sub(1);
    return stored;
}

void media_pipeline_stop(MEDIA_PIPELINE* pipe)
{
    pipe->gate_closed.store(true);
    // A producer inside the gate only copies and puts without waiting.
    while (pipe->gate_users.load() != 0) {
        usleep(STOP_POLL_US);
    }
    if (pipe->rua != NULL) {
        // The silence sender waits on the session's stop.
        stop_event_set(&pipe->rua->life.stop);
    }
    for (int k = 0; k < MEDIA_PIPELINE_KINDS; k++) {
        HQUEUE* q = pipe->queue[k].load();
        bool marked = false;
        while (pipe->thread[k].load() != 0) {
            // A full queue refuses the marker until the sender has taken a frame.
            if (q != NULL && !marked) {
                marked = put_stop_marker(q) != 0;
            }
            if (pipe->thread[k].load() != 0) {
                usleep(STOP_POLL_US);
            }
        }
        if (q != NULL) {
            clear_queue(q);
            pipe->queue[k].store(NULL);
            hqDelete(q);
        }
    }
}
