#include "media/file_demux.h"

#include <stdlib.h>
#include <string.h>

#include <new>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "base/log.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/codec_map.h"
#include "media/nal_length.h"
#include "media/nal_util.h"
#include "media/sdp_fmtp.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"

namespace {

const double k_default_fps = 25.0;
const int k_default_sample_rate = 8000;
const int k_default_channels = 2;
const int k_default_audio_samples = 1024;
// Parameter sets shorter than this cannot hold an SPS and a PPS.
const int k_min_extradata = 9;
// FLV's composition time is a signed 24-bit field; nothing larger can be
// carried downstream.
const int k_max_pts_offset_ms = 0x7FFFFF;

bool is_avc(AVCodecID id) { return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC; }

bool starts_with_startcode(const uint8_t* p, int len) {
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        return true;
    }
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

bool is_h265_irap(int type) { return type >= 16 && type <= 23; }

// The forwarders go first: the decoder and the encoder drain as they close,
// and nothing may reach the session any more.
template <typename Decoder, typename Encoder>
void release_codecs(Decoder*& dec, Encoder*& enc, EncodedFrameCallback forwarder, void* owner) {
    if (dec) {
        dec->setCallback(NULL, NULL);
    }
    if (enc) {
        enc->delCallback(forwarder, owner);
    }
    if (dec) {
        dec->uninit();
        delete dec;
        dec = NULL;
    }
    if (enc) {
        enc->uninit();
        delete enc;
        enc = NULL;
    }
}

void log_av_error(const char* func, const char* what, int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    log_print(LOG_ERROR, "%s, %s failed, %s\r\n", func, what, text);
}

}  // namespace

double file_demux_frame_rate(AVRational avgRate, AVRational realRate) {
    if (avgRate.den <= 0) {
        return k_default_fps;
    }
    double rate = av_q2d(avgRate);
    if ((rate < 1 || rate > 60) && realRate.den > 0) {
        rate = av_q2d(realRate);
    }
    return rate >= 1 && rate <= 60 ? rate : k_default_fps;
}

int file_demux_lead_nal_type(bool hevc, const uint8_t* data, int len) {
    if (data == NULL || len <= 0) {
        return 0;
    }
    if (data[0] != 0) {
        return hevc ? h265_first_nal_type(data, len) : h264_first_nal_type(data, len);
    }
    const uint8_t* p = data;
    int left = len;
    int type = 0;
    while (p != NULL && left > 0) {
        int sc = 0;
        int unit = 0;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unit);
        if (sc == 0) {
            return type;
        }
        if (unit > sc) {
            uint8_t header = p[sc];
            type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
            // H.264 7.4.1.2.3 and H.265 7.4.2.4.4: delimiters and SEI come
            // before the first slice of an access unit.
            bool lead = hevc ? (type == 35 || type == 39) : (type == 9 || type == 6);
            if (!lead) {
                return type;
            }
        }
        left -= unit;
        p = next;
    }
    return type;
}

CFileDemux::CFileDemux()
    : m_nAudioIndex(-1),
      m_nVideoIndex(-1),
      m_nNalLengthSize(0),
      m_pFormatContext(NULL),
      m_pVideoDecoder(NULL),
      m_pAudioDecoder(NULL),
      m_pVideoEncoder(NULL),
      m_pAudioEncoder(NULL),
      m_nLastNalType(255),
      m_bFirstVideoFrame(1),
      m_pCallback(NULL),
      m_pUserdata(NULL),
      m_nPlayCount(0),
      m_nLoopCount(0),
      m_pPacket(NULL),
      m_pDecPacket(NULL),
      m_pRebuildBuf(NULL),
      m_nRebuildSize(0),
      m_nLastDts(AV_NOPTS_VALUE),
      m_nEncFrameIndex(0) {
    memset(m_szPath, 0, sizeof(m_szPath));
}

CFileDemux::~CFileDemux() { uninit(); }

