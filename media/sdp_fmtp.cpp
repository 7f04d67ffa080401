/*
 * Builds SDP a=fmtp lines for H.264, H.265, MPEG-4 video and AAC. Each line is returned as a new[]
 * string owned by the caller, or NULL. Parameter sets come either from Annex-B extradata, walked
 * by for_each_unit, or as separate units with any start code stripped. A FMTP_LINE buffer is sized
 * once from the base64 or hex lengths plus room for the fixed text. Each append checks the space
 * left; the first failure marks the line bad, later appends then do nothing, and line_finish frees
 * the buffer and returns NULL.
 */
#include "media/sdp_fmtp.h"

#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/base64.h"
#include "media/nal_util.h"

namespace {

struct NAL_REF {
    const uint8_t* data;
    int len;
};

// A line under construction in one zeroed heap buffer sized up front.
struct FMTP_LINE {
    char* buf;
    size_t size;
    size_t len;
    // Cleared by the first append that fails; every append checks it first.
    bool ok;
};

bool line_alloc(FMTP_LINE* line, size_t size)
{
    // The () zero-fills the buffer, so it is an empty string from the start.
    line->buf = new (std::nothrow) char[size]();
    line->size = size;
    line->len = 0;
    line->ok = line->buf != NULL;
    return line->ok;
}

__attribute__((format(printf, 2, 3))) void line_printf(FMTP_LINE* line, const char* fmt, ...)
{
    if (!line->ok) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line->buf + line->len, line->size - line->len, fmt, args);
    va_end(args);
    // n at or above the space left means the output was cut short. The line is marked failed
    // rather than emitting a truncated attribute.
    if (n < 0 || (size_t)n >= line->size - line->len) {
        line->ok = false;
        return;
    }
    line->len += (size_t)n;
}

size_t base64_size(int len)
{
    // 4 characters per started group of 3 bytes, plus a terminator. For example, 10 bytes make 4
    // groups, so 17.
    return ((size_t)len + 2) / 3 * 4 + 1;
}

void line_base64(FMTP_LINE* line, const uint8_t* data, int len)
{
    if (!line->ok) {
        return;
    }
    int n = base64_encode(data, (unsigned)len, line->buf + line->len,
                          (unsigned)(line->size - line->len));
    if (n <= 0) {
        line->ok = false;
        return;
    }
    line->len += (size_t)n;
}

void line_hex(FMTP_LINE* line, const uint8_t* data, int len)
{
    static const char digits[] = "0123456789ABCDEF";
    // Each byte needs two digits, plus the terminator written at the end.
    if (!line->ok || line->size - line->len < (size_t)len * 2 + 1) {
        line->ok = false;
        return;
    }
    for (int i = 0; i < len; i++) {
        line->buf[line->len++] = digits[data[i] >> 4];
        line->buf[line->len++] = digits[data[i] & 0x0F];
    }
    line->buf[line->len] = '\0';
}

char* line_finish(FMTP_LINE* line)
{
    if (!line->ok) {
        delete[] line->buf;
        return NULL;
    }
    return line->buf;
}

bool unit_usable(const NAL_REF& unit)
{
    return unit.data && unit.len > 0 && unit.len <= SDP_FMTP_MAX_UNIT;
}

// Walks Annex-B data; a unit keeps its header and emulation-prevention bytes.
template <typename Fn>
void for_each_unit(const uint8_t* data, int len, Fn fn)
{
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, 0);
    while (nal_iter_next(&it, &u)) {
        // prefix 0 marks bytes that no start code precedes. These are skipped, so extradata
        // without any start code yields no units.
        if (u.prefix > 0) {
            fn(u.data, u.len);
        }
    }
}

// A unit handed out by a network source, with or without a start code in
// front. Either start code form is dropped: no NAL unit begins with 00 00,
// and announcing one would give receivers a corrupt parameter set.
NAL_REF strip_startcode(const uint8_t* data, int len)
{
    // Data without a start code is returned as given.
    NAL_REF ref = {data, len};
    if (!data) {
        return ref;
    }
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        ref.data += 4;
        ref.len -= 4;
    } else if (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        ref.data += 3;
        ref.len -= 3;
    }
    return ref;
}

