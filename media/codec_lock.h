// Process-wide serialisation of FFmpeg codec open/close, and the budget of
// hardware decoders the whole process may hold at once.
//
// The locks are function-local statics: they come into being on first use
// (thread-safe since C++11) and live until the process exits, so no init call
// is needed and no codec can be opened before its lock exists.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

// At most this many hardware decoders are open in the process at one time.
#define HW_DECODER_LIMIT 2

// avcodec_open2 / avcodec_close under the codec lock; they return what
// FFmpeg returned (negative AVERROR on failure).
int avcodec_thread_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);
int avcodec_thread_close(AVCodecContext* ctx);

// Reserves one hardware decoder slot: true when a slot was free and is now
// taken, false when the budget is spent (the caller decodes in software).
// Checking and taking happen under one lock so two decoders opening at the
// same moment cannot both take the last slot.
bool hw_decoder_reserve();
// Gives back a slot taken by hw_decoder_reserve.
void hw_decoder_release();
// Slots currently taken.
int hw_decoder_in_use();
