/*
 * Reads only the NAL unit headers of an Annex B frame up to its first slice, and copies the
 * parameter sets it meets into the shared store under the store's lock. proxy_params_due then
 * turns that scan into a yes or no for each subscriber: whether the stored sets are sent before
 * the frame. VIDEO_SCAN_PARAMS is set only for sets that come before any unit that is neither a
 * set nor a preamble unit. Later sets are still stored.
 */
#include "proxy/proxy_params.h"

#include <stddef.h>

#include "base/media_types.h"
#include "base/sys_os.h"
#include "media/nal_util.h"

namespace {

// Slices and the units of a picture (ITU-T H.264 table 7-1: 1-5; H.265
// table 7-1: 0-31).
bool is_vcl(bool hevc, int type)
{
    return hevc ? type <= 31 : (type >= 1 && type <= 5);
}

bool is_key(bool hevc, int type)
{
    // For H.265, types 16-23 are the IRAP range; for H.264, only type 5, the IDR slice.
    return hevc ? (type >= 16 && type <= 23) : type == 5;
}

bool is_param_set(bool hevc, int type)
{
    return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// Delimiters, SEI and filler may come before the parameter sets.
bool is_preamble(bool hevc, int type)
{
    return hevc ? (type == 35 || type == 38 || type == 39 || type == 40) : (type == 6 || type == 9 || type == 12);
}

}  // namespace

int proxy_video_scan(int codec, const uint8_t* data, int len, PARAM_STORE* store)
{
    if ((codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) || data == NULL || len <= 0) {
        return 0;
    }
    bool hevc = codec == VIDEO_CODEC_H265;
    const uint8_t* end = data + len;
    const uint8_t* p = nal_find_startcode(data, end);
    int scan = 0;
    bool leading = true;
    while (p < end) {
        // Past the start code (3 or 4 bytes) to the unit's header.
        const uint8_t* unit = p;
        while (unit < end && *unit == 0) {
            unit++;
        }
        if (unit >= end || *unit != 1 || unit + 1 >= end) {
            // The loop skips the zeros of a 3- or 4-byte start code. Anything other than a 1 after
            // them, or a 1 with no header byte after it, ends the walk with what was found so far.
            break;
        }
        unit++;
        int type = nal_unit_type(hevc, unit);
        if (is_vcl(hevc, type)) {
            // One picture's slices are all of one kind: the first tells.
            return scan | VIDEO_SCAN_PICTURE | (is_key(hevc, type) ? VIDEO_SCAN_KEY : 0);
        }
        const uint8_t* next = nal_find_startcode(unit, end);
        if (is_param_set(hevc, type)) {
            if (leading) {
                scan |= VIDEO_SCAN_PARAMS;
            }
            if (store != NULL) {
                // The unit's length runs from its header to where the search for the next start
                // code stopped.
                int kind = param_set_kind(codec, unit[0]);
                sys_os_lock_mutex(store->lock);
                param_sets_store(&store->ps, kind, unit, (int)(next - unit));
                sys_os_unlock_mutex(store->lock);
            }
        } else if (!is_preamble(hevc, type)) {
            // Any other unit type ends the leading run, so sets that come after it no longer count
            // as carried by the frame.
            leading = false;
        }
        p = next;
    }
    return scan;
}

bool proxy_params_due(int scan, PROXY_SUB_STATE* sub)
{
    if (scan == 0) {
        return false;
    }
    bool due = false;
    // The frame brings its own sets, so nothing is sent, and a key frame that comes next counts as
    // following them.
    if (scan & VIDEO_SCAN_PARAMS) {
        sub->primed = 1;  // it carries its own
    } else if (scan & VIDEO_SCAN_KEY) {
        due = !sub->primed;
        sub->primed = 1;
    } else {
        due = sub->needParams != 0;
        sub->primed = 0;
    }
    // This is cleared on every frame with a nonzero scan, so needParams forces sets at most once.
    sub->needParams = 0;
    return due;
}