char* build_h264(int payloadType, const NAL_REF& sps, const NAL_REF& pps)
{
    if (!unit_usable(sps) || !unit_usable(pps)) {
        return NULL;
    }

    // Only profile_idc, the constraint flags and level_idc are needed.
    uint8_t head[16];
    // Only the NAL header, profile_idc, the constraint flags and level_idc are used, which are the
    // first 4 bytes after unescaping.
    unsigned headLen = nal_unescape(head, sizeof(head), sps.data, (unsigned)sps.len);
    if (headLen < 4) {
        return NULL;
    }
    // Example: bytes 42 E0 1F give profile-level-id 42E01F.
    unsigned profileLevelId = ((unsigned)head[1] << 16) | ((unsigned)head[2] << 8) | head[3];

    FMTP_LINE line;
    // 89 bytes are added for the fixed text, the payload type, the six hex digits and the comma.
    if (!line_alloc(&line, base64_size(sps.len) + base64_size(pps.len) + 89)) {
        return NULL;
    }
    line_printf(&line, "a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=",
                payloadType, profileLevelId);
    line_base64(&line, sps.data, sps.len);
    line_printf(&line, ",");
    line_base64(&line, pps.data, pps.len);
    return line_finish(&line);
}

char* build_h265(int payloadType, const NAL_REF& vps, const NAL_REF& sps, const NAL_REF& pps)
{
    if (!unit_usable(vps) || !unit_usable(sps) || !unit_usable(pps)) {
        return NULL;
    }

    // The general profile_tier_level sits at a fixed place in every VPS
    // (H.265 7.3.2.1): bytes 6 to 17 counting the two-byte NAL header.
    uint8_t head[32];
    unsigned headLen = nal_unescape(head, sizeof(head), vps.data, (unsigned)vps.len);
    // Index 17 (level_idc) must be present after unescaping.
    if (headLen <= 17) {
        return NULL;
    }
    // Byte 6 holds profile_space (2 bits), tier_flag (1) and profile_idc (5). Bytes 7 to 10 are
    // the compatibility flags, and bytes 11 to 16 are the 48 constraint bits printed as
    // interop-constraints.
    unsigned profileSpace = head[6] >> 6;
    unsigned tierFlag = (head[6] >> 5) & 1;
    unsigned profileId = head[6] & 0x1F;
    unsigned levelId = head[17];

    FMTP_LINE line;
    if (!line_alloc(&line, base64_size(vps.len) + base64_size(sps.len) + base64_size(pps.len) +
                               13 + 207)) {
        return NULL;
    }
    line_printf(&line,
                "a=fmtp:%d profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;"
                "interop-constraints=%02X%02X%02X%02X%02X%02X;sprop-vps=",
                payloadType, profileSpace, profileId, tierFlag, levelId, head[11], head[12],
                head[13], head[14], head[15], head[16]);
    line_base64(&line, vps.data, vps.len);
    line_printf(&line, ";sprop-sps=");
    line_base64(&line, sps.data, sps.len);
    line_printf(&line, ";sprop-pps=");
    line_base64(&line, pps.data, pps.len);
    return line_finish(&line);
}

char* build_hex_config(const char* prefix, size_t prefixMax, int payloadType,
                       const uint8_t* config, int len)
{
    if (!config || len <= 0 || len > SDP_FMTP_MAX_UNIT) {
        return NULL;
    }
    FMTP_LINE line;
    // prefixMax is the room the caller reserves for the prefix text with its payload type and the
    // terminator.
    if (!line_alloc(&line, (size_t)len * 2 + prefixMax)) {
        return NULL;
    }
    line_printf(&line, prefix, payloadType);
    line_hex(&line, config, len);
    return line_finish(&line);
}

}  // namespace

char* sdp_h264_fmtp(int payloadType, const uint8_t* extradata, int len)
{
    if (!extradata || len < 9) {
        return NULL;
    }
    NAL_REF sps = {NULL, 0};
    NAL_REF pps = {NULL, 0};
    for_each_unit(extradata, len, [&](const uint8_t* unit, int unitLen) {
        if (unitLen <= 0) {
            return;
        }
        // A later unit of the same type overwrites an earlier one, so the last SPS and the last
        // PPS are used.
        int type = unit[0] & 0x1F;
        if (type == 7) {
            sps = NAL_REF{unit, unitLen};
        } else if (type == 8) {
            pps = NAL_REF{unit, unitLen};
        }
    });
    return build_h264(payloadType, sps, pps);
}

char* sdp_h264_fmtp_ps(int payloadType, const uint8_t* sps, int spsLen, const uint8_t* pps,
                       int ppsLen)
{
    // After a 4-byte start code is stripped, a unit can still be empty. unit_usable rejects that
    // case.
    if (!sps || !pps || spsLen <= 3 || ppsLen <= 3) {
        return NULL;
    }
    return build_h264(payloadType, strip_startcode(sps, spsLen), strip_startcode(pps, ppsLen));
}

