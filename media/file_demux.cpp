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
#include "media/frame_key.h"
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
// FLV's composition time is a signed 24-bit count of milliseconds; nothing
// larger can be carried downstream.
const int64_t k_max_pts_offset_us = 0x7FFFFFLL * 1000;

bool is_avc(AVCodecID id) { return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC; }

bool starts_with_startcode(const uint8_t* p, int len) {
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        return true;
    }
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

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

// AAC-LC (object type 2 in the AudioSpecificConfig, ISO/IEC 14496-3 1.6.2.1)
// or G.711 at the rate and channel count the session sends needs no codec.
bool audio_passes_through(const AVCodecParameters* par, int codec, int sampleRate, int channels) {
    if (avcodec_id_to_audio_codec(par->codec_id) != codec || codec == 0) {
        return false;
    }
    if (par->sample_rate != sampleRate || par->ch_layout.nb_channels != channels) {
        return false;
    }
    if (codec == AUDIO_CODEC_AAC) {
        bool lc = par->extradata != NULL && par->extradata_size >= 2 && (par->extradata[0] >> 3) == 2;
        return lc;
    }
    return codec == AUDIO_CODEC_G711A || codec == AUDIO_CODEC_G711U;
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

int file_demux_lead_nal_type(bool hevc, const uint8_t* data, int len, int lengthSize) {
    if (data == NULL || len <= 0) {
        return 0;
    }
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, lengthSize);
    int type = 0;
    while (nal_iter_next(&it, &u)) {
        type = nal_unit_type(hevc, u.data);
        // H.264 7.4.1.2.3 and H.265 7.4.2.4.4: delimiters and SEI come
        // before the first slice of an access unit.
        bool lead = hevc ? (type == 35 || type == 39) : (type == 9 || type == 6);
        if (!lead) {
            return type;
        }
    }
    return type;
}

void file_timeline_init(FILE_TIMELINE* tl) {
    tl->play_base = 0;
    tl->play_origin = ENC_NO_TIMESTAMP;
    tl->play_first = ENC_NO_TIMESTAMP;
    tl->end = 0;
    tl->last[0] = ENC_NO_TIMESTAMP;
    tl->last[1] = ENC_NO_TIMESTAMP;
}

void file_timeline_next_play(FILE_TIMELINE* tl) {
    // Presentation, not decode times: a stream with reordering decodes
    // ahead of what it shows, a stream without does not, and a variable
    // frame rate makes the lead at the end of a play differ from the lead at
    // its start. Moving the next play by the span it presents joins the
    // plays picture to picture and sample to sample.
    if (tl->play_first != ENC_NO_TIMESTAMP) {
        tl->play_base += tl->end - tl->play_first;
    } else {
        tl->play_base = tl->end;
    }
    tl->play_origin = ENC_NO_TIMESTAMP;
    tl->play_first = ENC_NO_TIMESTAMP;
}

