/*
 * Encodes PCM or decoded frames into packets of one audio codec and hands each packet to every
 * subscribed callback. Input goes through encode, then anchor, which places it on a timeline
 * counted in destination samples. convertFrame then resamples anything not already in the
 * destination format, rate and channel count. bufferFrame appends the result to m_AudioBuffer and
 * cuts whole encoder frames of m_nFrameSize samples for encodeInternal, and deliver stamps each
 * packet with its own time in microseconds. m_pFrame is shared: it wraps the caller's PCM first
 * and then each buffered encoder frame. init must succeed before encode; flush drains the encoder
 * once, and uninit drains, closes and frees.
 */
#include "media/audio_encoder.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "base/log.h"
#include "media/audio_resample.h"
#include "media/codec_lock.h"
#include "media/codec_map.h"
#include "media/sdp_fmtp.h"

namespace {

// Sample-based codecs (G.711) have no frame size of their own.
const int k_default_frame_size = 1024;
// m_AudioBuffer holds this many encoder frames.
const int k_buffered_frames = 64;

// FFmpeg registers several encoders for some ids (a native Opus encoder
// beside libopus): take the one the system is built around.
const AVCodec* find_audio_encoder(AVCodecID id) {
    const char* name = NULL;
    switch (id) {
    case AV_CODEC_ID_PCM_ALAW: name = "pcm_alaw"; break;
    case AV_CODEC_ID_PCM_MULAW: name = "pcm_mulaw"; break;
    case AV_CODEC_ID_ADPCM_G726: name = "g726"; break;
    case AV_CODEC_ID_ADPCM_G722: name = "g722"; break;
    case AV_CODEC_ID_AAC: name = "aac"; break;
    case AV_CODEC_ID_OPUS: name = "libopus"; break;
    default: break;
    }
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : NULL;
    // An id that is not listed, or a named encoder this FFmpeg build lacks, falls back to the
    // default encoder registered for the id.
    return codec ? codec : avcodec_find_encoder(id);
}

int64_t default_bitrate(AVCodecID id, int rate, int channels) {
    switch (id) {
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
        // G.711 carries 8 bits per sample, so 8000 Hz mono gives 64000 bit/s.
        return (int64_t)rate * channels * 8;
    case AV_CODEC_ID_ADPCM_G726:
        return 16000;
    case AV_CODEC_ID_ADPCM_G722:
        return 64000;
    case AV_CODEC_ID_AAC:
        // 64 kbit/s per channel is transparent for AAC-LC at broadcast rates;
        // more only costs encoder time and bandwidth.
        return (int64_t)64000 * channels;
    default:
        // Any other codec gets rate times channels, so 48000 Hz stereo gives 96000 bit/s.
        return (int64_t)rate * channels;
    }
}

// Planar audio with more than one channel is buffered plane by plane.
bool is_planar_multi(int fmt, int channels) {
    return av_sample_fmt_is_planar((AVSampleFormat)fmt) && channels > 1;
}

void describe_audio(AVFrame* frame, int fmt, int rate, int channels, int samples) {
    frame->format = fmt;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    // The old layout is released before a new default one is set, so repeated calls on the same
    // frame do not leak it.
    av_channel_layout_uninit(&frame->ch_layout);
    av_channel_layout_default(&frame->ch_layout, channels);
    // extended_data points at data, which holds up to AV_NUM_DATA_POINTERS planes; init refuses
    // planar sources with more channels than that.
    frame->extended_data = frame->data;
}

}  // namespace

CAudioEncoder::CAudioEncoder()
    : m_nCodecId(AV_CODEC_ID_NONE),
      m_bInited(false),
      m_pCodecCtx(NULL),
      m_pFrame(NULL),
      m_pConvertedFrame(NULL),
      m_pSwrCtx(NULL),
      m_nSamples(0),
      m_nFrameSize(0),
      m_nPts(0),
      m_bAnchored(false),
      m_bDrained(false),
      m_pPacket(NULL) {
    memset(&m_EncoderParams, 0, sizeof(m_EncoderParams));
    memset(&m_AudioBuffer, 0, sizeof(m_AudioBuffer));
    enc_subscribers_init(&m_Subscribers);
}

CAudioEncoder::~CAudioEncoder() {
    uninit();
    enc_subscribers_free(&m_Subscribers);
}

