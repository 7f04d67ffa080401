// Thin OS layer: every lock and event is a POSIX counting semaphore, threads
// are detached, clocks are millisecond and media-rate counters.
#pragma once

#include <pthread.h>
#include <stdint.h>

typedef void* (*sys_thread_entry)(void* arg);

// A "mutex" is a semaphore of value 1, a "signal" one of value 0. Every
// operation accepts NULL.
void* sys_os_create_mutex();
void* sys_os_create_sig();
void sys_os_destroy_sem(void* sem);
int sys_os_lock_mutex(void* mutex);    // 0 or -1
void sys_os_unlock_mutex(void* mutex);
int sys_os_wait_sig(void* sig);        // 0 or -1
// Waits for the signal until the monotonic time deadline_us (sys_os_get_us);
// 0 signalled, 1 timed out, -1 failed.
int sys_os_wait_sig_until(void* sig, int64_t deadline_us);
void sys_os_post_sig(void* sig);

// Starts entry(arg) on a detached thread; 0 on failure (logged).
pthread_t sys_os_create_thread(sys_thread_entry entry, void* arg);

// Monotonic milliseconds, wrapping in 32 bits (~49.7 days).
uint32_t sys_os_get_ms();
// Monotonic microseconds (never wraps in practice): deadlines and media time.
int64_t sys_os_get_us();
// Monotonic clock in units of 1/rate second (RTP timestamps), wrapping.
uint32_t sys_os_get_rate_clock(int rate);
// The conversion step of sys_os_get_rate_clock for one clock reading.
uint32_t sys_os_rate_clock_at(int64_t sec, long nsec, int rate);
// Wall clock as microseconds since 1900-01-01, millisecond resolution (RTCP NTP).
uint64_t sys_os_get_ntp_ms();
// Whole seconds since boot from /proc/uptime; time(NULL) when unreadable.
int64_t sys_os_get_uptime();
// The parsing step of sys_os_get_uptime, on a text read from /proc/uptime.
int64_t sys_os_parse_uptime(const char* text);

int sys_os_get_errno();
const char* sys_os_get_errstr();
