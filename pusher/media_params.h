// Output audio parameters and the media a session generates itself:
// silence for a source without audio, ONVIF event documents for a metadata
// track without a metadata source.
#pragma once

#include <stdint.h>

#include "pusher/media_frame.h"

struct MEDIA_CLOCK;

// Sizes of the generated frames.
#define MEDIA_EVENT_TEXT_SIZE 1024
#define MEDIA_SILENCE_SAMPLES 1024
#define MEDIA_SILENCE_MAX_BYTES 4096

// Defaults and normalises the audio of fmt: codec, rate and channels that
// the configuration left at 0 come from the arguments (AAC when codec is 0
// too), at most two channels, the fixed rates and layouts of G.711 (8000 Hz
// mono), G.726, G.722 and Opus, and any other rate raised to the next
// standard one.
void media_set_audio_params(MEDIA_FORMAT* fmt, int codec, int samplerate, int channels);

// The silence frame of a codec into out (at least MEDIA_SILENCE_MAX_BYTES);
// returns its length, 0 for a codec without silence. Each frame holds
// MEDIA_SILENCE_SAMPLES samples per channel.
int media_build_silence(int codec, int channels, uint8_t* out);

// One ONVIF event document (a digital input that changed) stamped with the
// UTC time utc (seconds since 1970) into text; returns its length, or -1
// when size is too small.
int media_build_event(char* text, int size, int64_t utc);

// Event documents for a metadata track whose source has none: one per video
// frame interval (MEDIA_EVENT_DEFAULT_US without a frame rate), each a frame
// at its media time, stamped with the wall-clock instant that time is due.
#define MEDIA_EVENT_DEFAULT_US 40000

struct MEDIA_EVENT_GEN {
    uint8_t* block;  // FRAME_HEADROOM + MEDIA_EVENT_TEXT_SIZE, reused for every document
    int64_t interval_us;
    int64_t next_t;  // media time of the next document
};

// false when the block cannot be allocated (logged).
bool media_event_gen_init(MEDIA_EVENT_GEN* gen, double framerate);
void media_event_gen_free(MEDIA_EVENT_GEN* gen);
// The document of media time gen->next_t into out (pointing into the
// block, valid until the next call), then next_t moves one interval on.
bool media_event_gen_next(MEDIA_EVENT_GEN* gen, MEDIA_CLOCK* clock, PUSHER_FRAME* out);