bool CAudioEncoder::init(const AUDIO_ENC_PARAM* param) {
    if (!param) {
        return false;
    }
    // A running encoder is drained and freed before the new parameters take over.
    if (m_pCodecCtx || m_bInited) {
        uninit();
    }

    m_EncoderParams = *param;
    AUDIO_ENC_PARAM& p = m_EncoderParams;
    AVCodecID id = audio_codec_to_avcodec_id(p.codec);
    m_nCodecId = id;
    // FFmpeg's native AAC encoder accepts only planar float, so the requested destination format
    // is overridden.
    if (id == AV_CODEC_ID_AAC) {
        p.dstSampleFmt = AV_SAMPLE_FMT_FLTP;
    }

    // encode(pcm, len) divides by the source frame size, and the buffer keeps
    // two planes only: refuse what would divide by zero or leave the encoder
    // reading planes that do not exist.
    if (p.srcSampleRate < 1 || p.srcChannels < 1 || p.dstSampleRate < 1 || p.dstChannels < 1 ||
        av_get_bytes_per_sample((AVSampleFormat)p.srcSampleFmt) <= 0 ||
        av_get_bytes_per_sample((AVSampleFormat)p.dstSampleFmt) <= 0 ||
        (av_sample_fmt_is_planar((AVSampleFormat)p.srcSampleFmt) && p.srcChannels > AV_NUM_DATA_POINTERS) ||
        (is_planar_multi(p.dstSampleFmt, p.dstChannels) && p.dstChannels > 2)) {
        log_print(LOG_ERROR, "%s, unsupported parameters %d/%d/%d -> %d/%d/%d\r\n", "init", p.srcSampleRate,
                  p.srcChannels, p.srcSampleFmt, p.dstSampleRate, p.dstChannels, p.dstSampleFmt);
        return false;
    }

    const AVCodec* codec = find_audio_encoder(id);
    if (!codec) {
        log_print(LOG_ERROR, "avcodec_find_encoder failed, %d\r\n", (int)id);
        return false;
    }
    m_pCodecCtx = avcodec_alloc_context3(codec);
    if (!m_pCodecCtx) {
        log_print(LOG_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }

    AVCodecContext* ctx = m_pCodecCtx;
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->codec_id = id;
    ctx->time_base = AVRational{1, p.dstSampleRate};
    ctx->sample_rate = p.dstSampleRate;
    av_channel_layout_default(&ctx->ch_layout, p.dstChannels);
    ctx->sample_fmt = (AVSampleFormat)p.dstSampleFmt;
    // The global-header flag asks the encoder to put its configuration into extradata instead of
    // into each packet, and getAuxSDPLine reads it from there.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (p.bitrate >= 1) {
        // bitrate is given in kbit/s, so 24 becomes 24000 bit/s.
        ctx->bit_rate = (int64_t)p.bitrate * 1000;
    } else {
        ctx->bit_rate = default_bitrate(id, p.dstSampleRate, p.dstChannels);
    }
    if (id == AV_CODEC_ID_AAC) {
        ctx->profile = FF_PROFILE_AAC_LOW;
    } else if (id == AV_CODEC_ID_ADPCM_G726) {
        // The bit rate picks the G.726 code width at 8000 samples per second and is then rounded
        // down to a multiple of 8000. For example, 30000 gives 3 bits and then 24000 bit/s.
        ctx->bits_per_coded_sample = (int)(ctx->bit_rate / 8000);
        ctx->bit_rate = (int64_t)ctx->bits_per_coded_sample * 8000;
    }

    if (avcodec_thread_open(ctx, codec, NULL) < 0) {
        log_print(LOG_ERROR, "avcodec_thread_open failed, audio encoder\r\n");
        return false;
    }

    m_pFrame = av_frame_alloc();
    if (!m_pFrame) {
        log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        return false;
    }

    // A resampler is set up here only when source and destination differ; convertFrame creates one
    // later if a frame needs it.
    if (p.srcSampleRate != p.dstSampleRate || p.srcChannels != p.dstChannels ||
        p.srcSampleFmt != p.dstSampleFmt) {
        AVChannelLayout srcLayout;
        AVChannelLayout dstLayout;
        av_channel_layout_default(&srcLayout, p.srcChannels);
        av_channel_layout_default(&dstLayout, p.dstChannels);
        int ret = swr_alloc_set_opts2(&m_pSwrCtx, &dstLayout, (AVSampleFormat)p.dstSampleFmt, p.dstSampleRate,
                                      &srcLayout, (AVSampleFormat)p.srcSampleFmt, p.srcSampleRate, 0, NULL);
        if (ret >= 0) {
            ret = swr_init(m_pSwrCtx);
        }
        av_channel_layout_uninit(&srcLayout);
        av_channel_layout_uninit(&dstLayout);
        if (ret < 0) {
            log_print(LOG_ERROR, "%s, swr_init failed, ret=%d\r\n", "init", ret);
            return false;
        }
    }

    // For AAC's frame size of 1024 in stereo FLTP at 4 bytes per sample, tlen is 64 × 1024 × 2 × 4
    // = 524288 bytes, and that much is allocated for each of the two planes.
    m_nFrameSize = ctx->frame_size > 0 ? ctx->frame_size : k_default_frame_size;
    int64_t tlen = (int64_t)k_buffered_frames * m_nFrameSize * p.dstChannels *
                   av_get_bytes_per_sample((AVSampleFormat)p.dstSampleFmt);
    // The product is computed in 64 bits, so an oversized frame size is refused instead of
    // overflowing the 32-bit tlen.
    if (tlen > 0x7fffffff) {
        log_print(LOG_ERROR, "%s, frame size %d too large\r\n", "init", m_nFrameSize);
        return false;
    }
    m_AudioBuffer.tlen = (int32_t)tlen;
    m_AudioBuffer.data[0] = (uint8_t*)malloc(tlen);
    m_AudioBuffer.data[1] = (uint8_t*)malloc(tlen);
    if (!m_AudioBuffer.data[0] || !m_AudioBuffer.data[1]) {
        log_print(LOG_ERROR, "%s, malloc failed\r\n", "init");
        return false;
    }
    m_AudioBuffer.size[0] = 0;
    m_AudioBuffer.size[1] = 0;
    m_nSamples = 0;
    m_nPts = 0;
    m_bAnchored = false;
    m_bDrained = false;

    m_pPacket = av_packet_alloc();
    if (!m_pPacket) {
        log_print(LOG_ERROR, "could not allocate the packet\r\n");
        return false;
    }
    m_bInited = true;
    return true;
}

