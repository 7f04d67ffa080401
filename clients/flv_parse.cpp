/*
 * Validates and reads the FLV payloads that RTMP messages carry. AMF0 script data is walked
 * recursively: script_value handles one value and calls script_props for object bodies, both
 * sharing one ScriptWalk that holds the end bound and the callback. Video and audio tag headers
 * are split into fixed fields. The AVC and HEVC configuration records feed their parameter sets
 * through RecordStore into a PARAM_SETS. Length-prefixed NAL units are sized and rewritten with
 * 4-byte start codes. Every read is checked against the end of its buffer before it happens.
 */
#include "clients/flv_parse.h"

#include <string.h>

#include "base/byte_order.h"
#include "base/media_types.h"

namespace {

// Stores the first unit of each kind met in one record.
struct RecordStore {
    // Destination for the units; store_unit writes nothing else.
    PARAM_SETS* ps;
    // Indexed by kind (0 to 2), so a record that repeats a kind stores only the first unit of it.
    bool seen[3];
    // Set when any param_sets_store call for this record returns true.
    bool changed;
};

// Negative kinds and empty units are dropped before seen is indexed, so seen is only touched for
// kinds 0 to 2.
void store_unit(RecordStore* rs, int kind, const uint8_t* unit, int len)
{
    if (kind < 0 || rs->seen[kind] || len <= 0) {
        return;
    }
    rs->seen[kind] = true;
    if (param_sets_store(rs->ps, kind, unit, len)) {
        rs->changed = true;
    }
}

// AMF0 type markers (AMF0 §2.1).
enum {
    // Markers 4 and 14 have no entry here, so they fall to the default case of script_value and
    // make the whole body unreadable.
    AMF0_NUMBER = 0,
    AMF0_BOOLEAN = 1,
    AMF0_STRING = 2,
    AMF0_OBJECT = 3,
    AMF0_NULL = 5,
    AMF0_UNDEFINED = 6,
    AMF0_REFERENCE = 7,
    AMF0_ECMA_ARRAY = 8,
    AMF0_OBJECT_END = 9,
    AMF0_STRICT_ARRAY = 10,
    AMF0_DATE = 11,
    AMF0_LONG_STRING = 12,
    AMF0_UNSUPPORTED = 13,
    AMF0_XML_DOCUMENT = 15,
    AMF0_TYPED_OBJECT = 16,
};

struct ScriptWalk {
    // One past the last byte of the body; each length is compared against it.
    const uint8_t* end;
    FlvScriptPropFn fn;  // NULL while the body is only checked
    void* user;
};

// Declared ahead because script_value and script_props call each other to follow nested objects.
int script_value(ScriptWalk* w, const uint8_t* p, int depth, const uint8_t* name, int name_len, bool report);

// Properties (a name with a 16-bit length, then a value) up to the empty
// name and object end marker; the bytes they take, or -1.
int script_props(ScriptWalk* w, const uint8_t* p, int depth, bool report)
{
    // Returned sizes are counted from p, so the result covers the terminator too: an empty object
    // body 00 00 09 gives 3.
    const uint8_t* at = p;
    for (;;) {
        // Three bytes are the smallest thing left to read: a 16-bit name length plus at least one
        // marker byte.
        if (w->end - at < 3) {
            return -1;
        }
        int name_len = get_be16(at);
        // Only an empty name followed by 09 ends the properties; an empty name before another
        // marker is read as an ordinary property.
        if (name_len == 0 && at[2] == AMF0_OBJECT_END) {
            return (int)(at + 3 - p);
        }
        // Checked as end - at - 2 rather than at + 2 + name_len, so an oversized length cannot
        // move the pointer past the body before the test.
        if (w->end - at - 2 < name_len) {
            return -1;
        }
        const uint8_t* name = at + 2;
        at += 2 + name_len;
        // Property values stay at the same depth as their object, since the depth was already
        // raised by the caller for the container.
        int n = script_value(w, at, depth, name, name_len, report);
        if (n < 0) {
            return -1;
        }
        at += n;
    }
}

// One value at p; the bytes it takes, or -1. Numbers and booleans go to
// the callback when report is set (properties of a top-level container).
int script_value(ScriptWalk* w, const uint8_t* p, int depth, const uint8_t* name, int name_len, bool report)
{
    // Objects and arrays pass depth + 1 to their children, so the 17th nested level is refused and
    // recursion stays bounded.
    if (depth > FLV_SCRIPT_MAX_DEPTH || w->end - p < 1) {
        return -1;
    }
    // Bytes available after the marker, in 64 bits so the 32-bit lengths below compare without
    // overflow.
    int64_t left = w->end - p - 1;
    const uint8_t* v = p + 1;
    int n;
    switch (p[0]) {
    case AMF0_NUMBER:
    case AMF0_BOOLEAN: {
        // A number is an 8-byte IEEE double, a boolean one byte; with the marker, 9 or 2 bytes.
        int size = p[0] == AMF0_NUMBER ? 8 : 1;
        if (left < size) {
            return -1;
        }
        if (report && w->fn != NULL) {
            FLV_SCRIPT_PROP prop;
            prop.name = (const char*)name;
            prop.name_len = name_len;
            prop.is_bool = p[0] == AMF0_BOOLEAN;
            if (prop.is_bool) {
                prop.number = v[0] != 0 ? 1.0 : 0.0;
            } else {
                // The big-endian bits are copied into the double rather than cast, so 40 59 00 00
                // 00 00 00 00 reads as 100.0.
                uint64_t bits = get_be64(v);
                memcpy(&prop.number, &bits, sizeof(prop.number));
            }
            w->fn(&prop, w->user);
        }
        return 1 + size;
    }
    case AMF0_STRING:
        // A 16-bit length and then that many bytes: "abc" takes 1 + 2 + 3 = 6.
        if (left < 2 || left - 2 < get_be16(v)) {
            return -1;
        }
        return 3 + get_be16(v);
    case AMF0_LONG_STRING:
    case AMF0_XML_DOCUMENT:
        // Long strings and XML carry a 32-bit length, so the value takes 5 + length bytes.
        if (left < 4 || left - 4 < (int64_t)get_be32(v)) {
            return -1;
        }
        return 5 + (int)get_be32(v);
    case AMF0_OBJECT:
        // Properties are reported only when the object itself sits at depth 0, which makes
        // top-level containers the only source of callbacks.
        n = script_props(w, v, depth + 1, depth == 0);
        return n < 0 ? -1 : 1 + n;
    case AMF0_ECMA_ARRAY:
        // The count is only a hint (AMF0 §2.10): the end marker ends it.
        if (left < 4) {
            return -1;
        }
        // The 4-byte count is skipped unread; the value takes marker, count and the properties up
        // to their end marker.
        n = script_props(w, v + 4, depth + 1, depth == 0);
        return n < 0 ? -1 : 5 + n;
    case AMF0_TYPED_OBJECT:
        if (left < 2 || left - 2 < get_be16(v)) {
            return -1;
        }
        // The class name string comes first; the properties after it are checked but never
        // reported.
        n = script_props(w, v + 2 + get_be16(v), depth + 1, false);
        return n < 0 ? -1 : 3 + get_be16(v) + n;
    case AMF0_STRICT_ARRAY: {
        if (left < 4) {
            return -1;
        }
        // Every value takes a byte at least: a count beyond the body fails
        // when the body does.
        uint32_t count = get_be32(v);
        // Elements are values without names and are never reported, at whatever depth.
        const uint8_t* at = v + 4;
        for (uint32_t i = 0; i < count; i++) {
            n = script_value(w, at, depth + 1, NULL, 0, false);
            if (n < 0) {
                return -1;
            }
            at += n;
        }
        return (int)(at - p);
    }
    case AMF0_DATE:
        // A date is an 8-byte double and a 16-bit time zone: 10 bytes after the marker.
        return left < 10 ? -1 : 11;
    case AMF0_REFERENCE:
        // A reference is only a 16-bit index, which is not followed.
        return left < 2 ? -1 : 3;
    case AMF0_NULL:
    case AMF0_UNDEFINED:
    case AMF0_UNSUPPORTED:
        // These markers carry no payload.
        return 1;
    default:
        // Movie clip, record set, the AVM+ switch, unknown markers.
        return -1;
    }
}

}  // namespace