bool CFileDemux::init(const char* path, int loopNums) {
    uninit();
    m_nLoopCount = loopNums;
    if (path == NULL) {
        log_print(LOG_ERROR, "%s, path is NULL\r\n", "init");
        return false;
    }
    // A cut name could open another file than the one configured.
    size_t n = strlen(path);
    if (n >= sizeof(m_szPath)) {
        log_print(LOG_ERROR, "%s, path too long (%u characters)\r\n", "init", (unsigned)n);
        return false;
    }
    memcpy(m_szPath, path, n + 1);

    m_pPacket = av_packet_alloc();
    m_pDecPacket = av_packet_alloc();
    if (m_pPacket == NULL || m_pDecPacket == NULL) {
        log_print(LOG_ERROR, "%s, av_packet_alloc failed\r\n", "init");
        return false;
    }
    return openFile();
}

void CFileDemux::uninit() {
    releaseVideoCodecs();
    releaseAudioCodecs();
    closeFile();

    av_packet_free(&m_pPacket);
    av_packet_free(&m_pDecPacket);
    free(m_pRebuildBuf);
    m_pRebuildBuf = NULL;
    m_nRebuildSize = 0;

    memset(m_szPath, 0, sizeof(m_szPath));
    m_nLastNalType = 255;
    m_bFirstVideoFrame = 1;
    m_pCallback = NULL;
    m_pUserdata = NULL;
    m_nPlayCount = 0;
    m_nLoopCount = 0;
    m_nLastDts = AV_NOPTS_VALUE;
    m_nEncFrameIndex = 0;
}

void CFileDemux::closeFile() {
    if (m_pFormatContext) {
        avformat_close_input(&m_pFormatContext);
    }
    m_nVideoIndex = -1;
    m_nAudioIndex = -1;
    m_nNalLengthSize = 0;
}

bool CFileDemux::openFile() {
    closeFile();

    // Only local files: a playlist or concat list inside the file must not
    // send the reader to the network or to other protocols.
    AVDictionary* opts = NULL;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&m_pFormatContext, m_szPath, NULL, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        log_print(LOG_ERROR, "avformat_open_input failed, %s\r\n", m_szPath);
        m_pFormatContext = NULL;
        return false;
    }
    // Streams whose parameters stay unknown are still worth trying.
    avformat_find_stream_info(m_pFormatContext, NULL);

    for (unsigned i = 0; i < m_pFormatContext->nb_streams; i++) {
        AVStream* st = m_pFormatContext->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A cover picture is one still image, not a video track.
            if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
                m_nVideoIndex = (int32_t)i;
            }
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m_nAudioIndex = (int32_t)i;
        }
    }
    m_nLastDts = AV_NOPTS_VALUE;

    if (m_nVideoIndex == -1) {
        return true;
    }
    if (!setupAnnexB(m_pFormatContext->streams[m_nVideoIndex])) {
        closeFile();
        return false;
    }
    return true;
}

bool CFileDemux::setupAnnexB(AVStream* st) {
    AVCodecParameters* par = st->codecpar;
    const uint8_t* extra = par->extradata;
    int extraLen = par->extradata_size;
    const char* filterName = NULL;

    if (par->codec_id == AV_CODEC_ID_H264) {
        if (extra == NULL || extraLen < k_min_extradata) {
            return true;
        }
        // avcC (ISO/IEC 14496-15 5.3.3.1): lengthSizeMinusOne in byte 4.
        if (extra[0] == 1) {
            m_nNalLengthSize = (extra[4] & 3) + 1;
        }
        filterName = "h264_mp4toannexb";
    } else if (par->codec_id == AV_CODEC_ID_HEVC) {
        if (extra == NULL || extraLen < k_min_extradata) {
            return true;
        }
        bool annexB = extra[0] == 0 && extra[1] == 0 && (extra[2] == 0 || extra[2] == 1);
        if (!annexB) {
            // hvcC (ISO/IEC 14496-15 8.3.3.1): lengthSizeMinusOne in byte 21.
            m_nNalLengthSize = extraLen > 21 ? (extra[21] & 3) + 1 : 4;
        }
        filterName = "hevc_mp4toannexb";
    } else {
        return true;
    }

    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    if (filter == NULL) {
        return true;
    }
    // The filter only rewrites the parameter sets into start-code form; the
    // packets are converted here, in place.
    AVBSFContext* bsf = NULL;
    int ret = av_bsf_alloc(filter, &bsf);
    if (ret < 0) {
        log_av_error("openFile", "av_bsf_alloc", ret);
        return false;
    }
    ret = avcodec_parameters_copy(bsf->par_in, par);
    if (ret < 0) {
        log_av_error("openFile", "avcodec_parameters_copy", ret);
        av_bsf_free(&bsf);
        return false;
    }
    bsf->time_base_in = st->time_base;
    ret = av_bsf_init(bsf);
    if (ret < 0) {
        log_av_error("openFile", "av_bsf_init", ret);
        av_bsf_free(&bsf);
        return false;
    }
    ret = avcodec_parameters_copy(par, bsf->par_out);
    av_bsf_free(&bsf);
    if (ret < 0) {
        log_av_error("openFile", "avcodec_parameters_copy", ret);
        return false;
    }
    return true;
}

