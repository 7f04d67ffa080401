#include "pusher/engine.h"

#include <stdio.h>
#include <string.h>

#include "app/config.h"
#include "base/log.h"

// A restart interval below one second would hammer a failing server.
static const int DEFAULT_RECONN_INTERVAL = 15;

bool tavrix_start(const char* cfg_path)
{
    printf("Tavrix %s\r\n", TAVRIX_VERSION);
    fflush(stdout);

    memset(&g_media_cfg, 0, sizeof(g_media_cfg));
    log_init(TAVRIX_LOG_NAME);

    if (cfg_path == NULL || cfg_path[0] == '\0') {
        cfg_path = "tavrix.cfg";
    }
    if (!media_read_config(cfg_path)) {
        printf("Read config file %s failed!!!\r\n", cfg_path);
        fflush(stdout);
        log_print(LOG_ERROR, "%s, read config file %s failed\r\n", "tavrix_start", cfg_path);
        return false;
    }

    if (g_media_cfg.log_enable) {
        log_set_level(g_media_cfg.log_level);
    } else {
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
    return true;
}

void tavrix_stop()
{
    media_free_pushers(&g_media_cfg.pushers);
    log_close();
}
