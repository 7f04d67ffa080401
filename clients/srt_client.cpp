/*
 * Connects to an SRT listener as a caller, reads MPEG-TS datagrams on a receive thread and feeds
 * them to a TS parser, which calls on_pes back on that same thread for each PES. on_pes extends
 * both 33-bit time stamps through one shared counter, then routes AAC to handle_aac and every
 * other stream type to handle_video. Both end in deliver, which calls the user callbacks under
 * m_cbLock. srt_stop clears those callbacks before it waits, so nothing reaches the owner
 * afterwards. m_params' lock guards the parameter sets and the AAC config that the getters read
 * from other threads.
 */
#include "clients/srt_client.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <srt/srt.h>
// srt.h drags in <syslog.h>, whose level macros would rename the log's own.
#undef LOG_DEBUG
#undef LOG_INFO

#include "base/log.h"
#include "base/media_types.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "clients/aac_headers.h"

namespace {

// Each blocking wait in open_socket and receive lasts at most this long before m_running is
// checked again, so a stop is noticed within about 200 ms.
const int kWaitSliceMs = 200;      // every wait of the receive thread
// Used only when the URL sets no connect time-out; open_socket adds a 2000 ms margin on top of it.
const int kDefaultConnectMs = 3000;  // libsrt's own connect time-out
// PES time stamps are 33 bits, so they wrap at this value.
const int64_t kWrap33 = (int64_t)1 << 33;

}  // namespace

// The audio defaults of 44100 Hz and 2 channels stand until the first ADTS header. m_lastTs = -1
// tells extend that no stamp has been seen yet.
CSrtClient::CSrtClient()
    : m_running(false),
      m_rxThread(0),
      m_videoKnown(false),
      m_audioKnown(false),
      m_lastTs(-1),
      m_lastVideoTs(0),
      m_hasAacConfig(false),
      m_videoCodec(0),
      m_audioCodec(0),
      m_sampleRate(44100),
      m_channels(2),
      m_notify(NULL),
      m_cbUser(NULL),
      m_video(NULL),
      m_audio(NULL),
      m_noDataLimit(10)
{
    memset(&m_url, 0, sizeof(m_url));
    m_urlText[0] = '\0';
    m_userName[0] = '\0';
    m_password[0] = '\0';
    memset(m_aacConfig, 0, sizeof(m_aacConfig));
    param_store_init(&m_params);
    m_cbLock = sys_os_create_mutex();
    ts_parser_init(&m_demux);
    ts_parser_set_cb(&m_demux, on_pes, this);
    // Counted by libsrt: the engine's own start-up and this one pair up.
    srt_startup();
}

CSrtClient::~CSrtClient()
{
    // Stopping first joins the receive thread, so it no longer uses the demuxer or the parameter
    // store when they are freed below.
    srt_stop();
    ts_parser_free(&m_demux);
    param_store_free(&m_params);
    sys_os_destroy_sem(m_cbLock);
    explicit_bzero(m_password, sizeof(m_password));
    explicit_bzero(m_url.passphrase, sizeof(m_url.passphrase));
    // Pairs with the srt_startup in the constructor.
    srt_cleanup();
}

void CSrtClient::set_notify_cb(SrtNotifyCB fn, void* user)
{
    sys_os_lock_mutex(m_cbLock);
    m_notify = fn;
    m_cbUser = user;
    sys_os_unlock_mutex(m_cbLock);
}

void CSrtClient::set_video_cb(SrtMediaCB fn)
{
    sys_os_lock_mutex(m_cbLock);
    m_video = fn;
    sys_os_unlock_mutex(m_cbLock);
}

void CSrtClient::set_audio_cb(SrtMediaCB fn)
{
    sys_os_lock_mutex(m_cbLock);
    m_audio = fn;
    sys_os_unlock_mutex(m_cbLock);
}

