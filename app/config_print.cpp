#include <stdio.h>

#include "app/config.h"
#include "base/url.h"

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
    case AUDIO_CODEC_G711A: return "pcma";
    case AUDIO_CODEC_G711U: return "pcmu";
    case AUDIO_CODEC_G726: return "g726";
    case AUDIO_CODEC_AAC: return "aac";
    case AUDIO_CODEC_G722: return "g722";
    case AUDIO_CODEC_OPUS: return "opus";
    default: return "source";
    }
}

void media_print_config(const MEDIA_CFG* cfg)
{
    printf("config : log_enable %d, log_level %d, loop_nums %d, reconn_interval %d\r\n",
           cfg->log_enable, cfg->log_level, cfg->loop_nums, cfg->reconn_interval);

    int index = 0;
    for (const PUSHER_CFG* p = cfg->pushers; p != NULL; p = p->next) {
        // URLs may carry user:password; the password never reaches the screen.
        char src[256];
        char dst[256];
        url_mask_password(p->srcurl, src, sizeof(src));
        url_mask_password(p->dsturl, dst, sizeof(dst));
        printf("pusher %d : \r\n\tsrc : %s\r\n\tdst : %s\r\n", ++index, src, dst);
        if (p->user[0] != '\0') {
            printf("\tuser : %s%s\r\n", p->user, p->pass[0] != '\0' ? ", pass : ***" : "");
        }
        if (p->flags & PUSHER_CFG_VIDEO) {
            printf("\tvideo : %s, %dx%d, %d fps, %d kbit/s\r\n", video_codec_name(p->video.codec),
                   p->video.width, p->video.height, (int)p->video.framerate, p->video.bitrate);
        }
        if (p->flags & PUSHER_CFG_AUDIO) {
            printf("\taudio : %s, %d Hz, %d channels, %d kbit/s\r\n", audio_codec_name(p->audio.codec),
                   p->audio.samplerate, p->audio.channels, p->audio.bitrate);
        }
        if (p->flags & (PUSHER_CFG_METADATA | PUSHER_CFG_SRTP)) {
            printf("\tmetadata : %s, srtp : %s\r\n", (p->flags & PUSHER_CFG_METADATA) ? "on" : "off",
                   (p->flags & PUSHER_CFG_SRTP) ? "on" : "off");
        }
    }
    fflush(stdout);
}
