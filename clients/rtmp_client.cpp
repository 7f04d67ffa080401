/*
 * Plays an RTMP stream with librtmp on a receive thread and passes its media to callbacks.
 * rtmp_start saves the URL and starts rx_thread, which connects, sends events through notify, and
 * loops in read_loop until m_running drops or the connection ends. Packets go through
 * handle_message to the video, audio, metadata and aggregate handlers; they parse FLV tags, keep
 * parameter sets and the AAC config under m_params.lock, turn pictures into Annex B, and pass data
 * to deliver. Callbacks are swapped and called under m_cbLock. rtmp_stop wakes the thread by
 * shutting down m_wakeFd, a duplicate of the socket guarded by m_sockLock, then waits for it.
 */
#include "clients/rtmp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <librtmp/rtmp.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "clients/aac_headers.h"
#include "clients/flv_parse.h"

namespace {

const int kConnectTimeoutMs = 10000;
const int kSendTimeoutMs = 10000;
// Longest single poll wait, so m_running and the no-data limit are checked again at least once a
// second.
const int kPollSliceMs = 1000;

const char* const kSchemes[] = {"rtmp://", "rtmpt://", "rtmps://", "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://"};

bool rtmp_scheme(const char* url)
{
    for (const char* s : kSchemes) {
        if (strncasecmp(url, s, strlen(s)) == 0) {
            return true;
        }
    }
    return false;
}

// librtmp sets up its TLS context lazily in RTMP_Init, without a lock: do
// it once before any receive thread can race on it.
pthread_once_t g_rtmp_once = PTHREAD_ONCE_INIT;

// A throwaway handle is allocated and freed only to run RTMP_Init's one-time setup.
void rtmp_global_init()
{
    RTMP* r = RTMP_Alloc();
    if (r != NULL) {
        RTMP_Init(r);
        RTMP_Free(r);
    }
}

// Abort test for tcp_connect_abortable; arg is m_running, so rtmp_stop ends a pending connect.
bool still_running(void* arg)
{
    return ((std::atomic<bool>*)arg)->load();
}

// Send waits are fixed at 10 s; receive waits take recv_s seconds, the no-data limit.
void set_timeouts(int fd, int recv_s)
{
    timeval tv;
    tv.tv_sec = kSendTimeoutMs / 1000;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    tv.tv_sec = recv_s;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Lengths must match exactly, so "widthx" never matches "width"; exact picks a byte compare over a
// case-insensitive one.
bool name_is(const FLV_SCRIPT_PROP* prop, const char* want, bool exact)
{
    size_t n = strlen(want);
    if (prop->name_len != (int)n) {
        return false;
    }
    return exact ? memcmp(prop->name, want, n) == 0 : strncasecmp(prop->name, want, n) == 0;
}

// Truncates toward zero and caps: 1920.7 gives 1920, 1e9 with hi 16384 gives 16384, and NaN or -5
// gives 0.
int clamp_int(double v, int hi)
{
    if (!(v > 0)) {  // NaN and negatives too
        return 0;
    }
    return v > hi ? hi : (int)v;
}

}  // namespace

// m_noDataLimit is in seconds, used for socket timeouts and multiplied by 1000 against the
// millisecond clock in read_loop; 44100 Hz stereo stand until a stream says otherwise.
CRtmpClient::CRtmpClient()
    : m_running(false),
      m_rxThread(0),
      m_videoKnown(false),
      m_audioKnown(false),
      m_wakeFd(-1),
      m_aacConfigLen(0),
      m_lengthSize(4),
      m_lastVideoTs(0),
      m_videoCodec(0),
      m_width(0),
      m_height(0),
      m_framerate(0),
      m_audioCodec(0),
      m_sampleRate(44100),
      m_channels(2),
      m_notify(NULL),
      m_cbUser(NULL),
      m_video(NULL),
      m_audio(NULL),
      m_noDataLimit(10)
{
    m_url[0] = '\0';
    m_urlBuf[0] = '\0';
    m_userName[0] = '\0';
    m_password[0] = '\0';
    memset(m_aacConfig, 0, sizeof(m_aacConfig));
    m_sockLock = sys_os_create_mutex();
    param_store_init(&m_params);
    m_cbLock = sys_os_create_mutex();
}

CRtmpClient::~CRtmpClient()
{
    // Joins the receive thread before the locks and parameter store it uses are destroyed.
    rtmp_stop();
    sys_os_destroy_sem(m_sockLock);
    param_store_free(&m_params);
    sys_os_destroy_sem(m_cbLock);
    explicit_bzero(m_url, sizeof(m_url));
    explicit_bzero(m_urlBuf, sizeof(m_urlBuf));
    explicit_bzero(m_password, sizeof(m_password));
}

void CRtmpClient::set_notify_cb(RtmpNotifyCB fn, void* user)
{
    // Function and user pointer change together, so notify and deliver never pair a new function
    // with an old user.
    sys_os_lock_mutex(m_cbLock);
    m_notify = fn;
    m_cbUser = user;
    sys_os_unlock_mutex(m_cbLock);
}

void CRtmpClient::set_video_cb(RtmpMediaCB fn)
{
    sys_os_lock_mutex(m_cbLock);
    m_video = fn;
    sys_os_unlock_mutex(m_cbLock);
}

void CRtmpClient::set_audio_cb(RtmpMediaCB fn)
{
    sys_os_lock_mutex(m_cbLock);
    m_audio = fn;
    sys_os_unlock_mutex(m_cbLock);
}

bool CRtmpClient::rtmp_start(const char* url, const char* user, const char* pass)
{
    // Refused while the thread slot is still busy; an overlong URL is refused rather than cut
    // short.
    if (url == NULL || !rtmp_scheme(url) || strlen(url) >= sizeof(m_url) || thread_slot_busy(&m_rxThread)) {
        return false;
    }
    // Runs the librtmp setup once per process before any receive thread exists.
    pthread_once(&g_rtmp_once, rtmp_global_init);
    snprintf(m_url, sizeof(m_url), "%s", url);
    if (user != NULL && user[0] != '\0') {
        snprintf(m_userName, sizeof(m_userName), "%s", user);
    }
    if (pass != NULL && pass[0] != '\0') {
        snprintf(m_password, sizeof(m_password), "%s", pass);
    }
    // Set before the thread starts so its first loop test sees it; cleared again if the start
    // fails.
    m_running = true;
    if (!thread_slot_start(&m_rxThread, rx_thread_entry, this)) {
        m_running = false;
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "rtmp_start");
        return false;
    }
    return true;
}

