/*
 * Settles the output audio format and builds the media a session makes itself: codec-specific
 * silence frames, and ONVIF event documents for a metadata track. An event generator owns one
 * block that each document reuses. It stamps every document with the wall-clock time at which its
 * media time falls due on the session clock. So the first document may anchor that clock.
 */
#include "pusher/media_params.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/log.h"
#include "base/media_types.h"
#include "pusher/media_clock.h"

// Raw AAC-LC frames that decode to 1024 samples of silence: a channel pair
// element for stereo, a single channel element for mono (a decoder given a
// pair on a mono track switches to stereo output).
static const uint8_t AAC_SILENT_STEREO[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
static const uint8_t AAC_SILENT_MONO[4] = {0x01, 0x40, 0x20, 0x07};
// G.711 code words of the zero level (ITU-T G.711 tables 1a/2a); byte 0
// would be a full-scale offset.
static const uint8_t ALAW_SILENCE = 0xD5;
static const uint8_t ULAW_SILENCE = 0xFF;

// Only fields still 0 are filled, so configured values always win over the source's.
void media_set_audio_params(MEDIA_FORMAT* f, int codec, int samplerate, int channels)
{
    if (f->audio_codec == 0) {
        f->audio_codec = codec != 0 ? codec : AUDIO_CODEC_AAC;
    }
    if (f->samplerate == 0) {
        f->samplerate = samplerate;
    }
    if (f->channels == 0) {
        f->channels = channels;
    }
    // The clamp also applies to a configured channel count.
    if (f->channels > 2) {
        f->channels = 2;
    }

    // Codecs with a fixed layout return here and skip the rate rounding below.
    switch (f->audio_codec) {
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        // RTP payload types 0 and 8 are 8000 Hz mono (RFC 3551 section 4.5.14),
        // and FLV players decode G.711 at 8000 Hz whatever the tag says.
        f->channels = 1;
        f->samplerate = 8000;
        return;
    case AUDIO_CODEC_G726:
        f->channels = 1;
        f->samplerate = 8000;
        if (f->audio_bitrate == 0) {
            f->audio_bitrate = 16;
        }
        return;
    case AUDIO_CODEC_G722:
        f->channels = 1;
        f->samplerate = 16000;
        return;
    case AUDIO_CODEC_OPUS:
        f->channels = 2;
        f->samplerate = 48000;
        return;
    default:
        break;
    }

    // Any other rate is rounded up to the next listed rate: 44000 becomes 44100, 0 becomes 8000,
    // and anything above 96000 becomes 48000.
    static const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    int sr = f->samplerate;
    if (sr > 96000) {
        f->samplerate = 48000;
        return;
    }
    for (int rate : rates) {
        if (sr <= rate) {
            f->samplerate = rate;
            return;
        }
    }
}

int media_build_silence(int codec, int channels, uint8_t* out)
{
    if (codec == AUDIO_CODEC_G711A || codec == AUDIO_CODEC_G711U) {
        // One byte per sample: 1 channel gives 1024 bytes, and the 4096 cap is reached at 4
        // channels.
        int n = (channels > 0 ? channels : 1) * MEDIA_SILENCE_SAMPLES;
        if (n > MEDIA_SILENCE_MAX_BYTES) {
            n = MEDIA_SILENCE_MAX_BYTES;
        }
        memset(out, codec == AUDIO_CODEC_G711A ? ALAW_SILENCE : ULAW_SILENCE, (size_t)n);
        return n;
    }
    if (codec == AUDIO_CODEC_AAC) {
        // Only exactly one channel gets the mono frame; 0 and 2 both get stereo.
        if (channels == 1) {
            memcpy(out, AAC_SILENT_MONO, sizeof(AAC_SILENT_MONO));
            return (int)sizeof(AAC_SILENT_MONO);
        }
        memcpy(out, AAC_SILENT_STEREO, sizeof(AAC_SILENT_STEREO));
        return (int)sizeof(AAC_SILENT_STEREO);
    }
    // Other codecs give 0, which keeps the silence sender from sending at all.
    return 0;
}

int media_build_event(char* text, int size, int64_t utc)
{
    // utc is whole seconds; the document carries no sub-second part.
    time_t now = (time_t)utc;
    struct tm tm;
    gmtime_r(&now, &tm);
    int n = snprintf(text, (size_t)size,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\""
                     " xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
                     "<tt:Event>"
                     "<wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
                     "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
                     "tns1:Device/Trigger/DigitalInput</wsnt:Topic>"
                     "<wsnt:Message>"
                     "<tt:Message PropertyOperation=\"Changed\" UtcTime=\"%04d-%02d-%02dT%02d:%02d:%02dZ\">"
                     "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"DIGIT_INPUT_000\"/></tt:Source>"
                     "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\"/></tt:Data>"
                     "</tt:Message>"
                     "</wsnt:Message>"
                     "</wsnt:NotificationMessage>"
                     "</tt:Event>"
                     "</tt:MetadataStream>",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it would need, so n >= size means the text was cut off.
    if (n <= 0 || n >= size) {
        return -1;
    }
    return n;
}

bool media_event_gen_init(MEDIA_EVENT_GEN* gen, double framerate)
{
    // Example: 25 fps gives 40000 us and 30 fps gives 33333. A rate above 1,000,000 truncates to 0
    // and falls back to the default.
    gen->interval_us = framerate > 0 ? (int64_t)(1000000 / framerate) : MEDIA_EVENT_DEFAULT_US;
    if (gen->interval_us <= 0) {
        gen->interval_us = MEDIA_EVENT_DEFAULT_US;
    }
    gen->next_t = 0;
    // The headroom in front of the text lets a channel write its headers in place.
    gen->block = (uint8_t*)malloc(FRAME_HEADROOM + MEDIA_EVENT_TEXT_SIZE);
    if (gen->block == NULL) {
        log_print(LOG_ERROR, "%s, out of memory\r\n", "media_build_event");
        return false;
    }
    return true;
}

void media_event_gen_free(MEDIA_EVENT_GEN* gen)
{
    free(gen->block);
    gen->block = NULL;
}

bool media_event_gen_next(MEDIA_EVENT_GEN* gen, MEDIA_CLOCK* clock, PUSHER_FRAME* out)
{
    if (gen->block == NULL) {
        return false;
    }
    int64_t t = gen->next_t;
    // The wall time of the document's own media time, not of the moment it is built; an unanchored
    // clock gets anchored here.
    int64_t wall = media_clock_wall_us(clock, t);
    int n = media_build_event((char*)gen->block + FRAME_HEADROOM, MEDIA_EVENT_TEXT_SIZE, wall / 1000000);
    if (n <= 0) {
        return false;
    }
    // out borrows the block. The sender must not free it; media_event_gen_free does.
    out->buf = gen->block;
    out->data = gen->block + FRAME_HEADROOM;
    out->len = n;
    out->type = MEDIA_TYPE_METADATA;
    out->flags = 0;
    out->samples = 0;
    out->dts_us = t;
    out->pts_offset_us = 0;
    gen->next_t += gen->interval_us;
    return true;
}
