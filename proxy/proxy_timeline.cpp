#include "proxy/proxy_timeline.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static const int64_t NONE = INT64_MIN;
// The other medium's anchoring is followed when it happened this shortly
// before (both media's stamps jumped together) ...
static const int64_t PAIR_WINDOW_US = 3000000;
// ... and places the frame this close to its arrival at most; a common clock
// whose media disagree by more is not common, and reports that move audio
// by more are not believed.
static const int64_t PAIR_SANITY_US = 10000000;
// The least spacing of a medium's decode times: the made-up ones in front of
// the first frames of a presentation-stamped stream, a re-anchored medium's
// first one after what it handed out last, and repeated stamps.
static const int64_t STEP_US = 1000;
// Smoothing of arrival times: arrivals this far from their place are taken
// as they come, and so are the first ones, until this many intervals are known.
static const int64_t SMOOTH_SNAP_US = 500000;
static const int SMOOTH_MIN_DELTAS = 4;
// Audio behind what went out by no more than this is a repeated or rounded
// stamp, moved a step on; by more, it is dropped.
static const int64_t JITTER_US = 5000;

void timeline_init(PROXY_TIMELINE* tl, int mode)
{
    memset(tl, 0, sizeof(*tl));
    tl->mode = mode;
    tl->anchor_medium = -1;
    for (TIMELINE_MEDIUM& m : tl->m) {
        m.bits = 32;
        m.rate = 90000;
        m.last_dts = NONE;
    }
}

void timeline_set_clock(PROXY_TIMELINE* tl, int medium, int bits, int rate, bool pts_only, int reorder)
{
    TIMELINE_MEDIUM* m = &tl->m[medium];
    m->bits = bits;
    m->rate = rate > 0 ? rate : 90000;
    m->pts_only = pts_only;
    m->reorder = reorder < 0 ? 0 : (reorder > TIMELINE_MAX_REORDER ? TIMELINE_MAX_REORDER : reorder);
}

void timeline_set_smoothing(PROXY_TIMELINE* tl, int medium, bool on)
{
    tl->m[medium].smooth = on;
}

void timeline_restart(PROXY_TIMELINE* tl)
{
    for (TIMELINE_MEDIUM& m : tl->m) {
        m.has_raw = false;
        m.anchored = false;
        m.sr_valid = false;
    }
    tl->anchor_medium = -1;
}

int64_t timeline_unwrap(int64_t prev, int64_t raw, int bits)
{
    if (bits <= 0 || bits >= 63) {
        return raw;
    }
    const int64_t span = (int64_t)1 << bits;
    const int64_t mask = span - 1;
    int64_t cand = (prev & ~mask) | (raw & mask);
    int64_t d = cand - prev;
    if (d > span / 2) {
        cand -= span;
    } else if (d < -(span / 2)) {
        cand += span;
    }
    return cand;
}

int64_t timeline_ticks_to_us(int64_t ticks, int rate)
{
    int64_t q = ticks / rate;
    int64_t r = ticks % rate;
    return q * 1000000 + r * 1000000 / rate;
}

static int64_t first_stamp(int64_t raw, int bits)
{
    return bits > 0 && bits < 63 ? raw & (((int64_t)1 << bits) - 1) : raw;
}

static int64_t ntp_to_us(uint64_t ntp)
{
    return (int64_t)(ntp >> 32) * 1000000 + (int64_t)(((ntp & 0xFFFFFFFFu) * 1000000) >> 32);
}

// Decode times trail presentation times by the reorder depth; the window
// starts full of made-up times just before the first frame.
static void window_reset(TIMELINE_MEDIUM* m, int64_t t)
{
    for (int i = 0; i <= m->reorder; i++) {
        m->win[i] = t - (m->reorder + 1 - i) * STEP_US;
    }
}