void CRtmpClient::rtmp_stop()
{
    // Callbacks are cleared first: deliver and notify take the same lock, so no callback starts
    // after this point even while the thread is still ending.
    sys_os_lock_mutex(m_cbLock);
    m_notify = NULL;
    m_cbUser = NULL;
    m_video = NULL;
    m_audio = NULL;
    sys_os_unlock_mutex(m_cbLock);
    // Cleared before the shutdown so a set_wake_fd that runs afterwards sees it and shuts its own
    // descriptor down.
    m_running = false;
    sys_os_lock_mutex(m_sockLock);
    if (m_wakeFd >= 0) {
        // Shutting down the duplicate ends the shared connection, so a blocked poll, read or
        // handshake returns at once.
        shutdown(m_wakeFd, SHUT_RDWR);
    }
    sys_os_unlock_mutex(m_sockLock);
    thread_slot_wait(&m_rxThread);
    // Reset so the next start reports RTMP_EVT_VIDEO and RTMP_EVT_AUDIO again.
    m_videoKnown = false;
    m_audioKnown = false;
}

void CRtmpClient::notify(int event)
{
    sys_os_lock_mutex(m_cbLock);
    if (m_notify != NULL) {
        // Called under m_cbLock, so rtmp_stop cannot clear the callbacks while one is running.
        m_notify(event, m_cbUser);
    }
    sys_os_unlock_mutex(m_cbLock);
}

void CRtmpClient::deliver(bool video, uint8_t* data, int len, uint32_t ts, int32_t cts)
{
    sys_os_lock_mutex(m_cbLock);
    RtmpMediaCB fn = video ? m_video : m_audio;
    if (fn != NULL && len > 0) {
        // Zero-length data is never delivered, so a failed param_store_block result of 0 or less
        // yields no callback.
        fn(data, (unsigned)len, ts, cts, m_cbUser);
    }
    sys_os_unlock_mutex(m_cbLock);
}

