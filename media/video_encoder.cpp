/*
 * Encodes raw pictures with FFmpeg and passes each compressed packet to a list of subscribers.
 * init checks fps, takes the encoder's first pixel format, derives time base, GOP length and bit
 * rate, and sets per-codec options. encode(image) wraps a raw buffer in m_pFrame; encode(frame)
 * scales when size or format differ, forces key frames on an fps-length cycle or on request,
 * stamps a picture counter as pts and keeps the caller's timestamp in a ring. encodeInternal then
 * sends the picture and drains packets into deliver, which finds the timestamp again and, for
 * H.264/H.265, puts the extradata ahead of key frames and of each subscriber's first packet.
 * getAuxSDPLine turns the same extradata into an fmtp line.
 */
#include "media/video_encoder.h"

#include <math.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/log.h"
#include "media/codec_lock.h"
#include "media/codec_map.h"
#include "media/nal_util.h"
#include "media/sdp_fmtp.h"

namespace {

// Out-of-band parameter sets shorter than this are not worth repeating.
const int k_min_extradata = 8;

// H.265 NAL unit types 16 to 23 form the IRAP range (BLA, IDR, CRA and reserved types), the
// pictures decoding can start from.
bool is_h265_irap(int nalType) { return nalType >= 16 && nalType <= 23; }

}  // namespace

CVideoEncoder::CVideoEncoder()
    : m_nCodecId(AV_CODEC_ID_NONE),
      m_nPixFmt(AV_PIX_FMT_NONE),
      m_EncoderParams(),
      m_pCodecCtx(NULL),
      m_pFrame(NULL),
      m_pScaledFrame(NULL),
      m_pSwsCtx(NULL),
      m_nSwsSrcWidth(0),
      m_nSwsSrcHeight(0),
      m_nSwsSrcFmt(AV_PIX_FMT_NONE),
      m_pPacket(NULL),
      m_nPictures(0),
      m_nFrameIndex(0),
      m_bInited(false),
      m_bKeyRequested(false) {
    // Every ring slot starts as ENC_NO_TIMESTAMP.
    for (int64_t& ts : m_TsRing) {
        ts = ENC_NO_TIMESTAMP;
    }
    enc_subscribers_init(&m_Subscribers);
}

CVideoEncoder::~CVideoEncoder() {
    uninit();
    // The subscriber list outlives uninit and is freed only here, so callbacks stay registered
    // across a new init.
    enc_subscribers_free(&m_Subscribers);
}

// Builds a time base of 1001/den that equals one frame: den is 1001*fps truncated, plus one when
// fps has a fraction. fps 25 gives 25025, so 1001/25025 is exactly 1/25; fps 29.97 gives 29999.97,
// truncated to 29999, plus 1 is 30000.
int CVideoEncoder::timeBaseDen(double fps) {
    int den = (int)(1001 * fps);
    if (fps != floor(fps)) {
        den++;
    }
    return den;
}

int64_t CVideoEncoder::defaultBitrate(int codec, int width, int height, double fps) {
    int64_t pixels = (int64_t)width * height;
    bool avc = codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
    bool large = pixels > 307199;  // 640x480 and up
    double factor;
    if (avc) {
        factor = large ? 3.0 / 55.0 : 0.06;
    } else {
        factor = large ? 1.0 / 15.0 : 0.075;
    }
    int64_t raw = (int64_t)((double)pixels * fps * factor);
    return (int64_t)((double)raw * 0.8);
}