bool CSrtClient::srt_start(const char* url, const char* user, const char* pass)
{
    // Only one receive thread at a time; the slot is cleared by the thread itself as it exits.
    if (thread_slot_busy(&m_rxThread)) {
        return false;
    }
    SRT_URL parsed;
    if (!srt_url_parse(url, &parsed)) {
        return false;
    }
    m_url = parsed;
    // The local copy holds the passphrase too, so it is wiped once copied into m_url.
    explicit_bzero(&parsed, sizeof(parsed));
    snprintf(m_urlText, sizeof(m_urlText), "%s", url);
    // An empty or null user or password leaves the value from an earlier start in place.
    if (user != NULL && user[0] != '\0') {
        snprintf(m_userName, sizeof(m_userName), "%s", user);
    }
    if (pass != NULL && pass[0] != '\0') {
        snprintf(m_password, sizeof(m_password), "%s", pass);
    }
    char masked[512];
    url_mask_password(m_urlText, masked, sizeof(masked));
    log_print(LOG_INFO, "%s, url=%s, ip=%s, port=%d, streamid=%s\r\n", "srt_start", masked, m_url.host, m_url.port,
              m_url.streamid);

    // A new connection is a new stream: its PES, counters and clock.
    ts_parser_free(&m_demux);
    ts_parser_init(&m_demux);
    ts_parser_set_cb(&m_demux, on_pes, this);
    m_lastTs = -1;
    // Set before the thread starts, otherwise its loops could see false and exit at once; reset if
    // the thread cannot be created.
    m_running = true;
    if (!thread_slot_start(&m_rxThread, rx_thread_entry, this)) {
        m_running = false;
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "srt_start");
        return false;
    }
    return true;
}

void CSrtClient::srt_stop()
{
    // Clearing the callbacks under the lock waits out any callback in progress, so no callback
    // runs after this point, including the STOPPED event.
    sys_os_lock_mutex(m_cbLock);
    m_notify = NULL;
    m_cbUser = NULL;
    m_video = NULL;
    m_audio = NULL;
    sys_os_unlock_mutex(m_cbLock);
    m_running = false;
    thread_slot_wait(&m_rxThread);
    // Reset so the next connection reports SRT_EVT_VIDEO and SRT_EVT_AUDIO again.
    m_videoKnown = false;
    m_audioKnown = false;
}

void CSrtClient::notify(int event)
{
    // The lock is held across the callback, which is why callbacks must not call the setters or
    // srt_stop.
    sys_os_lock_mutex(m_cbLock);
    if (m_notify != NULL) {
        m_notify(event, m_cbUser);
    }
    sys_os_unlock_mutex(m_cbLock);
}

void* CSrtClient::rx_thread_entry(void* arg)
{
    ((CSrtClient*)arg)->rx_thread();
    return NULL;
}

