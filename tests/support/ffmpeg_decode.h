// Decodes what a client handed on with FFmpeg's own decoders, to prove that
// every frame is usable, and counts the pictures or sample frames it gave.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <stdint.h>
#include <string.h>

#include <vector>

class TestDecoder {
public:
    // extradata: e.g. an AudioSpecificConfig; may be empty.
    explicit TestDecoder(AVCodecID id, const std::vector<uint8_t>& extradata = {})
    {
        const AVCodec* codec = avcodec_find_decoder(id);
        ctx_ = codec ? avcodec_alloc_context3(codec) : NULL;
        if (ctx_ == NULL) {
            return;
        }
        if (!extradata.empty()) {
            ctx_->extradata = (uint8_t*)av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            memcpy(ctx_->extradata, extradata.data(), extradata.size());
            ctx_->extradata_size = (int)extradata.size();
        }
        // Broken input must fail the decode, not be concealed.
        ctx_->err_recognition = AV_EF_EXPLODE;
        ok_ = avcodec_open2(ctx_, codec, NULL) == 0;
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }

    ~TestDecoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }

    bool ok() const { return ok_; }

    // false when the decoder refused the data.
    bool decode(const uint8_t* data, int len)
    {
        if (!ok_) {
            return false;
        }
        std::vector<uint8_t> padded(data, data + len);
        padded.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt_->data = padded.data();
        pkt_->size = len;
        int r = avcodec_send_packet(ctx_, pkt_);
        pkt_->data = NULL;
        pkt_->size = 0;
        if (r < 0) {
            errors_++;
            return false;
        }
        return drain();
    }

    // Flushes the frames the decoder still holds (B-frames, delay).
    void flush()
    {
        if (ok_) {
            avcodec_send_packet(ctx_, NULL);
            drain();
        }
    }

    int frames() const { return frames_; }
    int errors() const { return errors_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    bool drain()
    {
        for (;;) {
            int r = avcodec_receive_frame(ctx_, frame_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
                return true;
            }
            if (r < 0) {
                errors_++;
                return false;
            }
            frames_++;
            width_ = frame_->width;
            height_ = frame_->height;
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* ctx_ = NULL;
    AVPacket* pkt_ = NULL;
    AVFrame* frame_ = NULL;
    bool ok_ = false;
    int frames_ = 0;
    int errors_ = 0;
    int width_ = 0;
    int height_ = 0;
};
