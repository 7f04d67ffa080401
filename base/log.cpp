#include "base/log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "base/sys_os.h"

extern "C" {
#include <libavutil/log.h>
}

#define LOG_MAX_FILES 3

// The lock lives as long as the process: library threads (FFmpeg, librtmp)
// may still log while the log closes, and must find a live semaphore that
// leads them to the "no file" case rather than a destroyed one.
static pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;
static void* g_lock = NULL;

// Guarded by g_lock.
static FILE* g_file = NULL;
static uint64_t g_bytes = 0;
static int g_counter = 0;
static char g_base_name[256] = "";

// Read on every line without the lock.
static std::atomic<int> g_threshold{LOG_ERROR};
static std::atomic<uint32_t> g_max_kb{1024};

static const char* const g_level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// One level of a library (or of the configuration) and the level it becomes.
struct LEVEL_MAP {
    int from;
    int to;
};

static int map_level(const LEVEL_MAP* map, size_t n, int from, int fallback)
{
    for (size_t i = 0; i < n; i++) {
        if (map[i].from == from) {
            return map[i].to;
        }
    }
    return fallback;
}

static void log_create_lock()
{
    g_lock = sys_os_create_mutex();
}

// Builds "<prefix>-<n>.<ext>" for the next rotation index and advances it.
// Only a dot in the last path component starts the extension.
static void log_build_name(const char* name, char* out, size_t out_size)
{
    const char* slash = strrchr(name, '/');
    const char* dot = strrchr(slash ? slash + 1 : name, '.');
    int index = g_counter + 1;
    if (dot) {
        const char* ext = dot[1] ? dot + 1 : "log";
        snprintf(out, out_size, "%.*s-%d.%s", (int)(dot - name), name, index, ext);
    } else {
        snprintf(out, out_size, "%s-%d.log", name, index);
    }
    g_counter = index;
    if (g_counter >= LOG_MAX_FILES) {
        g_counter = 0;
    }
}

// Caller holds g_lock. Replaces the current file with the next one of the
// rotation, truncated. false when it cannot be opened (said on standard
// output): no file is left and lines are dropped.
static bool log_open_next(const char* base)
{
    if (g_file) {
        fclose(g_file);
        g_file = NULL;
    }
    char path[256];
    log_build_name(base, path, sizeof(path));
    g_file = fopen(path, "w+");
    g_bytes = 0;
    if (!g_file) {
        printf("log init fopen[%s] failed[%s]\r\n", path, strerror(errno));
        return false;
    }
    return true;
}

int log_init(const char* name)
{
    if (!name) {
        return -1;
    }
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock) {
        printf("log init mutex failed[%s]\r\n", strerror(errno));
        return -1;
    }

    sys_os_lock_mutex(g_lock);
    int counter = g_counter;
    if (!log_open_next(name)) {
        g_counter = counter;  // no file took the index
        sys_os_unlock_mutex(g_lock);
        return -1;
    }
    snprintf(g_base_name, sizeof(g_base_name), "%s", name);
    sys_os_unlock_mutex(g_lock);
    return 0;
}

void log_close()
{
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock) {
        return;
    }
    sys_os_lock_mutex(g_lock);
    if (g_file) {
        fclose(g_file);
        g_file = NULL;
    }
    // A later log_init starts the numbering afresh, as a new process would.
    g_bytes = 0;
    g_counter = 0;
    g_base_name[0] = '\0';
    sys_os_unlock_mutex(g_lock);
}

void log_set_level(int level)
{
    g_threshold.store(level, std::memory_order_relaxed);
}

void log_set_max_kb(uint32_t max_kb)
{
    g_max_kb.store(max_kb, std::memory_order_relaxed);
}

int log_print(int level, const char* fmt, ...)
{
    // A negative level would index before the level names whatever the threshold.
    if (level < 0 || level > LOG_FATAL || level < g_threshold.load(std::memory_order_relaxed)) {
        return 0;
    }
    if (!fmt) {
        return 0;
    }
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock) {
        return 0;
    }

    time_t now = time(NULL);
    struct tm t;
    localtime_r(&now, &t);

    int text_len = 0;
    sys_os_lock_mutex(g_lock);
    if (g_file) {
        int n = fprintf(g_file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                        g_level_names[level]);
        if (n > 0) {
            g_bytes += (uint64_t)n;
        }
        va_list args;
        va_start(args, fmt);
        n = vfprintf(g_file, fmt, args);
        va_end(args);
        if (n > 0) {
            g_bytes += (uint64_t)n;
            text_len = n;
        }
        fflush(g_file);

        // Size test and rotation stay under the same lock as the write, so
        // no other writer can meet a file that is being replaced.
        uint64_t limit = (uint64_t)g_max_kb.load(std::memory_order_relaxed) << 10;
        if (g_bytes >= limit) {
            log_open_next(g_base_name);
        }
    }
    sys_os_unlock_mutex(g_lock);
    return text_len;
}

void av_log_bridge(void* avcl, int av_level, const char* fmt, va_list args)
{
    (void)avcl;
    // FFmpeg calls its callback for every message; its own level filters.
    if (av_log_get_level() < av_level || !fmt) {
        return;
    }
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, args);

    static const LEVEL_MAP kAvLevels[] = {
        {AV_LOG_PANIC, LOG_FATAL},  {AV_LOG_FATAL, LOG_FATAL}, {AV_LOG_ERROR, LOG_ERROR},
        {AV_LOG_WARNING, LOG_WARN}, {AV_LOG_INFO, LOG_INFO},   {AV_LOG_VERBOSE, LOG_TRACE},
        {AV_LOG_DEBUG, LOG_DEBUG},  {AV_LOG_TRACE, LOG_TRACE},
    };
    int level = map_level(kAvLevels, sizeof(kAvLevels) / sizeof(kAvLevels[0]), av_level, LOG_INFO);
    log_print(level, "%s", buf);
}

void rtmp_log_bridge(int rtmp_level, const char* fmt, va_list args)
{
    if (!fmt) {
        return;
    }
    char buf[2048] = {0};
    vsnprintf(buf, sizeof(buf), fmt, args);
    size_t len = strlen(buf);
    // librtmp's messages carry no line end; it is dropped when the text fills the buffer.
    if (len + 2 < sizeof(buf)) {
        memcpy(buf + len, "\r\n", 3);
    }

    // librtmp's levels: 0 critical, 1 error, 2 warning, 3 info, 4 and 5
    // debug, 6 all.
    static const LEVEL_MAP kRtmpLevels[] = {
        {0, LOG_FATAL}, {1, LOG_ERROR}, {2, LOG_WARN},  {3, LOG_INFO},
        {4, LOG_DEBUG}, {5, LOG_DEBUG}, {6, LOG_TRACE},
    };
    int level = map_level(kRtmpLevels, sizeof(kRtmpLevels) / sizeof(kRtmpLevels[0]), rtmp_level, LOG_INFO);
    log_print(level, "%s", buf);
}

int rtmp_log_level_from_cfg(int log_level)
{
    // librtmp's own debug levels stay off: our levels 0 to 2 give its info
    // (3), then warning 2, error 1, critical 0; anything else error.
    static const LEVEL_MAP kCfgLevels[] = {
        {LOG_TRACE, 3}, {LOG_DEBUG, 3}, {LOG_INFO, 3}, {LOG_WARN, 2}, {LOG_ERROR, 1}, {LOG_FATAL, 0},
    };
    return map_level(kCfgLevels, sizeof(kCfgLevels) / sizeof(kCfgLevels[0]), log_level, 1);
}
