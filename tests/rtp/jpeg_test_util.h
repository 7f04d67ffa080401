// JPEG files in the RTP tests: the depacketizer as a fixture, the segments
// of a file, its quantisation tables and its decoded pixels.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "rtp/mjpeg_rx.h"
#include "rtp_test_util.h"

namespace rtp_test {

class JpegRx {
public:
    explicit JpegRx(int w = 0, int h = 0) { EXPECT_TRUE(mjpeg_rx_init(&ctx_, Collector::cb, &out_, w, h)); }
    ~JpegRx() { mjpeg_rx_deinit(&ctx_); }
    bool feed(const Bytes& p) { return rtp_test::feed(mjpeg_rtp_rx, &ctx_, p); }
    RTP_RX_INFO ctx_;
    Collector out_;
};

// Segments of a JPEG file up to the scan: marker -> its body.
struct Jpeg {
    std::vector<std::pair<int, Bytes>> segments;
    Bytes scan;  // entropy-coded data, EOI excluded
    Bytes segment(int marker, int nth = 0) const
    {
        for (const auto& s : segments) {
            if (s.first == marker && nth-- == 0) {
                return s.second;
            }
        }
        return {};
    }
};

inline Jpeg parse_jpeg(const Bytes& f)
{
    Jpeg j;
    EXPECT_TRUE(f.size() > 4 && f[0] == 0xff && f[1] == 0xd8);
    size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xff) {
        int marker = f[i + 1];
        size_t len = (f[i + 2] << 8) | f[i + 3];
        j.segments.emplace_back(marker, Bytes(f.begin() + i + 4, f.begin() + i + 2 + len));
        i += 2 + len;
        if (marker == 0xda) {
            break;
        }
    }
    EXPECT_TRUE(f.size() >= i + 2 && f[f.size() - 2] == 0xff && f[f.size() - 1] == 0xd9);
    j.scan.assign(f.begin() + i, f.end() - 2);
    return j;
}

// The quantisation values of every table of a file, in table order.
inline Bytes qtables_of(const Jpeg& j)
{
    Bytes all;
    for (const auto& s : j.segments) {
        if (s.first != 0xdb) {
            continue;
        }
        for (size_t k = 0; k + 65 <= s.second.size(); k += 65) {
            all.insert(all.end(), s.second.begin() + k + 1, s.second.begin() + k + 65);
        }
    }
    return all;
}

// The decoded planes of a JPEG file, empty when it does not decode.
inline Bytes decode_pixels(const Bytes& file, int* w, int* h)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    Bytes pixels;
    if (avcodec_open2(ctx, codec, NULL) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        av_new_packet(pkt, (int)file.size());
        memcpy(pkt->data, file.data(), file.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            *w = frame->width;
            *h = frame->height;
            for (int p = 0; p < 3; p++) {
                int rows = p == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, 1);
                int cols = p == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, 1);
                for (int y = 0; y < rows; y++) {
                    pixels.insert(pixels.end(), frame->data[p] + y * frame->linesize[p],
                                  frame->data[p] + y * frame->linesize[p] + cols);
                }
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return pixels;
}

}  // namespace rtp_test
