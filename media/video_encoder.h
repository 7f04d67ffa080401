// FFmpeg video encoder tuned for live publishing: x264/x265 at their fastest
// zero-latency settings, a key frame every second of frames, parameter sets
// out of band and handed to each subscriber in front of its first frame and
// of every key frame. Encoded frames go to any number of subscribers.
#pragma once

#include <stdint.h>

#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/media_types.h"
#include "media/encoder_subscribers.h"

struct SwsContext;

struct VIDEO_ENC_PARAM {
    int32_t srcWidth;   // size of the raw images given to encode(image)
    int32_t srcHeight;
    int32_t srcPixFmt;  // AVPixelFormat of those raw images
    int32_t codec;      // VIDEO_CODEC_*
    int32_t dstWidth;   // encoded picture size
    int32_t dstHeight;
    double fps;
    int32_t bitrate;    // kbit/s; below 1: derived from size and rate
};

class CVideoEncoder {
public:
    CVideoEncoder();
    ~CVideoEncoder();

    CVideoEncoder(const CVideoEncoder&) = delete;
    CVideoEncoder& operator=(const CVideoEncoder&) = delete;

    bool init(const VIDEO_ENC_PARAM* param);
    // One picture of any size and pixel format; NULL drains the encoder.
    // tsUs is its media time in microseconds, handed to the subscribers with
    // the encoded frame (and its parameter sets). The picture's pts is
    // replaced by the encoder's own count.
    bool encode(AVFrame* frame, int64_t tsUs = ENC_NO_TIMESTAMP);
    // One raw image of srcPixFmt, srcWidth x srcHeight, rows packed back to back.
    bool encode(const uint8_t* image, int64_t tsUs = ENC_NO_TIMESTAMP);
    // (fn, userdata) identifies a subscriber; adding a pair twice does nothing.
    // Subscriber functions run under the subscriber lock and must not call
    // addCallback/delCallback of the same encoder.
    void addCallback(EncodedFrameCallback fn, void* userdata);
    void delCallback(EncodedFrameCallback fn, void* userdata);
    // The "a=fmtp:" line for this stream (new[]-allocated, the caller deletes
    // it), or NULL.
    char* getAuxSDPLine(int payloadType);
    void flush();
    void uninit();
    // The next picture becomes a key frame (a new subscriber can start
    // there). Any thread.
    void requestKeyFrame() { m_bKeyRequested.store(true); }

    bool isInited() const { return m_bInited; }
    // The parameters as adjusted by init (even picture size).
    const VIDEO_ENC_PARAM* getParams() const { return &m_EncoderParams; }
    const AVCodecContext* getCodecContext() const { return m_pCodecCtx; }

    // Bit rate in bit/s used when the configuration gives none.
    static int64_t defaultBitrate(int codec, int width, int height, double fps);
    // Time base denominator for a frame rate: the time base is 1001/T.
    static int timeBaseDen(double fps);

private:
    bool encodeInternal(AVFrame* frame);
    AVFrame* scaleFrame(AVFrame* frame);
    void deliver(AVPacket* pkt);

    int32_t m_nCodecId;  // AVCodecID
    int32_t m_nPixFmt;   // AVPixelFormat the encoder takes
    VIDEO_ENC_PARAM m_EncoderParams;
    AVCodecContext* m_pCodecCtx;
    AVFrame* m_pFrame;        // wraps raw images, created on first use
    AVFrame* m_pScaledFrame;  // scaling target, created on first use
    SwsContext* m_pSwsCtx;    // for inputs of the size and format below, created on first use
    int32_t m_nSwsSrcWidth;
    int32_t m_nSwsSrcHeight;
    int32_t m_nSwsSrcFmt;
    AVPacket* m_pPacket;
    static const int k_ts_ring = 64;  // more than any encoder's delay in pictures
    int64_t m_nPictures;             // pictures handed to the codec, their pts
    int64_t m_TsRing[k_ts_ring];     // media time of picture n at n % k_ts_ring
    int32_t m_nFrameIndex;
    bool m_bInited;
    std::atomic<bool> m_bKeyRequested;
    ENC_SUBSCRIBERS m_Subscribers;
};