bool CVideoEncoder::init(const VIDEO_ENC_PARAM* param) {
    if (param == NULL) {
        log_print(LOG_ERROR, "%s, param is NULL\r\n", "init");
        return false;
    }
    if (m_bInited || m_pCodecCtx) {
        uninit();
    }

    m_EncoderParams = *param;
    // Both sizes are rounded down to even so 4:2:0 chroma planes get whole rows and columns; the
    // height also loses its sign, so -481 becomes 480.
    m_EncoderParams.dstWidth = m_EncoderParams.dstWidth / 2 * 2;
    m_EncoderParams.dstHeight = abs(m_EncoderParams.dstHeight) / 2 * 2;
    m_nPictures = 0;
    m_nFrameIndex = 0;

    // No meaningful time base exists for these; FFmpeg would refuse them later
    // with a less helpful message.
    if (!(m_EncoderParams.fps > 0) || m_EncoderParams.fps > 1000) {
        log_print(LOG_ERROR, "%s, invalid fps %f\r\n", "init", m_EncoderParams.fps);
        return false;
    }

    AVCodecID id = video_codec_to_avcodec_id(m_EncoderParams.codec);
    m_nCodecId = id;
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_encoder(id) : NULL;
    if (codec == NULL) {
        log_print(LOG_ERROR, "avcodec_find_encoder failed, %d\r\n", (int)id);
        return false;
    }
    m_pCodecCtx = avcodec_alloc_context3(codec);
    if (m_pCodecCtx == NULL) {
        log_print(LOG_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }

    // MJPEG falls back to full-range YUVJ420P and other codecs to YUV420P only when the encoder
    // lists no formats.
    if (codec->pix_fmts && codec->pix_fmts[0] != AV_PIX_FMT_NONE) {
        m_nPixFmt = codec->pix_fmts[0];
    } else {
        m_nPixFmt = id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    }

    double fps = m_EncoderParams.fps;
    int den = timeBaseDen(fps);
    AVCodecContext* ctx = m_pCodecCtx;
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = id;
    ctx->width = m_EncoderParams.dstWidth;
    ctx->height = m_EncoderParams.dstHeight;
    ctx->pix_fmt = (AVPixelFormat)m_nPixFmt;
    // One GOP is the integer fps, at least 1, matching the key-frame cycle encode forces.
    // time_base is one frame's duration and framerate its inverse.
    ctx->gop_size = (int)fps >= 1 ? (int)fps : 1;
    ctx->time_base = AVRational{1001, den};
    ctx->framerate = AVRational{den, 1001};
    ctx->qcompress = 0.5f;
    ctx->qblur = 0.5f;
    ctx->b_quant_factor = 1.25f;
    ctx->b_quant_offset = 1.25f;
    ctx->i_quant_factor = -0.8f;
    ctx->i_quant_offset = 0.0f;
    ctx->qmin = 3;
    ctx->qmax = 31;
    // bitrate is given in kbit/s; values below 1 pick defaultBitrate.
    if (m_EncoderParams.bitrate >= 1) {
        ctx->bit_rate = (int64_t)m_EncoderParams.bitrate * 1000;
    } else {
        ctx->bit_rate = defaultBitrate(m_EncoderParams.codec, ctx->width, ctx->height, fps);
    }

    switch (id) {
    case AV_CODEC_ID_MPEG4:
        ctx->profile = FF_PROFILE_MPEG4_SIMPLE;
        ctx->codec_tag = MKTAG('D', 'X', '5', '0');
        break;
    case AV_CODEC_ID_H264:
        ctx->thread_count = 1;
        ctx->profile = FF_PROFILE_H264_MAIN;
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        // x264's own name for its log level is "log"; open-gop=0 makes every
        // forced key frame an IDR a new subscriber can start from.
        av_opt_set(ctx->priv_data, "x264-params", "log=-1:open-gop=0", 0);
        break;
    case AV_CODEC_ID_HEVC:
        ctx->profile = FF_PROFILE_HEVC_MAIN;
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "x265-params", "log-level=-1:open-gop=0", 0);
        break;
    case AV_CODEC_ID_MJPEG:
        ctx->color_range = AVCOL_RANGE_JPEG;
        av_opt_set(ctx->priv_data, "huffman", "default", 0);
        break;
    default:
        break;
    }

    // Parameter sets go to the extradata (handed out by deliver), not into
    // every key frame.
    if (id != AV_CODEC_ID_MPEG4) {
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    // A false return leaves the context allocated; uninit or the next init frees it.
    if (avcodec_thread_open(ctx, codec, NULL) < 0) {
        log_print(LOG_ERROR, "avcodec_thread_open failed, video encoder\r\n");
        return false;
    }

    m_pPacket = av_packet_alloc();
    if (m_pPacket == NULL) {
        log_print(LOG_ERROR, "%s, av_packet_alloc failed\r\n", "init");
        return false;
    }

    m_bInited = true;
    return true;
}

// m_pScaledFrame is allocated once at the target size and format and reused. The scaler is rebuilt
// only when the source width, height or format changes from the last call.
AVFrame* CVideoEncoder::scaleFrame(AVFrame* frame) {
    int dstW = m_EncoderParams.dstWidth;
    int dstH = m_EncoderParams.dstHeight;

    if (m_pScaledFrame == NULL) {
        m_pScaledFrame = av_frame_alloc();
        if (m_pScaledFrame == NULL) {
            log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "encode");
            return NULL;
        }
        m_pScaledFrame->format = m_nPixFmt;
        m_pScaledFrame->width = dstW;
        m_pScaledFrame->height = dstH;
        if (av_frame_get_buffer(m_pScaledFrame, 0) < 0) {
            log_print(LOG_ERROR, "%s, av_frame_get_buffer failed\r\n", "encode");
            av_frame_free(&m_pScaledFrame);
            return NULL;
        }
    }
    // The encoder may still hold a reference to the previous picture; scaling
    // into a shared buffer would change a frame it has not read yet.
    if (av_frame_make_writable(m_pScaledFrame) < 0) {
        log_print(LOG_ERROR, "%s, av_frame_make_writable failed\r\n", "encode");
        return NULL;
    }

    // Setting up a scaler costs far more than scaling one picture: keep it
    // while the input keeps its size and format.
    if (m_pSwsCtx == NULL || frame->width != m_nSwsSrcWidth || frame->height != m_nSwsSrcHeight ||
        frame->format != m_nSwsSrcFmt) {
        sws_freeContext(m_pSwsCtx);
        m_pSwsCtx = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format, dstW, dstH,
                                   (AVPixelFormat)m_nPixFmt, SWS_FAST_BILINEAR, NULL, NULL, NULL);
        if (m_pSwsCtx == NULL) {
            log_print(LOG_ERROR, "%s, sws_getContext failed\r\n", "encode");
            return NULL;
        }
        m_nSwsSrcWidth = frame->width;
        m_nSwsSrcHeight = frame->height;
        m_nSwsSrcFmt = frame->format;
    }
    int h = sws_scale(m_pSwsCtx, frame->data, frame->linesize, 0, frame->height, m_pScaledFrame->data,
                      m_pScaledFrame->linesize);
    // sws_scale returns the number of output rows written; anything but dstH is a failure.
    if (h != dstH) {
        log_print(LOG_ERROR, "%s, sws_scale failed\r\n", "encode");
        return NULL;
    }
    m_pScaledFrame->pts = frame->pts;
    m_pScaledFrame->pkt_dts = frame->pkt_dts;
    return m_pScaledFrame;
}

