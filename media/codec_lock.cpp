/*
 * Serialises FFmpeg codec open and close behind one process-wide mutex, and counts hardware
 * decoder slots behind a second mutex so that reservations and releases never race.
 */
#include "media/codec_lock.h"

#include "base/sys_os.h"

namespace {

void* codec_mutex() {
    // Created on first call and never destroyed.
    static void* mutex = sys_os_create_mutex();
    return mutex;
}

void* hw_budget_mutex() {
    static void* mutex = sys_os_create_mutex();
    return mutex;
}

int g_hw_decoders_in_use = 0;  // guarded by hw_budget_mutex

}  // namespace

int avcodec_thread_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
    void* mutex = codec_mutex();
    sys_os_lock_mutex(mutex);
    int ret = avcodec_open2(ctx, codec, options);
    sys_os_unlock_mutex(mutex);
    return ret;
}

int avcodec_thread_close(AVCodecContext* ctx) {
    void* mutex = codec_mutex();
    sys_os_lock_mutex(mutex);
    int ret = avcodec_close(ctx);
    sys_os_unlock_mutex(mutex);
    return ret;
}

bool hw_decoder_reserve() {
    void* mutex = hw_budget_mutex();
    sys_os_lock_mutex(mutex);
    // A limit of 0 or below means no slot is ever granted.
    bool ok = HW_DECODER_LIMIT > 0 && g_hw_decoders_in_use < HW_DECODER_LIMIT;
    if (ok) {
        g_hw_decoders_in_use++;
    }
    sys_os_unlock_mutex(mutex);
    return ok;
}

void hw_decoder_release() {
    void* mutex = hw_budget_mutex();
    sys_os_lock_mutex(mutex);
    // An unmatched release is ignored rather than driving the count below zero.
    if (g_hw_decoders_in_use > 0) {
        g_hw_decoders_in_use--;
    }
    sys_os_unlock_mutex(mutex);
}

int hw_decoder_in_use() {
    void* mutex = hw_budget_mutex();
    sys_os_lock_mutex(mutex);
    int n = g_hw_decoders_in_use;
    sys_os_unlock_mutex(mutex);
    return n;
}
