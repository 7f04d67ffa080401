#include "pusher/session.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "app/config.h"
#include "base/hqueue.h"
#include "base/log.h"
#include "base/ppstack.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "pusher/media_file.h"
#include "pusher/media_pipeline.h"

static const int TASK_QUEUE_UNITS = 4;  // one slot stays free: three messages
static const int POLL_US = 10000;

static PPSN_CTX* g_rua_fl = NULL;
static PPSN_CTX* g_rua_ul = NULL;
static std::atomic<HQUEUE*> g_task_queue{NULL};
static std::atomic<pthread_t> g_task_thread{0};
// Set by the stop: reconnects still queued are discarded.
static std::atomic<bool> g_task_stopping{false};

// ---------------------------------------------------------------------------
// Pool

bool tavrixrua_pool_init()
{
    g_rua_fl = pps_ctx_fl_init(MAX_PUSHERS, (int)sizeof(PUSHER_RUA), true);
    if (g_rua_fl == NULL) {
        log_print(LOG_ERROR, "%s, create session pool failed\r\n", "tavrixrua_pool_init");
        return false;
    }
    g_rua_ul = pps_ctx_ul_init(g_rua_fl, true);
    if (g_rua_ul == NULL) {
        log_print(LOG_ERROR, "%s, create session used list failed\r\n", "tavrixrua_pool_init");
        pps_fl_free(g_rua_fl);
        g_rua_fl = NULL;
        return false;
    }
    return true;
}

void tavrixrua_pool_deinit()
{
    if (g_rua_ul != NULL) {
        pps_ul_free(g_rua_ul);
        g_rua_ul = NULL;
    }
    if (g_rua_fl != NULL) {
        // The context lives at the start of the block that pps_fl_free releases.
        pps_fl_free(g_rua_fl);
        g_rua_fl = NULL;
    }
}

PPSN_CTX* tavrixrua_free_list()
{
    return g_rua_fl;
}

PPSN_CTX* tavrixrua_used_list()
{
    return g_rua_ul;
}

static void rua_zero(PUSHER_RUA* rua)
{
    memset((void*)rua, 0, sizeof(*rua));
}

PUSHER_RUA* tavrixrua_get_idle_rua()
{
    PUSHER_RUA* rua = (PUSHER_RUA*)pps_fl_pop(g_rua_fl);
    if (rua == NULL) {
        log_print(LOG_ERROR, "%s, don't have idle rua!!!\r\n", "tavrixrua_get_idle_rua");
        return NULL;
    }
    rua_zero(rua);
    return rua;
}

void tavrixrua_free_rua(PUSHER_RUA* rua)
{
    if (rua == NULL) {
        return;
    }
    if (rua->state.load() & RUA_STATE_USED) {
        pps_ctx_ul_del(g_rua_ul, rua);
    }
    rua_zero(rua);
    pps_fl_push(g_rua_fl, rua);
}

void tavrixrua_set_online(PUSHER_RUA* rua)
{
    pps_ctx_ul_add(g_rua_ul, rua);
    rua_set_bits(rua->state, RUA_STATE_USED);
}

int tavrixrua_get_index(PUSHER_RUA* rua)
{
    return pps_get_index(g_rua_fl, rua);
}

PUSHER_RUA* tavrixrua_get_by_index(int index)
{
    if (index < 0) {
        return NULL;
    }
    return (PUSHER_RUA*)pps_get_node_by_index(g_rua_fl, (uint32_t)index);
}

PUSHER_RUA* tavrixrua_lookup_start()
{
    return (PUSHER_RUA*)pps_lookup_start(g_rua_ul);
}

PUSHER_RUA* tavrixrua_lookup_next(PUSHER_RUA* rua)
{
    return (PUSHER_RUA*)pps_lookup_next(g_rua_ul, rua);
}

void tavrixrua_lookup_end()
{
    pps_lookup_end(g_rua_ul);
}

// ---------------------------------------------------------------------------
// Task thread and reconnects

bool tavrix_task_init()
{
    g_task_stopping.store(false);
    HQUEUE* q = hqCreate(TASK_QUEUE_UNITS, sizeof(PUSHER_TASK_MSG), HQ_GET_WAIT);
    if (q == NULL) {
        return false;
    }
    g_task_queue.store(q);
    if (!media_start_thread(&g_task_thread, tavrix_task, NULL)) {
        g_task_queue.store(NULL);
        hqDelete(q);
        return false;
    }
    return true;
}

