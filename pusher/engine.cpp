#include "pusher/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <srt/srt.h>
// srt.h drags in <syslog.h>, whose LOG_DEBUG/LOG_INFO macros would rename
// the log levels of base/log.h.
#undef LOG_DEBUG
#undef LOG_INFO

#include "app/config.h"
#include "base/log.h"
#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "http/http_msg.h"
#include "proxy/media_proxy.h"
#include "pusher/session.h"
#include "rtsp/rtsp_msg.h"

// Exported by librtmp but declared in none of its headers.
extern "C" void RTMP_TLS_Init(void);

// A restart interval below one second would hammer a failing server.
static const int DEFAULT_RECONN_INTERVAL = 15;
static const int MSG_POOL_UNITS = 8;
// libsrt's own log: critical messages only (syslog's LOG_CRIT).
static const int SRT_LOG_LEVEL = 2;
// SIGTERM ends the daemon within 2 s in any state.
static const int STOP_TIMEOUT_MS = 1500;

static ENGINE_CTX g_engine;

bool tavrix_start(const char* cfg_path)
{
    printf("Tavrix %s\r\n", TAVRIX_VERSION);
    fflush(stdout);

    memset(&g_media_cfg, 0, sizeof(g_media_cfg));
    log_init(TAVRIX_LOG_NAME);

    if (cfg_path == NULL || cfg_path[0] == '\0') {
        cfg_path = "tavrix.cfg";
    }
    bool ok = media_read_config(cfg_path);
    // The configured level first, so that the warnings reach the log.
    if (ok && g_media_cfg.log_enable) {
        log_set_level(g_media_cfg.log_level);
    }
    log_print(LOG_INFO, "%s, Tavrix %s, configuration %s\r\n", "tavrix_start", TAVRIX_VERSION, cfg_path);
    media_report_config(cfg_path);
    if (!ok) {
        printf("Read config file %s failed!!!\r\n", cfg_path);
        fflush(stdout);
        log_print(LOG_ERROR, "%s, read config file %s failed\r\n", "tavrix_start", cfg_path);
        return false;
    }
    if (!g_media_cfg.log_enable) {
        log_close();
    }
    return tavrix_start1();
}

bool tavrix_start1()
{
    if (g_media_cfg.reconn_interval < 1) {
        g_media_cfg.reconn_interval = DEFAULT_RECONN_INTERVAL;
    }
    media_print_config(&g_media_cfg);
    g_engine.loop_nums = g_media_cfg.loop_nums;
    g_engine.reconn_interval = g_media_cfg.reconn_interval;

    // librtmp sets its TLS context up lazily and without a lock: do it here,
    // on one thread, before any session can connect.
    RTMP_TLS_Init();
    RTMP_LogSetCallback(rtmp_log_bridge);
    RTMP_LogSetLevel((RTMP_LogLevel)rtmp_log_level_from_cfg(g_media_cfg.log_level));

    srt_startup();
    srt_setloglevel(SRT_LOG_LEVEL);

    // Message pools of the RTSP and HTTP receive paths.
    sys_buf_init(MSG_POOL_UNITS);
    rtsp_msg_buf_init(MSG_POOL_UNITS);
    http_msg_buf_init(MSG_POOL_UNITS);

    // RTP sequence numbers and SSRCs of RTSP publishing come from rand().
    srand((unsigned)time(NULL));

    int number = 0;
    int started = 0;
    for (PUSHER_CFG* cfg = g_media_cfg.pushers; cfg != NULL; cfg = cfg->next) {
        started += tavrix_init(cfg, ++number, &g_engine) ? 1 : 0;
    }
    if (started == 0) {
        // Nothing would ever run: a start failure, not an idle daemon.
        log_print(LOG_ERROR, "%s, no pusher could start\r\n", "tavrix_start1");
        tavrix_stop();
        return false;
    }
    return true;
}

bool tavrix_stop()
{
    log_print(LOG_INFO, "%s, enter\r\n", "tavrix_stop");
    // Whatever a pusher does (publishing, connecting, waiting to reconnect),
    // it ends within this time; one that does not is left to the process's
    // exit, and so is everything it might still use.
    int64_t deadline = sys_os_get_us() + (int64_t)STOP_TIMEOUT_MS * 1000;
    if (!tavrix_stop_pushers(STOP_TIMEOUT_MS)) {
        log_close();
        return false;
    }
    // The sessions let their proxies go; each proxy's own thread stops its
    // source client.
    int64_t left_ms = (deadline - sys_os_get_us()) / 1000;
    if (!media_proxy_wait_all(left_ms > 0 ? (int)left_ms : 0)) {
        log_print(LOG_ERROR, "%s, a network source did not stop in time\r\n", "tavrix_stop");
        log_close();
        return false;
    }
    media_free_pushers(&g_media_cfg.pushers);
    srt_cleanup();
    http_msg_buf_deinit();
    rtsp_msg_buf_deinit();
    sys_buf_deinit();
    log_print(LOG_INFO, "%s, exit\r\n", "tavrix_stop");
    log_close();
    return true;
}