static void anchor(PROXY_TIMELINE* tl, int k, int64_t src, int64_t arrival, bool first)
{
    TIMELINE_MEDIUM* m = &tl->m[k];
    int64_t off = arrival - src;
    bool followed = false;
    if (tl->mode == TIMELINE_COMMON && tl->anchor_medium >= 0 && tl->anchor_medium != k &&
        (first || arrival - tl->anchor_at <= PAIR_WINDOW_US) &&
        llabs(src + tl->anchor_off - arrival) <= PAIR_SANITY_US) {
        off = tl->anchor_off;
        followed = true;
    }
    // Never behind what went out: the made-up decode times in front of a
    // presentation-stamped stream included.
    int64_t lead = m->pts_only ? (int64_t)m->reorder * STEP_US : 0;
    if (m->last_dts != NONE && src + off - lead <= m->last_dts) {
        off = m->last_dts + STEP_US + lead - src;
        followed = false;
    }
    m->offset_us = off;
    m->anchored = true;
    m->anchor_at = arrival;
    m->smooth_prev = 0;
    if (tl->mode == TIMELINE_COMMON && !followed) {
        tl->anchor_medium = k;
        tl->anchor_off = off;
        tl->anchor_at = arrival;
    }
    if (m->pts_only) {
        window_reset(m, src + off);
    }
}

// The stream's frame interval: the mean of its latest arrival intervals
// (their sum is the time they took, whatever the jitter within; a lost frame
// makes it a little long for a while).
static int64_t smooth_interval(const TIMELINE_MEDIUM* m)
{
    int64_t sum = 0;
    for (int i = 0; i < m->smooth_n; i++) {
        sum += m->smooth_d[i];
    }
    return sum / m->smooth_n;
}

// An arrival time with the jitter taken out: a whole number of the stream's
// intervals after the frame before, the number that puts it nearest its
// arrival but at least one. A steady source thus gets a steady rate, a lost
// frame leaves its slot empty, and the frames of a burst go one interval
// apart; after a stall (half a second without frames) the arrival counts.
static int64_t smooth(TIMELINE_MEDIUM* m, int64_t t)
{
    bool known = m->last_dts != NONE && m->smooth_prev != 0;
    int64_t d = t - m->smooth_prev;
    m->smooth_prev = t;
    if (!known) {
        m->smooth_n = 0;
        m->smooth_at = 0;
        return t;
    }
    if (d > 0 && d < SMOOTH_SNAP_US) {
        m->smooth_d[m->smooth_at] = d;
        m->smooth_at = (m->smooth_at + 1) % TIMELINE_SMOOTH_DELTAS;
        if (m->smooth_n < TIMELINE_SMOOTH_DELTAS) {
            m->smooth_n++;
        }
    }
    if (m->smooth_n < SMOOTH_MIN_DELTAS) {
        return t;
    }
    int64_t iv = smooth_interval(m);
    int64_t since = t - m->last_dts;
    if (iv <= 0 || since > SMOOTH_SNAP_US) {
        return t;
    }
    int64_t slots = since > 0 ? (since + iv / 2) / iv : 1;
    return m->last_dts + (slots < 1 ? 1 : slots) * iv;
}

// The decode time of a presentation-stamped frame: the smallest of the
// latest reorder + 1 presentation times (the rest may still be preceded).
static int64_t derive_dts(TIMELINE_MEDIUM* m, int64_t t)
{
    int n = m->reorder + 1;
    m->win[0] = t;
    for (int i = 0; i + 1 < n && m->win[i] > m->win[i + 1]; i++) {
        int64_t tmp = m->win[i];
        m->win[i] = m->win[i + 1];
        m->win[i + 1] = tmp;
    }
    int64_t dts = m->win[0];
    if (m->last_dts != NONE && dts < m->last_dts + STEP_US) {
        // Reordered deeper than assumed: this picture cannot come before
        // what was decoded already. Learn the depth for the next ones.
        dts = m->last_dts + STEP_US;
        m->win[0] = dts;
        if (m->reorder < TIMELINE_MAX_REORDER) {
            m->win[n] = dts;
            m->reorder++;
            n++;
        }
        // Rare: a plain insertion sort of at most 17 times.
        for (int i = 1; i < n; i++) {
            for (int k = i; k > 0 && m->win[k - 1] > m->win[k]; k--) {
                int64_t tmp = m->win[k];
                m->win[k] = m->win[k - 1];
                m->win[k - 1] = tmp;
            }
        }
    }
    return dts;
}

