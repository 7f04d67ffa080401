/*
 * Reads the daemon's XML configuration into g_media_cfg and records every finding with its line.
 * media_read_config loads the file into memory and hands it to media_parse_config. That function
 * parses the tree, checks each element name against the vocabulary, reads the globals, then walks
 * the run of <pusher> siblings. It parses each one through media_parse_pusher_cfg and the video
 * and audio readers, and appends a heap copy to the list. Findings go into a fixed array that is
 * reset at the start of each read, with a count of those dropped and a flag set by any error.
 * media_report_config prints them afterwards.
 */
#include "app/config.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/url.h"
#include "base/xml_node.h"

// The pushers list is heap-owned and is released with media_free_pushers. The reads only overwrite
// the fields they find, so the caller zeroes the struct first.
MEDIA_CFG g_media_cfg;

// Used both for opening the file and for naming it in the report when the path is NULL or empty.
static const char* DEFAULT_CFG_PATH = "tavrix.cfg";
// 0 or absent: the interval of a daemon that was not told otherwise.
static const int DEFAULT_RECONN_INTERVAL = 15;
// reconn_interval values above this are lowered to it, with a warning.
static const int MAX_RECONN_INTERVAL = 300;

// Findings of the last read, in file order.
#define CFG_MAX_DIAGS 32
static CFG_DIAG g_diags[CFG_MAX_DIAGS];
static int g_diag_count = 0;
static int g_diags_dropped = 0;
// Set by every error, including errors whose text is dropped once the array is full, so a read
// still fails past 32 findings.
static bool g_cfg_error = false;