void CFileDemux::setCallback(DemuxFrameCallback fn, void* userdata) {
    m_pCallback = fn;
    m_pUserdata = userdata;
}

bool CFileDemux::readFrame() {
    if (m_pFormatContext == NULL || m_pPacket == NULL) {
        return false;
    }
    av_packet_unref(m_pPacket);
    int ret = av_read_frame(m_pFormatContext, m_pPacket);
    if (ret == AVERROR_EOF) {
        m_nPlayCount = (int32_t)((uint32_t)m_nPlayCount + 1);
        if ((uint32_t)m_nPlayCount < (uint32_t)m_nLoopCount) {
            return openFile();
        }
        flushCodecs();
        return false;
    }
    if (ret < 0) {
        log_av_error("readFrame", "av_read_frame", ret);
        return false;
    }

    AVStream* st = m_pFormatContext->streams[m_pPacket->stream_index];
    if (m_pPacket->stream_index == m_nVideoIndex) {
        deliverVideo(m_pPacket, st);
    } else if (m_pPacket->stream_index == m_nAudioIndex) {
        deliverAudio(m_pPacket, st);
    }
    av_packet_unref(m_pPacket);
    return true;
}

uint8_t* CFileDemux::rebuildBuffer(int size) {
    if (size > m_nRebuildSize) {
        free(m_pRebuildBuf);
        m_nRebuildSize = 0;
        m_pRebuildBuf = (uint8_t*)malloc((size_t)size);
        if (m_pRebuildBuf == NULL) {
            log_print(LOG_ERROR, "%s, malloc(%d) failed\r\n", "readFrame", size);
            return NULL;
        }
        m_nRebuildSize = size;
    }
    return m_pRebuildBuf;
}

void CFileDemux::deliverVideo(AVPacket* pkt, AVStream* st) {
    AVCodecID codec = st->codecpar->codec_id;
    uint8_t* data = pkt->data;
    int len = pkt->size;
    bool rebuilt = false;
    if (data == NULL || len <= 0) {
        return;
    }

    if (is_avc(codec) && m_nNalLengthSize > 0) {
        if (len >= m_nNalLengthSize) {
            if (m_nNalLengthSize >= 3) {
                // The demuxer may share the buffer (a parser's output).
                if (av_packet_make_writable(pkt) < 0) {
                    log_print(LOG_ERROR, "%s, av_packet_make_writable failed\r\n", "readFrame");
                    return;
                }
                data = pkt->data;
                nal_length_convert_inplace(data, len, m_nNalLengthSize);
            } else {
                // A 1- or 2-byte prefix is too short for a start code.
                int bound = nal_length_rebuild_bound(len, m_nNalLengthSize);
                uint8_t* buf = bound > 0 ? rebuildBuffer(bound) : NULL;
                if (buf == NULL) {
                    return;
                }
                len = nal_length_rebuild(pkt->data, pkt->size, m_nNalLengthSize, buf, bound);
                if (len <= 0) {
                    return;
                }
                data = buf;
                rebuilt = true;
            }
        }
    } else if (is_avc(codec)) {
        if (!starts_with_startcode(data, len)) {
            log_print(LOG_ERROR, "%s, unknown format\r\n", "readFrame");
            return;
        }
    }

    if (m_pVideoDecoder) {
        AVPacket* dec = pkt;
        if (rebuilt) {
            // A view without a buffer reference: the decoder copies it.
            dec = m_pDecPacket;
            dec->data = data;
            dec->size = len;
            dec->pts = pkt->pts;
            dec->dts = pkt->dts;
            dec->duration = pkt->duration;
            dec->flags = pkt->flags;
        }
        m_pVideoDecoder->decode(dec);
        if (rebuilt) {
            av_packet_unref(dec);
        }
        return;
    }
    passVideo(data, len, st, presentationOffset(pkt, st));
}