bool CAudioEncoder::encode(const uint8_t* pcm, int len, int64_t tsUs) {
    if (!m_bInited || !pcm || len <= 0) {
        return false;
    }
    const AUDIO_ENC_PARAM& p = m_EncoderParams;
    int frameBytes = p.srcChannels * av_get_bytes_per_sample((AVSampleFormat)p.srcSampleFmt);
    // Trailing bytes short of a whole sample frame are ignored: 4098 bytes of stereo S16 give 1024
    // samples and drop 2 bytes.
    int samples = len / frameBytes;
    if (samples == 0) {
        return true;
    }

    // The frame only points at the caller's PCM; FFmpeg copies what it keeps.
    memset(m_pFrame->data, 0, sizeof(m_pFrame->data));
    memset(m_pFrame->linesize, 0, sizeof(m_pFrame->linesize));
    // Align 1 means planar source PCM must be laid out plane after plane, each plane samples ×
    // bytes-per-sample long.
    if (av_samples_fill_arrays(m_pFrame->data, m_pFrame->linesize, pcm, p.srcChannels, samples,
                               (AVSampleFormat)p.srcSampleFmt, 1) < 0) {
        log_print(LOG_ERROR, "%s, av_samples_fill_arrays failed\r\n", "encode");
        return false;
    }
    describe_audio(m_pFrame, p.srcSampleFmt, p.srcSampleRate, p.srcChannels, samples);
    anchor(tsUs);
    return convertFrame(m_pFrame);
}

bool CAudioEncoder::encode(AVFrame* frame, int64_t tsUs) {
    if (!m_bInited || !frame) {
        return false;
    }
    anchor(tsUs);
    return convertFrame(frame);
}

void CAudioEncoder::anchor(int64_t tsUs) {
    // Without a timestamp the timeline stays where it is, and the input simply follows the samples
    // before it.
    if (tsUs == ENC_NO_TIMESTAMP) {
        return;
    }
    // Where the input's first sample lands on the output timeline, in
    // samples at the destination rate.
    int rate = m_EncoderParams.dstSampleRate;
    // pos is the input time counted in destination samples, so 1 s at 48000 Hz gives 48000.
    int64_t pos = av_rescale_rnd(tsUs, rate, 1000000, AV_ROUND_NEAR_INF);
    int64_t expected = m_nPts + m_nSamples;
    // Frames follow one another sample by sample; only a real gap or jump
    // (a loop of the file, a capture that stalled) moves the timeline, so
    // jitter of the input times never reaches the output.
    int64_t tolerance = rate / 25 > m_nFrameSize ? rate / 25 : m_nFrameSize;
    if (!m_bAnchored || pos - expected > tolerance || expected - pos > tolerance) {
        // m_nPts is set so that the next incoming sample lands at pos, with the samples already
        // buffered just before it. For example, m_nSamples 500 and pos 48000 give m_nPts 47500.
        m_nPts = pos - m_nSamples;
        m_bAnchored = true;
    }
}

