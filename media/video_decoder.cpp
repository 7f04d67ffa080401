/*
 * Decodes compressed video with FFmpeg's send/receive calls and hands each finished picture, in
 * system memory, to one registered callback. init finds the decoder and presets the picture size
 * parsed from extradata. It can attach a hardware device through hwDecoderInit, then copies
 * extradata into padded storage and opens the codec. decode wraps or forwards a packet to
 * sendPacket, which drains pictures through readFrame whenever the decoder refuses input;
 * readFrame copies hardware surfaces into m_pTransferFrame before the callback sees them. flush
 * sends end of stream and resets the decoder; uninit flushes, frees everything and calls
 * hw_decoder_release to balance the reservation hwDecoderInit kept.
 */
#include "media/video_decoder.h"

#include <errno.h>
#include <string.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include "base/log.h"
#include "media/codec_lock.h"
#include "media/codec_map.h"
#include "media/video_size.h"

namespace {

// FFmpeg's bitstream readers may read this far past the end of their input.
const int k_input_padding = 64;
// How many times sendPacket offers the same packet, draining pictures between tries, before it
// gives up.
const int k_send_attempts = 4;

// Maps an HW_DECODE_* value to an FFmpeg device type name. Unknown values give an empty name,
// which av_hwdevice_find_type_by_name does not match, so hwDecoderInit then logs the device types
// this FFmpeg build offers and fails.
const char* hw_type_name(int hwType) {
    switch (hwType) {
    case HW_DECODE_AUTO:
        return av_hwdevice_find_type_by_name("vaapi") != AV_HWDEVICE_TYPE_NONE ? "vaapi" : "opencl";
    case HW_DECODE_VAAPI:
        return "vaapi";
    case HW_DECODE_OPENCL:
        return "opencl";
    default:
        return "";
    }
}

}  // namespace

// Every pointer starts NULL and m_nHWPixFmt at -1, so uninit, which the destructor calls, also
// works on an object whose init never ran or failed halfway.
CVideoDecoder::CVideoDecoder()
    : m_bInited(false),
      m_pCodec(NULL),
      m_pContext(NULL),
      m_pFrame(NULL),
      m_pTransferFrame(NULL),
      m_pCallback(NULL),
      m_pUserdata(NULL),
      m_nHWPixFmt(-1),
      m_pHWDeviceCtx(NULL),
      m_pPacket(NULL) {}

CVideoDecoder::~CVideoDecoder() { uninit(); }

bool CVideoDecoder::init(int codec, const uint8_t* extradata, int len, int hwType) {
    return init(video_codec_to_avcodec_id(codec), extradata, len, hwType);
}