void tavrix_task_stop()
{
    HQUEUE* q = g_task_queue.load();
    if (q == NULL) {
        return;
    }
    // The task thread is the queue's only consumer: instead of emptying the
    // queue from here it skips what is still queued once it sees the flag.
    g_task_stopping.store(true);
    PUSHER_TASK_MSG msg = {TASK_EXIT, 0};
    hqBufPut(q, &msg);  // a full queue wakes the thread anyway
    while (g_task_thread.load() != 0) {
        usleep(POLL_US);
    }
}

void tavrix_task_deinit()
{
    HQUEUE* q = g_task_queue.exchange(NULL);
    hqDelete(q);
}

void* tavrix_task(void*)
{
    log_print(LOG_INFO, "%s, enter\r\n", "tavrix_task");
    HQUEUE* q = g_task_queue.load();
    PUSHER_TASK_MSG msg;
    while (!g_task_stopping.load()) {
        if (hqBufGet(q, &msg) == 0) {
            log_print(LOG_ERROR, "%s, hqBufGet failed\r\n", "tavrix_task");
            break;
        }
        if (msg.type == TASK_EXIT || g_task_stopping.load()) {
            break;
        }
        if (msg.type == TASK_RECONN) {
            PUSHER_RUA* rua = tavrixrua_get_by_index(msg.index);
            if (rua != NULL) {
                tavrix_reconn(rua);
            }
        }
    }
    log_print(LOG_INFO, "%s, exit\r\n", "tavrix_task");
    g_task_thread.store(0);
    return NULL;
}

void tavrix_reconn(PUSHER_RUA* rua)
{
    log_print(LOG_INFO, "%s, enter\r\n", "tavrix_reconn");
    PUSHER_CFG* cfg = rua->cfg;

    media_stop(rua);
    tavrixrua_free_rua(rua);

    sleep((unsigned)(g_media_cfg.reconn_interval > 0 ? g_media_cfg.reconn_interval : 0));
    if (cfg != NULL) {
        tavrix_init(cfg);
    }
    log_print(LOG_INFO, "%s, exit\r\n", "tavrix_reconn");
}

void media_commit_reconn(PUSHER_RUA* rua)
{
    // One atomic test-and-clear: of two failing threads only one posts.
    uint8_t prev = rua->state.fetch_and((uint8_t)~RUA_STATE_RUNNING);
    if (!(prev & RUA_STATE_RUNNING)) {
        return;
    }
    PUSHER_TASK_MSG msg = {TASK_RECONN, tavrixrua_get_index(rua)};
    if (hqBufPut(g_task_queue.load(), &msg) == 0) {
        log_print(LOG_ERROR, "%s, hqBufPut failed\r\n", "media_commit_reconn");
    }
}

// ---------------------------------------------------------------------------
// One session

static const char* const NETWORK_SCHEMES[] = {
    "rtsp://",  "http://",  "https://", "rtmp://",   "rtmpt://", "rtmps://",
    "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://", "srt://",
};

bool media_is_network_url(const char* url)
{
    for (const char* scheme : NETWORK_SCHEMES) {
        if (strncmp(url, scheme, strlen(scheme)) == 0) {
            return true;
        }
    }
    return false;
}

bool media_parse_url(PUSHER_RUA* rua, PUSHER_CFG* cfg)
{
    if (media_is_network_url(cfg->srcurl)) {
        // Provisional: the source decides once it is up.
        rua_set_bits(rua->src_kind, RUA_SRC_NETWORK);
        rua_set_bits(rua->media, RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO);
        return true;
    }
    // Capture devices (camera, screen, window, audio input) are recognised
    // here once the device source exists; until then such a srcurl is taken
    // for a file name.
    return media_file_parse_url(rua, cfg->srcurl);
}

bool media_media_init(PUSHER_RUA* rua, PUSHER_CFG* cfg)
{
    uint8_t media = rua->media.load();
    if (media & RUA_MEDIA_FILE) {
        return media_file_init(rua);
    }
    char src[256];
    url_mask_password(cfg->srcurl, src, sizeof(src));
    if (rua->src_kind.load() & RUA_SRC_NETWORK) {
        log_print(LOG_ERROR, "%s, network source %s is not available\r\n", "media_media_init", src);
        return false;
    }
    if (media & RUA_MEDIA_DEVICE) {
        log_print(LOG_ERROR, "%s, device source %s is not available\r\n", "media_media_init", src);
        return false;
    }
    return false;
}

