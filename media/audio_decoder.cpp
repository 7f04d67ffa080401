/*
 * Wraps an FFmpeg decoder that turns audio packets into signed 16-bit frames for one callback.
 * init finds the decoder, sets the announced rate and channel count, copies extradata and opens
 * the context. decode sends a packet, and receiveFrames pulls every frame it yields into deliver.
 * deliver passes frames straight through while no resampler exists, and otherwise has convert
 * change only the sample format. flush drains the decoder and keeps it open; uninit drains, closes
 * and frees everything, and a second init does the same first.
 */
#include "media/audio_decoder.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/log.h"
#include "media/audio_resample.h"
#include "media/codec_lock.h"
#include "media/codec_map.h"

CAudioDecoder::CAudioDecoder()
    : m_bInited(false),
      m_nSampleRate(0),
      m_nChannels(0),
      m_pCodec(NULL),
      m_pContext(NULL),
      m_pFrame(NULL),
      m_pConvertedFrame(NULL),
      m_pSwrCtx(NULL),
      m_nDstSampleFmt(AV_SAMPLE_FMT_S16),
      m_pCallback(NULL),
      m_pUserdata(NULL),
      m_pPacket(NULL) {}

CAudioDecoder::~CAudioDecoder() { uninit(); }

bool CAudioDecoder::init(int codec, int sampleRate, int channels, int bitsPerSample) {
    return init(audio_codec_to_avcodec_id(codec), sampleRate, channels, bitsPerSample);
}

