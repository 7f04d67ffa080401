#include "pusher/channel_srt.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <srt/srt.h>
// srt.h drags in <syslog.h>, whose LOG_DEBUG/LOG_INFO macros would rename
// the log levels below.
#undef LOG_DEBUG
#undef LOG_INFO

#include "base/log.h"
#include "base/net_util.h"
#include "base/srt_url.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/nal_length.h"
#include "media/nal_util.h"
#include "pusher/ts_mux.h"

namespace {

enum {
    CC_PAT = 0,
    CC_PMT = 1,
    CC_VIDEO = 2,
    CC_AUDIO = 3,
};

const int SRT_BUFFER_BYTES = 2097152;
const int DRAIN_POLLS = 100;  // at most 1 s of waiting at close
const int DRAIN_STEP_US = 10000;
const int DRAIN_MAX_LATENCY_MS = 1000;
const int DRAIN_MARGIN_MS = 50;
const int CONNECT_STEP_US = 20000;
const int64_t TABLES_EVERY_US = 2000000;
// Receivers want a PCR at least every 100 ms (ISO/IEC 13818-1 2.7.2).
const int64_t PCR_EVERY_US = 100000;
// Each datagram waits at most this long for room in the sender's buffer, a
// whole frame at most SEND_TIMEOUT_US.
const int SNDTIMEO_MS = 1000;
const int64_t SEND_TIMEOUT_US = 10000000;

// Access unit delimiters (H.264 7.3.2.4 with primary_pic_type 7, H.265
// 7.3.2.5 with pic_type 2): TS receivers find access units by them.
const uint8_t AUD_H264[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
const uint8_t AUD_H265[7] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

}  // namespace

bool srt_parse_destination(const char* url, SRT_URL* out, char* why, int why_size)
{
    if (!srt_url_parse(url, out, why, why_size)) {
        return false;
    }
    if (out->streamid[0] == '\0') {
        srt_url_forget(out);
        snprintf(why, why_size, "no streamid= parameter");
        return false;
    }
    return true;
}

CSrtChannel::CSrtChannel()
    : m_nSock(-1),
      m_bDead(false),
      m_pMutex(sys_os_create_mutex()),
      m_nSession(0),
      m_nTablesUs(0),
      m_nLastPcrT(INT64_MIN),
      m_nFrameDeadline(0),
      m_nParamSetsLen(0)
{
    memset(&m_Format, 0, sizeof(m_Format));
    memset(m_cc, 0, sizeof(m_cc));
    m_szDest[0] = '\0';
}

CSrtChannel::~CSrtChannel()
{
    close();
    sys_os_destroy_sem(m_pMutex);
}

bool CSrtChannel::canCarry(const MEDIA_FORMAT* f, char* why, int size) const
{
    if (media_format_video(f) && ts_mux_video_stream_type(f->video_codec) == 0) {
        snprintf(why, size, "SRT (MPEG-TS) carries H.264, H.265 or MPEG-4 video, not codec %d", f->video_codec);
        return false;
    }
    if (media_format_audio(f) && ts_mux_audio_stream_type(f->audio_codec) == 0) {
        snprintf(why, size, "SRT (MPEG-TS) carries AAC audio, not codec %d", f->audio_codec);
        return false;
    }
    return true;
}

bool CSrtChannel::acceptsUrl(const char* url, char* why, int size) const
{
    SRT_URL u;
    bool ok = srt_parse_destination(url, &u, why, size);
    srt_url_forget(&u);
    return ok;
}

static void set_int(SRTSOCKET s, SRT_SOCKOPT opt, int v)
{
    srt_setsockopt(s, 0, opt, &v, sizeof(v));
}

bool CSrtChannel::open(const MEDIA_CHANNEL_PARAMS* params)
{
    close();
    m_bDead.store(false);
    m_nSession = params->session;
    m_Format = *params->format;
    memset(m_cc, 0, sizeof(m_cc));
    m_nLastPcrT = INT64_MIN;
    m_nParamSetsLen = 0;
    url_mask_password(params->url, m_szDest, sizeof(m_szDest));

    SRT_URL u;
    char why[160];
    if (!srt_parse_destination(params->url, &u, why, sizeof(why))) {
        log_print(LOG_ERROR, "%s, pusher %d: unusable destination %s: %s\r\n", "media_srt_channel_open", m_nSession,
                  m_szDest, why);
        return false;
    }

    SRTSOCKET sock = srt_create_socket();
    if (sock < 0) {
        log_print(LOG_ERROR, "%s, srt_create_socket failed. err=%s\r\n", "media_srt_channel_open",
                  srt_getlasterror_str());
        return false;
    }
    if (srt_setsockopt(sock, 0, SRTO_STREAMID, u.streamid, (int)strlen(u.streamid)) < 0) {
        log_print(LOG_ERROR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", "media_srt_channel_open",
                  srt_getlasterror_str());
        srt_close(sock);
        return false;
    }
    if (u.passphrase[0] != '\0') {
        if (u.pbkeylen >= 0) {
            set_int(sock, SRTO_PBKEYLEN, u.pbkeylen);
        }
        if (srt_setsockopt(sock, 0, SRTO_PASSPHRASE, u.passphrase, (int)strlen(u.passphrase)) < 0) {
            log_print(LOG_ERROR, "%s, pusher %d: the passphrase was refused: %s\r\n", "media_srt_channel_open",
                      m_nSession, srt_getlasterror_str());
            srt_close(sock);
            return false;
        }
    }
    srt_url_forget(&u);
    if (u.latency_ms >= 0) {
        set_int(sock, SRTO_LATENCY, u.latency_ms);
    }
    if (u.conntimeo_ms >= 0) {
        set_int(sock, SRTO_CONNTIMEO, u.conntimeo_ms);
    }
    set_int(sock, SRTO_SNDBUF, SRT_BUFFER_BYTES);
    set_int(sock, SRTO_RCVBUF, SRT_BUFFER_BYTES);
    set_int(sock, SRTO_UDP_SNDBUF, SRT_BUFFER_BYTES);
    set_int(sock, SRTO_UDP_RCVBUF, SRT_BUFFER_BYTES);
    // One datagram of seven TS packets fills exactly one SRT packet.
    set_int(sock, SRTO_PAYLOADSIZE, TS_MUX_DATAGRAM_SIZE);
    set_int(sock, SRTO_SNDTIMEO, SNDTIMEO_MS);
    // The connect runs in the background while this thread watches the stop.
    set_int(sock, SRTO_RCVSYN, 0);

    HOST_ADDR_INFO info;
    memset(&info, 0, sizeof(info));
    if (!get_host_addr(u.host, HOST_ADDR_UDP, &info) || (!info.hasV4 && !info.hasV6)) {
        log_print(LOG_ERROR, "%s, pusher %d: cannot resolve %s\r\n", "media_srt_channel_open", m_nSession, u.host);
        srt_close(sock);
        return false;
    }
    int rc;
    if (info.hasV6) {
        sockaddr_in6 a6 = info.addr6;
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons((uint16_t)u.port);
        rc = srt_connect(sock, reinterpret_cast<const sockaddr*>(&a6), sizeof(a6));
    } else {
        sockaddr_in a4 = info.addr4;
        a4.sin_family = AF_INET;
        a4.sin_port = htons((uint16_t)u.port);
        rc = srt_connect(sock, reinterpret_cast<const sockaddr*>(&a4), sizeof(a4));
    }
    m_nSock.store(sock);
    SRT_SOCKSTATUS st = srt_getsockstate(sock);
    while (rc != SRT_ERROR && st == SRTS_CONNECTING) {
        if (params->stop != NULL && stop_event_wait_for(params->stop, CONNECT_STEP_US)) {
            close();
            return false;
        }
        st = srt_getsockstate(sock);
    }
    if (rc == SRT_ERROR || st != SRTS_CONNECTED) {
        int reason = srt_getrejectreason(sock);
        const char* cause = reason == SRT_REJ_BADSECRET ? "wrong passphrase"
                            : reason == SRT_REJ_UNSECURE ? "the listener wants a passphrase"
                            : reason == SRT_REJ_TIMEOUT || reason == SRT_REJ_UNKNOWN ? "no answer (timed out)"
                                                                                       : srt_rejectreason_str(reason);
        log_print(LOG_ERROR, "%s, pusher %d: srt_connect failure. ip=%s, port=%d: %s\r\n", "media_srt_channel_open",
                  m_nSession, u.host, u.port, cause);
        close();
        return false;
    }
    set_int(sock, SRTO_RCVSYN, 1);

    m_nTablesUs = INT64_MIN / 2;  // due at once
    sendTablesIfDue();
    return true;
}

void CSrtChannel::abort()
{
    m_bDead.store(true);
    // A blocked srt_sendmsg returns once its socket is closed; close() then
    // finds nothing left to do.
    int sock = m_nSock.exchange(-1);
    if (sock >= 0) {
        srt_close(sock);
    }
}

void CSrtChannel::close()
{
    int sock = m_nSock.exchange(-1);
    if (sock < 0) {
        return;
    }
    if (!m_bDead.load()) {
        // In live mode srt_close discards whatever is still unacknowledged,
        // which would cut off the last frames. Let a working connection drain
        // first, for a bounded time.
        for (int i = 0; i < DRAIN_POLLS && srt_getsockstate(sock) == SRTS_CONNECTED && !m_bDead.load(); i++) {
            size_t blocks = 0;
            if (srt_getsndbuffer(sock, &blocks, NULL) != 0 || blocks == 0) {
                break;
            }
            usleep(DRAIN_STEP_US);
        }
        // The receiver holds acknowledged packets for its latency before it
        // delivers them, and drops them if the connection closes meanwhile.
        if (srt_getsockstate(sock) == SRTS_CONNECTED && !m_bDead.load()) {
            int latency_ms = 0;
            int len = sizeof(latency_ms);
            if (srt_getsockflag(sock, SRTO_PEERLATENCY, &latency_ms, &len) == 0 && latency_ms > 0) {
                if (latency_ms > DRAIN_MAX_LATENCY_MS) {
                    latency_ms = DRAIN_MAX_LATENCY_MS;
                }
                for (int waited = 0; waited < latency_ms + DRAIN_MARGIN_MS && !m_bDead.load();
                     waited += DRAIN_STEP_US / 1000) {
                    usleep(DRAIN_STEP_US);
                }
            }
        }
    }
    srt_close(sock);
}

void CSrtChannel::fail(const char* caller)
{
    if (!m_bDead.exchange(true)) {
        log_print(LOG_ERROR, "%s, pusher %d: %s: srt_sendmsg: %s\r\n", caller, m_nSession, m_szDest,
                  srt_getlasterror_str());
    }
}

int CSrtChannel::sendDatagram(const uint8_t* buf, int len, void* user)
{
    CSrtChannel* self = static_cast<CSrtChannel*>(user);
    for (;;) {
        int sock = self->m_nSock.load();
        if (sock < 0 || self->m_bDead.load()) {
            return -1;
        }
        // Every datagram goes out without time-to-live and in order.
        if (srt_sendmsg(sock, reinterpret_cast<const char*>(buf), len, -1, 1) >= 0) {
            return 0;
        }
        // A full sender buffer (a receiver that stopped taking) is waited for
        // up to the frame's deadline; anything else is a failed connection.
        int err = srt_getlasterror(NULL);
        if ((err != SRT_EASYNCSND && err != SRT_ETIMEOUT) || sys_os_get_us() > self->m_nFrameDeadline) {
            return -1;
        }
    }
}

int CSrtChannel::sendTable(const uint8_t* pkt)
{
    int sock = m_nSock.load();
    if (sock < 0) {
        return -1;
    }
    int n = srt_sendmsg(sock, reinterpret_cast<const char*>(pkt), TS_MUX_PACKET_SIZE, -1, 1);
    return n == TS_MUX_PACKET_SIZE ? 0 : -1;
}

void CSrtChannel::sendTablesIfDue()
{
    int64_t now = sys_os_get_us();
    if (now - m_nTablesUs < TABLES_EVERY_US) {
        return;
    }
    m_nTablesUs = now;
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    ts_mux_build_pat(pkt, &m_cc[CC_PAT]);
    sendTable(pkt);
    int media = (media_format_video(&m_Format) ? TS_MUX_HAS_VIDEO : 0) |
                (media_format_audio(&m_Format) ? TS_MUX_HAS_AUDIO : 0);
    if (ts_mux_build_pmt(pkt, &m_cc[CC_PMT], media, m_Format.video_codec, m_Format.audio_codec) > 0) {
        sendTable(pkt);
    }
}

int CSrtChannel::sendVideo(PUSHER_FRAME* f)
{
    sys_os_lock_mutex(m_pMutex);
    int ret = sendVideoLocked(f);
    sys_os_unlock_mutex(m_pMutex);
    return ret;
}

int CSrtChannel::sendAudio(PUSHER_FRAME* f)
{
    sys_os_lock_mutex(m_pMutex);
    int ret = sendAudioLocked(f);
    sys_os_unlock_mutex(m_pMutex);
    return ret;
}

int CSrtChannel::sendVideoLocked(PUSHER_FRAME* f)
{
    if (m_bDead.load() || m_nSock.load() < 0) {
        return -1;
    }
    if (f->data == NULL || f->len <= 0) {
        return 0;
    }
    int codec = m_Format.video_codec;
    bool avc = codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
    if (f->flags & MEDIA_FRAME_PARAM_SETS) {
        // Kept for the PES of the picture it belongs to: a receiver that
        // starts there finds the sets and the picture in one access unit.
        if (f->len <= (int)sizeof(m_ParamSets)) {
            memcpy(m_ParamSets, f->data, f->len);
            m_nParamSetsLen = f->len;
        }
        return 0;
    }
    sendTablesIfDue();
    if (f->flags & MEDIA_FRAME_LENGTH_PREFIXED) {
        // The lengths are known: each becomes a 4-byte start code in place.
        nal_length_convert_inplace(f->data, f->len, 4);
    }

    TS_MUX_PIECE pieces[4];
    int n = 0;
    uint8_t head[TS_MUX_PES_HEADER_PTS_DTS];
    int64_t offset_90k = (int64_t)f->pts_offset_us * 9 / 100;
    // Video PES packets may leave their length open (ISO/IEC 13818-1 2.4.3.7).
    int hlen = ts_mux_build_pes_header(head, TS_MUX_VIDEO_STREAM_ID, 0, ts_mux_dts_90k(f->dts_us), offset_90k);
    pieces[n++] = {head, hlen};
    if (avc) {
        bool hevc = codec == VIDEO_CODEC_H265;
        NAL_ITER it;
        NAL_UNIT u;
        nal_iter_init(&it, f->data, f->len, 0);
        bool has_aud = nal_iter_next(&it, &u) && nal_unit_type(hevc, u.data) == (hevc ? 35 : 9);
        if (!has_aud) {
            pieces[n++] = hevc ? TS_MUX_PIECE{AUD_H265, (int)sizeof(AUD_H265)}
                               : TS_MUX_PIECE{AUD_H264, (int)sizeof(AUD_H264)};
        }
    }
    if (m_nParamSetsLen > 0) {
        pieces[n++] = {m_ParamSets, m_nParamSetsLen};
    }
    pieces[n++] = {f->data, f->len};

    TS_MUX_FIRST first;
    first.pcr_90k = (int64_t)ts_mux_pcr_90k(f->dts_us);
    first.random_access = (f->flags & MEDIA_FRAME_KEY) != 0;
    m_nLastPcrT = f->dts_us;
    m_nFrameDeadline = sys_os_get_us() + SEND_TIMEOUT_US;
    int ret = ts_mux_packetize_pieces(TS_MUX_VIDEO_PID, &m_cc[CC_VIDEO], pieces, n, &first, sendDatagram, this);
    m_nParamSetsLen = 0;
    if (ret < 0) {
        fail("srt_send_video");
        return -1;
    }
    return 0;
}

int CSrtChannel::sendAudioLocked(PUSHER_FRAME* f)
{
    if (m_bDead.load() || m_nSock.load() < 0) {
        return -1;
    }
    if (f->data == NULL || f->len <= 0) {
        return 0;
    }
    bool video = media_format_video(&m_Format);
    m_nFrameDeadline = sys_os_get_us() + SEND_TIMEOUT_US;
    if (!video) {
        // With video the video sender alone repeats the tables.
        sendTablesIfDue();
    } else if (m_nLastPcrT != INT64_MIN && f->dts_us - m_nLastPcrT > PCR_EVERY_US) {
        // Video too sparse to carry the clock (a low frame rate): a PCR of
        // its own on the PCR PID.
        uint8_t pkt[TS_MUX_PACKET_SIZE];
        ts_mux_build_pcr_packet(pkt, TS_MUX_VIDEO_PID, m_cc[CC_VIDEO], (int64_t)ts_mux_pcr_90k(f->dts_us));
        if (sendDatagram(pkt, TS_MUX_PACKET_SIZE, this) < 0) {
            fail("srt_send_audio");
            return -1;
        }
        m_nLastPcrT = f->dts_us;
    }

    uint8_t head[TS_MUX_PES_HEADER_PTS + TS_MUX_ADTS_HEADER_SIZE];
    int adts_len = 0;
    if (!ts_mux_has_adts(f->data, f->len)) {
        adts_len = ts_mux_build_adts(head + TS_MUX_PES_HEADER_PTS, f->len, m_Format.samplerate, m_Format.channels);
        if (adts_len < 0) {
            // Not expressible in ADTS; the frame is dropped, the connection is fine.
            log_print(LOG_ERROR, "%s, AAC frame too large. len=%d\r\n", "srt_send_audio", f->len);
            return 0;
        }
    }
    // PES_packet_length counts the 8 header bytes behind it and the payload.
    int pes_length = adts_len + f->len + 8;
    if (pes_length > 0xFFFF) {
        log_print(LOG_ERROR, "%s, AAC frame too large. len=%d\r\n", "srt_send_audio", f->len);
        return 0;
    }
    ts_mux_build_pes_header(head, TS_MUX_AUDIO_STREAM_ID, pes_length, ts_mux_dts_90k(f->dts_us), 0);
    TS_MUX_PIECE pieces[2] = {{head, TS_MUX_PES_HEADER_PTS + adts_len}, {f->data, f->len}};
    TS_MUX_FIRST first;
    first.pcr_90k = video ? -1 : (int64_t)ts_mux_pcr_90k(f->dts_us);
    first.random_access = true;  // every AAC frame can be decoded on its own
    if (!video) {
        m_nLastPcrT = f->dts_us;
    }
    if (ts_mux_packetize_pieces(TS_MUX_AUDIO_PID, &m_cc[CC_AUDIO], pieces, 2, &first, sendDatagram, this) < 0) {
        fail("srt_send_audio");
        return -1;
    }
    return 0;
}