int CFileDemux::presentationOffset(AVPacket* pkt, AVStream* st) {
    int64_t pts = pkt->pts;
    int64_t dts = pkt->dts;
    if (dts == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE) {
        // Containers that store presentation times only (Matroska) leave the
        // first packets of a stream with reordering without a decode time.
        // Continue from the previous one, or start the reorder delay before
        // the first presentation.
        int64_t step = pkt->duration;
        if (step <= 0 && st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
            step = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
        }
        if (step > 0) {
            if (m_nLastDts != AV_NOPTS_VALUE) {
                dts = m_nLastDts + step;
            } else {
                dts = pts - (int64_t)st->codecpar->video_delay * step;
            }
        }
    }
    if (dts != AV_NOPTS_VALUE) {
        m_nLastDts = dts;
    }
    if (pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE || pts <= dts) {
        return 0;
    }
    int64_t ms = av_rescale_q(pts - dts, st->time_base, AVRational{1, 1000});
    if (ms < 0) {
        return 0;
    }
    return ms > k_max_pts_offset_ms ? k_max_pts_offset_ms : (int)ms;
}

void CFileDemux::passVideo(uint8_t* data, int len, AVStream* st, int ptsOffset) {
    if (m_pCallback == NULL) {
        return;
    }
    AVCodecParameters* par = st->codecpar;
    uint8_t* extra = par->extradata;
    int extraLen = par->extradata_size;
    if (is_avc(par->codec_id) && extra && extraLen >= k_min_extradata) {
        bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
        int type = file_demux_lead_nal_type(hevc, data, len);
        bool send;
        if (hevc) {
            send = !(type >= 32 && type <= 34) && !is_h265_irap(m_nLastNalType) &&
                   (is_h265_irap(type) || m_bFirstVideoFrame);
        } else {
            send = type != 7 && type != 8 && m_nLastNalType != 5 && (type == 5 || m_bFirstVideoFrame);
        }
        if (send) {
            // The block opens the key frame's access unit: receivers stamp the
            // whole unit with the block's times, so it carries the frame's offset.
            m_pCallback(extra, extraLen, 0, 0, 0, ptsOffset, m_pUserdata);
        }
        m_nLastNalType = (uint8_t)type;
        m_bFirstVideoFrame = 0;
    }
    m_pCallback(data, len, 0, 0, 1, ptsOffset, m_pUserdata);
}

void CFileDemux::deliverAudio(AVPacket* pkt, AVStream* st) {
    if (m_pAudioEncoder) {
        if (m_pAudioDecoder) {
            m_pAudioDecoder->decode(pkt);
        }
        return;
    }
    if (m_pCallback == NULL || pkt->data == NULL || pkt->size <= 0) {
        return;
    }
    // The samples drive the receiver's timestamps and pacing: take them from
    // the codec (fixed frame size, or bytes per sample) or from the packet's
    // duration; AAC's 1024 only when neither knows.
    int samples = av_get_audio_frame_duration2(st->codecpar, pkt->size);
    int rate = st->codecpar->sample_rate;
    if (samples <= 0 && pkt->duration > 0 && rate > 0) {
        int64_t s = av_rescale_q(pkt->duration, st->time_base, AVRational{1, rate});
        samples = s > 0 && s <= rate * 10LL ? (int)s : 0;
    }
    if (samples <= 0) {
        samples = k_default_audio_samples;
    }
    m_pCallback(pkt->data, pkt->size, 1, samples, 1, 0, m_pUserdata);
}

