// Whether a medium of a pulled source passes through or is transcoded to the
// configured output settings. Decided once per medium for the life of a
// proxy, as soon as what the source carries is known.
#pragma once

#include "proxy/proxy_cfg.h"

enum {
    RECODEC_UNDECIDED = 0,
    RECODEC_TRANSCODE = 1,
    RECODEC_PASS = -1,
};

// The source's media as the proxy has learnt them; 0 = not known (yet).
struct PROXY_SOURCE {
    int videoCodec;
    int width;
    int height;
    double fps;
    int audioCodec;
    int sampleRate;
    int channels;
    int bitsPerSample;  // G.726
};

// The video decision. Undecided while the picture size is unknown (frames
// are dropped until then). Settings absent, or equal to the source's in
// codec and size, pass through; a bit rate or frame rate alone never forces
// transcoding. Either way cfg gets the effective output values: zeros become
// the source's, fps 0 the source's rate when known, else 25.
int proxy_video_decision(MEDIA_PROXY_CFG* cfg, const PROXY_SOURCE* src);
// The audio decision, never undecided: settings absent, or equal to the
// source's in codec, rate and channel count, pass through. cfg gets the
// effective values likewise.
int proxy_audio_decision(MEDIA_PROXY_CFG* cfg, const PROXY_SOURCE* src);