int flv_parse_script_data(const uint8_t* body, int len, FlvScriptPropFn fn, void* user)
{
    // An empty body (len 0) is accepted and returns 0 without calling fn.
    if (len < 0 || (body == NULL && len > 0)) {
        return -1;
    }
    // Checked whole first, so that a broken message changes nothing.
    for (int pass = 0; pass < 2; pass++) {
        // Pass 0 runs with no callback and returns at the first error; only when all values fit
        // does pass 1 run with fn, so fn never sees part of a broken message.
        ScriptWalk w = {body + len, pass == 0 ? NULL : fn, user};
        const uint8_t* at = body;
        while (at < w.end) {
            // Top-level values (such as the "onMetaData" name string) are walked with report
            // false; only the properties of the objects among them reach fn.
            int n = script_value(&w, at, 0, NULL, 0, false);
            if (n < 0) {
                return -1;
            }
            at += n;
        }
    }
    return 0;
}

bool flv_parse_video_tag(uint8_t* body, int len, FLV_VIDEO_TAG* tag)
{
    // The tag is zeroed first, so packet_type and cts stay 0 for codecs other than AVC and HEVC.
    if (body == NULL || tag == NULL || len < 1) {
        return false;
    }
    memset(tag, 0, sizeof(*tag));
    // High nibble is the frame type and low nibble the codec: 0x17 is an AVC key frame.
    tag->frame_type = body[0] >> 4;
    tag->codec_id = body[0] & 0x0F;
    if (tag->codec_id != FLV_CODEC_AVC && tag->codec_id != FLV_CODEC_HEVC) {
        tag->data = body + 1;
        tag->len = len - 1;
        return true;
    }
    if (len < 5) {
        return false;
    }
    tag->packet_type = body[1];
    // Three big-endian bytes; when the top bit is set, subtracting 2^24 gives the negative value:
    // FF FF FE becomes -2.
    int32_t cts = (body[2] << 16) | (body[3] << 8) | body[4];
    if (cts & 0x800000) {
        cts -= 0x1000000;  // SI24
    }
    tag->cts = cts;
    tag->data = body + 5;
    tag->len = len - 5;
    return true;
}

