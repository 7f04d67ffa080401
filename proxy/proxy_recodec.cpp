/*
 * Fills the unset output settings in the configuration from what the source carries. It then
 * compares codec and size for video, or codec, rate and channels for audio, to choose pass-through
 * or transcoding. Both functions write into cfg, so a later call finds the filled values instead
 * of zeros.
 */
#include "proxy/proxy_recodec.h"

static const double DEFAULT_FPS = 25.0;

static bool settings_present(const MEDIA_PROXY_CFG* cfg, int medium)
{
    return (cfg->flags & PROXY_CFG_OUTPUT) && (cfg->mediaFlags & medium);
}

int proxy_video_decision(MEDIA_PROXY_CFG* cfg, const PROXY_SOURCE* src)
{
    // Nothing is written to cfg until the size is known, so an undecided call can simply be
    // repeated.
    if (src->width <= 0 || src->height <= 0) {
        return RECODEC_UNDECIDED;
    }
    bool present = settings_present(cfg, PROXY_MEDIA_VIDEO);
    // Effective values for the sessions in any case: a pass-through
    // publishes the source's codec and size whatever was asked.
    if (!present || cfg->videoCodec == 0) {
        cfg->videoCodec = src->videoCodec;
    }
    if (!present || cfg->width == 0) {
        cfg->width = src->width;
    }
    if (!present || cfg->height == 0) {
        cfg->height = src->height;
    }
    // fps is filled whether or not settings are present, and it never affects the decision. For
    // example, with cfg 0 and source 0 it becomes 25.0.
    if (cfg->fps <= 0.0) {
        cfg->fps = src->fps > 0.0 ? src->fps : DEFAULT_FPS;
    }
    // Without settings, the fields were just copied from the source, so the comparison would hold
    // too. present only matters where a field was given.
    if (!present ||
        (cfg->videoCodec == src->videoCodec && cfg->width == src->width && cfg->height == src->height)) {
        return RECODEC_PASS;
    }
    return RECODEC_TRANSCODE;
}

int proxy_audio_decision(MEDIA_PROXY_CFG* cfg, const PROXY_SOURCE* src)
{
    bool present = settings_present(cfg, PROXY_MEDIA_AUDIO);
    if (!present || cfg->audioCodec == 0) {
        cfg->audioCodec = src->audioCodec;
    }
    if (!present || cfg->sampleRate == 0) {
        cfg->sampleRate = src->sampleRate;
    }
    if (!present || cfg->channels == 0) {
        cfg->channels = src->channels;
    }
    // Bit rate is neither filled nor compared. For example, with audioCodec, sampleRate and
    // channels at 0 and only audioBitrate set, the stream still passes through.
    if (!present || (cfg->audioCodec == src->audioCodec && cfg->sampleRate == src->sampleRate &&
                     cfg->channels == src->channels)) {
        return RECODEC_PASS;
    }
    return RECODEC_TRANSCODE;
}