// A NULL frame drains the encoder. tsUs is the caller's media time, handed back to subscribers
// with the packets of this picture.
bool CVideoEncoder::encode(AVFrame* frame, int64_t tsUs) {
    if (!m_bInited) {
        return false;
    }
    if (frame == NULL) {
        return encodeInternal(NULL);
    }
    if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) {
        log_print(LOG_ERROR, "%s, invalid frame %dx%d fmt %d\r\n", "encode", frame->width, frame->height,
                  frame->format);
        return false;
    }

    AVFrame* pic = frame;
    // Without scaling, the caller's own frame is sent, and its key_frame, pict_type and pts fields
    // are overwritten below.
    if (frame->format != m_nPixFmt || frame->width != m_EncoderParams.dstWidth ||
        frame->height != m_EncoderParams.dstHeight) {
        pic = scaleFrame(frame);
        if (pic == NULL) {
            return false;
        }
    }

    int n = (int)m_EncoderParams.fps;
    if (n < 1) {
        n = 1;
    }
    // exchange reads and clears the request in one step, so each request restarts the cycle once
    // and this picture becomes a key frame.
    if (m_bKeyRequested.exchange(false)) {
        m_nFrameIndex = 0;
    }
    // Every n-th picture is forced to I: at fps 25, indices 0, 25, 50 and so on are key frames.
    if (m_nFrameIndex % n == 0) {
        pic->key_frame = 1;
        pic->pict_type = AV_PICTURE_TYPE_I;
    } else {
        pic->key_frame = 0;
        pic->pict_type = AV_PICTURE_TYPE_P;
    }
    // Wraps after 2^31 frames (years of video) without disturbing the cycle.
    m_nFrameIndex = (int32_t)(((int64_t)m_nFrameIndex + 1) % ((int64_t)n * (INT32_MAX / n)));

    // One time-base unit (1/fps) per picture, so rate control and the VOP
    // timing of MPEG-4 see the nominal rate; the media time travels beside
    // it and is found again by the packet's pts.
    pic->pts = m_nPictures;
    pic->pkt_dts = m_nPictures;
    m_TsRing[m_nPictures % k_ts_ring] = tsUs;
    m_nPictures++;

    return encodeInternal(pic);
}