bool CVideoDecoder::init(AVCodecID codecId, const uint8_t* extradata, int len, int hwType) {
    // Calling init again first releases the previous context, frames, packet and hardware device.
    if (m_bInited || m_pContext) {
        uninit();
    }
    int width = 0;
    int height = 0;
    // The size is parsed only when the codec has a VIDEO_CODEC_* counterpart (type nonzero) and
    // extradata exists; otherwise width and height stay 0 and the decoder takes them from the
    // stream.
    int type = avcodec_id_to_video_codec(codecId);
    if (extradata && len > 0 && type != 0) {
        avc_parse_video_size(type, extradata, len, &width, &height);
    }

    m_pCodec = avcodec_find_decoder(codecId);
    if (m_pCodec == NULL) {
        log_print(LOG_ERROR, "%s, m_pCodec is NULL\r\n", "init");
        return false;
    }

    m_pContext = avcodec_alloc_context3(m_pCodec);
    if (m_pContext == NULL) {
        log_print(LOG_ERROR, "%s, avcodec_alloc_context3 failed\r\n", "init");
        return false;
    }

    // Frames are always reference-counted with send/receive, so there is no
    // "refcounted_frames" switch to set any more.
    m_pContext->flags2 |= AV_CODEC_FLAG2_FAST;
    m_pContext->width = width;
    m_pContext->height = height;
    // LOW_DELAY asks for each picture as soon as it is decoded; OUTPUT_CORRUPT passes on pictures
    // with damaged data instead of dropping them.
    m_pContext->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;

    // A hardware failure is only logged: the context has no hw_device_ctx and the codec opens for
    // software decoding.
    if (hwType != HW_DECODE_NONE && hwDecoderInit(m_pContext, hwType) < 0) {
        log_print(LOG_WARN, "%s, hwDecoderInit failed\r\n", "init");
    }

    if (extradata && len > 0) {
        // The k_input_padding zeroed bytes let bitstream readers run past the end; the context
        // owns this av_mallocz buffer, and avcodec_free_context releases it.
        m_pContext->extradata = (uint8_t*)av_mallocz((size_t)len + k_input_padding);
        if (m_pContext->extradata == NULL) {
            log_print(LOG_ERROR, "%s, av_mallocz failed\r\n", "init");
            return false;
        }
        memcpy(m_pContext->extradata, extradata, (size_t)len);
        m_pContext->extradata_size = len;
    }

    // A false return here or below leaves the context allocated; uninit or the next init frees it.
    if (avcodec_thread_open(m_pContext, m_pCodec, NULL) < 0) {
        log_print(LOG_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        return false;
    }

    m_pFrame = av_frame_alloc();
    m_pTransferFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (m_pFrame == NULL || m_pTransferFrame == NULL || m_pPacket == NULL) {
        log_print(LOG_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        return false;
    }

    m_bInited = true;
    return true;
}

// Returns 0 both when a device is attached and when hardware is skipped (no type asked for, or
// hw_decoder_reserve refused), so init cannot tell them apart; isHardware can. Every negative
// return has already released the reservation.
int CVideoDecoder::hwDecoderInit(AVCodecContext* ctx, int hwType) {
    if (hwType == HW_DECODE_NONE) {
        return 0;
    }
    // Budget spent: decode in software without complaint.
    if (!hw_decoder_reserve()) {
        return 0;
    }

    const char* name = hw_type_name(hwType);
    AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        log_print(LOG_WARN, "%s, hwdevice type %s not support\r\n", "hwDecoderInit", name);
        for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
             t = av_hwdevice_iterate_types(t)) {
            log_print(LOG_INFO, "%s, %s\r\n", "hwDecoderInit", av_hwdevice_get_type_name(t));
        }
        hw_decoder_release();
        return -1;
    }

    // avcodec_get_hw_config returns NULL past the last entry. The first configuration that works
    // through a device context of the chosen type supplies the surface format that getHWFormat and
    // readFrame look for.
    const AVCodecHWConfig* config = NULL;
    for (int i = 0;; i++) {
        const AVCodecHWConfig* c = avcodec_get_hw_config(m_pCodec, i);
        if (c == NULL) {
            break;
        }
        if ((c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && c->device_type == type) {
            config = c;
            break;
        }
    }
    if (config == NULL) {
        log_print(LOG_WARN, "%s, decoder %s does not support device type %s\r\n", "hwDecoderInit", m_pCodec->name,
                  name);
        hw_decoder_release();
        return -1;
    }

    m_nHWPixFmt = config->pix_fmt;
    int ret = av_hwdevice_ctx_create(&m_pHWDeviceCtx, type, NULL, NULL, 0);
    if (ret < 0) {
        log_print(LOG_ERROR, "%s, Failed to create specified HW device, type=%s\r\n", "hwDecoderInit", name);
        m_pHWDeviceCtx = NULL;
        m_nHWPixFmt = -1;
        hw_decoder_release();
        return ret;
    }

    // The context gets its own reference while m_pHWDeviceCtx keeps the first, so isHardware stays
    // true until uninit drops it.
    ctx->hw_device_ctx = av_buffer_ref(m_pHWDeviceCtx);
    if (ctx->hw_device_ctx == NULL) {
        log_print(LOG_ERROR, "%s, av_buffer_ref failed\r\n", "hwDecoderInit");
        av_buffer_unref(&m_pHWDeviceCtx);
        m_nHWPixFmt = -1;
        hw_decoder_release();
        return AVERROR(ENOMEM);
    }
    // opaque is how the static getHWFormat finds this object again.
    ctx->opaque = this;
    ctx->get_format = getHWFormat;
    return ret;
}

// Picks from FFmpeg's list, which ends with AV_PIX_FMT_NONE: the hardware surface format if
// offered, then YUV420P, then full-range YUVJ420P or YUVJ422P, else the first entry. For example,
// a list of {YUVJ422P, NONE} with no hardware match yields YUVJ422P.
AVPixelFormat CVideoDecoder::getHWFormat(AVCodecContext* ctx, const AVPixelFormat* fmts) {
    if (fmts == NULL || fmts[0] == AV_PIX_FMT_NONE) {
        log_print(LOG_ERROR, "%s, Failed to get HW surface format\r\n", "getHWFormat");
        return AV_PIX_FMT_NONE;
    }

    const CVideoDecoder* self = ctx ? (const CVideoDecoder*)ctx->opaque : NULL;
    if (self && self->m_nHWPixFmt != -1) {
        for (const AVPixelFormat* p = fmts; *p != AV_PIX_FMT_NONE; p++) {
            if (*p == self->m_nHWPixFmt) {
                return *p;
            }
        }
    }
    for (const AVPixelFormat* p = fmts; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUV420P) {
            return *p;
        }
    }
    for (const AVPixelFormat* p = fmts; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUVJ420P || *p == AV_PIX_FMT_YUVJ422P) {
            return *p;
        }
    }
    return fmts[0];
}

