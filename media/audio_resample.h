// Sample conversion that follows its input: decoders may change rate, layout
// or sample format in mid-stream (HE-AAC, parametric stereo, a source that
// restarts), and such a frame must be converted, not refused.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

// Converts in into out, whose format, rate and layout are set and which holds
// no buffer yet (swr_convert_frame allocates it). swr may be unconfigured; a
// configured one is set up anew when the frames no longer match it. Returns
// swr_convert_frame's result (negative AVERROR on failure).
int audio_resample_frame(SwrContext* swr, AVFrame* out, const AVFrame* in);
