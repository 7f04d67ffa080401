// The RTMP pull client's handling of the messages a server sends: video
// tags (AVC and HEVC sequence headers with their decoder configuration
// records, NAL units with 1- to 4-byte lengths or Annex B, end of
// sequence), audio tags (AAC AudioSpecificConfig and raw frames, G.711),
// onMetaData and aggregate messages that hold FLV tags of their own.
//
// Input: FLV tags as an FLV file holds them behind its header (11-byte tag
// header with type, size and time stamp, the body, the 4-byte previous tag
// size), which is also the form of an aggregate message's body; each tag
// becomes one message.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/media_types.h"
#include "clients/rtmp_client.h"
#include "fuzz_util.h"

namespace {

void on_media(uint8_t* data, unsigned len, uint32_t, int32_t, void*)
{
    fuzz_touch(data, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CRtmpClient c;
    c.set_video_cb(on_media);
    c.set_audio_cb(on_media);
    FuzzInput in(data, size);
    while (in.n >= 11) {
        int type = in.byte() & 0x1F;
        size_t len = (size_t)in.byte() << 16;
        len |= in.u16();
        uint32_t ts = (uint32_t)in.byte() << 16;
        ts |= in.u16();
        ts |= (uint32_t)in.byte() << 24;
        in.byte();  // stream id
        in.u16();
        const uint8_t* body = in.take(&len);
        // Each body in a buffer of its own size, as librtmp hands it over.
        std::vector<uint8_t> msg(body, body + len);
        if (c.handle_message(type, msg.data(), (int)msg.size(), ts) < 0) {
            break;
        }
        size_t prev = 4;
        in.take(&prev);
    }
    uint8_t vps[300], sps[300], pps[300], asc[64];
    int vps_len = sizeof(vps), sps_len = sizeof(sps), pps_len = sizeof(pps), asc_len = sizeof(asc);
    if (c.get_video_codec() == VIDEO_CODEC_H265) {
        c.get_h265_params(vps, &vps_len, sps, &sps_len, pps, &pps_len);
        c.send_h265_params();
    } else {
        c.get_h264_params(sps, &sps_len, pps, &pps_len);
        c.send_h264_params();
    }
    c.get_aac_config(asc, &asc_len);
    return 0;
}
