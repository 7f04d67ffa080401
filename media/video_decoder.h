// FFmpeg video decoder: packets in, system-memory pictures out through one
// callback on the caller's thread. Uses a VAAPI or OpenCL device when one can
// be had within the process-wide budget, software decoding otherwise.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// Hardware types for init.
enum {
    HW_DECODE_NONE = -1,   // software only
    HW_DECODE_AUTO = 0,    // "vaapi" when FFmpeg knows it, else "opencl"
    HW_DECODE_VAAPI = 3,
    HW_DECODE_OPENCL = 4,
};

// Receives each decoded picture, valid only during the call (it is
// unreferenced afterwards: copy or av_frame_ref what you keep).
typedef void (*VideoDecoderCallback)(AVFrame* picture, void* userdata);

class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();

    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // codec is a VIDEO_CODEC_* id; extradata (parameter sets or decoder
    // configuration) may be NULL/0. A failed init leaves partial state that
    // uninit releases.
    bool init(int codec, const uint8_t* extradata, int len, int hwType);
    // The same for an FFmpeg codec id.
    bool init(AVCodecID codecId, const uint8_t* extradata, int len, int hwType);

    void setCallback(VideoDecoderCallback fn, void* userdata);

    // Decodes one packet whose pts and dts are both pts; data is not taken over.
    bool decode(const uint8_t* data, int len, int64_t pts);
    bool decode(AVPacket* pkt);
    // Delivers every picture the decoder has ready.
    bool readFrame();
    // Sends end of stream, delivers what is left and leaves the decoder ready
    // for a new stream.
    void flush();
    void uninit();

    bool isInited() const { return m_bInited; }
    // True while this decoder holds a hardware device.
    bool isHardware() const { return m_pHWDeviceCtx != NULL; }

    // get_format callback: the context's opaque pointer is the decoder.
    static AVPixelFormat getHWFormat(AVCodecContext* ctx, const AVPixelFormat* fmts);

private:
    int hwDecoderInit(AVCodecContext* ctx, int hwType);
    bool sendPacket(AVPacket* pkt);

    bool m_bInited;
    const AVCodec* m_pCodec;
    AVCodecContext* m_pContext;
    AVFrame* m_pFrame;
    AVFrame* m_pTransferFrame;
    VideoDecoderCallback m_pCallback;
    void* m_pUserdata;
    int m_nHWPixFmt;  // AVPixelFormat of the chosen hardware surface, -1 until chosen
    AVBufferRef* m_pHWDeviceCtx;
    AVPacket* m_pPacket;  // wrapper for decode(data, len, pts)
};
