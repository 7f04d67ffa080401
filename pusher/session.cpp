/*
 * Builds, runs and restarts the configured pushers, one static slot and one thread each.
 * tavrix_init checks the destination, sets up the first run of a local source on the calling
 * thread and starts tavrix_task, which sets up a network source's first run itself. The thread
 * then alternates slot_setup (media_session_create, after the restart delay) and slot_run
 * (media_run, then media_session_free). While a run lives, the slot lists it under its lock so
 * that tavrix_stop_pushers can reach it. The stop sets every slot's quit, stops the listed runs
 * and waits for each thread to clear its id before the slots' events and locks are released.
 */
#include "pusher/session.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "app/config.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "pusher/media_channel.h"
#include "pusher/media_source.h"
#include "pusher/device_url.h"
#include "pusher/source_device.h"
#include "pusher/source_file.h"
#include "pusher/source_network.h"

// How often tavrix_stop_pushers checks whether a thread has cleared its id: every 10 ms.
static const int POLL_US = 10000;
static const int MAX_DELAY_FACTOR = 4;
// Ceiling in seconds, applied only when reconn_interval itself does not exceed it.
static const int MAX_DELAY_S = 300;

// Filled in order by tavrix_init; only the first g_slot_count entries belong to started pushers.
static PUSHER_SLOT g_slots[MAX_PUSHERS];
static std::atomic<int> g_slot_count{0};

PUSHER_RUA::PUSHER_RUA()
    : number(0), cfg(NULL), quit(NULL), format(), source(NULL), channel(NULL)
{
    srcurl[0] = dsturl[0] = user[0] = pass[0] = src_shown[0] = dst_shown[0] = '\0';
    stop_event_init(&life.stop);
    life.failed.store(false);
    life.opened.store(false);
    // Number 0 until media_session_create initializes the clock again with the pusher's number.
    media_clock_init(&clock, 0);
}

PUSHER_RUA::~PUSHER_RUA()
{
    stop_event_destroy(&life.stop);
    // The configured password stays in no freed memory.
    memset(pass, 0, sizeof(pass));
}

// ---------------------------------------------------------------------------
// One run

// ws:// and wss:// carry RTSP over WebSocket.
static const char* const NETWORK_SCHEMES[] = {
    "rtsp://",  "http://",   "https://",  "ws://",  "wss://", "rtmp://", "rtmpt://",
    "rtmps://", "rtmpe://",  "rtmpfp://", "rtmpte://", "rtmpts://", "srt://",
};

bool media_is_network_url(const char* url)
{
    for (const char* scheme : NETWORK_SCHEMES) {
        if (strncasecmp(url, scheme, strlen(scheme)) == 0) {
            return true;
        }
    }
    return false;
}

static void copy_text(char* dst, size_t size, const char* src)
{
    // A longer source is cut to size - 1 characters and stays terminated.
    snprintf(dst, size, "%s", src);
}

// What the configuration asks for, before the source adds what it has.
static void media_format_from_cfg(MEDIA_FORMAT* f, const PUSHER_CFG* cfg)
{
    // Zeroing leaves codec, size and rate 0 for any media whose flag is not set, and clears every
    // media bit not set below.
    memset(f, 0, sizeof(*f));
    if (cfg->flags & PUSHER_CFG_VIDEO) {
        f->media |= MEDIA_HAS_VIDEO;
        f->video_codec = cfg->video.codec;
        f->width = cfg->video.width;
        f->height = cfg->video.height;
        f->framerate = cfg->video.framerate;
        f->video_bitrate = cfg->video.bitrate;
    }
    if (cfg->flags & PUSHER_CFG_AUDIO) {
        f->media |= MEDIA_HAS_AUDIO;
        f->audio_codec = cfg->audio.codec;
        f->samplerate = cfg->audio.samplerate;
        f->channels = cfg->audio.channels;
        f->audio_bitrate = cfg->audio.bitrate;
    }
    if (cfg->flags & PUSHER_CFG_METADATA) {
        f->media |= MEDIA_HAS_METADATA;
    }
    if (cfg->flags & PUSHER_CFG_SRTP) {
        f->media |= MEDIA_USE_SRTP;
    }
}