bool timeline_map(PROXY_TIMELINE* tl, int medium, int64_t raw, int64_t pts_delta, int64_t arrival_us,
                  int64_t* dts_us, int32_t* pts_offset_us)
{
    TIMELINE_MEDIUM* m = &tl->m[medium];
    if (raw == TIMELINE_NO_STAMP) {
        // Placed by arrival, as late as the stream runs behind it.
        int64_t t = m->last_dts == NONE ? arrival_us : arrival_us - m->lag_us;
        if (m->last_dts != NONE && t < m->last_dts + STEP_US) {
            t = m->last_dts + STEP_US;
        }
        m->last_dts = t;
        *dts_us = t;
        *pts_offset_us = 0;
        return true;
    }

    int64_t ext = m->has_raw ? timeline_unwrap(m->raw, raw, m->bits) : first_stamp(raw, m->bits);
    int64_t src = timeline_ticks_to_us(ext, m->rate);
    bool first = !m->has_raw && !m->anchored;
    if (m->anchored) {
        int64_t step = src - m->src_us;
        if (step > TIMELINE_MAX_GAP_US || step < -TIMELINE_MAX_BACK_US) {
            m->anchored = false;
            m->sr_valid = false;  // the report's stamp belongs to the old count
            tl->jumps++;
        }
    }
    m->raw = ext;
    m->src_us = src;
    m->has_raw = true;
    if (!m->anchored) {
        anchor(tl, medium, src, arrival_us, first);
    }

    int64_t t = src + m->offset_us;
    if (m->smooth) {
        t = smooth(m, t);
    }
    int64_t dts;
    int64_t pts;
    if (m->pts_only) {
        pts = t;
        dts = derive_dts(m, t);
    } else {
        pts = t + (pts_delta > 0 ? timeline_ticks_to_us(pts_delta, m->rate) : 0);
        dts = t;
        if (medium == TIMELINE_AUDIO && m->last_dts != NONE && dts < m->last_dts - JITTER_US) {
            // Moved back by a sender report: these samples went out already
            // in effect; stacking them on one time would shift all that
            // follows.
            tl->dropped++;
            return false;
        }
    }
    // Receivers take two frames of a medium at one decode time for an error
    // (a looped or re-muxed source repeats stamps or overlaps its loops):
    // each is a step later, a whole millisecond, the coarsest clock a
    // destination stamps with (FLV).
    if (m->last_dts != NONE && dts < m->last_dts + STEP_US) {
        dts = m->last_dts + STEP_US;
    }
    int64_t offset = pts > dts ? pts - dts : 0;
    if (offset > INT32_MAX) {
        offset = INT32_MAX;
    }
    m->last_dts = dts;
    m->lag_us = arrival_us - dts;
    *dts_us = dts;
    *pts_offset_us = (int32_t)offset;
    return true;
}

bool timeline_sender_report(PROXY_TIMELINE* tl, int medium, uint32_t rtp_ts, uint64_t ntp)
{
    TIMELINE_MEDIUM* m = &tl->m[medium];
    if (!m->has_raw) {
        return false;  // nothing to relate its stamp to yet
    }
    m->sr_src_us = timeline_ticks_to_us(timeline_unwrap(m->raw, rtp_ts, m->bits), m->rate);
    m->sr_ntp_us = ntp_to_us(ntp);
    m->sr_valid = true;
    if (tl->mode != TIMELINE_INDEPENDENT) {
        return false;
    }
    TIMELINE_MEDIUM* v = &tl->m[TIMELINE_VIDEO];
    TIMELINE_MEDIUM* a = &tl->m[TIMELINE_AUDIO];
    if (!v->sr_valid || !a->sr_valid || !v->anchored || !a->anchored) {
        return false;
    }
    // Line times differ as the sender's wall clock does (RFC 3550 6.4.1):
    // audio follows video, which stays where it is.
    int64_t want = v->offset_us + (a->sr_ntp_us - a->sr_src_us) - (v->sr_ntp_us - v->sr_src_us);
    int64_t move = want - a->offset_us;
    if (llabs(move) <= TIMELINE_SR_TOLERANCE_US || llabs(move) > PAIR_SANITY_US) {
        return false;
    }
    a->offset_us = want;
    tl->sr_moves++;
    return true;
}
