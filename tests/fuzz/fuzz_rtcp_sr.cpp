// RTCP from an RTSP source's sender, the sender reports found in it, and
// what they do to the time line they move audio on: compound packets of any
// content and length beside the RTP stamps of the frames of both media, as
// the proxy meets them, with restarts of the source in between. Whatever the
// sender says, each medium's decode times keep going forward and a
// presentation time never comes before its decode time.
//
// Input: a configuration byte (bits 0-1: the audio clock, 8, 16, 44.1 or
// 48 kHz; bits 2-3: the video's initial reordering depth), then events, each
// a byte (its value modulo 5) and its fields:
//   0, 1  a video or audio frame: its 32-bit RTP stamp, then the time since
//         the last arrival in 100 us units (16 bits); all big-endian
//   2, 3  an RTCP compound packet of video or audio: a 16-bit length and
//         its bytes
//   4     the source restarted (a reconnect)
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "proxy/proxy_timeline.h"
#include "rtp/rtcp_sr_rx.h"

namespace {

const int64_t T0 = 5000000000LL;
const int AUDIO_RATES[] = {8000, 16000, 44100, 48000};

uint32_t u32(FuzzInput* in)
{
    uint32_t hi = in->u16();
    return hi << 16 | in->u16();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t cfg = in.byte();
    PROXY_TIMELINE tl;
    timeline_init(&tl, TIMELINE_INDEPENDENT);
    // The clocks an RTSP source's stamps run on (RTP: 32 bits, video at
    // 90 kHz with presentation stamps only).
    timeline_set_clock(&tl, TIMELINE_VIDEO, 32, 90000, true, (cfg >> 2) & 3);
    timeline_set_clock(&tl, TIMELINE_AUDIO, 32, AUDIO_RATES[cfg & 3], false, 0);

    int64_t arrival = T0;
    int64_t last[TIMELINE_MEDIA] = {INT64_MIN, INT64_MIN};
    while (in.n > 0) {
        int op = in.byte() % 5;
        switch (op) {
        case 0:
        case 1: {
            int medium = op == 0 ? TIMELINE_VIDEO : TIMELINE_AUDIO;
            uint32_t stamp = u32(&in);
            arrival += (int64_t)in.u16() * 100;
            int64_t dts = 0;
            int32_t off = -1;
            if (!timeline_map(&tl, medium, stamp, 0, arrival, &dts, &off)) {
                break;  // audio behind what went out
            }
            if (dts <= last[medium] || off < 0) {
                __builtin_trap();
            }
            last[medium] = dts;
            break;
        }
        case 2:
        case 3: {
            size_t len = in.u16();
            const uint8_t* p = in.take(&len);
            // A buffer of the packet's own size, as the client hands it over.
            std::vector<uint8_t> packet(p, p + len);
            RTCP_SR_INFO sr;
            memset(&sr, 0, sizeof(sr));
            if (rtcp_find_sr(packet.data(), (int)packet.size(), &sr)) {
                timeline_sender_report(&tl, op == 2 ? TIMELINE_VIDEO : TIMELINE_AUDIO, sr.rtp_ts, sr.ntp);
            }
            break;
        }
        default:
            timeline_restart(&tl);
            break;
        }
    }
    return 0;
}
