#include "base/log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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
static int g_index = 0;          // rotation index of the current file, 0-based
static bool g_active = false;    // between log_init and log_close
static bool g_stderr = false;    // every line also goes to standard error
static char g_base_name[256] = "";
static char g_path[256] = "";    // the current file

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

static uint64_t log_limit()
{
    return (uint64_t)g_max_kb.load(std::memory_order_relaxed) << 10;
}

// "<prefix>-<index + 1>.<ext>". Only a dot in the last path component starts
// the extension.
static void log_build_name(const char* name, int index, char* out, size_t out_size)
{
    const char* slash = strrchr(name, '/');
    const char* dot = strrchr(slash ? slash + 1 : name, '.');
    if (dot) {
        const char* ext = dot[1] ? dot + 1 : "log";
        snprintf(out, out_size, "%.*s-%d.%s", (int)(dot - name), name, index + 1, ext);
    } else {
        snprintf(out, out_size, "%s-%d.log", name, index + 1);
    }
}

// Caller holds g_lock. Makes file `index` of the rotation the current one:
// appended to ("a"), or emptied first ("w"). false when it cannot be opened
// (said on standard output): no file is left and lines are dropped.
static bool log_open_index(const char* base, int index, const char* mode)
{
    if (g_file) {
        fclose(g_file);
        g_file = NULL;
    }
    g_index = index;
    log_build_name(base, index, g_path, sizeof(g_path));
    g_file = fopen(g_path, mode);
    g_bytes = 0;
    if (!g_file) {
        printf("log init fopen[%s] failed[%s]\r\n", g_path, strerror(errno));
        return false;
    }
    long size = ftell(g_file);
    g_bytes = size > 0 ? (uint64_t)size : 0;
    return true;
}

// Caller holds g_lock.
static bool log_open_next(const char* base)
{
    return log_open_index(base, (g_index + 1) % LOG_MAX_FILES, "w");
}

// The rotation file that an earlier run wrote last (the latest modified), or
// -1 when there is none.
static int log_find_latest(const char* base, uint64_t* size)
{
    int latest = -1;
    struct timespec latest_time = {0, 0};
    for (int i = 0; i < LOG_MAX_FILES; i++) {
        char path[256];
        log_build_name(base, i, path, sizeof(path));
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // On a tie (file times are coarse) the later file of the rotation
        // is the one a rotation has just started.
        if (latest < 0 || st.st_mtim.tv_sec > latest_time.tv_sec ||
            (st.st_mtim.tv_sec == latest_time.tv_sec && st.st_mtim.tv_nsec >= latest_time.tv_nsec)) {
            latest = i;
            latest_time = st.st_mtim;
            *size = (uint64_t)st.st_size;
        }
    }
    return latest;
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
    // A restart continues the rotation where the last run left it, so the
    // log of that run (the reason for the restart, often) is kept.
    uint64_t size = 0;
    int latest = log_find_latest(name, &size);
    bool ok;
    if (latest < 0) {
        ok = log_open_index(name, 0, "w");
    } else if (size < log_limit()) {
        ok = log_open_index(name, latest, "a");
    } else {
        ok = log_open_index(name, (latest + 1) % LOG_MAX_FILES, "w");
    }
    // Standard error goes on showing lines even when the file cannot be made.
    g_active = true;
    snprintf(g_base_name, sizeof(g_base_name), "%s", name);
    sys_os_unlock_mutex(g_lock);
    return ok ? 0 : -1;
}

int log_reopen()
{
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock) {
        return -1;
    }
    sys_os_lock_mutex(g_lock);
    int ret = -1;
    if (g_active && g_base_name[0] != '\0') {
        // The same name, created anew when logrotate moved it away.
        ret = log_open_index(g_base_name, g_index, "a") ? 0 : -1;
    }
    sys_os_unlock_mutex(g_lock);
    return ret;
}

bool log_file_name(char* out, size_t size)
{
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock || size == 0) {
        return false;
    }
    sys_os_lock_mutex(g_lock);
    bool open = g_file != NULL;
    snprintf(out, size, "%s", open ? g_path : "");
    sys_os_unlock_mutex(g_lock);
    return open;
}

void log_set_stderr(bool on)
{
    pthread_once(&g_lock_once, log_create_lock);
    if (!g_lock) {
        return;
    }
    sys_os_lock_mutex(g_lock);
    g_stderr = on;
    sys_os_unlock_mutex(g_lock);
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
    // A later log_init looks for the files afresh, as a new process would.
    g_active = false;
    g_bytes = 0;
    g_index = 0;
    g_base_name[0] = '\0';
    g_path[0] = '\0';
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

    char header[64];
    snprintf(header, sizeof(header), "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, g_level_names[level]);

    int text_len = 0;
    va_list args;
    va_start(args, fmt);
    sys_os_lock_mutex(g_lock);
    if (g_file) {
        int n = fputs(header, g_file) >= 0 ? (int)strlen(header) : -1;
        if (n > 0) {
            g_bytes += (uint64_t)n;
        }
        va_list copy;
        va_copy(copy, args);
        n = vfprintf(g_file, fmt, copy);
        va_end(copy);
        if (n > 0) {
            g_bytes += (uint64_t)n;
            text_len = n;
        }
        fflush(g_file);

        // Size test and rotation stay under the same lock as the write, so
        // no other writer can meet a file that is being replaced.
        if (g_bytes >= log_limit()) {
            log_open_next(g_base_name);
        }
    }
    if (g_stderr && g_active) {
        fputs(header, stderr);
        int n = vfprintf(stderr, fmt, args);
        if (text_len == 0 && n > 0) {
            text_len = n;
        }
        fflush(stderr);
    }
    sys_os_unlock_mutex(g_lock);
    va_end(args);
    return text_len;
}

// Makes the text one line in the log's form: its line end becomes "\r\n",
// and one is added when the text has none (FFmpeg sends some messages in
// pieces; each piece is a line of its own here).
static void log_end_line(char* buf, size_t size)
{
    size_t len = strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) {
        buf[--len] = '\0';
    }
    if (len + 2 < size) {
        memcpy(buf + len, "\r\n", 3);
    }
}

void av_log_bridge(void* avcl, int av_level, const char* fmt, va_list args)
{
    // FFmpeg calls its callback for every message; its own level filters.
    if (av_log_get_level() < av_level || !fmt) {
        return;
    }
    // With the context's prefix ("[h264 @ 0x...] "), as FFmpeg prints it:
    // the same text without it does not say which stream complained.
    char buf[4096];
    int print_prefix = 1;
    av_log_format_line2(avcl, av_level, fmt, args, buf, (int)sizeof(buf), &print_prefix);
    log_end_line(buf, sizeof(buf));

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