bool CAudioDecoder::init(AVCodecID codecId, int sampleRate, int channels, int bitsPerSample,
                         const uint8_t* extradata, int extradataLen) {
    // A decoder that is already set up is torn down first, so init can be called again for a new
    // stream.
    if (m_pContext) {
        uninit();
    }

    // A failing step below returns with what was allocated so far still held. m_bInited stays
    // false, so decode refuses, and uninit or the destructor frees the rest.
    m_pCodec = avcodec_find_decoder(codecId);
    if (!m_pCodec) {
        log_print(LOG_ERROR, "%s, m_pCodec is NULL\r\n", "init");
        return false;
    }

    m_pContext = avcodec_alloc_context3(m_pCodec);
    if (!m_pContext) {
        log_print(LOG_ERROR, "%s, avcodec_alloc_context3 failed\r\n", "init");
        return false;
    }

    // Zero or negative values leave these fields for the decoder to fill in from the stream.
    if (sampleRate > 0) {
        m_pContext->sample_rate = sampleRate;
    }
    if (channels > 0) {
        av_channel_layout_default(&m_pContext->ch_layout, channels);
    }

    // G.726 runs at 8000 samples per second, so the bit rate is the code width times 8000. A width
    // of 4 bits gives 32000 bit/s, and 0 falls back to 2 bits and 16000 bit/s.
    if (codecId == AV_CODEC_ID_ADPCM_G726 || codecId == AV_CODEC_ID_ADPCM_G726LE) {
        m_pContext->bits_per_coded_sample = bitsPerSample > 0 ? bitsPerSample : 2;
        m_pContext->bit_rate = bitsPerSample > 0 ? (int64_t)bitsPerSample * 8000 : 16000;
    }

    if (extradata && extradataLen > 0) {
        // FFmpeg's bitstream readers may read this far past the end.
        m_pContext->extradata = (uint8_t*)av_mallocz((size_t)extradataLen + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!m_pContext->extradata) {
            log_print(LOG_ERROR, "%s, av_mallocz failed\r\n", "init");
            return false;
        }
        memcpy(m_pContext->extradata, extradata, (size_t)extradataLen);
        m_pContext->extradata_size = extradataLen;
    }

    if (avcodec_thread_open(m_pContext, m_pCodec, NULL) < 0) {
        log_print(LOG_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        return false;
    }

    // The resampler takes its input layout from the first frame it sees:
    // HE-AAC and parametric stereo decode to another rate or channel count
    // than the container announces.
    if (m_pContext->sample_fmt != (AVSampleFormat)m_nDstSampleFmt) {
        m_pSwrCtx = swr_alloc();
        if (!m_pSwrCtx) {
            log_print(LOG_ERROR, "%s, swr_alloc failed\r\n", "init");
            return false;
        }
    }

    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (!m_pFrame || !m_pPacket) {
        log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        return false;
    }

    // The announced values are stored, not what the decoder finds, and getSampleRate and
    // getChannels report these.
    m_nSampleRate = sampleRate;
    m_nChannels = channels;
    m_bInited = true;
    return true;
}

void CAudioDecoder::setCallback(AudioDecoderCallback fn, void* userdata) {
    m_pCallback = fn;
    m_pUserdata = userdata;
}

bool CAudioDecoder::decode(AVPacket* packet) {
    if (!m_bInited || !packet) {
        return false;
    }
    if (avcodec_send_packet(m_pContext, packet) < 0) {
        log_print(LOG_ERROR, "%s, error submitting the packet to the decoder\r\n", "decode");
        return false;
    }
    // receiveFrames returns true when the decoder only needs more input, so a packet that yields
    // no frame still counts as success.
    return receiveFrames();
}

bool CAudioDecoder::decode(const uint8_t* data, int len, int64_t pts) {
    if (!m_bInited || !data || len <= 0) {
        return false;
    }
    // A packet without a buffer reference: avcodec_send_packet copies it into
    // a padded buffer of its own, so the caller's data is never read past len.
    m_pPacket->data = (uint8_t*)data;
    m_pPacket->size = len;
    m_pPacket->pts = pts;
    m_pPacket->dts = pts;
    bool ret = decode(m_pPacket);
    // Unref resets the packet's fields for the next call. With no buffer reference attached it
    // leaves data alone, so the data stays the caller's.
    av_packet_unref(m_pPacket);
    return ret;
}

bool CAudioDecoder::receiveFrames() {
    for (;;) {
        // Each pass either yields a frame or ends the loop: EAGAIN means more input is needed, and
        // EOF means a drain has finished.
        int ret = avcodec_receive_frame(m_pContext, m_pFrame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            log_print(LOG_ERROR, "%s, error during decoding\r\n", "decode");
            return false;
        }
        deliver(m_pFrame);
        // The frame is unreferenced once the callback has returned, which is why a frame is valid
        // only during the call.
        av_frame_unref(m_pFrame);
    }
}

void CAudioDecoder::deliver(AVFrame* frame) {
    // The decoder's sample format is certain only once frames arrive, so a resampler is created
    // here if init made none. Once it exists, every later frame goes through convert, even one
    // that is already S16.
    if (frame->format != m_nDstSampleFmt && !m_pSwrCtx) {
        m_pSwrCtx = swr_alloc();
        if (!m_pSwrCtx) {
            log_print(LOG_ERROR, "%s, swr_alloc failed\r\n", "deliver");
            return;
        }
    }
    if (!m_pSwrCtx) {
        if (m_pCallback) {
            m_pCallback(frame, m_pUserdata);
        }
        return;
    }
    if (convert(frame)) {
        if (m_pCallback) {
            m_pCallback(m_pConvertedFrame, m_pUserdata);
        }
    }
    // Unref drops the converted buffers and clears the frame's fields, which convert sets afresh
    // on each call; a failed conversion is unreferenced as well.
    av_frame_unref(m_pConvertedFrame);
}

bool CAudioDecoder::convert(AVFrame* frame) {
    if (!m_pConvertedFrame) {
        m_pConvertedFrame = av_frame_alloc();
        if (!m_pConvertedFrame) {
            log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "convert");
            return false;
        }
    }

    // Only the sample format changes; rate and channel count stay the frame's.
    AVFrame* out = m_pConvertedFrame;
    out->format = m_nDstSampleFmt;
    out->sample_rate = frame->sample_rate;
    // The layout is rebuilt as the default one for the frame's channel count, so 2 channels give
    // plain stereo.
    av_channel_layout_default(&out->ch_layout, frame->ch_layout.nb_channels);

    // A frame that cannot be converted is dropped; the stream goes on.
    if (audio_resample_frame(m_pSwrCtx, out, frame) < 0) {
        return false;
    }
    out->pts = frame->pts;
    out->pkt_dts = frame->pkt_dts;
    return true;
}

void CAudioDecoder::flush() {
    if (!m_bInited || !m_pContext || !avcodec_is_open(m_pContext)) {
        return;
    }
    // A NULL packet puts the decoder into draining, and receiveFrames then delivers the held
    // frames until EOF. avcodec_flush_buffers ends the draining state, so new packets are accepted
    // again.
    if (avcodec_send_packet(m_pContext, NULL) < 0) {
        log_print(LOG_ERROR, "%s, error submitting the packet to the decoder\r\n", "flush");
        return;
    }
    receiveFrames();
    avcodec_flush_buffers(m_pContext);
}

void CAudioDecoder::uninit() {
    if (m_pContext) {
        // Frames still held by the decoder reach the callback before the context is closed.
        if (m_bInited && avcodec_is_open(m_pContext)) {
            flush();
        }
        avcodec_thread_close(m_pContext);
        avcodec_free_context(&m_pContext);
    }
    // The free functions set the pointers to NULL, so uninit can run twice, as init and the
    // destructor may both call it.
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pConvertedFrame);
    swr_free(&m_pSwrCtx);
    av_packet_free(&m_pPacket);
    m_pCodec = NULL;
    m_bInited = false;
}