bool CVideoEncoder::encode(const uint8_t* image, int64_t tsUs) {
    if (!m_bInited || image == NULL) {
        return false;
    }
    // m_pFrame is created once from the source size and format given to init; later calls only
    // point it at new pixels.
    if (m_pFrame == NULL) {
        m_pFrame = av_frame_alloc();
        if (m_pFrame == NULL) {
            log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "encode");
            return false;
        }
        m_pFrame->format = m_EncoderParams.srcPixFmt;
        m_pFrame->width = m_EncoderParams.srcWidth;
        m_pFrame->height = m_EncoderParams.srcHeight;
    }
    // The frame owns no buffer: FFmpeg copies the picture if an encoder needs
    // to keep it beyond this call.
    int ret = av_image_fill_arrays(m_pFrame->data, m_pFrame->linesize, image,
                                   (AVPixelFormat)m_EncoderParams.srcPixFmt, m_EncoderParams.srcWidth,
                                   m_EncoderParams.srcHeight, 1);
    if (ret < 0) {
        log_print(LOG_ERROR, "%s, av_image_fill_arrays failed, ret=%d\r\n", "encode", ret);
        return false;
    }
    return encode(m_pFrame, tsUs);
}

// EAGAIN (more input needed) and EOF (fully drained) end the loop with success. Each packet is
// unreferenced right after deliver, so subscribers must copy what they keep.
bool CVideoEncoder::encodeInternal(AVFrame* frame) {
    int ret = avcodec_send_frame(m_pCodecCtx, frame);
    if (ret < 0) {
        // Draining an encoder that has already been drained is not a failure.
        if (frame == NULL && ret == AVERROR_EOF) {
            return true;
        }
        log_print(LOG_ERROR, "%s, error sending a frame for encoding\r\n", "encode");
        return false;
    }
    for (;;) {
        ret = avcodec_receive_packet(m_pCodecCtx, m_pPacket);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            log_print(LOG_ERROR, "%s, error during encoding\r\n", "encode");
            return false;
        }
        if (m_pPacket->data && m_pPacket->size > 0) {
            deliver(m_pPacket);
        } else {
            log_print(LOG_WARN, "%s, data is null\r\n", "encode");
        }
        av_packet_unref(m_pPacket);
    }
}