// Publishes a descriptor of the connection for stop to shut down; false
// (and nothing kept) when a stop came first.
bool CRtmpClient::set_wake_fd(int fd)
{
    // A duplicate refers to the same connection: shutdown on it wakes librtmp's reads, while
    // closing it leaves librtmp's own descriptor open.
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    sys_os_lock_mutex(m_sockLock);
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
    m_wakeFd = dup_fd;
    bool running = m_running;
    // A stop that came before the publish cannot see this descriptor, so it is shut down here and
    // the connection fails.
    if (!running && dup_fd >= 0) {
        shutdown(dup_fd, SHUT_RDWR);
    }
    sys_os_unlock_mutex(m_sockLock);
    return dup_fd >= 0 && running;
}

void CRtmpClient::close_wake_fd()
{
    sys_os_lock_mutex(m_sockLock);
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = -1;
    }
    sys_os_unlock_mutex(m_sockLock);
}

// TCP connect done here (IPv4 preferred, else IPv6; librtmp's own connect
// knows only IPv4 and cannot be interrupted), then librtmp's TLS, tunnel and
// RTMP handshakes on that socket.
bool CRtmpClient::connect_socket(RTMP* r)
{
    // With a SOCKS proxy librtmp connects and handshakes itself; Link.timeout is in seconds like
    // the no-data limit.
    if (r->Link.socksport) {
        // Through a SOCKS proxy: librtmp's own connect.
        r->Link.timeout = m_noDataLimit;
        if (!RTMP_Connect(r, NULL)) {
            return false;
        }
        set_timeouts(RTMP_Socket(r), m_noDataLimit);
        return set_wake_fd(RTMP_Socket(r));
    }
    char host[256];
    // The host name is not NUL-terminated in librtmp's link, so it is copied into a terminated
    // buffer of at most 255 bytes.
    int n = r->Link.hostname.av_len;
    if (n <= 0 || n >= (int)sizeof(host)) {
        return false;
    }
    memcpy(host, r->Link.hostname.av_val, n);
    host[n] = '\0';
    HOST_ADDR_INFO ai;
    if (!get_host_addr(host, HOST_ADDR_TCP, &ai) || (!ai.hasV4 && !ai.hasV6)) {
        log_print(LOG_ERROR, "%s, cannot resolve %s\r\n", "rtmp_connect", host);
        return false;
    }
    const sockaddr* addr;
    // The first IPv4 result wins; IPv6 is used only when the name has no IPv4 address.
    if (ai.hasV4) {
        ai.addr4.sin_port = htons(r->Link.port);
        addr = (const sockaddr*)&ai.addr4;
    } else {
        ai.addr6.sin6_port = htons(r->Link.port);
        addr = (const sockaddr*)&ai.addr6;
    }
    // Gives up when the 10 s limit passes or m_running goes false.
    int fd = tcp_connect_abortable(addr, kConnectTimeoutMs, still_running, &m_running);
    if (fd <= 0) {
        return false;
    }
    // A stalled server fails the handshake, and later a message cut off
    // half-way, after the no-data limit.
    set_timeouts(fd, m_noDataLimit);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Published before librtmp's handshakes, so a stop during TLS or RTMP setup can still wake
    // them.
    if (!set_wake_fd(fd)) {
        close(fd);
        return false;
    }
    // From here the descriptor is librtmp's: RTMP_Close closes it.
    r->m_sb.sb_socket = fd;
    // RTMP_Connect1 runs the TLS, tunnel and RTMP handshakes on the socket set above.
    return RTMP_Connect1(r, NULL) != 0;
}

