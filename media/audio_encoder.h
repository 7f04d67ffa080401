// FFmpeg audio encoder (G.711 A-law and mu-law, G.726, AAC, G.722, Opus) fed
// with PCM in pieces of any length, rate, layout and sample format. The
// samples are converted to the encoder's format, regrouped into whole encoder
// frames and every encoded frame goes to all subscribers with its sample
// count, which the senders use for audio timestamps and pacing.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "base/media_types.h"
#include "media/encoder_subscribers.h"

struct AUDIO_ENC_PARAM {
    int32_t srcSampleRate;
    int32_t srcChannels;
    int32_t srcSampleFmt;  // AVSampleFormat of the PCM given to encode
    int32_t codec;         // AUDIO_CODEC_*
    int32_t dstSampleRate;
    int32_t dstChannels;
    int32_t bitrate;       // kbit/s; below 1: the codec's default
    int32_t dstSampleFmt;  // AVSampleFormat the encoder takes (AAC: always FLTP)
};

// Samples waiting for a complete encoder frame, in the encoder's format: one
// plane for interleaved (or mono) audio, two for planar stereo.
struct AUDIO_FRAME_BUFFER {
    int32_t tlen;        // capacity of each plane in bytes
    uint8_t* data[2];
    int32_t size[2];     // bytes held in each plane
};

class CAudioEncoder {
public:
    CAudioEncoder();
    ~CAudioEncoder();

    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    bool init(const AUDIO_ENC_PARAM* param);
    // len bytes of PCM in the source format: interleaved, or for a planar
    // format the planes back to back (len / srcChannels bytes each). tsUs is
    // the media time of its first sample in microseconds (ENC_NO_TIMESTAMP:
    // it follows the previous input); every delivered frame carries the time
    // of its first sample on that timeline, which moves only when an input
    // lands more than a frame away from where the samples before it end.
    bool encode(const uint8_t* pcm, int len, int64_t tsUs = ENC_NO_TIMESTAMP);
    // A frame of any format, rate and layout (a decoder's output).
    bool encode(AVFrame* frame, int64_t tsUs = ENC_NO_TIMESTAMP);
    // (fn, userdata) identifies a subscriber; adding a pair twice does nothing.
    // Subscriber functions run under the subscriber lock and must not call
    // addCallback/delCallback of the same encoder.
    void addCallback(EncodedFrameCallback fn, void* userdata);
    void delCallback(EncodedFrameCallback fn, void* userdata);
    // The AAC "a=fmtp:" line (new[]-allocated, the caller deletes it), NULL
    // for the other codecs.
    char* getAuxSDPLine(int payloadType);
    // Delivers what the encoder still holds; afterwards it takes no more input.
    void flush();
    void uninit();

    bool isInited() const { return m_bInited; }
    // Samples per channel in every delivered frame.
    int getFrameSize() const { return m_nFrameSize; }
    // The parameters as adjusted by init.
    const AUDIO_ENC_PARAM* getParams() const { return &m_EncoderParams; }
    const AVCodecContext* getCodecContext() const { return m_pCodecCtx; }

private:
    void anchor(int64_t tsUs);
    bool convertFrame(AVFrame* frame);
    bool bufferFrame(AVFrame* frame);
    bool encodeInternal(AVFrame* frame);
    void deliver(AVPacket* pkt, int samples);

    int32_t m_nCodecId;  // AVCodecID
    bool m_bInited;
    AUDIO_ENC_PARAM m_EncoderParams;
    AVCodecContext* m_pCodecCtx;
    AVFrame* m_pFrame;           // the PCM handed to encode, then each encoder frame
    AVFrame* m_pConvertedFrame;  // resampler output, created on first use
    SwrContext* m_pSwrCtx;
    AUDIO_FRAME_BUFFER m_AudioBuffer;
    int32_t m_nSamples;    // samples per channel held in m_AudioBuffer
    int32_t m_nFrameSize;  // samples per channel of one encoder frame
    int64_t m_nPts;        // timeline position of the buffer's first sample, in samples at the destination rate
    bool m_bAnchored;      // m_nPts follows an input time
    bool m_bDrained;
    AVPacket* m_pPacket;
    ENC_SUBSCRIBERS m_Subscribers;
};
