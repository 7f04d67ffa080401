/*
 * Turns media time into monotonic deadlines through one shared epoch, the monotonic instant of
 * media time 0. media_clock_init must run first. The first deadline or wall-time request anchors
 * the epoch, and later it moves only when a frame runs too late. Every change goes through
 * compare-exchange, so media on several threads may call at once.
 */
#include "pusher/media_clock.h"

#include <limits.h>
#include <time.h>

#include "base/log.h"
#include "base/sys_os.h"

static const int64_t NO_EPOCH = INT64_MIN;

void media_clock_init(MEDIA_CLOCK* clock, int session)
{
    clock->epoch_us.store(NO_EPOCH);
    clock->reanchors.store(0);
    clock->session = session;
}

int64_t media_clock_deadline(MEDIA_CLOCK* clock, int64_t t_us, int64_t now_us)
{
    int64_t epoch = clock->epoch_us.load();
    if (epoch == NO_EPOCH) {
        int64_t want = now_us - t_us;
        if (clock->epoch_us.compare_exchange_strong(epoch, want)) {
            return now_us;
        }
        // Another medium anchored it first: epoch now holds its value.
    }
    int64_t due = epoch + t_us;
    // Example: epoch 5,000,000 and t_us 40,000 give due 5,040,000. At now 9,000,000 the lag of
    // 3,960,000 passes the limit, so the epoch becomes 8,960,000 and the frame is due now.
    if (now_us - due > MEDIA_CLOCK_MAX_LAG_US) {
        int64_t want = now_us - t_us;
        // Of two media noticing together, one moves the epoch; the other
        // finds it moved and is no longer as late.
        if (clock->epoch_us.compare_exchange_strong(epoch, want)) {
            clock->reanchors.fetch_add(1);
            log_print(LOG_WARN, "%s, session %d fell %lld ms behind its media, the clock moves on\r\n",
                      "media_clock_deadline", clock->session, (long long)((now_us - due) / 1000));
            return now_us;
        }
        due = epoch + t_us;
    }
    return due;
}

int64_t media_clock_wall_us(MEDIA_CLOCK* clock, int64_t t_us)
{
    int64_t now = sys_os_get_us();
    int64_t epoch = clock->epoch_us.load();
    // An anchored epoch is read directly, so this path never re-anchors.
    int64_t due = epoch == NO_EPOCH ? media_clock_deadline(clock, t_us, now) : epoch + t_us;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t wall = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    return wall + (due - now);
}
