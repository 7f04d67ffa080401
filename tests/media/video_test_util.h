// Helpers shared by the video codec tests: synthetic pictures, a subscriber
// that records what it is handed and a decoder callback that measures them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/video_decoder.h"
#include "media/video_encoder.h"

namespace vtest {

// A picture whose left half is dark and right half bright (so a wrong plane
// layout or size shows up after a round trip), with a small bright square
// moving along the top rows so consecutive pictures differ.
inline void fill_pattern(AVFrame* f, int index) {
    const int w = f->width;
    const int h = f->height;
    for (int y = 0; y < h; y++) {
        uint8_t* row = f->data[0] + (ptrdiff_t)y * f->linesize[0];
        for (int x = 0; x < w; x++) {
            row[x] = (uint8_t)(x < w / 2 ? 40 + (x & 7) : 200 + (y & 7));
        }
    }
    int sq = 16 < h / 4 ? 16 : h / 4;
    int x0 = (index * 8) % (w - sq);
    for (int y = 0; y < sq; y++) {
        memset(f->data[0] + (ptrdiff_t)y * f->linesize[0] + x0, 235, (size_t)sq);
    }
    for (int p = 1; p <= 2; p++) {
        for (int y = 0; y < (h + 1) / 2; y++) {
            memset(f->data[p] + (ptrdiff_t)y * f->linesize[p], 128, (size_t)(w + 1) / 2);
        }
    }
}

// A YUV420P frame of the given size holding the pattern; the caller frees it.
inline AVFrame* make_pattern_frame(int w, int h, int index) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return NULL;
    }
    fill_pattern(f, index);
    return f;
}

// Mean luma of rows [y0, y1) and columns [x0, x1) of an 8-bit planar picture.
inline double mean_luma(const AVFrame* f, int x0, int x1, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            sum += f->data[0][(ptrdiff_t)y * f->linesize[0] + x];
        }
    }
    return sum / ((double)(x1 - x0) * (y1 - y0));
}

// Everything a subscriber was handed, in order.
struct Received {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int> param;
    std::vector<int64_t> ts;

    int frames() const {
        int n = 0;
        for (int p : param) {
            n += p == 1;
        }
        return n;
    }
    // The stream as a file writer would store it: every block back to back.
    std::vector<uint8_t> concat() const {
        std::vector<uint8_t> all;
        for (const auto& d : data) {
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    }
};

inline void record_cb(uint8_t* data, int len, int param, int64_t ts, void* userdata) {
    Received* r = (Received*)userdata;
    r->data.emplace_back(data, data + len);
    r->param.push_back(param);
    r->ts.push_back(ts);
}

// Encodes `frames` pattern pictures of w x h with a fresh encoder and records
// what one subscriber receives; false if the encoder refused anything.
inline bool encode_stream(int codec, int w, int h, double fps, int frames, Received* out) {
    CVideoEncoder enc;
    VIDEO_ENC_PARAM p = {};
    p.srcWidth = w;
    p.srcHeight = h;
    p.srcPixFmt = AV_PIX_FMT_YUV420P;
    p.codec = codec;
    p.dstWidth = w;
    p.dstHeight = h;
    p.fps = fps;
    if (!enc.init(&p)) {
        return false;
    }
    enc.addCallback(record_cb, out);
    AVFrame* f = make_pattern_frame(w, h, 0);
    bool ok = f != NULL;
    for (int i = 0; ok && i < frames; i++) {
        ok = av_frame_make_writable(f) == 0;
        fill_pattern(f, i);
        f->pts = i;
        ok = ok && enc.encode(f);
    }
    av_frame_free(&f);
    enc.uninit();
    return ok;
}

// What a decoder callback saw.
struct Decoded {
    int count = 0;
    std::vector<int> widths, heights, keys;
    double leftLuma = 0, rightLuma = 0;  // of the last picture, lower half
    std::vector<double> lefts, rights;   // the same of every picture
};

inline void decoded_cb(AVFrame* pic, void* userdata) {
    Decoded* d = (Decoded*)userdata;
    d->count++;
    d->widths.push_back(pic->width);
    d->heights.push_back(pic->height);
    d->keys.push_back(pic->key_frame);
    int w = pic->width;
    int h = pic->height;
    d->leftLuma = mean_luma(pic, w / 16, w / 2 - w / 16, h / 2, h - 2);
    d->rightLuma = mean_luma(pic, w / 2 + w / 16, w - w / 16, h / 2, h - 2);
    d->lefts.push_back(d->leftLuma);
    d->rights.push_back(d->rightLuma);
}

// Feeds every block a subscriber received into a decoder, then flushes.
// True when every picture was accepted. A block of parameter sets alone is
// taken in by FFmpeg's H.264 decoder but still reported as "no frame", so
// its result does not count.
inline bool decode_all(CVideoDecoder& dec, const Received& r) {
    bool ok = true;
    for (size_t i = 0; i < r.data.size(); i++) {
        bool accepted = dec.decode(r.data[i].data(), (int)r.data[i].size(), (int64_t)i);
        ok = (accepted || r.param[i] == 0) && ok;
    }
    dec.flush();
    return ok;
}

}  // namespace vtest