void CVideoEncoder::deliver(AVPacket* pkt) {
    const uint8_t* extra = m_pCodecCtx->extradata;
    int extraLen = m_pCodecCtx->extradata_size;
    // Extradata of k_min_extradata bytes or fewer is not treated as parameter sets, and no
    // key-frame test is made.
    bool h264 = m_nCodecId == AV_CODEC_ID_H264 && extra && extraLen > k_min_extradata;
    bool h265 = m_nCodecId == AV_CODEC_ID_HEVC && extra && extraLen > k_min_extradata;
    bool key = false;
    if (h264) {
        // NAL type 5 is an H.264 IDR slice; only the first NAL unit of the packet is checked.
        key = h264_first_nal_type(pkt->data, pkt->size) == 5;
    } else if (h265) {
        key = is_h265_irap(h265_first_nal_type(pkt->data, pkt->size));
    }

    // Pictures leave in the order they came in (no B-frames), at most a
    // few behind: the ring still holds the time of every picture in flight.
    int64_t ts = ENC_NO_TIMESTAMP;
    // Only a pts within the last k_ts_ring pictures still has its slot; an older one was
    // overwritten and gets ENC_NO_TIMESTAMP.
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts >= 0 && pkt->pts < m_nPictures &&
        m_nPictures - pkt->pts <= k_ts_ring) {
        ts = m_TsRing[pkt->pts % k_ts_ring];
    }
    bool paramSets = h264 || h265;
    // Each subscriber gets the extradata (flag 0) before a key frame or before its own first
    // packet, then the packet (flag 1), both with the same timestamp.
    enc_subscribers_each(&m_Subscribers, [&](ENC_SUBSCRIBER* sub) {
        if (paramSets && (key || sub->first)) {
            sub->fn((uint8_t*)extra, extraLen, 0, ts, sub->userdata);
        }
        sub->first = 0;
        sub->fn(pkt->data, pkt->size, 1, ts, sub->userdata);
    });
}

void CVideoEncoder::addCallback(EncodedFrameCallback fn, void* userdata) {
    enc_subscribers_add(&m_Subscribers, fn, userdata);
}

void CVideoEncoder::delCallback(EncodedFrameCallback fn, void* userdata) {
    enc_subscribers_del(&m_Subscribers, fn, userdata);
}

// Returns a new[] line the caller releases with delete[], or NULL; MJPEG and other codecs get no
// fmtp line.
char* CVideoEncoder::getAuxSDPLine(int payloadType) {
    if (m_pCodecCtx == NULL || !m_bInited) {
        return NULL;
    }
    const uint8_t* extra = m_pCodecCtx->extradata;
    int extraLen = m_pCodecCtx->extradata_size;
    switch (m_nCodecId) {
    case AV_CODEC_ID_H264:
        return sdp_h264_fmtp(payloadType, extra, extraLen);
    case AV_CODEC_ID_HEVC:
        return sdp_h265_fmtp(payloadType, extra, extraLen);
    case AV_CODEC_ID_MPEG4:
        return sdp_mpeg4_fmtp(payloadType, extra, extraLen);
    default:
        return NULL;
    }
}

void CVideoEncoder::flush() {
    if (m_pCodecCtx == NULL || !avcodec_is_open(m_pCodecCtx) || !m_bInited) {
        return;
    }
    // After this drain the encoder takes no more pictures until init runs again; another flush
    // returns true quietly, since encodeInternal counts EOF on a drain as success.
    encodeInternal(NULL);
}

void CVideoEncoder::uninit() {
    if (m_pCodecCtx) {
        // Draining first lets the last packets reach subscribers before the context is freed.
        if (avcodec_is_open(m_pCodecCtx) && m_bInited) {
            flush();
        }
        avcodec_thread_close(m_pCodecCtx);
        avcodec_free_context(&m_pCodecCtx);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pScaledFrame);
    sws_freeContext(m_pSwsCtx);
    m_pSwsCtx = NULL;
    av_packet_free(&m_pPacket);
    m_bInited = false;
}
