// FFmpeg audio decoder feeding the audio encoder when a source is re-encoded:
// packets in, signed 16-bit interleaved PCM out through one callback on the
// caller's thread, at the rate and channel count the stream really carries.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

// Receives each decoded frame (AV_SAMPLE_FMT_S16, interleaved), valid only
// during the call: it is unreferenced afterwards.
typedef void (*AudioDecoderCallback)(AVFrame* frame, void* userdata);

class CAudioDecoder {
public:
    CAudioDecoder();
    ~CAudioDecoder();

    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // codec is an AUDIO_CODEC_* id. sampleRate and channels describe the
    // stream as announced (0 when unknown); bitsPerSample matters to G.726
    // only (0 means 2 bits, 16 kbit/s).
    bool init(int codec, int sampleRate, int channels, int bitsPerSample);
    // The same for an FFmpeg codec id, with the stream's decoder
    // configuration (a file's extradata: AudioSpecificConfig, ALAC or Vorbis
    // headers), which may be NULL/0. Some decoders cannot open without it,
    // and AAC without it cannot know of SBR or another object type.
    bool init(AVCodecID codecId, int sampleRate, int channels, int bitsPerSample, const uint8_t* extradata = NULL,
              int extradataLen = 0);

    void setCallback(AudioDecoderCallback fn, void* userdata);

    bool decode(AVPacket* packet);
    // Decodes one packet whose pts and dts are both pts; data is not taken over.
    bool decode(const uint8_t* data, int len, int64_t pts);
    // Decodes the end of stream and leaves the decoder ready for a new stream.
    void flush();
    void uninit();

    bool isInited() const { return m_bInited; }
    int getSampleRate() const { return m_nSampleRate; }
    int getChannels() const { return m_nChannels; }

private:
    bool receiveFrames();
    void deliver(AVFrame* frame);
    bool convert(AVFrame* frame);

    bool m_bInited;
    int32_t m_nSampleRate;
    int32_t m_nChannels;
    const AVCodec* m_pCodec;
    AVCodecContext* m_pContext;
    AVFrame* m_pFrame;
    AVFrame* m_pConvertedFrame;  // created on first use
    SwrContext* m_pSwrCtx;       // only while the decoder's output is not S16
    int32_t m_nDstSampleFmt;     // AV_SAMPLE_FMT_S16
    AudioDecoderCallback m_pCallback;
    void* m_pUserdata;
    AVPacket* m_pPacket;  // wrapper for decode(data, len, pts)
};