RTMP* CRtmpClient::connect()
{
    char masked[512];
    // Logs use this copy, so the password never appears in them.
    url_mask_password(m_url, masked, sizeof(masked));
    RTMP* r = RTMP_Alloc();
    if (r == NULL) {
        log_print(LOG_ERROR, "%s, RTMP_Alloc failed\r\n", "rtmp_connect");
        return NULL;
    }
    RTMP_Init(r);
    // RTMP_SetupURL gets a member copy rather than m_url itself; the copy lives as long as the
    // client.
    snprintf(m_urlBuf, sizeof(m_urlBuf), "%s", m_url);
    if (!RTMP_SetupURL(r, m_urlBuf)) {
        log_print(LOG_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", "rtmp_connect", masked);
        RTMP_Free(r);
        return NULL;
    }
    r->Link.lFlags |= RTMP_LF_LIVE;
    // The requested buffer length is 36000000 ms, i.e. ten hours.
    RTMP_SetBufferMS(r, 36000000);
    if (r->Link.protocol & RTMP_FEATURE_SSL) {
        // librtmp's TLS neither verifies the certificate nor sends SNI.
        log_print(LOG_WARN, "%s, %s: TLS without certificate check, the server's identity is not verified\r\n",
                  "rtmp_connect", masked);
    }
    if (!connect_socket(r)) {
        // A failure caused by rtmp_stop is not logged as an error.
        if (m_running) {
            log_print(LOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", "rtmp_connect", masked);
        }
        RTMP_Close(r);
        RTMP_Free(r);
        return NULL;
    }
    if (!RTMP_ConnectStream(r, 0)) {
        if (m_running) {
            log_print(LOG_ERROR, "%s, RTMP_ConnectStream failed. url=%s\r\n", "rtmp_connect", masked);
        }
        RTMP_Close(r);
        RTMP_Free(r);
        return NULL;
    }
    return r;
}

void CRtmpClient::read_loop(RTMP* r)
{
    // Over a tunnel librtmp itself polls the server with requests: the
    // socket is only readable after them, so reads go to librtmp directly.
    bool poll_first = !(r->Link.protocol & RTMP_FEATURE_HTTP);
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    uint32_t last_data = sys_os_get_ms();
    bool silent = false;
    while (m_running && RTMP_IsConnected(r)) {
        int wake_fd;
        sys_os_lock_mutex(m_sockLock);
        // Read anew each round because rx_thread publishes the socket again after connecting.
        wake_fd = m_wakeFd;
        sys_os_unlock_mutex(m_sockLock);
        // Data already in librtmp's buffer or in a TLS record would not make the socket readable,
        // so it is read without polling.
        bool buffered = r->m_sb.sb_size > 0 ||
                        (r->m_sb.sb_ssl != NULL && gnutls_record_check_pending((gnutls_session_t)r->m_sb.sb_ssl) > 0);
        if (poll_first && !buffered) {
            pollfd p;
            p.fd = wake_fd;
            p.events = POLLIN;
            p.revents = 0;
            int n = poll(&p, 1, kPollSliceMs);
            if (n < 0 && errno != EINTR) {
                log_print(LOG_ERROR, "%s, poll failed: %s\r\n", "rx_thread", strerror(errno));
                break;
            }
            if (n <= 0) {
                // The unsigned difference survives wrap of the millisecond clock; with a 10 s
                // limit one NODATA goes out after 10000 ms of silence, and silent stops it
                // repeating.
                if (!silent && (int)(sys_os_get_ms() - last_data) >= m_noDataLimit * 1000) {
                    silent = true;
                    notify(RTMP_EVT_NODATA);
                }
                // Timeouts and EINTR loop back to test m_running again.
                continue;
            }
        }
        if (!RTMP_ReadPacket(r, &pkt)) {
            // A message cut off half-way cannot be resumed: the stream would
            // be read out of step.
            if (RTMP_IsConnected(r) && r->m_sb.sb_timedout) {
                log_print(LOG_WARN, "%s, server silent in the middle of a message\r\n", "rx_thread");
                if (!silent) {
                    notify(RTMP_EVT_NODATA);
                }
            }
            break;
        }
        last_data = sys_os_get_ms();
        if (silent) {
            silent = false;
            notify(RTMP_EVT_RESUMED);
        }
        // A message split into chunks is not ready until its last chunk arrives.
        if (!RTMPPacket_IsReady(&pkt)) {
            continue;
        }
        int ret = 0;
        if (pkt.m_nBodySize > 0 && pkt.m_body != NULL) {
            int type = pkt.m_packetType;
            bool media = type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
                         type == RTMP_PACKET_TYPE_INFO || type == RTMP_PACKET_TYPE_FLASH_VIDEO;
            // librtmp answers the control messages and invokes itself. Data
            // messages are ours alone: its own reading of onMetaData is the
            // AMF decoder that leaks on objects broken off inside others.
            int accepted = type == RTMP_PACKET_TYPE_INFO ? 1 : RTMP_ClientPacket(r, &pkt);
            if (media && accepted) {
                ret = handle_message(type, (uint8_t*)pkt.m_body, (int)pkt.m_nBodySize, pkt.m_nTimeStamp);
            }
        }
        // Freed each round whether or not the body was used.
        RTMPPacket_Free(&pkt);
        if (ret < 0) {
            log_print(LOG_ERROR, "%s, ret = %d\r\n", "rx_thread", ret);
            break;
        }
    }
    // Frees a packet still half-read when the loop ends.
    RTMPPacket_Free(&pkt);
}

void* CRtmpClient::rx_thread_entry(void* arg)
{
    ((CRtmpClient*)arg)->rx_thread();
    return NULL;
}

void CRtmpClient::rx_thread()
{
    notify(RTMP_EVT_CONNECTING);
    RTMP* r = connect();
    if (r == NULL) {
        // A descriptor published during a failed connect is released here, since there is no RTMP
        // handle to close it.
        close_wake_fd();
        notify(RTMP_EVT_CONN_FAIL);
    } else {
        // librtmp connects again by itself for some server answers: wake
        // the socket that is in use now.
        set_wake_fd(RTMP_Socket(r));
        notify(RTMP_EVT_PLAYING);
        read_loop(r);
        RTMP_Close(r);
        RTMP_Free(r);
        close_wake_fd();
        notify(RTMP_EVT_STOPPED);
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", "rx_thread");
    // Clearing the slot last lets rtmp_start accept a new URL only after the thread has finished.
    thread_slot_clear(&m_rxThread);
}

// A negative result ends read_loop and the connection; 0 keeps reading.
int CRtmpClient::handle_message(int type, uint8_t* body, int len, uint32_t ts)
{
    if (body == NULL || len <= 0) {
        return 0;
    }
    switch (type) {
    case RTMP_PACKET_TYPE_VIDEO:
        return handle_video(body, len, ts);
    case RTMP_PACKET_TYPE_AUDIO:
        return handle_audio(body, len, ts);
    case RTMP_PACKET_TYPE_INFO:
        return handle_metadata(body, len);
    case RTMP_PACKET_TYPE_FLASH_VIDEO:
        return handle_aggregate(body, len, ts);
    default:
        return 0;
    }
}

int CRtmpClient::handle_video(uint8_t* body, int len, uint32_t ts)
{
    FLV_VIDEO_TAG tag;
    if (!flv_parse_video_tag(body, len, &tag)) {
        log_print(LOG_WARN, "%s, dataLen=%d\r\n", "rtmp_video_rx", len);
        return 0;
    }
    int codec;
    if (tag.codec_id == FLV_CODEC_AVC) {
        codec = VIDEO_CODEC_H264;
    } else if (tag.codec_id == FLV_CODEC_HEVC) {
        codec = VIDEO_CODEC_H265;
    } else {
        return 0;  // codecs the sessions cannot carry
    }
    // Recorded before the packet type is checked, so even an end-of-sequence tag sets the codec.
    m_videoCodec = codec;

    if (tag.packet_type == 0) {
        // Parsing and the completeness check share one lock hold, so getters never see a
        // half-stored record.
        sys_os_lock_mutex(m_params.lock);
        int ls = codec == VIDEO_CODEC_H264 ? flv_parse_avcc(tag.data, tag.len, &m_params.ps, NULL)
                                           : flv_parse_hvcc(tag.data, tag.len, &m_params.ps, NULL);
        bool complete = param_sets_complete(&m_params.ps, codec);
        sys_os_unlock_mutex(m_params.lock);
        if (ls < 0) {
            log_print(LOG_WARN, "%s, malformed sequence header, dataLen=%d\r\n",
                      codec == VIDEO_CODEC_H264 ? "rtmp_h264_rx" : "rtmp_h265_rx", len);
            // A malformed sequence header ends the connection, since later pictures could not be
            // split into units.
            return -1;
        }
        // Later pictures are split using this length size; before any sequence header it stays 4.
        m_lengthSize = ls;
        if (!m_videoKnown) {
            m_videoKnown = true;
            notify(RTMP_EVT_VIDEO);
        }
        if (complete) {
            // Once the sets are complete, they are sent through the video callback ahead of the
            // pictures, stamped with this header's time.
            send_params(codec, ts);
        }
        return 0;
    }
    if (tag.packet_type != 1) {
        if (tag.packet_type != 2) {  // 2: end of sequence
            log_print(LOG_WARN, "%s, tag type [%02x]!!!\r\n", "rtmp_video_rx", tag.packet_type);
        }
        return 0;
    }
    uint8_t* au = NULL;
    int n;
    if (m_lengthSize == 4) {
        // With 4-byte lengths the message body is converted in place and no scratch is needed.
        n = flv_nalus_to_annexb(tag.data, tag.len, 4, NULL, 0, &au);
    } else {
        int need = flv_annexb_size(tag.data, tag.len, m_lengthSize);
        // Scratch only grows, so a steady stream stops allocating after its largest picture.
        if (need > 0 && (int)m_scratch.size() < need) {
            m_scratch.resize(need);
        }
        n = flv_nalus_to_annexb(tag.data, tag.len, m_lengthSize, m_scratch.data(), (int)m_scratch.size(), &au);
    }
    if (n < 0) {
        log_print(LOG_WARN, "%s, NAL unit length past the message, dataLen=%d, dropped\r\n", "rtmp_video_rx", len);
        // A bad picture is dropped but the connection stays up.
        return 0;
    }
    sys_os_lock_mutex(m_params.lock);
    n = annexb_filter_au(au, n, codec, &m_params.ps, NULL);
    sys_os_unlock_mutex(m_params.lock);
    // Kept for send_h264_params and send_h265_params, which stamp a resend with the last picture's
    // time.
    m_lastVideoTs = ts;
    deliver(true, au, n, ts, tag.cts);
    return 0;
}

int CRtmpClient::handle_audio(uint8_t* body, int len, uint32_t ts)
{
    FLV_AUDIO_TAG tag;
    int format = body[0] >> 4;
    // An AAC message needs the tag byte, packet type and at least two more bytes, the ones the
    // debug line below prints; shorter ones end the connection.
    if (format == FLV_SOUND_AAC && len < 4) {
        log_print(LOG_WARN, "%s, dataLen=%d\r\n", "rtmp_aac_rx", len);
        return -1;
    }
    if (!flv_parse_audio_tag(body, len, &tag)) {
        return 0;
    }
    if (format == FLV_SOUND_G711A || format == FLV_SOUND_G711U) {
        // G.711 in FLV is 8000 Hz whatever the rate bits and onMetaData say
        // (nginx rewrites onMetaData with 44100 from the rate bits).
        m_audioCodec = format == FLV_SOUND_G711A ? AUDIO_CODEC_G711A : AUDIO_CODEC_G711U;
        m_sampleRate = 8000;
        // The channel count follows the stereo bit of each message.
        m_channels = tag.stereo ? 2 : 1;
        if (!m_audioKnown) {
            m_audioKnown = true;
            notify(RTMP_EVT_AUDIO);
        }
        deliver(false, tag.data, tag.len, ts, 0);
        return 0;
    }
    if (format != FLV_SOUND_AAC) {
        return 0;
    }
    m_audioCodec = AUDIO_CODEC_AAC;
    if (tag.aac_packet_type == 1) {
        // Raw AAC frames are delivered as they are, without an ADTS header.
        deliver(false, tag.data, tag.len, ts, 0);
    } else if (tag.aac_packet_type == 0) {
        log_print(LOG_DEBUG, "%s, len[%u] data[%02X %02X %02X %02X]\r\n", "rtmp_aac_rx", (unsigned)len, body[0],
                  body[1], body[2], body[3]);
        int rate = 0;
        int config = 0;
        if (aac_parse_asc(tag.data, tag.len, &rate, &config)) {
            m_sampleRate = rate;
            // The configuration is turned into a count: configuration 7 gives 8 channels.
            m_channels = aac_channel_count(config);
            sys_os_lock_mutex(m_params.lock);
            // Copied under the parameter lock, the same one get_aac_config takes; a longer config
            // is cut to the buffer size.
            m_aacConfigLen = tag.len < (int)sizeof(m_aacConfig) ? tag.len : (int)sizeof(m_aacConfig);
            memcpy(m_aacConfig, tag.data, m_aacConfigLen);
            sys_os_unlock_mutex(m_params.lock);
        } else {
            log_print(LOG_WARN, "%s, unusable AudioSpecificConfig\r\n", "rtmp_aac_rx");
        }
        if (!m_audioKnown) {
            m_audioKnown = true;
            notify(RTMP_EVT_AUDIO);
        }
    }
    return 0;
}

// Runs only in the second pass of flv_parse_script_data; user is the client whose fields it sets.
void CRtmpClient::metadata_prop(const FLV_SCRIPT_PROP* prop, void* user)
{
    CRtmpClient* c = (CRtmpClient*)user;
    if (prop->is_bool) {
        if (name_is(prop, "stereo", true)) {
            // Only a boolean named exactly "stereo" is used; any other boolean is ignored.
            c->m_channels = prop->number != 0 ? 2 : 1;
        }
        return;
    }
    double v = prop->number;
    if (name_is(prop, "width", true)) {
        c->m_width = clamp_int(v, 16384);
    } else if (name_is(prop, "height", false)) {
        c->m_height = clamp_int(v, 16384);
    } else if (name_is(prop, "framerate", false)) {
        // Frame rates outside 0 to 1000 are stored as 0.0.
        c->m_framerate = (v > 0 && v < 1000) ? v : 0.0;
    } else if (name_is(prop, "videocodecid", false)) {
        // Ids other than AVC and HEVC leave m_videoCodec as it was.
        int id = clamp_int(v, 255);
        if (id == FLV_CODEC_AVC) {
            c->m_videoCodec = VIDEO_CODEC_H264;
        } else if (id == FLV_CODEC_HEVC) {
            c->m_videoCodec = VIDEO_CODEC_H265;
        }
    } else if (name_is(prop, "audiosamplerate", false)) {
        int rate = clamp_int(v, 192000);
        // A zero or negative rate leaves the previous one in place.
        if (rate > 0) {
            c->m_sampleRate = rate;
        }
    } else if (name_is(prop, "audiocodecid", false)) {
        int id = clamp_int(v, 255);
        if (id == FLV_SOUND_G711A) {
            c->m_audioCodec = AUDIO_CODEC_G711A;
        } else if (id == FLV_SOUND_G711U) {
            c->m_audioCodec = AUDIO_CODEC_G711U;
        } else if (id == FLV_SOUND_AAC) {
            c->m_audioCodec = AUDIO_CODEC_AAC;
        }
    }
}

// Whether a data message is onMetaData: its first value the string
// "onMetaData", or "@setDataFrame" and then that string (as a publisher
// sends it and some servers pass it on).
static bool is_onmetadata(const uint8_t* body, int len)
{
    static const char kSet[] = "@setDataFrame";
    static const char kMeta[] = "onMetaData";
    auto string_is = [](const uint8_t* p, int left, const char* want, int n) {
        // An AMF0 string is marker 0x02, a big-endian 16-bit length and the bytes; "onMetaData"
        // needs 3 + 10 bytes.
        return left >= 3 + n && p[0] == 0x02 && ((p[1] << 8) | p[2]) == n && memcmp(p + 3, want, (size_t)n) == 0;
    };
    const int set_len = (int)sizeof(kSet) - 1;
    const int meta_len = (int)sizeof(kMeta) - 1;
    if (string_is(body, len, kSet, set_len)) {
        // Skips the 16 bytes of the "@setDataFrame" string so the next value is tested.
        body += 3 + set_len;
        len -= 3 + set_len;
    }
    return string_is(body, len, kMeta, meta_len);
}

// Read with our own bounded AMF0 walk: librtmp's AMF_Decode loses what it
// allocated for an object that breaks off inside another one, so every
// such message from a server would leak. Metadata only describes what the
// media messages carry themselves: a message that cannot be read is
// logged and passed over, and the stream goes on.
int CRtmpClient::handle_metadata(uint8_t* body, int len)
{
    if (!is_onmetadata(body, len)) {
        return 0;
    }
    if (flv_parse_script_data(body, len, metadata_prop, this) < 0) {
        log_print(LOG_WARN, "%s, unreadable onMetaData passed over\r\n", "rtmp_metadata_rx");
        return 0;
    }
    // Metadata alone can announce a stream before any sequence header or frame arrives.
    if (m_videoCodec != 0 && !m_videoKnown) {
        m_videoKnown = true;
        notify(RTMP_EVT_VIDEO);
    }
    if (m_audioCodec != 0 && !m_audioKnown) {
        m_audioKnown = true;
        notify(RTMP_EVT_AUDIO);
    }
    return 0;
}

// An aggregate message holds whole FLV tags (11-byte tag header, body,
// 4-byte previous-tag size); their time stamps count from the first one,
// which corresponds to the message's own.
int CRtmpClient::handle_aggregate(uint8_t* body, int len, uint32_t ts)
{
    // Each tag: type byte, 24-bit size, 24-bit time stamp plus an extension byte, 3-byte stream
    // id, body, 4-byte previous-tag size.
    int at = 0;
    bool first = true;
    uint32_t base = 0;
    while (len - at >= 11) {
        // The low five bits hold the tag type.
        int type = body[at] & 0x1F;
        int size = (body[at + 1] << 16) | (body[at + 2] << 8) | body[at + 3];
        // The extension byte at offset 7 gives the top eight bits of the time stamp.
        uint32_t sub_ts = ((uint32_t)body[at + 7] << 24) | (body[at + 4] << 16) | (body[at + 5] << 8) | body[at + 6];
        // A tag whose body runs past the message stops the loop but not the connection.
        if (size > len - at - 11) {
            log_print(LOG_WARN, "%s, tag of %d bytes past the message\r\n", "rtmp_aggregate_rx", size);
            return 0;
        }
        if (first) {
            base = sub_ts;
            first = false;
        }
        if (type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO || type == RTMP_PACKET_TYPE_INFO) {
            // Offsets are taken from the first tag: message ts 5000, tags at 1000 and 1040 give
            // 5000 and 5040.
            int ret = handle_message(type, body + at + 11, size, ts + (sub_ts - base));
            if (ret < 0) {
                return ret;
            }
        }
        // Skips the trailing previous-tag size; fewer than 11 bytes left end the loop.
        at += 11 + size + 4;
    }
    return 0;
}

bool CRtmpClient::get_aac_config(uint8_t* config, int* len)
{
    if (config == NULL || len == NULL) {
        return false;
    }
    sys_os_lock_mutex(m_params.lock);
    // *len is the capacity on entry and the copied length on return, or 0 when no config is stored
    // or it does not fit.
    bool ok = m_aacConfigLen > 0 && m_aacConfigLen <= *len;
    *len = ok ? m_aacConfigLen : 0;
    if (ok) {
        memcpy(config, m_aacConfig, m_aacConfigLen);
    }
    sys_os_unlock_mutex(m_params.lock);
    return ok;
}

bool CRtmpClient::get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len)
{
    return param_store_get(&m_params, NULL, NULL, sps, sps_len, pps, pps_len);
}

bool CRtmpClient::get_h265_params(uint8_t* vps, int* vps_len, uint8_t* sps, int* sps_len, uint8_t* pps,
                                  int* pps_len)
{
    return param_store_get(&m_params, vps, vps_len, sps, sps_len, pps, pps_len);
}

void CRtmpClient::send_params(int codec, uint32_t ts)
{
    // Room for three sets, each with a 4-byte start code.
    uint8_t block[3 * (PARAM_SET_MAX + 4)];
    int n = param_store_block(&m_params, codec, block, sizeof(block));
    deliver(true, block, n, ts, 0);
}

void CRtmpClient::send_h264_params()
{
    // Stamped with the time of the last picture delivered.
    send_params(VIDEO_CODEC_H264, m_lastVideoTs.load());
}

void CRtmpClient::send_h265_params()
{
    send_params(VIDEO_CODEC_H265, m_lastVideoTs.load());
}
