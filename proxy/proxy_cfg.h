// What a media proxy pulls and what it hands on: the source, and the output
// settings its recodec decisions compare with what the source carries.
#pragma once

#include <stdint.h>

// Bits of MEDIA_PROXY_CFG::flags.
enum {
    PROXY_CFG_OUTPUT = 0x01,  // output media settings are present
};

// Bits of MEDIA_PROXY_CFG::mediaFlags and of the proxy's source media.
enum {
    PROXY_MEDIA_VIDEO = 0x01,
    PROXY_MEDIA_AUDIO = 0x02,
};

// How an RTSP source sends its RTP.
enum {
    PROXY_TRANSPORT_TCP = 0,        // interleaved on the RTSP connection
    PROXY_TRANSPORT_UDP = 1,
    PROXY_TRANSPORT_MULTICAST = 2,
};

#define PROXY_KEY_SIZE 640

struct MEDIA_PROXY_CFG {
    uint8_t flags;  // PROXY_CFG_*
    char key[PROXY_KEY_SIZE];  // registry key (media_proxy_make_key)
    char url[256];   // source URL; credentials of a source travel in it
    char user[32];
    char pass[32];
    int transport;   // PROXY_TRANSPORT_*
    uint8_t mediaFlags;  // PROXY_MEDIA_*: which output settings below are present
    int videoCodec;  // VIDEO_CODEC_*, 0 = the source's
    int width;       // 0 = the source's
    int height;
    double fps;      // 0 = the source's when known, else 25
    int videoBitrate;  // kbit/s, for the video encoder
    int audioCodec;  // AUDIO_CODEC_*, 0 = the source's
    int sampleRate;  // 0 = the source's
    int channels;    // 0 = the source's
    int audioBitrate;  // kbit/s, for the audio encoder
};

// The registry key of a configuration: everything that decides which frames
// a proxy hands on (source URL, credentials, transport, output settings), so
// that exactly the pushers that would receive the same frames share one pull
// of the source. The key holds the URL as it is: it is never logged.
void media_proxy_make_key(const MEDIA_PROXY_CFG* cfg, char* key, int size);
