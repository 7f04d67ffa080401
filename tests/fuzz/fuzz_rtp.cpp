// One RTP depacketizer against a hostile sender: a run of packets (any
// header, sequence numbers with gaps and jumps, fragments out of order,
// lengths that lie) goes through the format's receive step, and every
// frame it hands on is read whole. Built once per format, chosen by
// FUZZ_RTP_<FORMAT>.
//
// Input: a configuration byte (see configure()), then packets, each as a
// 16-bit big-endian length and its bytes, the form of the recorded
// fixtures in tests/rtp/fixtures.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "rtp/aac_rx.h"
#include "rtp/h264_rx.h"
#include "rtp/h265_rx.h"
#include "rtp/mjpeg_rx.h"
#include "rtp/mpeg4_rx.h"
#include "rtp/onvif_rx.h"
#include "rtp/pcm_rx.h"

namespace {

void on_frame(uint8_t* data, int len, uint32_t, uint16_t, void*)
{
    fuzz_touch(data, len);
}

// Sets up the depacketizer with what a description would give it, taken
// from cfg (and, for MPEG-4, the configuration bytes that follow it).
bool configure(RTP_RX_INFO* ctx, uint8_t cfg, FuzzInput* in)
{
#if defined(FUZZ_RTP_H264)
    (void)cfg;
    (void)in;
    return h264_rx_init(ctx, on_frame, NULL);
#elif defined(FUZZ_RTP_H265)
    (void)in;
    if (!h265_rx_init(ctx, on_frame, NULL)) {
        return false;
    }
    h265_rx_set_donl(ctx, cfg & 1);
    return true;
#elif defined(FUZZ_RTP_AAC)
    // 0: the AAC-hbr sizes 13/3/3; else sizelength 1..16 and index sizes
    // 0..7. Bit 7: 960 samples per frame.
    (void)in;
    int size = 13, index = 3;
    if ((cfg & 0x7F) != 0) {
        size = 1 + (cfg & 15);
        index = (cfg >> 4) & 7;
    }
    if (!aac_rx_init(ctx, on_frame, NULL, size, index, index)) {
        return false;
    }
    aac_rx_set_frame_samples(ctx, (cfg & 0x80) ? 960 : 1024);
    return true;
#elif defined(FUZZ_RTP_MJPEG)
    (void)in;
    // 0: no size in the description; else a 16:9 size in steps of 16.
    return mjpeg_rx_init(ctx, on_frame, NULL, cfg * 16 * 16, cfg * 9 * 16);
#elif defined(FUZZ_RTP_MPEG4)
    if (!mpeg4_rx_init(ctx, on_frame, NULL)) {
        return false;
    }
    // cfg bytes of decoder configuration lead every frame.
    if (cfg > 0) {
        size_t len = cfg;
        const uint8_t* config = in->take(&len);
        mpeg4_rx_set_config(ctx, config, (int)len);
    }
    return true;
#elif defined(FUZZ_RTP_PCM)
    (void)cfg;
    (void)in;
    return pcm_rx_init(ctx, on_frame, NULL);
#elif defined(FUZZ_RTP_ONVIF)
    (void)cfg;
    (void)in;
    return onvif_rx_init(ctx, on_frame, NULL);
#else
#error "no FUZZ_RTP_<FORMAT> defined"
#endif
}

bool packet_rx(RTP_RX_INFO* ctx, uint8_t* p, int len)
{
#if defined(FUZZ_RTP_H264)
    return h264_rtp_rx(ctx, p, len);
#elif defined(FUZZ_RTP_H265)
    return h265_rtp_rx(ctx, p, len);
#elif defined(FUZZ_RTP_AAC)
    return aac_rtp_rx(ctx, p, len);
#elif defined(FUZZ_RTP_MJPEG)
    return mjpeg_rtp_rx(ctx, p, len);
#elif defined(FUZZ_RTP_MPEG4)
    return mpeg4_rtp_rx(ctx, p, len);
#elif defined(FUZZ_RTP_PCM)
    return pcm_rtp_rx(ctx, p, len);
#else
    return onvif_rtp_rx(ctx, p, len);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t cfg = in.byte();
    RTP_RX_INFO ctx;
    if (!configure(&ctx, cfg, &in)) {
        return 0;
    }
    while (in.n >= 2) {
        size_t len = in.u16();
        const uint8_t* p = in.take(&len);
        // Each packet in a buffer of its own size, as a datagram arrives.
        std::vector<uint8_t> packet(p, p + len);
        packet_rx(&ctx, packet.data(), (int)packet.size());
    }
    rtp_rx_deinit(&ctx);
    return 0;
}