bool CAudioEncoder::convertFrame(AVFrame* frame) {
    const AUDIO_ENC_PARAM& p = m_EncoderParams;
    if (frame->nb_samples <= 0) {
        return true;
    }
    // Decide by the frame itself, not by the announced source: a decoder may
    // deliver another rate or channel count than the stream announced, and
    // buffering such a frame as it stands would read past its planes.
    if (frame->format == p.dstSampleFmt && frame->sample_rate == p.dstSampleRate &&
        frame->ch_layout.nb_channels == p.dstChannels) {
        return bufferFrame(frame);
    }

    // A resampler is created here when init made none, as happens when source and destination were
    // announced equal but a frame differs.
    if (!m_pSwrCtx) {
        m_pSwrCtx = swr_alloc();
        if (!m_pSwrCtx) {
            log_print(LOG_ERROR, "%s, swr_alloc failed\r\n", "encode");
            return false;
        }
    }
    if (!m_pConvertedFrame) {
        m_pConvertedFrame = av_frame_alloc();
        if (!m_pConvertedFrame) {
            log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "encode");
            return false;
        }
    }

    AVFrame* out = m_pConvertedFrame;
    // av_frame_unref at the end of each call clears these fields, so they are set again every
    // time.
    out->format = p.dstSampleFmt;
    out->sample_rate = p.dstSampleRate;
    av_channel_layout_default(&out->ch_layout, p.dstChannels);

    int ret = audio_resample_frame(m_pSwrCtx, out, frame);

    bool ok;
    if (ret < 0) {
        log_print(LOG_ERROR, "%s, swr_convert_frame failed, ret=%d\r\n", "encode", ret);
        ok = false;
    } else {
        ok = bufferFrame(out);
    }
    av_frame_unref(out);
    return ok;
}

bool CAudioEncoder::bufferFrame(AVFrame* frame) {
    const AUDIO_ENC_PARAM& p = m_EncoderParams;
    AUDIO_FRAME_BUFFER& buf = m_AudioBuffer;
    int b = av_get_bytes_per_sample((AVSampleFormat)frame->format);
    int n = frame->nb_samples;
    bool planar = is_planar_multi(frame->format, p.dstChannels);
    // For stereo S16 interleaved, unit is 2 × 2 = 4 bytes; for stereo FLTP it is 4 bytes in each
    // plane.
    int unit = planar ? b : b * p.dstChannels;  // bytes per sample in one plane

    int64_t bytes = (int64_t)unit * n;
    // Both planes grow by the same amount, so checking size[0] against tlen covers the second
    // plane too.
    if (n < 0 || buf.size[0] + bytes > buf.tlen) {
        log_print(LOG_ERROR, "%s, %d samples do not fit into the buffer\r\n", "bufferFrame", n);
        return false;
    }
    // The frame's data is copied before the loop below repoints m_pFrame, because the frame passed
    // in may be m_pFrame itself when encode(pcm) needed no conversion.
    memcpy(buf.data[0] + buf.size[0], frame->data[0], bytes);
    buf.size[0] += (int32_t)bytes;
    if (planar) {
        memcpy(buf.data[1] + buf.size[1], frame->data[1], bytes);
        buf.size[1] += (int32_t)bytes;
    }
    m_nSamples += n;
    if (m_nSamples < m_nFrameSize) {
        return true;
    }

    bool ret = true;
    int frameBytes = m_nFrameSize * unit;
    int offset = 0;
    // Each pass hands over one encoder frame stamped with m_nPts, which the codec's time base of
    // 1/dstSampleRate makes its pts. For example, 300 buffered samples plus 1024 incoming with
    // frame size 1024 give one frame and leave 300.
    while (m_nSamples >= m_nFrameSize) {
        memset(m_pFrame->data, 0, sizeof(m_pFrame->data));
        memset(m_pFrame->linesize, 0, sizeof(m_pFrame->linesize));
        m_pFrame->data[0] = buf.data[0] + offset;
        if (planar) {
            m_pFrame->data[1] = buf.data[1] + offset;
        }
        m_pFrame->linesize[0] = frameBytes;
        describe_audio(m_pFrame, p.dstSampleFmt, p.dstSampleRate, p.dstChannels, m_nFrameSize);
        m_pFrame->key_frame = 1;
        m_pFrame->pts = m_nPts;
        m_nPts += m_nFrameSize;

        // ret keeps the result of the last frame encoded in this call.
        ret = encodeInternal(m_pFrame);
        offset += frameBytes;
        m_nSamples -= m_nFrameSize;
    }

    // One move for all the frames taken out of this call's data.
    buf.size[0] -= offset;
    // The leftover samples move to the front, so the next frame taken starts at offset 0 again.
    memmove(buf.data[0], buf.data[0] + offset, buf.size[0]);
    if (planar) {
        buf.size[1] -= offset;
        memmove(buf.data[1], buf.data[1] + offset, buf.size[1]);
    }
    return ret;
}

