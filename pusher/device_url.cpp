/*
 * Turns a capture-device URL into a DEVICE_URL. The text is split at each '+' into at most two
 * parts, parse_part recognises each part by a case-insensitive keyword, and parse_selector or
 * parse_name reads its index or name. At most one part may be audio, and of the picture sources
 * the one with the highest rank wins. An unknown part, a third part or a second audio part fails
 * the whole URL and leaves out zeroed.
 */
#include "pusher/device_url.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/url.h"

// Indexes are small; more digits than this is no device.
static const size_t MAX_DIGITS = 3;

enum { PART_CAMERA, PART_SCREEN, PART_WINDOW, PART_AUDIO };

struct DEVICE_PART {
    int kind;
    int index;  // -1 when named
    char name[256];
};

// A prefix match, so "VideoDevice2" matches "videodevice" and the rest goes on to the selector.
static bool keyword(const char* s, size_t len, const char* word)
{
    size_t n = strlen(word);
    return len >= n && strncasecmp(s, word, n) == 0;
}

// "=NAME": quotes removed, then percent-decoded; never empty.
static bool parse_name(const char* s, size_t len, char* out, size_t size)
{
    char bare[256];
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '\'' || s[i] == '"') {
            continue;
        }
        // One byte is kept for the terminator, so a name of 256 or more unquoted characters fails.
        if (n + 1 >= sizeof(bare)) {
            return false;
        }
        bare[n++] = s[i];
    }
    bare[n] = '\0';
    // A name made only of quotes, such as "=''", leaves n at 0 and fails.
    if (n == 0 || n >= size) {
        return false;
    }
    url_decode(out, bare, (int)n);
    return out[0] != '\0';
}

// What follows a keyword: nothing (index 0), digits, or "=NAME" when a
// name is allowed.
static bool parse_selector(const char* s, size_t len, bool named, DEVICE_PART* p)
{
    p->index = 0;
    p->name[0] = '\0';
    if (len == 0) {
        return true;
    }
    if (s[0] == '=') {
        p->index = -1;
        return named && parse_name(s + 1, len - 1, p->name, sizeof(p->name));
    }
    // At most three digits, so indexes run from 0 to 999; "1a" or a sign fails the digit check
    // below.
    if (len > MAX_DIGITS) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    p->index = atoi(std::string(s, len).c_str());
    return true;
}

static bool parse_part(const char* s, size_t len, DEVICE_PART* p)
{
    if (keyword(s, len, "videodevice")) {
        p->kind = PART_CAMERA;
        return parse_selector(s + 11, len - 11, true, p);
    }
    if (keyword(s, len, "audiodevice")) {
        p->kind = PART_AUDIO;
        return parse_selector(s + 11, len - 11, true, p);
    }
    if (keyword(s, len, "screenlive")) {
        p->kind = PART_SCREEN;
        return parse_selector(s + 10, len - 10, false, p);
    }
    // Unlike the other keywords, a window needs "=NAME": plain "window" or "window=" fails.
    if (keyword(s, len, "window") && len > 7 && s[6] == '=') {
        p->kind = PART_WINDOW;
        p->index = -1;
        return parse_name(s + 7, len - 7, p->name, sizeof(p->name));
    }
    return false;
}

bool media_device_parse_url(const char* url, DEVICE_URL* out)
{
    memset(out, 0, sizeof(*out));
    if (url == NULL || url[0] == '\0') {
        return false;
    }
    DEVICE_PART parts[2];
    int count = 0;
    const char* s = url;
    for (;;) {
        const char* plus = strchr(s, '+');
        size_t len = plus ? (size_t)(plus - s) : strlen(s);
        // A trailing '+' leaves an empty part that no keyword matches, so that URL fails too.
        if (count == 2 || !parse_part(s, len, &parts[count])) {
            return false;
        }
        count++;
        if (plus == NULL) {
            break;
        }
        s = plus + 1;
    }
    // Of two picture sources the camera goes before the screen, the screen
    // before a window.
    static const int RANK[] = {3, 2, 1, 0};  // by PART_*
    const DEVICE_PART* video = NULL;
    const DEVICE_PART* audio = NULL;
    for (int i = 0; i < count; i++) {
        if (parts[i].kind == PART_AUDIO) {
            if (audio != NULL) {
                return false;  // two audio inputs
            }
            audio = &parts[i];
        } else if (video == NULL || RANK[parts[i].kind] > RANK[video->kind]) {
            video = &parts[i];
        }
    }
    if (video != NULL) {
        // Indexed by PART_CAMERA to PART_WINDOW; video never holds a PART_AUDIO part.
        static const int KIND[] = {DEVICE_VIDEO_CAMERA, DEVICE_VIDEO_SCREEN, DEVICE_VIDEO_WINDOW};
        out->video = KIND[video->kind];
        out->video_index = video->index;
        memcpy(out->video_name, video->name, sizeof(out->video_name));
    }
    if (audio != NULL) {
        out->audio = true;
        out->audio_index = audio->index;
        memcpy(out->audio_name, audio->name, sizeof(out->audio_name));
    }
    return true;
}
