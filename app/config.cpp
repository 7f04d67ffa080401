#include "app/config.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/xml_node.h"

MEDIA_CFG g_media_cfg;

static const char* DEFAULT_CFG_PATH = "tavrix.cfg";

// Text of the first child element called name, or NULL when absent or empty.
static const char* cfg_text(XML_NODE* parent, const char* name)
{
    XML_NODE* node = xml_node_get(parent, name);
    if (node == NULL || node->data == NULL) {
        return NULL;
    }
    return node->data;
}

// Leading decimal digits with an optional sign; the rest is ignored and a
// text without digits is 0. Out-of-range values saturate instead of wrapping.
static int cfg_number(const char* text)
{
    long v = strtol(text, NULL, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return (int)v;
}

static bool cfg_get_number(XML_NODE* parent, const char* name, int* out)
{
    const char* text = cfg_text(parent, name);
    if (text == NULL) {
        return false;
    }
    *out = cfg_number(text);
    return true;
}

static void cfg_get_positive(XML_NODE* parent, const char* name, int* out)
{
    if (cfg_get_number(parent, name, out) && *out < 0) {
        *out = 0;
    }
}

static bool cfg_copy_text(XML_NODE* parent, const char* name, char* dst, size_t size)
{
    const char* text = cfg_text(parent, name);
    if (text == NULL) {
        return false;
    }
    snprintf(dst, size, "%s", text);
    return true;
}

void media_parse_video_cfg(XML_NODE* video, VIDEO_CFG* out)
{
    const char* codec = cfg_text(video, "codec");
    if (codec != NULL) {
        out->codec = strcasecmp(codec, "h265") == 0 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    }
    cfg_get_positive(video, "width", &out->width);
    cfg_get_positive(video, "height", &out->height);
    // Whole frames per second only: "29.97" is read as 29.
    int framerate = 0;
    cfg_get_positive(video, "framerate", &framerate);
    out->framerate = framerate;
    cfg_get_positive(video, "bitrate", &out->bitrate);
}

void media_parse_audio_cfg(XML_NODE* audio, AUDIO_CFG* out)
{
    const char* codec = cfg_text(audio, "codec");
    if (codec != NULL) {
        if (strcasecmp(codec, "G711") == 0 || strcasecmp(codec, "G711A") == 0 ||
            strcasecmp(codec, "PCMA") == 0) {
            out->codec = AUDIO_CODEC_G711A;
        } else if (strcasecmp(codec, "G711U") == 0 || strcasecmp(codec, "PCMU") == 0) {
            out->codec = AUDIO_CODEC_G711U;
        } else {
            out->codec = AUDIO_CODEC_AAC;
        }
    }
    cfg_get_positive(audio, "samplerate", &out->samplerate);
    cfg_get_positive(audio, "channels", &out->channels);
    if (out->channels > 2) {
        out->channels = 2;
    }
    cfg_get_positive(audio, "bitrate", &out->bitrate);
}

bool media_parse_pusher_cfg(XML_NODE* pusher, PUSHER_CFG* out)
{
    if (!cfg_copy_text(pusher, "srcurl", out->srcurl, sizeof(out->srcurl)) ||
        !cfg_copy_text(pusher, "dsturl", out->dsturl, sizeof(out->dsturl))) {
        return false;
    }
    cfg_copy_text(pusher, "user", out->user, sizeof(out->user));
    cfg_copy_text(pusher, "pass", out->pass, sizeof(out->pass));

    XML_NODE* video = xml_node_get(pusher, "video");
    if (video != NULL) {
        out->flags |= PUSHER_CFG_VIDEO;
        media_parse_video_cfg(video, &out->video);
    }
    XML_NODE* audio = xml_node_get(pusher, "audio");
    if (audio != NULL) {
        out->flags |= PUSHER_CFG_AUDIO;
        media_parse_audio_cfg(audio, &out->audio);
    }

    int on = 0;
    if (cfg_get_number(pusher, "metadata", &on) && (on & 1)) {
        out->flags |= PUSHER_CFG_METADATA;
    }
    on = 0;
    if (cfg_get_number(pusher, "srtp", &on) && (on & 1)) {
        out->flags |= PUSHER_CFG_SRTP;
    }
    return true;
}

static void media_append_pusher(const PUSHER_CFG* entry)
{
    PUSHER_CFG* copy = (PUSHER_CFG*)malloc(sizeof(PUSHER_CFG));
    if (copy == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "media_append_pusher");
        return;
    }
    *copy = *entry;
    copy->next = NULL;

    PUSHER_CFG** tail = &g_media_cfg.pushers;
    while (*tail != NULL) {
        tail = &(*tail)->next;
    }
    *tail = copy;
}

bool media_parse_config(char* text, int len)
{
    XML_NODE* root = xxx_hxml_parse(text, len);
    if (root == NULL) {
        return false;
    }

    int number = 0;
    if (cfg_get_number(root, "log_enable", &number)) {
        g_media_cfg.log_enable = (uint8_t)number;
    }
    cfg_get_number(root, "log_level", &g_media_cfg.log_level);
    cfg_get_number(root, "loop_nums", &g_media_cfg.loop_nums);
    cfg_get_number(root, "reconn_interval", &g_media_cfg.reconn_interval);

    // The pushers must stand one after the other: a foreign element ends the list.
    int accepted = 0;
    for (XML_NODE* node = xml_node_get(root, "pusher");
         node != NULL && accepted < MAX_PUSHERS && strcasecmp(node->name, "pusher") == 0;
         node = node->next) {
        PUSHER_CFG entry;
        memset(&entry, 0, sizeof(entry));
        if (!media_parse_pusher_cfg(node, &entry)) {
            continue;
        }
        media_append_pusher(&entry);
        accepted++;
    }

    xml_free_tree(root);
    return true;
}

bool media_read_config(const char* path)
{
    if (path == NULL || path[0] == '\0') {
        path = DEFAULT_CFG_PATH;
    }
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) {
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
    if (text != NULL) {
        size_t rlen = fread(text, 1, (size_t)size, fp);
        if (rlen == 0) {
            log_print(LOG_ERROR, "%s, rlen = %d, len=%d\r\n", "media_read_config", (int)rlen, (int)size);
        } else {
            text[rlen] = '\0';
            ok = media_parse_config(text, (int)rlen);
        }
        free(text);
    }
    fclose(fp);
    return ok;
}

void media_free_pushers(PUSHER_CFG** head)
{
    PUSHER_CFG* entry = *head;
    while (entry != NULL) {
        PUSHER_CFG* next = entry->next;
        free(entry);
        entry = next;
    }
    *head = NULL;
}