// The channel of a pusher's destination, checked as far as it can be without
// the source; NULL (logged) when it can never be used.
static CMediaChannel* destination_channel(const PUSHER_CFG* cfg, int number, const char* dst)
{
    // NULL for a scheme no channel handles; otherwise acceptsUrl gives the channel's verdict on
    // the full URL, with the reason in why.
    CMediaChannel* channel = media_channel_create(cfg->dsturl);
    if (channel == NULL) {
        log_print(LOG_ERROR, "%s, pusher %d: tavrix cannot publish to %s (rtmp://, rtsp://, srt:// destinations)\r\n",
                  "tavrix_init", number, dst);
        return NULL;
    }
    char why[200];
    if (!channel->acceptsUrl(cfg->dsturl, why, sizeof(why))) {
        log_print(LOG_ERROR, "%s, pusher %d: unusable destination %s: %s\r\n", "tavrix_init", number, dst, why);
        delete channel;
        return NULL;
    }
    return channel;
}

int media_session_create(PUSHER_CFG* cfg, int number, const ENGINE_CTX* ctx, PUSHER_RUA** out, STOP_EVENT* quit)
{
    *out = NULL;
    // Every failure below passes rua to media_session_free, which also releases whatever channel
    // and source exist by then.
    PUSHER_RUA* rua = new PUSHER_RUA();
    rua->number = number;
    rua->cfg = cfg;
    rua->quit = quit;
    media_clock_init(&rua->clock, number);
    copy_text(rua->srcurl, sizeof(rua->srcurl), cfg->srcurl);
    copy_text(rua->dsturl, sizeof(rua->dsturl), cfg->dsturl);
    copy_text(rua->user, sizeof(rua->user), cfg->user);
    copy_text(rua->pass, sizeof(rua->pass), cfg->pass);
    media_format_from_cfg(&rua->format, cfg);
    url_mask_password(cfg->srcurl, rua->src_shown, sizeof(rua->src_shown));
    url_mask_password(cfg->dsturl, rua->dst_shown, sizeof(rua->dst_shown));
    const char* src = rua->src_shown;
    const char* dst = rua->dst_shown;

    // The destination first: a source leaves the codecs the configuration
    // does not name as they are when the destination carries them.
    rua->channel = destination_channel(cfg, number, dst);
    if (rua->channel == NULL) {
        media_session_free(rua);
        return SETUP_NEVER;
    }
    DEVICE_URL url;
    // A network scheme wins, then a device URL; anything else is read as a file, played loop_nums
    // times.
    if (media_is_network_url(cfg->srcurl)) {
        rua->source = new CNetworkSource();
    } else if (media_device_parse_url(cfg->srcurl, &url)) {
        rua->source = new CDeviceSource(url);
    } else {
        rua->source = new CFileSource(ctx->loop_nums);
    }
    // A failed init is SETUP_RETRY: slot_setup tries again after the restart delay.
    if (!rua->source->init(rua)) {
        log_print(LOG_ERROR, "%s, invalid src %s\r\n", "tavrix_init", src);
        media_session_free(rua);
        return SETUP_RETRY;
    }
    if (!media_format_video(&rua->format) && !media_format_audio(&rua->format)) {
        // Nothing configured that the source has: not an error worth a retry.
        log_print(LOG_WARN, "%s, pusher %d: %s has none of the media the pusher publishes\r\n", "tavrix_init",
                  number, src);
        media_session_free(rua);
        return SETUP_NEVER;
    }
    char why[200];
    if (!rua->channel->canCarry(&rua->format, why, sizeof(why))) {
        log_print(LOG_ERROR, "%s, pusher %d: %s: %s\r\n", "tavrix_init", number, dst, why);
        media_session_free(rua);
        return SETUP_NEVER;
    }
    // The run's format then announces metadata only to a channel that carries it.
    if (!rua->channel->carriesMetadata()) {
        rua->format.media &= ~MEDIA_HAS_METADATA;
    }
    *out = rua;
    return SETUP_OK;
}