static void cfg_diag(int severity, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void cfg_diag(int severity, int line, const char* fmt, ...)
{
    // The error flag is set before the capacity check so that a dropped error still makes the read
    // fail.
    if (severity == CFG_ERROR) {
        g_cfg_error = true;
    }
    if (g_diag_count >= CFG_MAX_DIAGS) {
        g_diags_dropped++;
        return;
    }
    CFG_DIAG* d = &g_diags[g_diag_count++];
    d->severity = severity;
    d->line = line;
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a long message to the 255 characters the text field holds.
    vsnprintf(d->text, sizeof(d->text), fmt, args);
    va_end(args);
}

static void cfg_reset_diags()
{
    g_diag_count = 0;
    g_diags_dropped = 0;
    g_cfg_error = false;
}

int media_config_diag_count()
{
    return g_diag_count;
}

const CFG_DIAG* media_config_diag(int i)
{
    // An out-of-range index gives NULL, not a stale entry.
    return (i >= 0 && i < g_diag_count) ? &g_diags[i] : NULL;
}

void media_report_config(const char* path)
{
    if (path == NULL || path[0] == '\0') {
        path = DEFAULT_CFG_PATH;
    }
    for (int i = 0; i < g_diag_count; i++) {
        const CFG_DIAG* d = &g_diags[i];
        const char* kind = d->severity == CFG_ERROR ? "error" : "warning";
        // "file:line: " as compilers say it, so that editors can jump there.
        char where[300];
        if (d->line > 0) {
            snprintf(where, sizeof(where), "%s:%d", path, d->line);
        } else {
            snprintf(where, sizeof(where), "%s", path);
        }
        printf("%s: %s: %s\r\n", where, kind, d->text);
        log_print(d->severity == CFG_ERROR ? LOG_ERROR : LOG_WARN, "%s, %s: %s: %s\r\n", "media_read_config", where,
                  kind, d->text);
    }
    if (g_diags_dropped > 0) {
        // Only the count of the dropped findings survives, so only that count is printed.
        printf("%s: %d more findings not shown\r\n", path, g_diags_dropped);
    }
    fflush(stdout);
}

// -- the vocabulary ----------------------------------------------------------

// Every element the file may hold, by parent. Anything else is reported,
// with the nearest known name when it looks like a slip of the pen.
static const char* const kGlobalNames[] = {"log_enable", "log_level", "loop_nums", "reconn_interval", "pusher",
                                           NULL};
// Each list ends with NULL, and names are compared without regard to case.
static const char* const kPusherNames[] = {"srcurl", "dsturl", "user", "pass", "video", "audio",
                                           "metadata", "srtp", NULL};
static const char* const kVideoNames[] = {"codec", "width", "height", "framerate", "bitrate", NULL};
static const char* const kAudioNames[] = {"codec", "samplerate", "channels", "bitrate", NULL};

// Edit distance of two short names without regard to case (0..32).
static int name_distance(const char* a, const char* b)
{
    // The distance is computed in a single row of lb+1 cells, so names longer than 31 characters
    // are given 32, which is beyond any suggestion. For example, "widht" against "width" gives 2,
    // because a swap counts as two substitutions.
    int la = (int)strlen(a);
    int lb = (int)strlen(b);
    if (la > 31 || lb > 31) {
        return 32;
    }
    int row[32];
    for (int j = 0; j <= lb; j++) {
        row[j] = j;
    }
    for (int i = 1; i <= la; i++) {
        // diag holds the previous row's value at j-1, which is needed for the substitution step.
        int diag = row[0];
        row[0] = i;
        for (int j = 1; j <= lb; j++) {
            int up = row[j];
            // OR-ing 0x20 lowers ASCII capitals, so "Width" matches "width" at cost 0.
            int cost = (a[i - 1] | 0x20) == (b[j - 1] | 0x20) ? 0 : 1;
            int best = diag + cost;
            // row[j] still holds the previous row here, so this is a deletion; row[j-1] on the
            // next line is already the new row, so that is an insertion.
            best = row[j] + 1 < best ? row[j] + 1 : best;
            best = row[j - 1] + 1 < best ? row[j - 1] + 1 : best;
            row[j] = best;
            diag = up;
        }
    }
    return row[lb];
}

static bool name_known(const char* const* names, const char* name)
{
    for (int i = 0; names[i] != NULL; i++) {
        if (strcasecmp(names[i], name) == 0) {
            return true;
        }
    }
    return false;
}

// One warning per child element that is not in names, and per repeated one
// (only the first of a name is read).
static void cfg_check_children(XML_NODE* parent, const char* const* names)
{
    // Each child is checked in document order, so the warnings come out in file order.
    for (XML_NODE* n = parent->first_child; n != NULL; n = n->next) {
        if (!name_known(names, n->name)) {
            const char* nearest = NULL;
            // Only names at most two edits away are suggested, and on a tie the earlier name in
            // the list wins because the test is strict.
            int best = 3;  // at most two edits away
            for (int i = 0; names[i] != NULL; i++) {
                int d = name_distance(n->name, names[i]);
                if (d < best) {
                    best = d;
                    nearest = names[i];
                }
            }
            if (nearest != NULL) {
                cfg_diag(CFG_WARNING, n->line, "unknown element <%s> in <%s> ignored (did you mean <%s>?)", n->name,
                         parent->name, nearest);
            } else {
                cfg_diag(CFG_WARNING, n->line, "unknown element <%s> in <%s> ignored", n->name, parent->name);
            }
            continue;
        }
        if (strcasecmp(n->name, "pusher") == 0) {
            // Repeated <pusher> elements are legal; media_parse_config checks the order they stand
            // in.
            continue;  // the list has its own rules
        }
        // A child that is not the node xml_node_get finds for its name is reported as a repeat,
        // citing the line of that found node.
        XML_NODE* first = xml_node_get(parent, n->name);
        if (first != n) {
            cfg_diag(CFG_WARNING, n->line, "<%s> given again: the first one, line %d, is used", n->name,
                     first->line);
        }
    }
}

// -- values ------------------------------------------------------------------

static bool cfg_is_space(char c)
{
    // The C-locale white-space set, tested without depending on the locale.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Text of the first child element called name, trimmed of white space, or
// NULL when the element is absent or holds no text.
static const char* cfg_text(XML_NODE* parent, const char* name, XML_NODE** node_out = NULL)
{
    XML_NODE* node = xml_node_get(parent, name);
    if (node_out != NULL) {
        *node_out = node;
    }
    if (node == NULL || node->data == NULL) {
        return NULL;
    }
    char* text = node->data;
    while (cfg_is_space(*text)) {
        text++;
    }
    size_t len = strlen(text);
    while (len > 0 && cfg_is_space(text[len - 1])) {
        // The trailing space is cut in the tree's own buffer, so a later read of the same element
        // sees the trimmed text.
        text[--len] = '\0';
    }
    // Text that is all white space counts as absent.
    return len > 0 ? text : NULL;
}

// Leading decimal digits with an optional sign, saturated to the int range.
// false (and 0) when the text has no digits at all. *rest is what follows.
static bool cfg_number(const char* text, long long* out, const char** rest)
{
    // strtoll saturates at the long long limits on overflow, and errno is not consulted
    // afterwards. For example, "29.97" gives 29 with rest ".97", and "0x10" gives 0 with rest
    // "x10".
    errno = 0;
    char* end = NULL;
    long long v = strtoll(text, &end, 10);
    *rest = end;
    *out = v;
    return end != text;
}

// Reads a number element. Text after the digits is ignored, as it always
// was, but said. false when the element is absent or empty.
static bool cfg_get_number(XML_NODE* parent, const char* name, long long* out, XML_NODE** node)
{
    // node must not be NULL, since its line is read below whenever a warning is given.
    const char* text = cfg_text(parent, name, node);
    if (text == NULL) {
        return false;
    }
    const char* rest = NULL;
    if (!cfg_number(text, out, &rest)) {
        // The element is present, so true is returned with 0, and callers treat it like a written
        // 0.
        cfg_diag(CFG_WARNING, (*node)->line, "<%s> \"%s\" is not a number: 0 used", name, text);
        *out = 0;
        return true;
    }
    if (*rest != '\0') {
        cfg_diag(CFG_WARNING, (*node)->line, "<%s> \"%s\": only the number %lld is read", name, text, *out);
    }
    return true;
}

// What a number out of its range becomes.
enum RANGE_RULE {
    CLAMP,      // the nearest end of the range
    UNSET,      // 0: "as the source" or the default
};

struct NUMBER_RULE {
    const char* name;
    long long lo;
    long long hi;
    RANGE_RULE rule;
    const char* meaning_of_zero;  // printed when 0 is used instead
};

// Reads a number within [lo, hi]; out of range it is replaced as the rule
// says, with a warning that names the value used.
static bool cfg_get_ranged(XML_NODE* parent, const NUMBER_RULE& r, int* out)
{
    // When the element is absent, *out keeps the caller's value, which is the zeroed default for
    // pushers.
    long long v = 0;
    XML_NODE* node = NULL;
    if (!cfg_get_number(parent, r.name, &v, &node)) {
        return false;
    }
    if (v >= r.lo && v <= r.hi) {
        *out = (int)v;
        return true;
    }
    // For example, channels 5 with CLAMP 0..2 gives 2, and width 20000 with UNSET gives 0, which
    // the next line words as "0 (the source's) used".
    long long used = r.rule == CLAMP ? (v < r.lo ? r.lo : r.hi) : 0;
    // A CLAMP that lands on 0 with a meaning also takes this wording. A rule without a meaning,
    // such as log_level -2, gets the plain "0 used".
    if (used == 0 && r.meaning_of_zero != NULL) {
        cfg_diag(CFG_WARNING, node->line, "<%s> %lld is outside %lld..%lld: 0 (%s) used", r.name, v, r.lo, r.hi,
                 r.meaning_of_zero);
    } else {
        cfg_diag(CFG_WARNING, node->line, "<%s> %lld is outside %lld..%lld: %lld used", r.name, v, r.lo, r.hi,
                 used);
    }
    *out = (int)used;
    return true;
}

// A text field of a fixed size: longer text is an error, never cut (a cut
// URL would publish under another stream key).
static bool cfg_copy_text(XML_NODE* parent, const char* name, char* dst, size_t size)
{
    // size counts the terminating NUL, so a 256-byte field takes at most 255 characters.
    XML_NODE* node = NULL;
    const char* text = cfg_text(parent, name, &node);
    if (text == NULL) {
        return false;
    }
    size_t len = strlen(text);
    if (len >= size) {
        // An overlong value is an error, which sets the flag that fails the whole read, and dst is
        // left untouched.
        cfg_diag(CFG_ERROR, node->line, "<%s> is %zu characters long; at most %zu are allowed", name, len,
                 size - 1);
        return false;
    }
    memcpy(dst, text, len + 1);
    return true;
}

// 0 or 1 elements: only the low bit ever counted.
static bool cfg_get_switch(XML_NODE* parent, const char* name)
{
    long long v = 0;
    XML_NODE* node = NULL;
    if (!cfg_get_number(parent, name, &v, &node)) {
        return false;
    }
    // Only the low bit decides: 2 gives off and 3 gives on, both with a warning. An absent or
    // non-numeric element gives off.
    bool on = (v & 1) != 0;
    if (v != 0 && v != 1) {
        cfg_diag(CFG_WARNING, node->line, "<%s> %lld: 0 or 1 expected, %d (%s) used", name, v, on ? 1 : 0,
                 on ? "on" : "off");
    }
    return on;
}

void media_parse_video_cfg(XML_NODE* video, VIDEO_CFG* out)
{
    cfg_check_children(video, kVideoNames);
    XML_NODE* node = NULL;
    const char* codec = cfg_text(video, "codec", &node);
    if (codec != NULL) {
        // Any codec text other than h265 falls back to h264; only texts that are neither name draw
        // a warning.
        out->codec = strcasecmp(codec, "h265") == 0 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
        if (strcasecmp(codec, "h264") != 0 && strcasecmp(codec, "h265") != 0) {
            cfg_diag(CFG_WARNING, node->line, "video <codec> \"%s\" unknown (h264 or h265): h264 used", codec);
        }
    }
    static const NUMBER_RULE kWidth = {"width", 0, 16384, UNSET, "the source's"};
    static const NUMBER_RULE kHeight = {"height", 0, 16384, UNSET, "the source's"};
    static const NUMBER_RULE kFramerate = {"framerate", 0, 240, UNSET, "the source's"};
    static const NUMBER_RULE kBitrate = {"bitrate", 0, 1000000, UNSET, "the encoder's default"};
    // Width and height are read separately; the printout treats the size as set only when both are
    // nonzero.
    cfg_get_ranged(video, kWidth, &out->width);
    cfg_get_ranged(video, kHeight, &out->height);
    // Whole frames per second only: "29.97" is read as 29 (said by the
    // number reader).
    int framerate = 0;
    // The value passes through an int, so the double field never receives a fraction.
    cfg_get_ranged(video, kFramerate, &framerate);
    out->framerate = framerate;
    cfg_get_ranged(video, kBitrate, &out->bitrate);
}

void media_parse_audio_cfg(XML_NODE* audio, AUDIO_CFG* out)
{
    cfg_check_children(audio, kAudioNames);
    XML_NODE* node = NULL;
    const char* codec = cfg_text(audio, "codec", &node);
    if (codec != NULL) {
        // A bare "G711" means the A-law variant.
        if (strcasecmp(codec, "G711") == 0 || strcasecmp(codec, "G711A") == 0 || strcasecmp(codec, "PCMA") == 0) {
            out->codec = AUDIO_CODEC_G711A;
        } else if (strcasecmp(codec, "G711U") == 0 || strcasecmp(codec, "PCMU") == 0) {
            out->codec = AUDIO_CODEC_G711U;
        } else {
            out->codec = AUDIO_CODEC_AAC;
            if (strcasecmp(codec, "aac") != 0) {
                cfg_diag(CFG_WARNING, node->line,
                         "audio <codec> \"%s\" unknown (aac, g711a/pcma, g711u/pcmu): aac used", codec);
            }
        }
    }
    static const NUMBER_RULE kRate = {"samplerate", 0, 192000, UNSET, "the source's"};
    // channels clamps rather than unsets, so 6 becomes 2 and -1 becomes 0.
    static const NUMBER_RULE kChannels = {"channels", 0, 2, CLAMP, NULL};
    static const NUMBER_RULE kBitrate = {"bitrate", 0, 1024, UNSET, "the encoder's default"};
    cfg_get_ranged(audio, kRate, &out->samplerate);
    cfg_get_ranged(audio, kChannels, &out->channels);
    cfg_get_ranged(audio, kBitrate, &out->bitrate);
}

bool media_parse_pusher_cfg(XML_NODE* pusher, PUSHER_CFG* out)
{
    cfg_check_children(pusher, kPusherNames);
    // Both URLs are read before the result is decided, so each overlong one gets its own error.
    bool has_src = cfg_copy_text(pusher, "srcurl", out->srcurl, sizeof(out->srcurl));
    bool has_dst = cfg_copy_text(pusher, "dsturl", out->dsturl, sizeof(out->dsturl));
    static const char* const kUrlNames[] = {"srcurl", "dsturl"};
    // A missing URL leaves the caller-zeroed field empty, and that empty field is what gets
    // checked.
    const char* urls[] = {out->srcurl, out->dsturl};
    for (int i = 0; i < 2; i++) {
        const char* name = kUrlNames[i];
        XML_NODE* node = xml_node_get(pusher, name);
        if (url_password_needs_encoding(urls[i])) {
            cfg_diag(CFG_WARNING, node->line,
                     "<%s>: the password holds '/' or '?', which end the host part: write them as %%2F and %%3F, "
                     "or give the password in <pass>",
                     name);
        }
    }
    // user and pass are optional, and they do not change the return value. An overlong one still
    // sets the error flag through cfg_copy_text.
    cfg_copy_text(pusher, "user", out->user, sizeof(out->user));
    cfg_copy_text(pusher, "pass", out->pass, sizeof(out->pass));

    XML_NODE* video = xml_node_get(pusher, "video");
    if (video != NULL) {
        // The flag follows the presence of the element alone, so an empty <video/> means all-zero
        // settings, which is the source's.
        out->flags |= PUSHER_CFG_VIDEO;
        media_parse_video_cfg(video, &out->video);
    }
    XML_NODE* audio = xml_node_get(pusher, "audio");
    if (audio != NULL) {
        out->flags |= PUSHER_CFG_AUDIO;
        media_parse_audio_cfg(audio, &out->audio);
    }
    if (cfg_get_switch(pusher, "metadata")) {
        out->flags |= PUSHER_CFG_METADATA;
    }
    if (cfg_get_switch(pusher, "srtp")) {
        out->flags |= PUSHER_CFG_SRTP;
    }
    // false only when a URL is absent, empty or too long.
    return has_src && has_dst;
}

static bool media_append_pusher(const PUSHER_CFG* entry)
{
    // The caller's entry lives on the stack, so the list needs a heap copy of it.
    PUSHER_CFG* copy = (PUSHER_CFG*)malloc(sizeof(PUSHER_CFG));
    if (copy == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "media_append_pusher");
        // A failed allocation leaves no finding, only a log line, and the pusher is not counted.
        return false;
    }
    *copy = *entry;
    // The copied next is cleared so that the new node ends the list.
    copy->next = NULL;

    // Walking to the tail keeps the pushers in file order; the list holds at most MAX_PUSHERS
    // entries.
    PUSHER_CFG** tail = &g_media_cfg.pushers;
    while (*tail != NULL) {
        tail = &(*tail)->next;
    }
    *tail = copy;
    return true;
}

static void media_parse_globals(XML_NODE* root)
{
    static const NUMBER_RULE kLogLevel = {"log_level", 0, 6, CLAMP, NULL};

    long long v = 0;
    XML_NODE* node = NULL;
    // An absent element leaves the value already in g_media_cfg.
    if (cfg_get_number(root, "log_enable", &v, &node)) {
        // Any non-zero value switches the log on; 0 and 1 are the words for it.
        g_media_cfg.log_enable = v != 0 ? 1 : 0;
        if (v != 0 && v != 1) {
            cfg_diag(CFG_WARNING, node->line, "<log_enable> %lld: 0 or 1 expected, 1 (on) used", v);
        }
    }
    // log_level clamps, so 9 becomes 6 and -2 becomes 0.
    cfg_get_ranged(root, kLogLevel, &g_media_cfg.log_level);

    if (cfg_get_number(root, "loop_nums", &v, &node)) {
        // -1 plays the file without end; any other negative count is read
        // the same way, as it always was.
        if (v < -1) {
            // For example, -5 becomes -1, with a warning.
            cfg_diag(CFG_WARNING, node->line, "<loop_nums> %lld is below -1: -1 (without end) used", v);
            v = -1;
        } else if (v > INT_MAX) {
            // A value that saturated in strtoll, such as twenty nines, ends here as INT_MAX.
            cfg_diag(CFG_WARNING, node->line, "<loop_nums> %lld is above %d: %d used", v, INT_MAX, INT_MAX);
            v = INT_MAX;
        }
        g_media_cfg.loop_nums = (int)v;
    }

    if (cfg_get_number(root, "reconn_interval", &v, &node)) {
        // 0 asks for the default; below 0 always meant it too.
        if (v < 0) {
            cfg_diag(CFG_WARNING, node->line, "<reconn_interval> %lld is below 0: %d (the default) used", v,
                     DEFAULT_RECONN_INTERVAL);
            // 0 stands for the default, which the check below fills in.
            v = 0;
        } else if (v > MAX_RECONN_INTERVAL) {
            cfg_diag(CFG_WARNING, node->line, "<reconn_interval> %lld is above %d: %d used", v,
                     MAX_RECONN_INTERVAL, MAX_RECONN_INTERVAL);
            v = MAX_RECONN_INTERVAL;
        }
        g_media_cfg.reconn_interval = (int)v;
    }
    // This also covers an absent element when the struct was zeroed, so that case ends at 15.
    if (g_media_cfg.reconn_interval < 1) {
        g_media_cfg.reconn_interval = DEFAULT_RECONN_INTERVAL;
    }
}

bool media_parse_config(char* text, int len)
{
    // The findings of any earlier read are discarded, so a direct call reports only this text.
    cfg_reset_diags();
    XML_ERROR err;
    XML_NODE* root = xml_parse_text(text, len, &err);
    if (root == NULL) {
        // The parser's own message and line become the only finding.
        cfg_diag(CFG_ERROR, err.line, "%s", err.text);
        return false;
    }
    cfg_check_children(root, kGlobalNames);
    media_parse_globals(root);

    // The pushers stand one after the other: a foreign element ends the
    // list, and at most MAX_PUSHERS of them are used.
    XML_NODE* first = xml_node_get(root, "pusher");
    XML_NODE* ended_by = NULL;
    int accepted = 0;
    int seen = 0;
    for (XML_NODE* node = first; node != NULL; node = node->next) {
        if (strcasecmp(node->name, "pusher") != 0) {
            if (ended_by == NULL) {
                // For example, with pusher, log_level, pusher in that order, the second pusher is
                // ignored, and its warning cites <log_enable>'s line... rather, the line of
                // <log_level>.
                ended_by = node;
            }
            continue;
        }
        // seen counts every <pusher>, including the ignored ones, so that the final error can say
        // whether any were written.
        seen++;
        if (ended_by != NULL) {
            cfg_diag(CFG_WARNING, node->line,
                     "<pusher> ignored: the list of pushers ended at <%s>, line %d (write them one after the other)",
                     ended_by->name, ended_by->line);
            continue;
        }
        if (accepted >= MAX_PUSHERS) {
            cfg_diag(CFG_WARNING, node->line, "<pusher> ignored: at most %d pushers are used", MAX_PUSHERS);
            continue;
        }
        PUSHER_CFG entry;
        // The zeroed entry gives empty text and 0 for every setting the element leaves out.
        memset(&entry, 0, sizeof(entry));
        // When parsing the pusher added an error, that error already explains the skip. Otherwise
        // the missing URL is named here.
        bool errors_before = g_cfg_error;
        if (!media_parse_pusher_cfg(node, &entry)) {
            if (g_cfg_error == errors_before) {
                // When srcurl is present, the missing one is dsturl; when dsturl is present, it is
                // srcurl; otherwise both are missing.
                const char* missing = entry.srcurl[0] != '\0' ? "<dsturl>"
                                      : entry.dsturl[0] != '\0' ? "<srcurl>"
                                                                : "<srcurl> and <dsturl>";
                cfg_diag(CFG_WARNING, node->line, "<pusher> without %s skipped", missing);
            }
            continue;
        }
        if (media_append_pusher(&entry)) {
            // Only successful appends count toward MAX_PUSHERS and toward the usable total.
            accepted++;
        }
    }

    // The no-pusher error is added only when no earlier error already fails the read.
    if (accepted == 0 && !g_cfg_error) {
        if (seen == 0) {
            cfg_diag(CFG_ERROR, root->line, "no <pusher> in <%s>: nothing to publish", root->name);
        } else {
            cfg_diag(CFG_ERROR, root->line, "no usable <pusher> (see the warnings above): nothing to publish");
        }
    }
    // The pushers hold copies of the text, so nothing in g_media_cfg points into the freed tree.
    xml_free_tree(root);
    // Pushers appended before an error stay in g_media_cfg even when false is returned, so the
    // caller frees them either way.
    return !g_cfg_error;
}

bool media_read_config(const char* path)
{
    // Reset here so that open and read failures replace the findings of any earlier read.
    cfg_reset_diags();
    if (path == NULL || path[0] == '\0') {
        path = DEFAULT_CFG_PATH;
    }
    // Binary mode keeps the byte count from ftell equal to what fread returns.
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
        cfg_diag(CFG_ERROR, 0, "cannot open the file: %s", strerror(errno));
        return false;
    }

    bool ok = false;
    char* text = NULL;
    long size = 0;
    if (fseek(fp, 0, SEEK_END) == 0) {
        size = ftell(fp);
    }
    // An XML text longer than an int can address is not a configuration.
    if (size > 0 && size < INT_MAX && fseek(fp, 0, SEEK_SET) == 0) {
        text = (char*)malloc((size_t)size + 1);
    }
    if (size == 0) {
        cfg_diag(CFG_ERROR, 0, "the file is empty");
    } else if (text == NULL) {
        cfg_diag(CFG_ERROR, 0, "cannot read the file");
    }
    if (text != NULL) {
        // A short read is parsed as far as it went, with rlen as the length.
        size_t rlen = fread(text, 1, (size_t)size, fp);
        if (rlen == 0) {
            log_print(LOG_ERROR, "%s, rlen = %d, len=%d\r\n", "media_read_config", (int)rlen, (int)size);
            cfg_diag(CFG_ERROR, 0, "cannot read the file: %s", strerror(errno));
        } else {
            // The terminating NUL gives the parser a string end.
            text[rlen] = '\0';
            ok = media_parse_config(text, (int)rlen);
        }
        // The buffer is freed after parsing, since the parser has already copied what it keeps.
        free(text);
    }
    fclose(fp);
    return ok;
}

void media_free_pushers(PUSHER_CFG** head)
{
    // Each node's next is saved before the node is freed.
    PUSHER_CFG* entry = *head;
    while (entry != NULL) {
        PUSHER_CFG* next = entry->next;
        free(entry);
        entry = next;
    }
    *head = NULL;
}
