/*
 * Shows the configuration for tavrix -t. media_test_config zeroes g_media_cfg, reads the file, and
 * prints every finding. When the read succeeded it also prints the settings understood; then it
 * prints the verdict and frees the pushers. The codec helpers turn constants into lower-case
 * words, and setting_text prints either a value or the wording for "not set".
 */
#include <stdio.h>
#include <string.h>

#include "app/config.h"
#include "base/url.h"

// Codec values the switch does not name are shown as "source".
static const char* video_codec_name(int codec)
{
    switch (codec) {
    case VIDEO_CODEC_H264: return "h264";
    case VIDEO_CODEC_H265: return "h265";
    case VIDEO_CODEC_MP4: return "mpeg4";
    case VIDEO_CODEC_JPEG: return "mjpeg";
    default: return "source";
    }
}

static const char* audio_codec_name(int codec)
{
    switch (codec) {
    // The parser maps G711, G711A and PCMA all to this value, so any of them is shown as "pcma".
    case AUDIO_CODEC_G711A: return "pcma";
    case AUDIO_CODEC_G711U: return "pcmu";
    case AUDIO_CODEC_G726: return "g726";
    case AUDIO_CODEC_AAC: return "aac";
    case AUDIO_CODEC_G722: return "g722";
    case AUDIO_CODEC_OPUS: return "opus";
    default: return "source";
    }
}

// fmt may use one or both ints; a one-value format leaves b unread, which printf allows.
static void setting_text(char* out, size_t size, bool set, const char* fmt, int a, int b, const char* unset)
{
    if (set) {
        snprintf(out, size, fmt, a, b);
    } else {
        snprintf(out, size, "%s", unset);
    }
}

void media_print_config(const MEDIA_CFG* cfg)
{
    // Every global is printed, including the reconn_interval that the reader set to its default.
    printf("config : log_enable %d, log_level %d, loop_nums %d, reconn_interval %d\r\n",
           cfg->log_enable, cfg->log_level, cfg->loop_nums, cfg->reconn_interval);

    // Pushers are numbered from 1, in file order.
    int index = 0;
    for (const PUSHER_CFG* p = cfg->pushers; p != NULL; p = p->next) {
        // URLs may carry user:password; the password never reaches the screen.
        char src[256];
        char dst[256];
        // The output buffers are as large as the URL fields, so a masked URL of the same length
        // fits.
        url_mask_password(p->srcurl, src, sizeof(src));
        url_mask_password(p->dsturl, dst, sizeof(dst));
        printf("pusher %d : \r\n\tsrc : %s\r\n\tdst : %s\r\n", ++index, src, dst);
        if (p->user[0] != '\0') {
            // The password itself is never printed; *** only shows that one is set.
            printf("\tuser : %s%s\r\n", p->user, p->pass[0] != '\0' ? ", pass : ***" : "");
        }
        // 0 means "as the source" (or the encoder's default bit rate).
        char size[32], rate[32], bitrate[32];
        if (p->flags & PUSHER_CFG_VIDEO) {
            const VIDEO_CFG& v = p->video;
            // For example, width 1280 with height 0 prints "source size".
            setting_text(size, sizeof(size), v.width && v.height, "%dx%d", v.width, v.height, "source size");
            // The framerate is printed as an int, matching the whole numbers the reader stores.
            setting_text(rate, sizeof(rate), v.framerate > 0, "%d fps", (int)v.framerate, 0, "source rate");
            setting_text(bitrate, sizeof(bitrate), v.bitrate > 0, "%d kbit/s", v.bitrate, 0, "default bitrate");
            printf("\tvideo : %s, %s, %s, %s\r\n", video_codec_name(v.codec), size, rate, bitrate);
        }
        if (p->flags & PUSHER_CFG_AUDIO) {
            const AUDIO_CFG& a = p->audio;
            setting_text(rate, sizeof(rate), a.samplerate > 0, "%d Hz", a.samplerate, 0, "source rate");
            setting_text(size, sizeof(size), a.channels > 0, "%d channels", a.channels, 0, "source channels");
            setting_text(bitrate, sizeof(bitrate), a.bitrate > 0, "%d kbit/s", a.bitrate, 0, "default bitrate");
            printf("\taudio : %s, %s, %s, %s\r\n", audio_codec_name(a.codec), rate, size, bitrate);
        }
        // This line appears only when at least one of metadata and srtp is on.
        if (p->flags & (PUSHER_CFG_METADATA | PUSHER_CFG_SRTP)) {
            printf("\tmetadata : %s, srtp : %s\r\n", (p->flags & PUSHER_CFG_METADATA) ? "on" : "off",
                   (p->flags & PUSHER_CFG_SRTP) ? "on" : "off");
        }
    }
    fflush(stdout);
}

bool media_test_config(const char* path)
{
    if (path == NULL || path[0] == '\0') {
        // The same default name that media_read_config falls back to, so the report and the
        // verdict name the file that was opened.
        path = "tavrix.cfg";
    }
    // The reader only overwrites the values it finds, so the struct is zeroed first.
    memset(&g_media_cfg, 0, sizeof(g_media_cfg));
    bool ok = media_read_config(path);
    // Findings are reported even when the read failed, since they explain the failure.
    media_report_config(path);
    if (ok) {
        media_print_config(&g_media_cfg);
    }
    printf("configuration file %s %s\r\n", path, ok ? "is valid" : "is not valid");
    fflush(stdout);
    // The list is freed even when the read failed, because pushers appended before an error stay
    // in it.
    media_free_pushers(&g_media_cfg.pushers);
    return ok;
}
