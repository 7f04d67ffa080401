// The SRT pull client's transport-stream path: datagrams of TS packets (PAT,
// PMT, adaptation fields, PES headers and payloads, continuity counters,
// any of them lying) through the demultiplexer into the client's handling
// of each PES (access units filtered and their parameter sets stored, ADTS
// frames split), and the stored sets handed out as the owner asks for them.
//
// Input: the stream, fed in datagrams of 7 packets as SRT carries it.
#include <stddef.h>
#include <stdint.h>

#include "base/media_types.h"
#include "clients/srt_client.h"
#include "fuzz_util.h"

namespace {

void on_media(uint8_t* data, unsigned len, int64_t, int64_t, void*)
{
    fuzz_touch(data, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // libsrt starts up once for the process, not once per input.
    static CSrtClient* keeper = new CSrtClient;
    (void)keeper;
    CSrtClient c;
    c.set_video_cb(on_media);
    c.set_audio_cb(on_media);
    FuzzInput in(data, size);
    while (in.n > 0) {
        size_t len = 7 * 188;
        const uint8_t* p = in.take(&len);
        c.input_ts(p, (int)len);
    }
    uint8_t vps[300], sps[300], pps[300], asc[2];
    int vps_len = sizeof(vps), sps_len = sizeof(sps), pps_len = sizeof(pps);
    if (c.get_video_codec() == VIDEO_CODEC_H265) {
        c.get_h265_params(vps, &vps_len, sps, &sps_len, pps, &pps_len);
        c.send_h265_params();
    } else {
        c.get_h264_params(sps, &sps_len, pps, &pps_len);
        c.send_h264_params();
    }
    c.get_aac_config(asc);
    return 0;
}
