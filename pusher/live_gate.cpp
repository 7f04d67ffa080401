/*
 * Decides, for one session, which live-source frames reach the pipeline and at what session time.
 * The LIVE_GATE holds the state between frames: whether the session has started, the origin,
 * whether video waits for a key frame, and the parameter sets held for the next key frame.
 * live_gate_init must come first, and live_gate_free releases the held block. live_gate_lost
 * re-arms the wait for a key frame after a dropped video frame.
 */
#include "pusher/live_gate.h"

#include <stdlib.h>
#include <string.h>

// need_key starts true only for video sessions. false means the held block could not be allocated.
bool live_gate_init(LIVE_GATE* g, bool video, bool align, int64_t start_us)
{
    memset(g, 0, sizeof(*g));
    g->video = video;
    g->align = align;
    g->need_key = video;
    g->start_us = start_us;
    g->held = (uint8_t*)malloc(LIVE_GATE_HELD_MAX);
    return g->held != NULL;
}

void live_gate_free(LIVE_GATE* g)
{
    free(g->held);
    g->held = NULL;
    g->held_len = 0;
}

static void hold(LIVE_GATE* g, const MEDIA_FRAME* in)
{
    // A block larger than LIVE_GATE_HELD_MAX is not kept, and the sets held before it stay.
    // Otherwise each block replaces the last.
    if (g->held != NULL && in->len <= LIVE_GATE_HELD_MAX) {
        memcpy(g->held, in->data, (size_t)in->len);
        g->held_len = in->len;
    }
}

int live_gate_pass(LIVE_GATE* g, const MEDIA_FRAME* in, int64_t now_us, MEDIA_FRAME out[2])
{
    bool video = in->type == MEDIA_TYPE_VIDEO;
    bool key = (in->flags & MEDIA_FRAME_KEY) != 0;
    if (video && (in->flags & MEDIA_FRAME_PARAM_SETS)) {
        if (!g->started || g->need_key) {
            hold(g, in);
            return 0;
        }
        // Sets of their own in mid-stream (a changed picture format) go
        // out at once, never before the picture sent last.
        out[0] = *in;
        int64_t t = in->dts_us - g->origin_us;
        out[0].dts_us = t > g->last_video ? t : g->last_video;
        return 1;
    }
    if (!g->started) {
        // A video session starts on its first video key frame; an audio-only session starts on its
        // first audio frame.
        if (g->video ? !(video && key) : in->type != MEDIA_TYPE_AUDIO) {
            return 0;
        }
        // With align, the first frame takes its arrival time on the session clock. For example,
        // with start_us 0, now_us 2 s and dts 10 s, origin is 8 s, so t is 2 s; without align,
        // origin is 10 s and t is 0.
        g->origin_us = in->dts_us - (g->align ? now_us - g->start_us : 0);
        g->started = true;
    }
    if (video && g->need_key) {
        if (!key) {
            return 0;
        }
        g->need_key = false;
    }
    int64_t t = in->dts_us - g->origin_us;
    // Frames stamped before the origin, such as audio captured before the first key frame, are
    // dropped.
    if (t < 0) {
        return 0;  // before the session's clock began
    }
    int n = 0;
    // Held sets go out just before the key frame, with its time, and are handed on only once.
    if (video && key && g->held_len > 0) {
        MEDIA_FRAME& p = out[n++];
        memset(&p, 0, sizeof(p));
        p.data = g->held;
        p.len = g->held_len;
        p.type = MEDIA_TYPE_VIDEO;
        p.flags = MEDIA_FRAME_PARAM_SETS;
        p.dts_us = t;
        g->held_len = 0;
    }
    out[n] = *in;
    out[n].dts_us = t;
    n++;
    if (video) {
        // Used to keep later mid-stream parameter sets from being timed before this picture.
        g->last_video = t;
    }
    return n;
}

void live_gate_lost(LIVE_GATE* g, int type)
{
    // Lost audio needs no resynchronisation, and an audio-only session never waits for a key
    // frame.
    if (type == MEDIA_TYPE_VIDEO && g->video) {
        g->need_key = true;
    }
}