// Creates, configures and connects the socket without blocking, so that a
// stop is seen within one wait slice. The socket (> 0) or -1.
int CSrtClient::open_socket(int* eid)
{
    *eid = -1;
    int sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) {
        log_print(LOG_ERROR, "%s, srt_create_socket failed. err=%s\r\n", "srt_connect", srt_getlasterror_str());
        return -1;
    }
    // Non-blocking in both directions, so srt_connect returns at once and the loop below polls the
    // state in slices.
    bool no = false;
    srt_setsockflag(sock, SRTO_RCVSYN, &no, sizeof(no));
    srt_setsockflag(sock, SRTO_SNDSYN, &no, sizeof(no));
    if (srt_setsockflag(sock, SRTO_STREAMID, m_url.streamid, (int)strlen(m_url.streamid)) < 0) {
        log_print(LOG_ERROR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", "srt_connect",
                  srt_getlasterror_str());
        srt_close(sock);
        return -1;
    }
    // The first option that fails skips the rest. A negative latency or key length, or a connect
    // time-out of 0, leaves libsrt's own setting.
    bool ok = true;
    if (m_url.latency_ms >= 0) {
        ok = ok && srt_setsockflag(sock, SRTO_LATENCY, &m_url.latency_ms, sizeof(int)) == 0;
    }
    if (m_url.conntimeo_ms > 0) {
        ok = ok && srt_setsockflag(sock, SRTO_CONNTIMEO, &m_url.conntimeo_ms, sizeof(int)) == 0;
    }
    if (m_url.passphrase[0] != '\0') {
        ok = ok && srt_setsockflag(sock, SRTO_PASSPHRASE, m_url.passphrase, (int)strlen(m_url.passphrase)) == 0;
    }
    if (m_url.pbkeylen >= 0) {
        ok = ok && srt_setsockflag(sock, SRTO_PBKEYLEN, &m_url.pbkeylen, sizeof(int)) == 0;
    }
    if (!ok) {
        log_print(LOG_ERROR, "%s, srt_setsockopt failure. err=%s\r\n", "srt_connect", srt_getlasterror_str());
        srt_close(sock);
        return -1;
    }

    HOST_ADDR_INFO ai;
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    int addr_len = 0;
    if (get_host_addr(m_url.host, HOST_ADDR_UDP, &ai) && (ai.hasV4 || ai.hasV6)) {
        // IPv4 is preferred when the host resolves to both families.
        if (ai.hasV4) {
            ai.addr4.sin_port = htons((uint16_t)m_url.port);
            memcpy(&ss, &ai.addr4, sizeof(ai.addr4));
            addr_len = sizeof(ai.addr4);
        } else {
            ai.addr6.sin6_port = htons((uint16_t)m_url.port);
            memcpy(&ss, &ai.addr6, sizeof(ai.addr6));
            addr_len = sizeof(ai.addr6);
        }
    } else {
        log_print(LOG_ERROR, "%s, invalid ip %s\r\n", "srt_connect", m_url.host);
        srt_close(sock);
        return -1;
    }

    int e = srt_epoll_create();
    // A connecting socket becomes writable or errors once the handshake ends.
    int modes = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    if (e < 0 || srt_epoll_add_usock(e, sock, &modes) < 0) {
        log_print(LOG_ERROR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n", "srt_connect", e,
                  sock, modes, srt_getlasterror_str());
        if (e >= 0) {
            srt_epoll_release(e);
        }
        srt_close(sock);
        return -1;
    }
    bool connected = false;
    if (srt_connect(sock, (sockaddr*)&ss, addr_len) != SRT_ERROR) {
        // libsrt gives up by itself after its connect time-out; the margin
        // only guards against a state change never being reported.
        int limit = (m_url.conntimeo_ms > 0 ? m_url.conntimeo_ms : kDefaultConnectMs) + 2000;
        uint32_t start = sys_os_get_ms();
        // The unsigned subtraction stays correct across a wrap of the millisecond counter.
        while (m_running && (int)(sys_os_get_ms() - start) < limit) {
            SRT_EPOLL_EVENT ev;
            srt_epoll_uwait(e, &ev, 1, kWaitSliceMs);
            SRT_SOCKSTATUS st = srt_getsockstate(sock);
            if (st == SRTS_CONNECTED) {
                connected = true;
                break;
            }
            if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
                break;
            }
        }
    }
    if (!connected) {
        // A stop also ends the wait unconnected; that case is not logged as a failure.
        if (m_running) {
            log_print(LOG_ERROR, "%s, srt_connect failure. ip=%s, port=%d, reason=%s\r\n", "srt_connect", m_url.host,
                      m_url.port, srt_rejectreason_str(srt_getrejectreason(sock)));
        }
        srt_epoll_release(e);
        srt_close(sock);
        return -1;
    }
    // Once connected, only readable data and errors are of interest.
    modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_update_usock(e, sock, &modes);
    *eid = e;
    return sock;
}

