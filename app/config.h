// The daemon's configuration: global settings and at most MAX_PUSHERS pushers,
// read once at start from an XML file.
#pragma once

#include <stdint.h>

#include "base/media_types.h"

struct XML_NODE;

// Output video settings of a pusher; 0 means "not set, take the source's".
struct VIDEO_CFG {
    int codec;  // VIDEO_CODEC_*
    int width;
    int height;
    double framerate;
    int bitrate;  // kbit/s
};

// Output audio settings of a pusher; 0 means "not set".
struct AUDIO_CFG {
    int codec;  // AUDIO_CODEC_*
    int samplerate;
    int channels;
    int bitrate;  // kbit/s
};

enum {
    PUSHER_CFG_VIDEO = 0x01,     // a <video> element is present
    PUSHER_CFG_AUDIO = 0x02,     // an <audio> element is present
    PUSHER_CFG_METADATA = 0x04,  // ONVIF metadata track enabled
    PUSHER_CFG_SRTP = 0x08,      // SRTP enabled
};

struct PUSHER_CFG {
    PUSHER_CFG* next;
    char srcurl[256];
    char dsturl[256];
    char user[100];
    char pass[100];
    uint8_t flags;  // PUSHER_CFG_*
    VIDEO_CFG video;
    AUDIO_CFG audio;
};

struct MEDIA_CFG {
    uint8_t log_enable;
    int log_level;
    int loop_nums;
    int reconn_interval;
    PUSHER_CFG* pushers;
};

extern MEDIA_CFG g_media_cfg;

// One finding of the last read, with the line it concerns (0: the whole
// file). A warning means a value was ignored or replaced (the text says by
// what); an error means the configuration cannot be used.
enum { CFG_WARNING = 0, CFG_ERROR = 1 };
struct CFG_DIAG {
    int severity;
    int line;
    char text[256];
};

// path NULL or empty means "tavrix.cfg". Fills g_media_cfg (which the
// caller zeroes first); false when the file cannot be read or parsed, a
// value cannot be used (a URL, user or password longer than its field), or
// no pusher is usable. The findings are kept for media_report_config.
bool media_read_config(const char* path);
// Parses a text already in memory; the text is modified in place.
bool media_parse_config(char* text, int len);
int media_config_diag_count();
const CFG_DIAG* media_config_diag(int i);
// Prints every finding of the last read to standard output as
// "path:line: warning: text" (or "error") and logs it (WARN, ERROR).
void media_report_config(const char* path);
bool media_parse_pusher_cfg(XML_NODE* pusher, PUSHER_CFG* out);
void media_parse_video_cfg(XML_NODE* video, VIDEO_CFG* out);
void media_parse_audio_cfg(XML_NODE* audio, AUDIO_CFG* out);
void media_free_pushers(PUSHER_CFG** head);
// Prints the settings read to standard output, passwords masked.
void media_print_config(const MEDIA_CFG* cfg);
// tavrix -t: reads the file (NULL or empty: "tavrix.cfg") into g_media_cfg,
// prints every finding, what was understood and the verdict, and frees it
// again. true when the daemon would start with it.
bool media_test_config(const char* path);
