/*
 * Cleans H.264 and H.265 Annex B access units in place and keeps the latest parameter sets.
 * annexb_filter_au walks the NAL units, skips the unwanted types and stores each VPS, SPS or PPS
 * through param_sets_store. It then packs the remaining units towards the front of the buffer.
 * PARAM_SETS keeps each set behind a 4-byte start code, so param_sets_block and param_sets_copy
 * copy it out as it is. PARAM_STORE wraps the same calls in a mutex, and param_store_init must run
 * before the other param_store calls.
 */
#include "clients/video_au.h"

#include <string.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "media/nal_util.h"

namespace {

// H.265 keeps the type in bits 1 to 6 of the first header byte, H.264 in its low 5 bits; any codec
// other than H.265 is read the H.264 way.
int nal_type(int codec, uint8_t h)
{
    return codec == VIDEO_CODEC_H265 ? (h >> 1) & 0x3F : h & 0x1F;
}

bool dropped(int codec, int type)
{
    if (codec == VIDEO_CODEC_H265) {
        return type == 35 || type == 38 || type == 39 || type == 40;
    }
    return type == 6 || type == 9 || type == 12;
}

}  // namespace

int param_set_kind(int codec, uint8_t nal_header)
{
    int t = nal_type(codec, nal_header);
    if (codec == VIDEO_CODEC_H265) {
        // H.265 types 32, 33 and 34 become VPS, SPS and PPS (0, 1, 2) by subtracting 32.
        return (t >= 32 && t <= 34) ? t - 32 : -1;
    }
    if (codec == VIDEO_CODEC_H264) {
        return t == 7 ? PARAM_SET_SPS : (t == 8 ? PARAM_SET_PPS : -1);
    }
    return -1;
}

bool param_sets_store(PARAM_SETS* ps, int kind, const uint8_t* unit, int len)
{
    if (ps == NULL || kind < 0 || kind > 2 || unit == NULL || len <= 0 || len > PARAM_SET_MAX) {
        return false;
    }
    uint8_t* slot = ps->unit[kind];
    // A repeat of the stored bytes returns false without writing, so changed is raised only for
    // new content.
    if (ps->len[kind] == len + 4 && memcmp(slot + 4, unit, len) == 0) {
        return false;
    }
    slot[0] = 0;
    slot[1] = 0;
    slot[2] = 0;
    slot[3] = 1;
    memcpy(slot + 4, unit, len);
    ps->len[kind] = len + 4;
    return true;
}

bool param_sets_complete(const PARAM_SETS* ps, int codec)
{
    if (ps == NULL || ps->len[PARAM_SET_SPS] == 0 || ps->len[PARAM_SET_PPS] == 0) {
        return false;
    }
    return codec != VIDEO_CODEC_H265 || ps->len[PARAM_SET_VPS] > 0;
}

int param_sets_block(const PARAM_SETS* ps, int codec, uint8_t* out, int size)
{
    if (ps == NULL || out == NULL) {
        return 0;
    }
    int n = 0;
    // H.264 starts at the SPS and never writes the VPS slot. A set that does not fit is skipped,
    // but a later, smaller one may still be written.
    for (int kind = codec == VIDEO_CODEC_H265 ? PARAM_SET_VPS : PARAM_SET_SPS; kind <= PARAM_SET_PPS; kind++) {
        int l = ps->len[kind];
        if (l > 0 && n + l <= size) {
            memcpy(out + n, ps->unit[kind], l);
            n += l;
        }
    }
    return n;
}

bool param_sets_copy(const PARAM_SETS* ps, int kind, uint8_t* out, int* len)
{
    if (len == NULL) {
        return false;
    }
    // *len is read as the capacity and then cleared, so every failure reports 0 bytes.
    int cap = *len;
    *len = 0;
    if (ps == NULL || out == NULL || kind < 0 || kind > 2 || ps->len[kind] == 0 || ps->len[kind] > cap) {
        return false;
    }
    memcpy(out, ps->unit[kind], ps->len[kind]);
    *len = ps->len[kind];
    return true;
}

int annexb_filter_au(uint8_t* data, int len, int codec, PARAM_SETS* ps, bool* changed)
{
    if (changed) {
        *changed = false;
    }
    if (data == NULL || len <= 0) {
        return 0;
    }
    // Units are moved towards the front behind a start code no longer than
    // their own, so the write never passes the read.
    int out = 0;
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    while (nal_iter_next(&it, &u)) {
        if (u.prefix < 3) {
            continue;  // bytes in front of the first start code
        }
        uint8_t h = u.data[0];
        if (dropped(codec, nal_type(codec, h))) {
            continue;
        }
        int kind = param_set_kind(codec, h);
        // The set is stored with its header byte. A unit over PARAM_SET_MAX is not stored, but it
        // is still kept in the output.
        if (kind >= 0 && param_sets_store(ps, kind, u.data, u.len) && changed) {
            *changed = true;
        }
        // A prefix of 4 or more is written as a 4-byte start code and 3 stays 3, so the write
        // position never overtakes the read.
        int sc = u.prefix >= 4 ? 4 : 3;
        int at = (int)(u.data - data);
        // memmove, because the source and destination can overlap.
        memmove(data + out + sc, data + at, (size_t)u.len);
        memset(data + out, 0, (size_t)sc - 1);
        data[out + sc - 1] = 1;
        out += sc + u.len;
    }
    return out;
}

bool param_store_init(PARAM_STORE* store)
{
    memset(&store->ps, 0, sizeof(store->ps));
    store->lock = sys_os_create_mutex();
    // false when the mutex cannot be created.
    return store->lock != NULL;
}

void param_store_free(PARAM_STORE* store)
{
    sys_os_destroy_sem(store->lock);
    store->lock = NULL;
}

bool param_store_get(PARAM_STORE* store, uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps,
                     int* pps_len)
{
    sys_os_lock_mutex(store->lock);
    // A NULL vps skips the VPS for H.264. Each later copy runs before ok is tested, so every
    // length is set even after a failure.
    bool ok = vps == NULL || param_sets_copy(&store->ps, PARAM_SET_VPS, vps, vps_len);
    ok = param_sets_copy(&store->ps, PARAM_SET_SPS, sps, sps_len) && ok;
    ok = param_sets_copy(&store->ps, PARAM_SET_PPS, pps, pps_len) && ok;
    sys_os_unlock_mutex(store->lock);
    return ok;
}

int param_store_block(PARAM_STORE* store, int codec, uint8_t* out, int size)
{
    sys_os_lock_mutex(store->lock);
    int n = param_sets_block(&store->ps, codec, out, size);
    sys_os_unlock_mutex(store->lock);
    return n;
}