void media_session_free(PUSHER_RUA* rua)
{
    if (rua == NULL) {
        return;
    }
    // The channel is closed before the source is released, and uninit is called even for a source
    // whose init failed.
    if (rua->channel != NULL) {
        rua->channel->close();
        delete rua->channel;
        rua->channel = NULL;
    }
    if (rua->source != NULL) {
        rua->source->uninit();
        delete rua->source;
        rua->source = NULL;
    }
    delete rua;
}

void media_commit_reconn(PUSHER_RUA* rua)
{
    // exchange returns the previous value, so only the first report sets the stop. A run stopped
    // first by media_stop still gets failed marked by a later report, which turns its result into
    // RUN_FAILED.
    if (!rua->life.failed.exchange(true)) {
        stop_event_set(&rua->life.stop);
    }
}

void media_stop(PUSHER_RUA* rua)
{
    stop_event_set(&rua->life.stop);
    if (rua->channel != NULL) {
        // The stop alone would not wake a connect or send already blocked in the channel.
        rua->channel->abort();
    }
}

int media_run(PUSHER_RUA* rua)
{
    const char* src = rua->src_shown;
    const char* dst = rua->dst_shown;
    printf("start pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n", src, dst);
    fflush(stdout);

    MEDIA_CHANNEL_PARAMS params;
    params.url = rua->dsturl;
    params.user = rua->user;
    params.pass = rua->pass;
    params.format = &rua->format;
    params.session = rua->number;
    params.stop = &rua->life.stop;
    params.source = rua->source;
    params.clock = &rua->clock;

    int result;
    if (!rua->channel->open(&params)) {
        // An open that failed because media_stop set the stop, with no failure reported, ends as
        // RUN_STOPPED: no error line, no restart.
        if (rua_stopping(rua) && !rua->life.failed.load()) {
            result = RUN_STOPPED;
        } else {
            log_print(LOG_ERROR, "%s, media_channel_open failed\r\n", "media_file_thread");
            media_commit_reconn(rua);
            result = RUN_FAILED;
        }
    } else {
        // Read by tavrix_task: a run that published resets the restart backoff.
        rua->life.opened.store(true);
        result = rua->source->run(rua);
    }
    if (result != RUN_FINISHED) {
        // Nothing more goes into a connection that failed or is given up.
        rua->channel->abort();
    }
    // Reached on every path, after the abort for any result but RUN_FINISHED.
    rua->channel->close();

    printf("end pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n", src, dst);
    fflush(stdout);
    return result;
}

// ---------------------------------------------------------------------------
// Pushers and their restarts

int tavrix_reconn_delay(int reconn_interval, int failures)
{
    if (reconn_interval < 1) {
        reconn_interval = 1;
    }
    // Doubles once per failure past the first until the cap: interval 10 gives 10, 20, 40, 40 s
    // for failures 1 to 4, and 10 for failures 0. The int64 products keep interval * 4 from
    // overflowing.
    int64_t delay = reconn_interval;
    for (int i = 1; i < failures && delay < (int64_t)reconn_interval * MAX_DELAY_FACTOR; i++) {
        delay *= 2;
    }
    if (delay > (int64_t)reconn_interval * MAX_DELAY_FACTOR) {
        delay = (int64_t)reconn_interval * MAX_DELAY_FACTOR;
    }
    // Interval 100 caps at 400 and then at 300; interval 500 skips this ceiling and grows to 2000.
    if (delay > MAX_DELAY_S && reconn_interval <= MAX_DELAY_S) {
        delay = MAX_DELAY_S;
    }
    return (int)delay;
}