// Destroys what the source set-up created so far, then frees the unit.
static void tavrix_release(PUSHER_RUA* rua)
{
    media_file_release(rua);
    tavrixrua_free_rua(rua);
}

static void copy_text(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src);
}

bool tavrix_init(PUSHER_CFG* cfg)
{
    PUSHER_RUA* rua = tavrixrua_get_idle_rua();
    if (rua == NULL) {
        log_print(LOG_ERROR, "%s, tavrixrua_get_idle_rua return null\r\n", "tavrix_init");
        return false;
    }

    char src[256];
    url_mask_password(cfg->srcurl, src, sizeof(src));
    if (!media_parse_url(rua, cfg)) {
        tavrix_release(rua);
        log_print(LOG_ERROR, "%s, invalid src %s\r\n", "tavrix_init", src);
        return false;
    }

    copy_text(rua->srcurl, sizeof(rua->srcurl), cfg->srcurl);
    copy_text(rua->dsturl, sizeof(rua->dsturl), cfg->dsturl);
    copy_text(rua->user, sizeof(rua->user), cfg->user);
    copy_text(rua->pass, sizeof(rua->pass), cfg->pass);
    rua->cfg = cfg;

    if ((cfg->flags & PUSHER_CFG_VIDEO) && (rua->media.load() & RUA_MEDIA_VIDEO)) {
        rua->video_codec = cfg->video.codec;
        rua->width = cfg->video.width;
        rua->height = cfg->video.height;
        rua->framerate = cfg->video.framerate;
        rua->video_bitrate = cfg->video.bitrate;
    } else {
        rua_clear_bits(rua->media, RUA_MEDIA_VIDEO);
    }

    if (cfg->flags & PUSHER_CFG_AUDIO) {
        rua->audio_codec = cfg->audio.codec;
        rua->samplerate = cfg->audio.samplerate;
        rua->channels = cfg->audio.channels;
        rua->audio_bitrate = cfg->audio.bitrate;
        if (!(rua->media.load() & RUA_MEDIA_AUDIO)) {
            rua_set_bits(rua->src_kind, RUA_SRC_SILENT_AUDIO);
        }
    } else {
        rua_clear_bits(rua->media, RUA_MEDIA_AUDIO);
    }

    if (cfg->flags & PUSHER_CFG_METADATA) {
        rua_set_bits(rua->media, RUA_MEDIA_METADATA);
    }
    if (cfg->flags & PUSHER_CFG_SRTP) {
        rua_set_bits(rua->media, RUA_MEDIA_SRTP);
    }

    if (!media_media_init(rua, cfg)) {
        tavrix_release(rua);
        log_print(LOG_ERROR, "%s, %s, media_media_init failed\r\n", "tavrix_init", src);
        return false;
    }

    if (!(rua->media.load() & (RUA_MEDIA_VIDEO | RUA_MEDIA_AUDIO))) {
        tavrix_release(rua);
        return false;
    }

    // Listed before its source thread runs: a failure reported at once must
    // find the unit in the used list when the task thread frees it.
    tavrixrua_set_online(rua);
    media_start(rua);
    return true;
}

void tavrix_uninit(PUSHER_CFG* cfg)
{
    log_print(LOG_DEBUG, "%s, enter...\r\n", "tavrix_uninit");
    for (int i = 0; i < MAX_PUSHERS; i++) {
        PUSHER_RUA* rua = tavrixrua_get_by_index(i);
        if (rua != NULL && (rua->state.load() & RUA_STATE_USED) && rua->cfg == cfg) {
            media_stop(rua);
            tavrixrua_free_rua(rua);
            break;
        }
    }
}

void media_start(PUSHER_RUA* rua)
{
    rua_set_bits(rua->state, RUA_STATE_RUNNING);

    char src[256];
    char dst[256];
    url_mask_password(rua->srcurl, src, sizeof(src));
    url_mask_password(rua->dsturl, dst, sizeof(dst));
    printf("start pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n", src, dst);
    fflush(stdout);

    if (rua->media.load() & RUA_MEDIA_FILE) {
        if (!media_start_thread(&rua->src_thread, media_file_thread, rua)) {
            log_print(LOG_ERROR, "%s, start source thread failed\r\n", "media_start");
        }
    }
}

void media_stop(PUSHER_RUA* rua)
{
    rua_clear_bits(rua->state, RUA_STATE_RUNNING);
    while (rua->src_thread.load() != 0) {
        usleep(POLL_US);
    }
}
