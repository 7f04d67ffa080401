/*
 * Converts one frame, reconfiguring swresample and retrying once if the frames no longer match it.
 */
#include "media/audio_resample.h"

extern "C" {
#include <libavutil/error.h>
}

int audio_resample_frame(SwrContext* swr, AVFrame* out, const AVFrame* in)
{
    int ret = swr_convert_frame(swr, out, in);
    if (ret == AVERROR_INPUT_CHANGED || ret == AVERROR_OUTPUT_CHANGED) {
        // A second mismatch is returned, not retried.
        ret = swr_config_frame(swr, out, in);
        if (ret >= 0) {
            ret = swr_init(swr);
        }
        if (ret >= 0) {
            ret = swr_convert_frame(swr, out, in);
        }
    }
    return ret;
}
