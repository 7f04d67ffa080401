#include "base/sys_os.h"

#include <errno.h>
#include <math.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "base/log.h"

static void* sys_os_create_sem(unsigned value)
{
    sem_t* s = (sem_t*)malloc(sizeof(sem_t));
    if (!s) {
        return NULL;
    }
    if (sem_init(s, 0, value) != 0) {
        free(s);
        return NULL;
    }
    return s;
}

// A signal arriving while a thread waits (SIGINT, SIGTERM) must not turn a
// lock into a failure: the caller would then unlock a mutex it never held.
static int sys_os_sem_wait(void* sem)
{
    if (!sem) {
        return -1;
    }
    while (sem_wait((sem_t*)sem) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

static void sys_os_sem_post(void* sem)
{
    if (sem) {
        sem_post((sem_t*)sem);
    }
}

void* sys_os_create_mutex()
{
    return sys_os_create_sem(1);
}

void* sys_os_create_sig()
{
    return sys_os_create_sem(0);
}

void sys_os_destroy_sem(void* sem)
{
    if (!sem) {
        return;
    }
    sem_destroy((sem_t*)sem);
    free(sem);
}

int sys_os_lock_mutex(void* mutex)
{
    return sys_os_sem_wait(mutex);
}

void sys_os_unlock_mutex(void* mutex)
{
    sys_os_sem_post(mutex);
}

int sys_os_wait_sig(void* sig)
{
    return sys_os_sem_wait(sig);
}

int sys_os_wait_sig_until(void* sig, int64_t deadline_us)
{
    if (!sig) {
        return -1;
    }
    if (deadline_us < 0) {
        deadline_us = 0;
    }
    // On the monotonic clock: a wall-clock step must not stretch or cut a wait.
    struct timespec abs;
    abs.tv_sec = (time_t)(deadline_us / 1000000);
    abs.tv_nsec = (long)(deadline_us % 1000000) * 1000;
    for (;;) {
        if (sem_clockwait((sem_t*)sig, CLOCK_MONOTONIC, &abs) == 0) {
            return 0;
        }
        if (errno == ETIMEDOUT) {
            return 1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void sys_os_post_sig(void* sig)
{
    sys_os_sem_post(sig);
}

pthread_t sys_os_create_thread(sys_thread_entry entry, void* arg)
{
    pthread_t tid = 0;
    int ret = pthread_create(&tid, NULL, entry, arg);
    if (ret != 0) {
        log_print(LOG_ERROR, "%s, pthread_create failed, ret = %d\r\n", __FUNCTION__, ret);
        return 0;
    }
    pthread_detach(tid);
    return tid;
}

// Media timestamps and pacing come from the monotonic clock: a wall-clock
// step (NTP, manual set) would make RTMP timestamps wrap and RTP/PTS jump.
uint32_t sys_os_get_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

int64_t sys_os_get_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

uint32_t sys_os_rate_clock_at(int64_t sec, long nsec, int rate)
{
    if (rate <= 0 || sec < 0 || nsec < 0) {
        return 0;
    }
    // rate × nsec reaches 1.7e14 at 192 kHz: 64-bit, rounded to nearest tick.
    uint64_t frac = ((uint64_t)rate * (uint64_t)nsec + 500000000u) / 1000000000u;
    return (uint32_t)((uint64_t)sec * (uint64_t)rate + frac);
}

uint32_t sys_os_get_rate_clock(int rate)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return sys_os_rate_clock_at((int64_t)ts.tv_sec, ts.tv_nsec, rate);
}

uint64_t sys_os_get_ntp_ms()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    uint64_t us = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
    return (us / 1000u) * 1000u + 2208988800ULL * 1000000u;
}

int64_t sys_os_parse_uptime(const char* text)
{
    if (!text) {
        return (int64_t)time(NULL);
    }
    const char* p = text;
    while (*p != ' ') {
        if (*p == '\0' || *p == '\r' || *p == '\n') {
            return (int64_t)time(NULL);
        }
        p++;
    }

    char num[512];
    size_t len = (size_t)(p - text);
    if (len >= sizeof(num)) {
        len = sizeof(num) - 1;
    }
    memcpy(num, text, len);
    num[len] = '\0';

    char* end = NULL;
    double v = strtod(num, &end);
    // Nothing numeric, or a value no int64 holds, is as unusable as no space.
    if (end == num || !isfinite(v) || v < 0.0 || v >= 9.0e18) {
        return (int64_t)time(NULL);
    }
    return (int64_t)v;
}

int64_t sys_os_get_uptime()
{
    FILE* fp = fopen("/proc/uptime", "rb");
    if (!fp) {
        return (int64_t)time(NULL);
    }
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    if (n == 0) {
        return (int64_t)time(NULL);
    }
    buf[n] = '\0';
    return sys_os_parse_uptime(buf);
}

int sys_os_get_errno()
{
    return errno;
}

const char* sys_os_get_errstr()
{
    return strerror(errno);
}