bool flv_parse_audio_tag(uint8_t* body, int len, FLV_AUDIO_TAG* tag)
{
    if (body == NULL || tag == NULL || len < 1) {
        return false;
    }
    memset(tag, 0, sizeof(*tag));
    tag->sound_format = body[0] >> 4;
    tag->stereo = body[0] & 0x01;
    // -1 marks a format with no AAC packet type byte, so callers can tell it apart from 0 and 1.
    tag->aac_packet_type = -1;
    if (tag->sound_format == FLV_SOUND_AAC) {
        if (len < 2) {
            return false;
        }
        tag->aac_packet_type = body[1];
        tag->data = body + 2;
        tag->len = len - 2;
        return true;
    }
    tag->data = body + 1;
    tag->len = len - 1;
    return true;
}

int flv_parse_avcc(const uint8_t* rec, int len, PARAM_SETS* ps, bool* changed)
{
    // changed may be NULL, and is cleared before any early return so a failure never reports a
    // change.
    if (changed) {
        *changed = false;
    }
    // version, profile, compatibility, level, length size, SPS count.
    if (rec == NULL || len < 6) {
        return -1;
    }
    RecordStore rs = {ps, {false, false, false}, false};
    // Bytes 0 to 5 are fixed; the SPS list starts at offset 6.
    int at = 6;
    for (int list = 0; list < 2; list++) {
        int count;
        if (list == 0) {
            // The low five bits of byte 5 give the SPS count; the PPS count is a whole byte after
            // the SPS list.
            count = rec[5] & 0x1F;
        } else {
            if (at + 1 > len) {
                return -1;
            }
            count = rec[at++];
        }
        for (int i = 0; i < count; i++) {
            if (at + 2 > len) {
                return -1;
            }
            int n = get_be16(rec + at);
            at += 2;
            // Compared as n > len - at so that a large 16-bit length cannot overflow at.
            if (n > len - at) {
                return -1;
            }
            // Units are stored while the record is still being read, so a record that fails later
            // may already have stored its earlier sets.
            store_unit(&rs, list == 0 ? PARAM_SET_SPS : PARAM_SET_PPS, rec + at, n);
            at += n;
        }
    }
    if (changed) {
        *changed = rs.changed;
    }
    // lengthSizeMinusOne is the low two bits of byte 4: 0xFF gives 4, 0xFC gives 1.
    return (rec[4] & 0x03) + 1;
}

