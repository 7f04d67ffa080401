/*
 * Maps a destination URL's scheme to the channel object that publishes to it. The scheme is the
 * text before "://", matched without regard to case. The result is allocated with new; NULL means
 * no channel handles the URL.
 */
#include "pusher/media_channel.h"

#include <string.h>
#include <strings.h>

#include "pusher/channel_rtmp.h"
#include "pusher/channel_rtsp.h"
#include "pusher/channel_srt.h"

// Every scheme librtmp publishes to (plain, HTTP-tunnelled, TLS, encrypted
// and their combinations).
static const char* const RTMP_SCHEMES[] = {"rtmp", "rtmpt", "rtmps", "rtmpe", "rtmpte", "rtmpts"};

static bool scheme_is(const char* url, size_t len, const char* scheme)
{
    return strlen(scheme) == len && strncasecmp(url, scheme, len) == 0;
}

CMediaChannel* media_channel_create(const char* dsturl)
{
    if (dsturl == NULL) {
        return NULL;
    }
    const char* sep = strstr(dsturl, "://");
    if (sep == NULL) {
        return NULL;
    }
    size_t len = (size_t)(sep - dsturl);
    for (const char* scheme : RTMP_SCHEMES) {
        if (scheme_is(dsturl, len, scheme)) {
            return new CRtmpChannel();
        }
    }
    if (scheme_is(dsturl, len, "srt")) {
        return new CSrtChannel();
    }
    if (scheme_is(dsturl, len, "rtsp")) {
        return new CRtspChannel();
    }
    return NULL;
}