void CFileDemux::flushCodecs() {
    // The end of the last play: what the codecs still hold is delivered now,
    // not lost.
    if (m_pVideoDecoder) {
        m_pVideoDecoder->flush();
    }
    if (m_pVideoEncoder) {
        m_pVideoEncoder->flush();
    }
    if (m_pAudioDecoder) {
        m_pAudioDecoder->flush();
    }
    if (m_pAudioEncoder) {
        m_pAudioEncoder->flush();
    }
}

void CFileDemux::releaseVideoCodecs() { release_codecs(m_pVideoDecoder, m_pVideoEncoder, onVideoEncoded, this); }

void CFileDemux::releaseAudioCodecs() { release_codecs(m_pAudioDecoder, m_pAudioEncoder, onAudioEncoded, this); }

bool CFileDemux::setVideoFormat(int codec, int width, int height, int bitrate, double fps) {
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return false;
    }
    releaseVideoCodecs();

    AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    if (par->codec_id == video_codec_to_avcodec_id(codec) && par->width == width && par->height == height) {
        return true;
    }

    m_pVideoDecoder = new (std::nothrow) CVideoDecoder();
    m_pVideoEncoder = new (std::nothrow) CVideoEncoder();
    if (m_pVideoDecoder == NULL || m_pVideoEncoder == NULL) {
        log_print(LOG_ERROR, "%s, out of memory\r\n", "setVideoFormat");
        releaseVideoCodecs();
        return false;
    }
    if (!m_pVideoDecoder->init(par->codec_id, par->extradata, par->extradata_size, HW_DECODE_AUTO)) {
        releaseVideoCodecs();
        return false;
    }
    m_pVideoDecoder->setCallback(onVideoPicture, this);

    VIDEO_ENC_PARAM param;
    memset(&param, 0, sizeof(param));
    param.srcWidth = par->width;
    param.srcHeight = par->height;
    param.srcPixFmt = par->format >= 0 ? par->format : AV_PIX_FMT_YUV420P;
    param.codec = codec;
    param.dstWidth = width;
    param.dstHeight = height;
    param.fps = fps;
    param.bitrate = bitrate;
    if (!m_pVideoEncoder->init(&param)) {
        releaseVideoCodecs();
        return false;
    }
    m_pVideoEncoder->addCallback(onVideoEncoded, this);

    if (par->extradata && par->extradata_size > 0) {
        m_pVideoDecoder->decode(par->extradata, par->extradata_size, 0);
    }
    return true;
}

bool CFileDemux::setAudioFormat(int codec, int sampleRate, int channels, int bitrate) {
    if (m_pFormatContext == NULL || m_nAudioIndex == -1) {
        return false;
    }
    releaseAudioCodecs();

    AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
    m_pAudioDecoder = new (std::nothrow) CAudioDecoder();
    m_pAudioEncoder = new (std::nothrow) CAudioEncoder();
    if (m_pAudioDecoder == NULL || m_pAudioEncoder == NULL) {
        log_print(LOG_ERROR, "%s, out of memory\r\n", "setAudioFormat");
        releaseAudioCodecs();
        return false;
    }
    int srcChannels = par->ch_layout.nb_channels;
    if (!m_pAudioDecoder->init(par->codec_id, par->sample_rate, srcChannels, par->bits_per_coded_sample,
                               par->extradata, par->extradata_size)) {
        releaseAudioCodecs();
        return false;
    }
    m_pAudioDecoder->setCallback(onAudioPcm, this);

    AUDIO_ENC_PARAM param;
    memset(&param, 0, sizeof(param));
    param.srcSampleRate = par->sample_rate;
    param.srcChannels = srcChannels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16;
    param.codec = codec;
    param.dstSampleRate = sampleRate;
    param.dstChannels = channels;
    param.bitrate = bitrate;
    param.dstSampleFmt = AV_SAMPLE_FMT_S16;
    if (!m_pAudioEncoder->init(&param)) {
        releaseAudioCodecs();
        return false;
    }
    m_pAudioEncoder->addCallback(onAudioEncoded, this);
    return true;
}