char* sdp_h265_fmtp(int payloadType, const uint8_t* extradata, int len)
{
    if (!extradata || len < 12) {
        return NULL;
    }
    NAL_REF vps = {NULL, 0};
    NAL_REF sps = {NULL, 0};
    NAL_REF pps = {NULL, 0};
    for_each_unit(extradata, len, [&](const uint8_t* unit, int unitLen) {
        if (unitLen <= 0) {
            return;
        }
        int type = (unit[0] >> 1) & 0x3F;
        if (type == 32) {
            vps = NAL_REF{unit, unitLen};
        } else if (type == 33) {
            sps = NAL_REF{unit, unitLen};
        } else if (type == 34) {
            pps = NAL_REF{unit, unitLen};
        }
    });
    // If any of the three units is missing, its length stays 0 and build_h265 returns NULL.
    return build_h265(payloadType, vps, sps, pps);
}

char* sdp_h265_fmtp_ps(int payloadType, const uint8_t* vps, int vpsLen, const uint8_t* sps,
                       int spsLen, const uint8_t* pps, int ppsLen)
{
    if (!vps || !sps || !pps || vpsLen <= 3 || spsLen <= 3 || ppsLen <= 3) {
        return NULL;
    }
    return build_h265(payloadType, strip_startcode(vps, vpsLen), strip_startcode(sps, spsLen),
                      strip_startcode(pps, ppsLen));
}

char* sdp_mpeg4_fmtp(int payloadType, const uint8_t* config, int len)
{
    // Always 1 (Simple Profile/Level 1, the default of RFC 6416 7.1); the
    // configuration itself carries the stream's real profile and level.
    return build_hex_config("a=fmtp:%d profile-level-id=1;config=", 44, payloadType, config, len);
}

char* sdp_mpeg4_fmtp_params(int payloadType, const char* params)
{
    if (!params || params[0] == '\0') {
        return NULL;
    }
    // strnlen stops at 1024, so a longer text is refused without scanning it to its end.
    size_t len = strnlen(params, 1024);
    if (len > 1023) {
        return NULL;
    }
    // The text comes from a remote server and goes into our own session
    // description: a control character (CR, LF) would inject SDP lines.
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)params[i];
        if (c < 0x20 || c == 0x7F) {
            return NULL;
        }
    }
    FMTP_LINE line;
    // 17 bytes are added for "a=fmtp:", the space, the payload type and the terminator. If they
    // fall short, line_printf fails the line and NULL is returned.
    if (!line_alloc(&line, len + 17)) {
        return NULL;
    }
    line_printf(&line, "a=fmtp:%d %s", payloadType, params);
    return line_finish(&line);
}

char* sdp_aac_fmtp(int payloadType, const uint8_t* config, int len)
{
    return build_hex_config("a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;"
                            "sizelength=13;indexlength=3;indexdeltalength=3;config=",
                            113, payloadType, config, len);
}

void aac_synth_config(int sampleRate, int channels, uint8_t config[2])
{
    // These are the sampling frequency index values of ISO/IEC 14496-3, in index order.
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    if (!config) {
        return;
    }
    if (sampleRate <= 0 || channels <= 0) {
        // Audio object type 2, frequency index 11 and channel configuration 1, packed as below.
        config[0] = 0x15;  // AAC LC, 8000 Hz, mono
        config[1] = 0x88;
        return;
    }

    int index = 4;  // 44100 Hz for a rate without an index of its own
    for (int i = 0; i < (int)(sizeof(rates) / sizeof(rates[0])); i++) {
        if (rates[i] == sampleRate) {
            index = i;
            break;
        }
    }

    // ISO/IEC 14496-3 table 1.19: configurations 1 to 6 are that many
    // channels, 7 is eight channels; other counts need a program config
    // element in the stream (configuration 0).
    int channelConfig = 0;
    // Seven channels, and more than eight, leave configuration 0.
    if (channels <= 6) {
        channelConfig = channels;
    } else if (channels == 8) {
        channelConfig = 7;
    }

    // AudioSpecificConfig is packed as a 5-bit object type 2 (AAC LC), a 4-bit frequency index
    // split across the two bytes, a 4-bit channel configuration and 3 zero bits. Example: 48000 Hz
    // stereo has index 3, so config[0] = 0x10 | 1 = 0x11 and config[1] = 0x80 | (2 << 3) = 0x90.
    config[0] = (uint8_t)(0x10 | (index >> 1));
    config[1] = (uint8_t)(((index & 1) << 7) | (channelConfig << 3));
}
