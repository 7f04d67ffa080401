/*
 * Joins the source, credential, transport and output fields into one '|'-separated string;
 * snprintf cuts it at size - 1 characters and NUL-terminates it when size is positive.
 */
#include "proxy/proxy_cfg.h"

#include <stdio.h>

void media_proxy_make_key(const MEDIA_PROXY_CFG* c, char* key, int size)
{
    snprintf(key, (size_t)size, "%s|%s|%s|%d|%u|%u|v%d:%dx%d@%.3f:%d|a%d:%d:%d:%d", c->url, c->user, c->pass,
             c->transport, (unsigned)c->flags, (unsigned)c->mediaFlags, c->videoCodec, c->width, c->height, c->fps,
             c->videoBitrate, c->audioCodec, c->sampleRate, c->channels, c->audioBitrate);
}