int flv_parse_hvcc(const uint8_t* rec, int len, PARAM_SETS* ps, bool* changed)
{
    if (changed) {
        *changed = false;
    }
    // An HEVC record has 22 fixed bytes before the array count at offset 22.
    if (rec == NULL || len < 23) {
        return -1;
    }
    RecordStore rs = {ps, {false, false, false}, false};
    int arrays = rec[22];
    int at = 23;
    for (int a = 0; a < arrays; a++) {
        if (at + 3 > len) {
            return -1;
        }
        // array_completeness and a reserved bit above the type.
        int type = rec[at] & 0x3F;
        int count = get_be16(rec + at + 1);
        at += 3;
        for (int i = 0; i < count; i++) {
            if (at + 2 > len) {
                return -1;
            }
            int n = get_be16(rec + at);
            at += 2;
            if (n > len - at) {
                return -1;
            }
            // Only NAL types 32 to 34 (VPS, SPS, PPS) are stored, as kinds 0 to 2; SEI and other
            // arrays are skipped over.
            if (type >= 32 && type <= 34) {
                store_unit(&rs, type - 32, rec + at, n);
            }
            at += n;
        }
    }
    if (changed) {
        *changed = rs.changed;
    }
    // In HEVC the length size minus one is the low two bits of byte 21.
    return (rec[21] & 0x03) + 1;
}

int flv_annexb_size(const uint8_t* data, int len, int length_size)
{
    if (data == NULL || len <= 0 || length_size < 1 || length_size > 4) {
        return -1;
    }
    // 64-bit so that a sum of many prefixes and lengths cannot wrap before the final check against
    // INT_MAX.
    int64_t total = 0;
    int at = 0;
    while (at < len) {
        if (length_size > len - at) {
            return -1;
        }
        uint32_t n = 0;
        for (int i = 0; i < length_size; i++) {
            // Big-endian length of length_size bytes: with 2, bytes 01 00 give 256.
            n = (n << 8) | data[at + i];
        }
        at += length_size;
        if (n == 0 || n > (uint32_t)(len - at)) {
            return -1;
        }
        at += (int)n;
        // Each unit grows by 4 - length_size bytes: with 2-byte lengths a 10-byte unit takes 12
        // bytes in and 14 out.
        total += 4 + (int64_t)n;
    }
    return total > 0x7FFFFFFF ? -1 : (int)total;
}

int flv_nalus_to_annexb(uint8_t* data, int len, int length_size, uint8_t* scratch, int scratch_size,
                        uint8_t** out)
{
    if (data == NULL || out == NULL || len <= 0) {
        return -1;
    }
    // This test runs before any length is read, so such data is returned as it is without
    // validation.
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        *out = data;
        return len;
    }
    // The whole buffer is validated before anything is written, so the unchecked reads in the
    // loops below stay inside len.
    int need = flv_annexb_size(data, len, length_size);
    if (need < 0) {
        return -1;
    }
    // With 4-byte lengths the start code is the same size as the prefix, so each prefix is
    // overwritten in place and the length stays len.
    if (length_size == 4) {
        for (int at = 0; at < len;) {
            int n = (int)get_be32(data + at);
            data[at] = 0;
            data[at + 1] = 0;
            data[at + 2] = 0;
            data[at + 3] = 1;
            at += 4 + n;
        }
        *out = data;
        return len;
    }
    // Other sizes change the total length, so the units are copied out to scratch, which must hold
    // need bytes.
    if (scratch == NULL || scratch_size < need) {
        return -1;
    }
    int o = 0;
    for (int at = 0; at < len;) {
        int n = 0;
        for (int i = 0; i < length_size; i++) {
            n = (n << 8) | data[at + i];
        }
        at += length_size;
        scratch[o] = 0;
        scratch[o + 1] = 0;
        scratch[o + 2] = 0;
        scratch[o + 3] = 1;
        memcpy(scratch + o + 4, data + at, n);
        o += 4 + n;
        at += n;
    }
    *out = scratch;
    return o;
}