static void slot_set_run(PUSHER_SLOT* slot, PUSHER_RUA* rua)
{
    // tavrix_stop_pushers sets quit before taking this lock: either it finds this run listed and
    // stops it, or this check finds quit set, so no stop is lost between them.
    sys_os_lock_mutex(slot->lock);
    slot->rua = rua;
    // A stop that came while no run was listed still reaches this one.
    if (rua != NULL && stop_event_is_set(&slot->quit)) {
        stop_event_set(&rua->life.stop);
    }
    sys_os_unlock_mutex(slot->lock);
}

// Runs rua to its end and releases it; the slot lists it meanwhile so that
// a stop reaches it.
static int slot_run(PUSHER_SLOT* slot, PUSHER_RUA* rua, bool* opened)
{
    slot_set_run(slot, rua);
    // A run whose stop was set while it was being listed never opens its channel.
    int result = rua_stopping(rua) ? RUN_STOPPED : media_run(rua);
    *opened = rua->life.opened.load();
    // Unlisted before it is freed, so media_stop, called under the same lock, never reaches a
    // freed run.
    slot_set_run(slot, NULL);
    media_session_free(rua);
    return result;
}

// Sets the pusher's next run up, after the restart delay unless pause is
// false (its very first run); NULL when the pusher ends instead (its stop, or
// a run that can never work).
static PUSHER_RUA* slot_setup(PUSHER_SLOT* slot, int* failures, bool pause)
{
    for (;;) {
        if (pause) {
            int delay = tavrix_reconn_delay(slot->ctx->reconn_interval, *failures);
            // The delay in seconds becomes microseconds for the wait; true means quit was set
            // during the pause.
            if (stop_event_wait_for(&slot->quit, (int64_t)delay * 1000000)) {
                return NULL;
            }
        }
        pause = true;
        PUSHER_RUA* rua = NULL;
        // &slot->quit lets the daemon's stop end a source's waits while the run is set up.
        int setup = media_session_create(slot->cfg, slot->number, slot->ctx, &rua, &slot->quit);
        if (setup == SETUP_OK) {
            return rua;
        }
        // A SETUP_RETRY loops back with failures one higher, so each failed setup lengthens the
        // next pause.
        if (setup == SETUP_NEVER || stop_event_is_set(&slot->quit)) {
            return NULL;
        }
        (*failures)++;
    }
}

void* tavrix_task(void* arg)
{
    PUSHER_SLOT* slot = (PUSHER_SLOT*)arg;
    log_print(LOG_INFO, "%s, enter\r\n", "tavrix_task");
    sys_os_lock_mutex(slot->lock);
    // NULL for a network source, whose first setup runs here without a pause.
    PUSHER_RUA* rua = slot->rua;  // the first run, when tavrix_init set it up
    sys_os_unlock_mutex(slot->lock);
    int failures = 0;
    if (rua == NULL) {
        rua = slot_setup(slot, &failures, false);
    }
    while (rua != NULL) {
        bool opened = false;
        int result = slot_run(slot, rua, &opened);
        rua = NULL;
        if (result == RUN_FINISHED) {
            // The pusher has done its work; it stays quiet until the stop.
            stop_event_wait_until(&slot->quit, INT64_MAX);
            break;
        }
        if (result == RUN_STOPPED || stop_event_is_set(&slot->quit)) {
            break;
        }
        // A run that published restarts after reconn_interval (failures 1); a run that never
        // opened its destination lengthens the pause further.
        failures = opened ? 1 : failures + 1;

        log_print(LOG_INFO, "%s, enter\r\n", "tavrix_reconn");
        rua = slot_setup(slot, &failures, true);
        log_print(LOG_INFO, "%s, exit\r\n", "tavrix_reconn");
    }
    log_print(LOG_INFO, "%s, exit\r\n", "tavrix_task");
    // Once this is 0, tavrix_stop_pushers may destroy the slot's quit and lock, so nothing of the
    // slot is touched after it.
    slot->thread.store(0);  // last access to the slot
    return NULL;
}

