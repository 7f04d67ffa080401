// The media proxy's intake, as a source client feeds it with what a hostile
// or broken peer sent: video frames walked for their parameter sets, key
// frames and picture size (H.264, H.265, JPEG, MPEG-4), audio frames, RTCP
// sender reports and metadata, each with the stamps that client's kind
// hands over (RTP, FLV milliseconds with composition offsets, 33-bit PES
// times, arrival milliseconds), then the stored parameter sets read back for
// the SDP lines of an RTSP destination. Both media pass through (no output
// settings), so the frames, parameter sets included, reach two subscribers,
// one of which comes and goes: every byte is read there, and each medium's
// decode times must keep going forward.
//
// Input: four configuration bytes: the client (modulo 4: RTSP, MJPEG, RTMP,
// SRT), the source's video codec (modulo 5: none, H.264, H.265, JPEG,
// MPEG-4), its audio codec (modulo 6: none, AAC, G.711 A-law, G.711 mu-law,
// G.722, G.726) and flags (bit 0: the description gave the picture size).
// Then events, each a byte (its value modulo 6) and its fields:
//   0, 1  a video or audio frame: a 16-bit length and its bytes, the stamp
//         (5 bytes: the low 32 bits are taken except for SRT, whose 40 are
//         ahead of a second stamp of 5 bytes, its decode time, both
//         "none" when the top bit of their first byte is set), a 16-bit
//         composition offset (RTMP video) and the time since the last
//         arrival in 100 us units (16 bits); all big-endian
//   2     an RTCP packet: a track byte (bit 0: audio), a 16-bit length and
//         its bytes
//   3     a metadata frame: a 16-bit length and its bytes
//   4     the second subscriber joins, or leaves when it is there
//   5     the SDP lines of what passes through are built
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "base/media_types.h"
#include "clients/srt_client.h"
#include "fuzz_util.h"
#include "proxy/media_proxy.h"
#include "rtsp/rtsp_track.h"

namespace {

const int64_t T0 = 5000000000LL;
const int CLIENTS[] = {PROXY_CLIENT_RTSP, PROXY_CLIENT_MJPEG, PROXY_CLIENT_RTMP, PROXY_CLIENT_SRT};
const int VIDEO[] = {VIDEO_CODEC_NONE, VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_JPEG, VIDEO_CODEC_MP4};
const int AUDIO[] = {AUDIO_CODEC_NONE,  AUDIO_CODEC_AAC,  AUDIO_CODEC_G711A,
                     AUDIO_CODEC_G711U, AUDIO_CODEC_G722, AUDIO_CODEC_G726};

struct Subscriber {
    int64_t last[2] = {INT64_MIN, INT64_MIN};  // per medium, pictures and sounds only

    static void cb(const MEDIA_FRAME* f, void* user)
    {
        Subscriber* s = (Subscriber*)user;
        if (f->data == NULL || f->len <= 0 || f->pts_offset_us < 0) {
            __builtin_trap();
        }
        fuzz_touch(f->data, f->len);
        if ((f->type == MEDIA_TYPE_VIDEO && !(f->flags & MEDIA_FRAME_PARAM_SETS)) || f->type == MEDIA_TYPE_AUDIO) {
            if (f->dts_us <= s->last[f->type]) {
                __builtin_trap();
            }
            s->last[f->type] = f->dts_us;
        }
    }
};

int64_t stamp40(FuzzInput* in, bool* none)
{
    uint8_t top = in->byte();
    *none = (top & 0x80) != 0;
    int64_t v = top & 0x7F;
    for (int i = 0; i < 4; i++) {
        v = v << 8 | in->byte();
    }
    return v;
}

std::vector<uint8_t> bytes(FuzzInput* in)
{
    size_t len = in->u16();
    const uint8_t* p = in->take(&len);
    return std::vector<uint8_t>(p, p + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    int kind = CLIENTS[in.byte() % 4];
    PROXY_SOURCE src;
    memset(&src, 0, sizeof(src));
    src.videoCodec = VIDEO[in.byte() % 5];
    src.audioCodec = AUDIO[in.byte() % 6];
    uint8_t flags = in.byte();
    if (flags & 1) {
        src.width = 320;
        src.height = 240;
    }
    if (src.audioCodec != AUDIO_CODEC_NONE) {
        src.sampleRate = src.audioCodec == AUDIO_CODEC_AAC ? 48000 : (src.audioCodec == AUDIO_CODEC_G722 ? 16000 : 8000);
        src.channels = src.audioCodec == AUDIO_CODEC_AAC ? 2 : 1;
        src.bitsPerSample = src.audioCodec == AUDIO_CODEC_G726 ? 4 : 0;
    }

    MEDIA_PROXY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.url, sizeof(cfg.url), "none://fuzz");
    CMediaProxy* proxy = new CMediaProxy(&cfg);
    proxy->describeForTest(kind, &src);
    Subscriber first;
    Subscriber second;
    bool second_in = false;
    proxy->addCallback(Subscriber::cb, &first);

    int64_t arrival = T0;
    while (in.n > 0) {
        int op = in.byte() % 6;
        switch (op) {
        case 0:
        case 1: {
            bool video = op == 0;
            std::vector<uint8_t> frame = bytes(&in);
            bool none = false;
            int64_t raw = stamp40(&in, &none);
            int64_t delta = (int16_t)in.u16();
            if (kind == PROXY_CLIENT_SRT) {
                // As the SRT client's callbacks hand PES times on.
                bool no_dts = false;
                int64_t dts = stamp40(&in, &no_dts);
                int64_t pts = none ? SRT_NO_TS : raw;
                raw = !no_dts ? dts : (!none ? pts : TIMELINE_NO_STAMP);
                delta = !no_dts && !none ? pts - dts : 0;
            } else {
                raw &= 0xFFFFFFFF;
                if (kind != PROXY_CLIENT_RTMP || !video) {
                    delta = 0;
                }
            }
            arrival += (int64_t)in.u16() * 100;
            proxy->setArrivalForTest(arrival);
            uint8_t* p = frame.empty() ? NULL : frame.data();
            if (video) {
                proxy->onVideo(p, (int)frame.size(), raw, delta);
            } else {
                proxy->onAudio(p, (int)frame.size(), raw, delta);
            }
            break;
        }
        case 2: {
            int track = (in.byte() & 1) ? RTSP_TRACK_AUDIO : RTSP_TRACK_VIDEO;
            std::vector<uint8_t> packet = bytes(&in);
            proxy->onRtcp(packet.empty() ? NULL : packet.data(), (int)packet.size(), track);
            break;
        }
        case 3: {
            std::vector<uint8_t> meta = bytes(&in);
            proxy->onMetadata(meta.empty() ? NULL : meta.data(), (int)meta.size());
            break;
        }
        case 4:
            if (second_in) {
                proxy->delCallback(Subscriber::cb, &second);
            } else {
                proxy->addCallback(Subscriber::cb, &second);
            }
            second_in = !second_in;
            break;
        default: {
            char* lines[] = {proxy->getVideoAuxSDPLine(96), proxy->getAudioAuxSDPLine(97)};
            for (char* line : lines) {
                if (line != NULL) {
                    fuzz_touch((const uint8_t*)line, (long)strlen(line));
                    delete[] line;
                }
            }
            break;
        }
        }
    }
    PROXY_OUTPUT out;
    proxy->getOutput(&out);
    proxy->release();
    return 0;
}
