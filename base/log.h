// Process-wide log: one file rotating among three numbered names, every line
// stamped with local time and level, written through log_print only.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum {
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

// Opens "<prefix>-<n>.<ext>" (n = 1..3). The rotation goes on from the file
// an earlier run wrote last: appended to while it is below the size limit,
// else the next one, emptied. 0, or -1 when the file cannot be opened
// (lines then still reach standard error when that is on).
int log_init(const char* name);
void log_close();
// Closes and opens the current file again, appending (SIGHUP, after
// logrotate moved it). 0, or -1 when it cannot be opened.
int log_reopen();
// The current file's path; false (and "") when no file is open.
bool log_file_name(char* out, size_t size);
// Every line also goes to standard error (foreground mode) while the log is
// initialised, whether or not its file could be opened.
void log_set_stderr(bool on);
void log_set_level(int level);
// Size limit of one file in KiB (1024 by default); tests use small limits.
void log_set_max_kb(uint32_t max_kb);
// Characters of the caller's text written, 0 when the line was dropped.
int log_print(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Installed into FFmpeg with av_log_set_callback.
void av_log_bridge(void* avcl, int av_level, const char* fmt, va_list args);
// Installed into librtmp with RTMP_LogSetCallback.
void rtmp_log_bridge(int rtmp_level, const char* fmt, va_list args);
// librtmp's level for the configuration's log_level.
int rtmp_log_level_from_cfg(int log_level);