// Starts a thread whose id field must never be left set by a thread that
// ended before its creator stored the id.
static bool start_thread(std::atomic<pthread_t>* field, void* (*entry)(void*), void* arg)
{
    // The creator's own id is a nonzero placeholder. The new thread may end and store 0 before
    // sys_os_create_thread returns; the compare-exchange replaces only the placeholder, so that 0
    // stays and no id of an ended thread is left behind.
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

bool tavrix_init(PUSHER_CFG* cfg, int number, const ENGINE_CTX* ctx)
{
    int index = g_slot_count.load();
    if (index >= MAX_PUSHERS) {
        log_print(LOG_ERROR, "%s, don't have idle rua!!!\r\n", "tavrix_init");
        return false;
    }
    PUSHER_RUA* rua = NULL;
    // A network source is set up on the pusher's thread; here only the destination and the
    // configured media are checked.
    if (media_is_network_url(cfg->srcurl)) {
        // Set up on the pusher's own thread: its waits for the source must
        // not hold the daemon's start (nor its stop). What can be checked
        // without the source is checked now.
        char dst[320];
        url_mask_password(cfg->dsturl, dst, sizeof(dst));
        CMediaChannel* channel = destination_channel(cfg, number, dst);
        if (channel == NULL) {
            return false;
        }
        // This channel served the check only; media_session_create creates the run's own channel
        // on the thread.
        delete channel;
        // The source's media are unknown until its setup, so the configuration must at least ask
        // for video or audio.
        if (!(cfg->flags & (PUSHER_CFG_VIDEO | PUSHER_CFG_AUDIO))) {
            char src[320];
            url_mask_password(cfg->srcurl, src, sizeof(src));
            log_print(LOG_WARN, "%s, pusher %d: %s has none of the media the pusher publishes\r\n", "tavrix_init",
                      number, src);
            return false;
        }
    } else if (media_session_create(cfg, number, ctx, &rua) != SETUP_OK) {
        return false;
    }
    PUSHER_SLOT* slot = &g_slots[index];
    slot->cfg = cfg;
    slot->number = number;
    slot->ctx = ctx;
    slot->lock = sys_os_create_mutex();
    if (slot->lock == NULL || !stop_event_init(&slot->quit)) {
        media_session_free(rua);
        return false;
    }
    slot->rua = rua;
    if (!start_thread(&slot->thread, tavrix_task, slot)) {
        media_session_free(rua);
        stop_event_destroy(&slot->quit);
        sys_os_destroy_sem(slot->lock);
        return false;
    }
    // Published only after the thread started, so tavrix_stop_pushers walks only slots that have a
    // thread.
    g_slot_count.store(index + 1);
    return true;
}

bool tavrix_stop_pushers(int timeout_ms)
{
    int count = g_slot_count.load();
    for (int i = 0; i < count; i++) {
        PUSHER_SLOT* slot = &g_slots[i];
        // Every quit and listed run is stopped before any wait, so the pushers wind down in
        // parallel.
        stop_event_set(&slot->quit);
        sys_os_lock_mutex(slot->lock);
        if (slot->rua != NULL) {
            media_stop(slot->rua);
        }
        sys_os_unlock_mutex(slot->lock);
    }
    // One deadline for all slots: timeout_ms bounds the whole wait, not each pusher.
    int64_t deadline = sys_os_get_us() + (int64_t)timeout_ms * 1000;
    bool all = true;
    for (int i = 0; i < count; i++) {
        PUSHER_SLOT* slot = &g_slots[i];
        while (slot->thread.load() != 0 && sys_os_get_us() < deadline) {
            usleep(POLL_US);
        }
        if (slot->thread.load() != 0) {
            log_print(LOG_ERROR, "%s, pusher %d did not stop in time\r\n", "tavrix_stop", slot->number);
            all = false;
        }
    }
    // A thread still running may still use its slot, so no event or lock is released and the count
    // stays.
    if (!all) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        stop_event_destroy(&g_slots[i].quit);
        sys_os_destroy_sem(g_slots[i].lock);
        g_slots[i].lock = NULL;
    }
    g_slot_count.store(0);
    return true;
}

int tavrix_pusher_count()
{
    return g_slot_count.load();
}