bool CAudioEncoder::encodeInternal(AVFrame* frame) {
    if (avcodec_send_frame(m_pCodecCtx, frame) < 0) {
        log_print(LOG_ERROR, "error sending the frame to the encoder\r\n");
        return false;
    }
    // A NULL frame starts draining, and m_bDrained keeps flush from sending a second one.
    if (!frame) {
        m_bDrained = true;
    }
    // Packets drawn while draining are reported with 0 samples.
    int samples = frame ? frame->nb_samples : 0;
    for (;;) {
        int ret = avcodec_receive_packet(m_pCodecCtx, m_pPacket);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            log_print(LOG_ERROR, "error encoding audio frame\r\n");
            return false;
        }
        if (m_pPacket->data && m_pPacket->size > 0) {
            deliver(m_pPacket, samples);
        } else {
            log_print(LOG_WARN, "%s, data is null\r\n", "encodeInternal");
        }
        // The packet is unreferenced only after every subscriber has run, so its data is valid
        // only during their calls.
        av_packet_unref(m_pPacket);
    }
}

void CAudioEncoder::deliver(AVPacket* pkt, int samples) {
    // The packet's own time: an encoder with a delay (AAC's priming) hands
    // out packets that start before the samples that completed them.
    int64_t ts = pkt->pts == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP
                                             : av_rescale_q(pkt->pts, m_pCodecCtx->time_base, AVRational{1, 1000000});
    enc_subscribers_each(&m_Subscribers,
                         [&](ENC_SUBSCRIBER* sub) { sub->fn(pkt->data, pkt->size, samples, ts, sub->userdata); });
}

void CAudioEncoder::addCallback(EncodedFrameCallback fn, void* userdata) {
    enc_subscribers_add(&m_Subscribers, fn, userdata);
}

void CAudioEncoder::delCallback(EncodedFrameCallback fn, void* userdata) {
    enc_subscribers_del(&m_Subscribers, fn, userdata);
}

char* CAudioEncoder::getAuxSDPLine(int payloadType) {
    // Only AAC gets an extra SDP line, and only once the encoder has put its configuration into
    // extradata.
    if (m_nCodecId != AV_CODEC_ID_AAC || !m_pCodecCtx || !m_pCodecCtx->extradata ||
        m_pCodecCtx->extradata_size <= 0) {
        return NULL;
    }
    return sdp_aac_fmtp(payloadType, m_pCodecCtx->extradata, m_pCodecCtx->extradata_size);
}

void CAudioEncoder::flush() {
    // Draining happens once per init; after it the encoder takes no more frames until init runs
    // again.
    if (!m_bInited || !m_pCodecCtx || !avcodec_is_open(m_pCodecCtx) || m_bDrained) {
        return;
    }
    encodeInternal(NULL);
}

void CAudioEncoder::uninit() {
    if (m_pCodecCtx) {
        // Packets still held by the encoder reach the subscribers before it closes. Samples left
        // in m_AudioBuffer that are short of a whole frame are discarded.
        flush();
        avcodec_thread_close(m_pCodecCtx);
        avcodec_free_context(&m_pCodecCtx);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pConvertedFrame);
    swr_free(&m_pSwrCtx);
    av_packet_free(&m_pPacket);
    free(m_AudioBuffer.data[0]);
    free(m_AudioBuffer.data[1]);
    // Zeroing clears the pointers and sizes, so a second uninit frees nothing twice.
    memset(&m_AudioBuffer, 0, sizeof(m_AudioBuffer));
    m_nSamples = 0;
    m_nFrameSize = 0;
    // m_bDrained is reset so that the encoder set up by the next init can be drained again.
    m_bDrained = false;
    m_bInited = false;
}