int64_t file_timeline_map(FILE_TIMELINE* tl, int stream, int64_t file_us, int64_t pts_offset_us, int64_t dur_us) {
    // The first packet of a play carries the smallest decode time: demuxers
    // hand packets out in decode order across streams.
    if (tl->play_origin == ENC_NO_TIMESTAMP) {
        tl->play_origin = file_us;
    }
    int64_t t = tl->play_base + (file_us - tl->play_origin);
    if (t < 0) {
        t = 0;
    }
    int64_t& last = tl->last[stream & 1];
    if (last != ENC_NO_TIMESTAMP && t <= last) {
        t = last + 1;  // decode times of a stream must increase (FLV, PES)
    }
    last = t;
    int64_t pts = t + (pts_offset_us > 0 ? pts_offset_us : 0);
    if (tl->play_first == ENC_NO_TIMESTAMP || pts < tl->play_first) {
        tl->play_first = pts;
    }
    int64_t end = pts + (dur_us > 0 ? dur_us : 0);
    if (end > tl->end) {
        tl->end = end;
    }
    return t;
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
      m_bLastKey(false),
      m_bFirstVideoFrame(true),
      m_pCallback(NULL),
      m_pUserdata(NULL),
      m_nPlayCount(0),
      m_nLoopCount(0),
      m_pPacket(NULL),
      m_pDecPacket(NULL),
      m_pRebuildBuf(NULL),
      m_nRebuildSize(0),
      m_nLastDts(AV_NOPTS_VALUE) {
    memset(m_szPath, 0, sizeof(m_szPath));
    file_timeline_init(&m_Timeline);
    m_nReadEnd[0] = AV_NOPTS_VALUE;
    m_nReadEnd[1] = AV_NOPTS_VALUE;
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
    m_bLastKey = false;
    m_bFirstVideoFrame = true;
    m_pCallback = NULL;
    m_pUserdata = NULL;
    m_nPlayCount = 0;
    m_nLoopCount = 0;
    m_nLastDts = AV_NOPTS_VALUE;
    file_timeline_init(&m_Timeline);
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
    // MP4/MOV samples are whole frames with stored times and sizes: running
    // libavcodec's parsers over each would only cost time.
    if (strstr(m_pFormatContext->iformat->name, "mov") != NULL) {
        m_pFormatContext->flags |= AVFMT_FLAG_NOPARSE;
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
    m_nReadEnd[0] = AV_NOPTS_VALUE;
    m_nReadEnd[1] = AV_NOPTS_VALUE;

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

int CFileDemux::readFrame() {
    if (m_pFormatContext == NULL || m_pPacket == NULL) {
        return FILE_DEMUX_ERROR;
    }
    av_packet_unref(m_pPacket);
    int ret = av_read_frame(m_pFormatContext, m_pPacket);
    if (ret == AVERROR_EOF) {
        if (cutShort()) {
            return FILE_DEMUX_ERROR;
        }
        m_nPlayCount = (int32_t)((uint32_t)m_nPlayCount + 1);
        if ((uint32_t)m_nPlayCount < (uint32_t)m_nLoopCount) {
            file_timeline_next_play(&m_Timeline);
            return openFile() ? FILE_DEMUX_OK : FILE_DEMUX_ERROR;
        }
        flushCodecs();
        return FILE_DEMUX_END;
    }
    if (ret < 0) {
        log_av_error("readFrame", "av_read_frame", ret);
        return FILE_DEMUX_ERROR;
    }

    AVStream* st = m_pFormatContext->streams[m_pPacket->stream_index];
    noteReadEnd(m_pPacket);
    if (m_pPacket->stream_index == m_nVideoIndex) {
        deliverVideo(m_pPacket, st);
    } else if (m_pPacket->stream_index == m_nAudioIndex) {
        deliverAudio(m_pPacket, st);
    }
    av_packet_unref(m_pPacket);
    return FILE_DEMUX_OK;
}

void CFileDemux::noteReadEnd(const AVPacket* pkt) {
    int k = pkt->stream_index == m_nVideoIndex ? 0 : pkt->stream_index == m_nAudioIndex ? 1 : -1;
    int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (k >= 0 && t != AV_NOPTS_VALUE) {
        int64_t end = t + (pkt->duration > 0 ? pkt->duration : 0);
        if (m_nReadEnd[k] == AV_NOPTS_VALUE || end > m_nReadEnd[k]) {
            m_nReadEnd[k] = end;
        }
    }
}

bool CFileDemux::cutShort() {
    // Containers with an index (MP4, Matroska) know how long each stream is;
    // a file that ends well before that was cut off (still being written,
    // or damaged): a failure, not the end of a play. Durations estimated
    // from the bit rate prove nothing.
    if (m_pFormatContext->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
        return false;
    }
    int indices[2] = {m_nVideoIndex, m_nAudioIndex};
    for (int k = 0; k < 2; k++) {
        if (indices[k] < 0) {
            continue;
        }
        AVStream* st = m_pFormatContext->streams[indices[k]];
        int64_t dur = st->duration;
        if (dur <= 0 || dur == AV_NOPTS_VALUE) {
            continue;
        }
        int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        int64_t second = av_rescale_q(1, AVRational{1, 1}, st->time_base);
        int64_t slack = dur / 10 > second ? dur / 10 : second;
        int64_t read = m_nReadEnd[k] == AV_NOPTS_VALUE ? start : m_nReadEnd[k];
        if (read - start < dur - slack) {
            log_print(LOG_ERROR, "%s, %s ends after %.1f s of its %.1f s: the file is cut short\r\n", "readFrame",
                      m_szPath, (double)(read - start) * av_q2d(st->time_base), (double)dur * av_q2d(st->time_base));
            return true;
        }
    }
    return false;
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
    if (data == NULL || len <= 0) {
        return;
    }

    int64_t dts = decodeTime(pkt, st);
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : dts;
    if (dts == AV_NOPTS_VALUE) {
        dts = pts;
    }
    int64_t dur = 0;
    if (pkt->duration > 0) {
        dur = av_rescale_q(pkt->duration, st->time_base, AVRational{1, 1000000});
    } else {
        dur = (int64_t)(1000000.0 / getFrameRate());
    }
    int64_t offset = 0;
    if (pts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && pts > dts) {
        offset = av_rescale_q(pts - dts, st->time_base, AVRational{1, 1000000});
        if (offset > k_max_pts_offset_us) {
            offset = k_max_pts_offset_us;
        }
    }
    int64_t t;
    if (dts != AV_NOPTS_VALUE) {
        t = file_timeline_map(&m_Timeline, 0, av_rescale_q(dts, st->time_base, AVRational{1, 1000000}), offset,
                              dur);
    } else {
        // No time at all: one frame after the previous one.
        int64_t last = m_Timeline.last[0];
        t = file_timeline_map(&m_Timeline, 0, 0, 0, dur);
        if (last != ENC_NO_TIMESTAMP && t <= last + dur) {
            t = m_Timeline.last[0] = last + dur;
        }
    }
    int flags = (pkt->flags & AV_PKT_FLAG_KEY) ? MEDIA_FRAME_KEY : 0;

    bool rebuilt = false;
    if (is_avc(codec) && m_nNalLengthSize > 0) {
        if (m_nNalLengthSize == 4 && m_pVideoDecoder == NULL) {
            flags |= MEDIA_FRAME_LENGTH_PREFIXED;  // leaves as stored
        } else if (len >= m_nNalLengthSize) {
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
        // The decoder carries the media times through to its pictures, which
        // leave it in presentation order; the encoder makes no B-frames, so a
        // picture's presentation time becomes its decode time.
        AVPacket* dec = pkt;
        if (rebuilt) {
            // A view without a buffer reference: the decoder copies it.
            dec = m_pDecPacket;
            dec->data = data;
            dec->size = len;
            dec->duration = pkt->duration;
            dec->flags = pkt->flags;
        }
        dec->dts = t;
        dec->pts = t + offset;
        m_pVideoDecoder->decode(dec);
        if (rebuilt) {
            av_packet_unref(dec);
        }
        return;
    }
    passVideo(data, len, st, flags, t, (int32_t)offset);
}

int64_t CFileDemux::decodeTime(AVPacket* pkt, AVStream* st) {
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
    return dts;
}

void CFileDemux::emit(uint8_t* data, int len, int type, int flags, int samples, int64_t dts, int32_t offset) {
    if (m_pCallback == NULL || data == NULL || len <= 0) {
        return;
    }
    MEDIA_FRAME f;
    f.data = data;
    f.len = len;
    f.type = type;
    f.flags = flags;
    f.samples = samples;
    f.dts_us = dts;
    f.pts_offset_us = offset;
    m_pCallback(&f, m_pUserdata);
}

void CFileDemux::passVideo(uint8_t* data, int len, AVStream* st, int flags, int64_t dts, int32_t offset) {
    AVCodecParameters* par = st->codecpar;
    uint8_t* extra = par->extradata;
    int extraLen = par->extradata_size;
    if (is_avc(par->codec_id) && extra && extraLen >= k_min_extradata) {
        bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
        int lengthSize = (flags & MEDIA_FRAME_LENGTH_PREFIXED) ? 4 : 0;
        int type = file_demux_lead_nal_type(hevc, data, len, lengthSize);
        bool inBand = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        bool key = (flags & MEDIA_FRAME_KEY) != 0;
        if (!inBand && ((key && !m_bLastKey) || m_bFirstVideoFrame)) {
            // The block opens the key frame's access unit: receivers stamp the
            // whole unit with the block's times, so it carries the frame's.
            emit(extra, extraLen, MEDIA_TYPE_VIDEO, MEDIA_FRAME_PARAM_SETS, 0, dts, offset);
        }
        m_bLastKey = key;
        m_bFirstVideoFrame = false;
    }
    emit(data, len, MEDIA_TYPE_VIDEO, flags, 0, dts, offset);
}

void CFileDemux::deliverAudio(AVPacket* pkt, AVStream* st) {
    if (pkt->data == NULL || pkt->size <= 0) {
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
    int64_t dur = rate > 0 ? (int64_t)samples * 1000000 / rate : 0;
    int64_t when = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    int64_t t;
    if (when != AV_NOPTS_VALUE) {
        t = file_timeline_map(&m_Timeline, 1, av_rescale_q(when, st->time_base, AVRational{1, 1000000}), 0, dur);
    } else {
        int64_t last = m_Timeline.last[1];
        t = file_timeline_map(&m_Timeline, 1, 0, 0, dur);
        if (last != ENC_NO_TIMESTAMP && t < last + dur) {
            t = m_Timeline.last[1] = last + dur;
        }
    }

    if (m_pAudioEncoder) {
        if (m_pAudioDecoder) {
            pkt->dts = t;
            pkt->pts = t;
            m_pAudioDecoder->decode(pkt);
        }
        return;
    }
    emit(pkt->data, pkt->size, MEDIA_TYPE_AUDIO, 0, samples, t, 0);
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

    bool nothingRead = m_Timeline.last[0] == ENC_NO_TIMESTAMP && m_Timeline.last[1] == ENC_NO_TIMESTAMP;
    if (nothingRead) {
        m_Timeline.play_base = 0;
    }
    AVCodecParameters* par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
    if (bitrate < 1 && audio_passes_through(par, codec, sampleRate, channels)) {
        return true;
    }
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

    // An encoder with a delay (AAC's priming) hands out its first frame that
    // much ahead of its first input, which may lie at 0: the session starts
    // that much later, so that frame keeps a time of its own and the sound
    // stays with the pictures.
    const AVCodecContext* ctx = m_pAudioEncoder->getCodecContext();
    if (nothingRead && ctx != NULL && (ctx->codec->capabilities & AV_CODEC_CAP_DELAY) && ctx->initial_padding > 0 &&
        ctx->sample_rate > 0) {
        m_Timeline.play_base = av_rescale_rnd(ctx->initial_padding, 1000000, ctx->sample_rate, AV_ROUND_UP);
    }
    return true;
}

void CFileDemux::onVideoPicture(AVFrame* picture, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self == NULL || self->m_pVideoEncoder == NULL) {
        return;
    }
    int64_t ts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    self->m_pVideoEncoder->encode(picture, ts == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP : ts);
}

void CFileDemux::onAudioPcm(AVFrame* frame, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self && self->m_pAudioEncoder) {
        self->m_pAudioEncoder->encode(frame, frame->pts == AV_NOPTS_VALUE ? ENC_NO_TIMESTAMP : frame->pts);
    }
}

void CFileDemux::onVideoEncoded(uint8_t* data, int len, int param, int64_t ts, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self == NULL || self->m_pVideoEncoder == NULL) {
        return;
    }
    int codec = self->m_pVideoEncoder->getParams()->codec;
    int flags = param == 0 ? MEDIA_FRAME_PARAM_SETS : (video_frame_is_key(codec, data, len, 0) ? MEDIA_FRAME_KEY : 0);
    if (ts == ENC_NO_TIMESTAMP) {
        ts = self->m_Timeline.last[0] != ENC_NO_TIMESTAMP ? self->m_Timeline.last[0] : 0;
    }
    self->emit(data, len, MEDIA_TYPE_VIDEO, flags, 0, ts < 0 ? 0 : ts, 0);
}

void CFileDemux::onAudioEncoded(uint8_t* data, int len, int param, int64_t ts, void* userdata) {
    CFileDemux* self = (CFileDemux*)userdata;
    if (self == NULL) {
        return;
    }
    // Frames drained at the end come without a count; each still holds one
    // encoder frame.
    int samples = param;
    if (samples <= 0 && self->m_pAudioEncoder) {
        samples = self->m_pAudioEncoder->getFrameSize();
    }
    if (ts == ENC_NO_TIMESTAMP) {
        ts = self->m_Timeline.last[1] != ENC_NO_TIMESTAMP ? self->m_Timeline.last[1] : 0;
    }
    // An encoder's priming frame lies before the first input.
    self->emit(data, len, MEDIA_TYPE_AUDIO, 0, samples, ts < 0 ? 0 : ts, 0);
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

int CFileDemux::getVideoCodec() const {
    if (m_pFormatContext == NULL || m_nVideoIndex == -1) {
        return 0;
    }
    return avcodec_id_to_video_codec(m_pFormatContext->streams[m_nVideoIndex]->codecpar->codec_id);
}

int CFileDemux::getAudioCodec() const {
    if (m_pFormatContext == NULL || m_nAudioIndex == -1) {
        return 0;
    }
    return avcodec_id_to_audio_codec(m_pFormatContext->streams[m_nAudioIndex]->codecpar->codec_id);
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