void CFileDemux::onVideoPicture(AVFrame* picture, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self == NULL || self->m_pVideoEncoder == NULL) {
        return;
    }
    // One tick of the encoder's time base per picture: the file's own
    // timestamps restart at every replay and are in another time base.
    picture->pts = self->m_nEncFrameIndex++;
    self->m_pVideoEncoder->encode(picture);
}

void CFileDemux::onAudioPcm(AVFrame* frame, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self && self->m_pAudioEncoder) {
        self->m_pAudioEncoder->encode(frame);
    }
}

void CFileDemux::onVideoEncoded(uint8_t* data, int len, int param, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self && self->m_pCallback) {
        self->m_pCallback(data, len, 0, 0, param, 0, self->m_pUserdata);
    }
}

void CFileDemux::onAudioEncoded(uint8_t* data, int len, int param, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self == NULL || self->m_pCallback == NULL) {
        return;
    }
    // Frames drained at the end come without a count; each still holds one
    // encoder frame.
    int samples = param;
    if (samples <= 0 && self->m_pAudioEncoder) {
        samples = self->m_pAudioEncoder->getFrameSize();
    }
    self->m_pCallback(data, len, 1, samples, 1, 0, self->m_pUserdata);
}

int CFileDemux::getWidth() const {
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return 0;
    }
    return m_pFormatContext->streams[m_nVideoIndex]->codecpar->width;
}

int CFileDemux::getHeight() const {
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return 0;
    }
    return m_pFormatContext->streams[m_nVideoIndex]->codecpar->height;
}

double CFileDemux::getFrameRate() const {
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return k_default_fps;
    }
    AVStream* st = m_pFormatContext->streams[m_nVideoIndex];
    return file_demux_frame_rate(st->avg_frame_rate, st->r_frame_rate);
}

int CFileDemux::getSampleRate() const {
    if (m_pFormatContext == NULL || m_nAudioIndex == -1) {
        return k_default_sample_rate;
    }
    return m_pFormatContext->streams[m_nAudioIndex]->codecpar->sample_rate;
}

int CFileDemux::getChannels() const {
    if (m_pFormatContext == NULL || m_nAudioIndex == -1) {
        return k_default_channels;
    }
    return m_pFormatContext->streams[m_nAudioIndex]->codecpar->ch_layout.nb_channels;
}

char* CFileDemux::getVideoAuxSDPLine(int payloadType) {
    if (m_pVideoEncoder) {
        return m_pVideoEncoder->getAuxSDPLine(payloadType);
    }
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return NULL;
    }
    AVCodecParameters* par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    switch (par->codec_id) {
    case AV_CODEC_ID_H264:
        return sdp_h264_fmtp(payloadType, par->extradata, par->extradata_size);
    case AV_CODEC_ID_HEVC:
        return sdp_h265_fmtp(payloadType, par->extradata, par->extradata_size);
    case AV_CODEC_ID_MPEG4:
        return sdp_mpeg4_fmtp(payloadType, par->extradata, par->extradata_size);
    default:
        return NULL;
    }
}

char* CFileDemux::getAudioAuxSDPLine(int payloadType) {
    if (m_pAudioEncoder) {
        return m_pAudioEncoder->getAuxSDPLine(payloadType);
    }
    if (m_pFormatContext == NULL || m_nAudioIndex == -1) {
        return NULL;
    }
    AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
    if (par->codec_id == AV_CODEC_ID_AAC && par->extradata && par->extradata_size > 0) {
        return sdp_aac_fmtp(payloadType, par->extradata, par->extradata_size);
    }
    return NULL;
}