void CVideoDecoder::setCallback(VideoDecoderCallback fn, void* userdata) {
    m_pCallback = fn;
    m_pUserdata = userdata;
}

// Returns readFrame's result after an accepted send. EAGAIN means the output queue is full:
// readFrame empties it and the same packet is tried again, at most k_send_attempts times in all. A
// NULL packet starts draining.
bool CVideoDecoder::sendPacket(AVPacket* pkt) {
    for (int i = 0; i < k_send_attempts; i++) {
        int ret = avcodec_send_packet(m_pContext, pkt);
        if (ret == AVERROR(EAGAIN)) {
            // The decoder holds pictures we have not taken yet.
            readFrame();
            continue;
        }
        if (ret < 0) {
            log_print(LOG_DEBUG, "%s, avcodec_send_packet, ret=%d\r\n", "decode", ret);
            return false;
        }
        return readFrame();
    }
    log_print(LOG_DEBUG, "%s, avcodec_send_packet keeps refusing input\r\n", "decode");
    return false;
}

bool CVideoDecoder::decode(const uint8_t* data, int len, int64_t pts) {
    if (!m_bInited || data == NULL || len <= 0) {
        return false;
    }
    // A packet without a buffer reference: FFmpeg copies it into a padded
    // buffer of its own, so the caller's data needs no padding.
    av_packet_unref(m_pPacket);
    m_pPacket->data = (uint8_t*)data;
    m_pPacket->size = len;
    m_pPacket->pts = pts;
    m_pPacket->dts = pts;
    bool ok = sendPacket(m_pPacket);
    // The packet must not keep pointing at the caller's memory once the call returns.
    m_pPacket->data = NULL;
    m_pPacket->size = 0;
    return ok;
}

// The caller keeps pkt; avcodec_send_packet does not take it over.
bool CVideoDecoder::decode(AVPacket* pkt) {
    if (!m_bInited || pkt == NULL) {
        return false;
    }
    return sendPacket(pkt);
}

// EAGAIN (needs more input) and EOF (fully drained) both count as success. Each picture in the
// hardware surface format is copied to m_pTransferFrame together with its timestamps. Both frames
// are unreferenced right after the callback, which is why it must copy or reference what it keeps.
bool CVideoDecoder::readFrame() {
    if (!m_bInited) {
        return false;
    }
    for (;;) {
        int ret = avcodec_receive_frame(m_pContext, m_pFrame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            log_print(LOG_ERROR, "%s, avcodec_receive_frame, ret=%d\r\n", "readFrame", ret);
            return false;
        }

        AVFrame* picture = m_pFrame;
        if (m_nHWPixFmt != -1 && m_pFrame->format == m_nHWPixFmt) {
            ret = av_hwframe_transfer_data(m_pTransferFrame, m_pFrame, 0);
            if (ret < 0) {
                log_print(LOG_ERROR, "%s, error transferring the data to system memory, ret=%d\r\n", "readFrame",
                          ret);
                // A failed transfer drops this picture and stops the loop; pictures still queued
                // wait for the next call.
                av_frame_unref(m_pFrame);
                return false;
            }
            m_pTransferFrame->pts = m_pFrame->pts;
            m_pTransferFrame->pkt_dts = m_pFrame->pkt_dts;
            picture = m_pTransferFrame;
        }

        if (m_pCallback) {
            m_pCallback(picture, m_pUserdata);
        }
        av_frame_unref(m_pTransferFrame);
        av_frame_unref(m_pFrame);
    }
}

void CVideoDecoder::flush() {
    if (m_pContext == NULL || !avcodec_is_open(m_pContext) || !m_bInited) {
        return;
    }
    // The NULL packet starts draining, and the readFrame inside sendPacket receives until EOF, so
    // every buffered picture reaches the callback.
    sendPacket(NULL);
    // After end of stream the decoder refuses input until it is reset; reset
    // it so a caller can go on with a new stream (a looping file).
    avcodec_flush_buffers(m_pContext);
}

void CVideoDecoder::uninit() {
    if (m_pContext) {
        // Only a context that finished init is drained; one left by a failed init is just freed.
        if (avcodec_is_open(m_pContext) && m_bInited) {
            flush();
        }
        avcodec_thread_close(m_pContext);
        avcodec_free_context(&m_pContext);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pTransferFrame);
    av_packet_free(&m_pPacket);
    // Releasing only while a device is held matches hwDecoderInit, whose failure paths release the
    // reservation themselves.
    if (m_pHWDeviceCtx) {
        av_buffer_unref(&m_pHWDeviceCtx);
        hw_decoder_release();
    }
    m_nHWPixFmt = -1;
    m_pCodec = NULL;
    m_bInited = false;
}