void CSrtClient::receive(int sock, int eid)
{
    uint8_t buf[1500];  // above the largest live payload (1456)
    uint32_t last_data = sys_os_get_ms();
    bool silent = false;
    while (m_running) {
        SRT_EPOLL_EVENT ev;
        int n = srt_epoll_uwait(eid, &ev, 1, kWaitSliceMs);
        // A time-out is just an idle slice; any other wait error ends the connection.
        if (n < 0 && srt_getlasterror(NULL) != SRT_ETIMEOUT) {
            log_print(LOG_ERROR, "%s, srt_epoll_wait failed. err=%d\r\n", "rx_thread", srt_getlasterror(NULL));
            break;
        }
        // Checked on every pass, so a closed peer is seen even when no event arrives.
        SRT_SOCKSTATUS st = srt_getsockstate(sock);
        if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
            log_print(LOG_INFO, "%s, connection closed, state %d\r\n", "rx_thread", (int)st);
            break;
        }
        if (n <= 0) {
            // With the default limit of 10, NODATA fires after 10000 ms without a datagram, and
            // only once until data resumes.
            if (!silent && (int)(sys_os_get_ms() - last_data) >= m_noDataLimit * 1000) {
                silent = true;
                notify(SRT_EVT_NODATA);
            }
            continue;
        }
        // Everything that is queued, one datagram after the other.
        while (m_running) {
            // In non-blocking mode SRT_EASYNCRCV means the queue is empty, which is the normal end
            // of the drain and is not logged.
            int r = srt_recvmsg(sock, (char*)buf, sizeof(buf));
            if (r < 0) {
                if (srt_getlasterror(NULL) != SRT_EASYNCRCV) {
                    log_print(LOG_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n", "rx_thread", sock, r,
                              srt_getlasterror_str());
                }
                break;
            }
            if (r == 0) {
                break;
            }
            last_data = sys_os_get_ms();
            if (silent) {
                silent = false;
                notify(SRT_EVT_RESUMED);
            }
            // The parser may call on_pes, and so the user callbacks, synchronously from here.
            ts_parser_input(&m_demux, buf, r);
        }
    }
}

void CSrtClient::rx_thread()
{
    notify(SRT_EVT_CONNECTING);
    int eid = -1;
    int sock = open_socket(&eid);
    // STOPPED is sent only after a connection succeeded; a failed connect ends with CONN_FAIL
    // alone.
    if (sock < 0) {
        notify(SRT_EVT_CONN_FAIL);
    } else {
        notify(SRT_EVT_CONNECTED);
        receive(sock, eid);
        srt_epoll_release(eid);
        srt_close(sock);
        notify(SRT_EVT_STOPPED);
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", "rx_thread");
    // Cleared last, so srt_start can start a new thread only once this one has finished.
    thread_slot_clear(&m_rxThread);
}

int64_t CSrtClient::extend(int64_t ts)
{
    // A negative value means the PES carried no stamp.
    if (ts < 0) {
        return SRT_NO_TS;
    }
    if (m_lastTs < 0) {
        m_lastTs = ts;
        return ts;
    }
    // The value of the 2^33 cycle that lies nearest to the last one.
    int64_t v = (m_lastTs - (m_lastTs % kWrap33)) + ts;
    if (v - m_lastTs > kWrap33 / 2) {
        v -= kWrap33;
    } else if (m_lastTs - v > kWrap33 / 2) {
        v += kWrap33;
    }
    // This covers a backward step before the first wrap. For example, last = 100 and ts = 2^33 -
    // 50 give -150 above, and this brings it back to 2^33 - 50.
    if (v < 0) {
        v += kWrap33;
    }
    m_lastTs = v;
    return v;
}

void CSrtClient::deliver(bool video, uint8_t* data, int len, int64_t pts, int64_t dts)
{
    sys_os_lock_mutex(m_cbLock);
    SrtMediaCB fn = video ? m_video : m_audio;
    // Zero-length data is dropped, as is the empty block of send_params when no sets are stored.
    if (fn != NULL && len > 0) {
        fn(data, (unsigned)len, pts, dts, m_cbUser);
    }
    sys_os_unlock_mutex(m_cbLock);
}

void CSrtClient::on_pes(uint8_t* data, int len, int stream_type, int64_t pts, int64_t dts, void* user)
{
    CSrtClient* c = (CSrtClient*)user;
    // pts is extended before dts and both share m_lastTs, so each moves the reference for the
    // other.
    pts = c->extend(pts);
    dts = c->extend(dts);
    if (stream_type == TS_STREAM_AAC) {
        c->handle_aac(data, len, pts);
    } else {
        c->handle_video(data, len, stream_type, pts, dts);
    }
}

void CSrtClient::handle_video(uint8_t* data, int len, int stream_type, int64_t pts, int64_t dts)
{
    // Any stream type other than H.264 and H.265 is handed on as MPEG-4 Part 2 without filtering.
    int codec = stream_type == TS_STREAM_H264 ? VIDEO_CODEC_H264
                : stream_type == TS_STREAM_H265 ? VIDEO_CODEC_H265
                                                : VIDEO_CODEC_MP4;
    m_videoCodec = codec;
    if (codec != VIDEO_CODEC_MP4) {
        sys_os_lock_mutex(m_params.lock);
        // The filter works on the data in place, may store parameter sets in m_params, and returns
        // the new length.
        len = annexb_filter_au(data, len, codec, &m_params.ps, NULL);
        sys_os_unlock_mutex(m_params.lock);
    }
    if (!m_videoKnown) {
        m_videoKnown = true;
        notify(SRT_EVT_VIDEO);
    }
    // Only a present pts updates the stamp used for parameter blocks; it starts at 0.
    if (pts >= 0) {
        m_lastVideoTs = pts;
    }
    deliver(true, data, len, pts, dts);
}

void CSrtClient::handle_aac(uint8_t* data, int len, int64_t pts)
{
    // A PES usually carries several ADTS frames (ffmpeg writes up to 8):
    // each raw frame goes on alone, stamped 1024 samples after the previous.
    int64_t samples = 0;
    int at = 0;
    while (at < len) {
        ADTS_HEADER h;
        // A bad header or a frame longer than the rest drops the remainder of the PES; frames
        // before it have already been delivered.
        if (!adts_parse_header(data + at, len - at, &h) || h.frame_length > len - at) {
            log_print(LOG_DEBUG, "%s, bad ADTS frame at %d of %d dropped\r\n", "srt_aac_rx", at, len);
            return;
        }
        // The AudioSpecificConfig is rebuilt whenever the sample rate or channel count changes.
        if (!m_audioKnown || m_sampleRate != h.sample_rate || m_channels != aac_channel_count(h.channels)) {
            m_sampleRate = h.sample_rate;
            m_channels = aac_channel_count(h.channels);
            m_audioCodec = AUDIO_CODEC_AAC;
            sys_os_lock_mutex(m_params.lock);
            adts_to_asc(&h, m_aacConfig);
            m_hasAacConfig = true;
            sys_os_unlock_mutex(m_params.lock);
        }
        if (!m_audioKnown) {
            m_audioKnown = true;
            notify(SRT_EVT_AUDIO);
        }
        // Example: pts 90000 at 48000 Hz, second frame with samples = 1024 gives 90000 + 1024 *
        // 90000 / 48000 = 91920.
        int64_t ts = pts >= 0 ? pts + samples * 90000 / h.sample_rate : SRT_NO_TS;
        deliver(false, data + at + h.header_length, h.frame_length - h.header_length, ts, ts);
        samples += (int64_t)AAC_SAMPLES_PER_FRAME * h.raw_blocks;
        at += h.frame_length;
    }
}

bool CSrtClient::get_aac_config(uint8_t config[2])
{
    sys_os_lock_mutex(m_params.lock);
    bool ok = m_hasAacConfig;
    if (ok) {
        // Exactly two bytes are copied; the caller's buffer must hold them.
        memcpy(config, m_aacConfig, 2);
    }
    sys_os_unlock_mutex(m_params.lock);
    return ok;
}

bool CSrtClient::get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len)
{
    return param_store_get(&m_params, NULL, NULL, sps, sps_len, pps, pps_len);
}

bool CSrtClient::get_h265_params(uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps,
                                 int* pps_len)
{
    return param_store_get(&m_params, vps, vps_len, sps, sps_len, pps, pps_len);
}

void CSrtClient::send_params(int codec)
{
    // Room for three sets (VPS, SPS, PPS), each with a 4-byte start code.
    uint8_t block[3 * (PARAM_SET_MAX + 4)];
    int n = param_store_block(&m_params, codec, block, sizeof(block));
    int64_t ts = m_lastVideoTs.load();
    deliver(true, block, n, ts, ts);
}

void CSrtClient::send_h264_params()
{
    send_params(VIDEO_CODEC_H264);
}

void CSrtClient::send_h265_params()
{
    send_params(VIDEO_CODEC_H265);
}
