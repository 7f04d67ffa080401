#include "pusher/channel_rtmp.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <librtmp/amf.h>
#include <librtmp/rtmp.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/net_util.h"
#include "base/stop_event.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/nal_util.h"
#include "pusher/flv_tags.h"
#include "pusher/rtmp_chunk.h"

// librtmp keeps pointers into the URL text it parses (host, app, tcUrl), so
// the text lives in the same heap block as the RTMP object. RTMP_Free is a
// plain free() of the object's address, which releases both.
struct RTMP_CONN {
    RTMP rtmp;
    char url[1024];
};
static_assert(offsetof(RTMP_CONN, rtmp) == 0, "RTMP_Free must release the whole block");

// The largest RTMP message length is 24 bits (RTMP spec 5.3.1.2.1).
static const int RTMP_MAX_MESSAGE = 0xFFFFFF;
// Server messages (pings, acknowledgements, status) are read this often.
static const uint32_t POLL_SERVER_MS = 100;
static const int DEFAULT_TIMEOUT_S = 30;
// Room in a sequence-header or metadata block for librtmp's chunk header.
static const int BODY_RESERVE = RTMP_MAX_HEADER_SIZE;

// ---------------------------------------------------------------------------
// Parameter sets and status messages

static void store_unit(uint8_t* dst, int* dst_len, const uint8_t* nal, int len)
{
    // Only the first unit of each kind, and only one that fits.
    if (*dst_len == 0 && len <= 256) {
        memcpy(dst, nal, len);
        *dst_len = len;
    }
}

bool rtmp_collect_param_sets(RTMP_PARAM_SETS* ps, bool hevc, const uint8_t* data, int len, int lengthSize)
{
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, lengthSize);
    while (nal_iter_next(&it, &u)) {
        int type = nal_unit_type(hevc, u.data);
        if (hevc) {
            if (type == 32) {
                store_unit(ps->vps, &ps->vps_len, u.data, u.len);
            } else if (type == 33) {
                store_unit(ps->sps, &ps->sps_len, u.data, u.len);
            } else if (type == 34) {
                store_unit(ps->pps, &ps->pps_len, u.data, u.len);
            }
        } else if (type == 7) {
            store_unit(ps->sps, &ps->sps_len, u.data, u.len);
        } else if (type == 8) {
            store_unit(ps->pps, &ps->pps_len, u.data, u.len);
        }
    }
    return ps->sps_len > 0 && ps->pps_len > 0 && (!hevc || ps->vps_len > 0);
}

bool rtmp_no_picture(bool hevc, const uint8_t* data, int len, int lengthSize)
{
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, len, lengthSize);
    while (nal_iter_next(&it, &u)) {
        int type = nal_unit_type(hevc, u.data);
        // H.264 VCL units are types 1-5 (ITU-T H.264 Table 7-1), H.265 VCL
        // units types 0-31 (ITU-T H.265 Table 7-1).
        if (hevc ? type < 32 : (type >= 1 && type <= 5)) {
            return false;
        }
    }
    return true;
}

static void copy_aval(char* dst, int size, const AVal* v)
{
    int n = v->av_len < size - 1 ? v->av_len : size - 1;
    if (n > 0) {
        memcpy(dst, v->av_val, n);
    }
    dst[n > 0 ? n : 0] = '\0';
}

static void set_aval(AVal* v, char* text)
{
    v->av_val = text;
    v->av_len = (int)strlen(text);
}

static bool aval_is(const AVal* v, const char* text)
{
    int n = (int)strlen(text);
    return v->av_len == n && memcmp(v->av_val, text, n) == 0;
}

bool rtmp_status_error(const uint8_t* body, int len, char* code, int code_size, char* desc, int desc_size)
{
    code[0] = '\0';
    desc[0] = '\0';
    if (body == NULL || len <= 0 || body[0] != 0x02) {
        return false;  // a command starts with its name, an AMF0 string
    }
    AMFObject obj;
    if (AMF_Decode(&obj, (const char*)body, len, FALSE) < 0) {
        return false;
    }
    AVal method = {NULL, 0};
    AMFProp_GetString(AMF_GetProp(&obj, NULL, 0), &method);
    bool error = false;
    if (aval_is(&method, "onStatus") || aval_is(&method, "_error") || aval_is(&method, "close")) {
        AMFObject info;
        AMFProp_GetObject(AMF_GetProp(&obj, NULL, 3), &info);
        AVal level = {NULL, 0}, c = {NULL, 0}, d = {NULL, 0};
        static char level_name[] = "level";
        static char code_name[] = "code";
        static char desc_name[] = "description";
        static const AVal k_level = {level_name, 5};
        static const AVal k_code = {code_name, 4};
        static const AVal k_desc = {desc_name, 11};
        AMFProp_GetString(AMF_GetProp(&info, &k_level, -1), &level);
        AMFProp_GetString(AMF_GetProp(&info, &k_code, -1), &c);
        AMFProp_GetString(AMF_GetProp(&info, &k_desc, -1), &d);
        copy_aval(code, code_size, &c);
        copy_aval(desc, desc_size, &d);
        error = aval_is(&level, "error") || !aval_is(&method, "onStatus");
    }
    AMF_Reset(&obj);
    return error;
}

// ---------------------------------------------------------------------------
// Connection

CRtmpChannel::CRtmpChannel()
    : m_pConn(NULL),
      m_pRtmp(NULL),
      m_nFd(-1),
      m_bDead(false),
      m_pMutex(NULL),
      m_pFdLock(sys_os_create_mutex()),
      m_bOwnWriter(false),
      m_nSession(0),
      m_bVideoHeaderSent(false),
      m_bAudioHeaderSent(false),
      m_bHaveVideoTs(false),
      m_nLastVideoMs(0),
      m_nLastPollMs(0),
      m_nBlockedUs(0),
      m_pIov(NULL),
      m_nIovCap(0)
{
    m_szDest[0] = '\0';
    m_user[0] = '\0';
    m_pass[0] = '\0';
    memset(&m_Format, 0, sizeof(m_Format));
    memset(&m_Sets, 0, sizeof(m_Sets));
}

CRtmpChannel::~CRtmpChannel()
{
    close();
    sys_os_destroy_sem(m_pFdLock);
}

void CRtmpChannel::setFd(int fd)
{
    sys_os_lock_mutex(m_pFdLock);
    m_nFd.store(fd);
    sys_os_unlock_mutex(m_pFdLock);
}

bool CRtmpChannel::canCarry(const MEDIA_FORMAT* f, char* why, int size) const
{
    // FLV knows H.264 and (with codec id 12) H.265 video, AAC and G.711 audio.
    if (media_format_video(f) && f->video_codec != VIDEO_CODEC_H264 && f->video_codec != VIDEO_CODEC_H265) {
        snprintf(why, size, "RTMP carries H.264 or H.265 video, not codec %d", f->video_codec);
        return false;
    }
    if (media_format_audio(f) && f->audio_codec != AUDIO_CODEC_AAC && f->audio_codec != AUDIO_CODEC_G711A &&
        f->audio_codec != AUDIO_CODEC_G711U) {
        snprintf(why, size, "RTMP carries AAC or G.711 audio, not codec %d", f->audio_codec);
        return false;
    }
    return true;
}

static int strip_userinfo(const char* url, char* out, int size, const char** userinfo);

bool CRtmpChannel::acceptsUrl(const char* url, char* why, int size) const
{
    char copy[1024];
    const char* userinfo = NULL;
    strip_userinfo(url, copy, sizeof(copy), &userinfo);
    int protocol = 0;
    AVal host = {NULL, 0}, playpath = {NULL, 0}, app = {NULL, 0};
    unsigned int port = 0;
    // Options behind the URL (librtmp's "key=value" words) are not its part.
    copy[strcspn(copy, " ")] = '\0';
    if (!RTMP_ParseURL(copy, &protocol, &host, &port, &playpath, &app) || host.av_len <= 0) {
        snprintf(why, size, "not an RTMP URL with a host");
        return false;
    }
    bool ok = app.av_len > 0 && playpath.av_len > 0;
    free(playpath.av_val);  // librtmp allocates the play path
    if (!ok) {
        snprintf(why, size, "no application and stream name (rtmp://host[:port]/app/stream)");
    }
    return ok;
}

// Copies url into out without the user[:password]@ of its authority, which
// librtmp would take for the host name, and returns the user information's
// length (0 without one); *userinfo points at it in url.
static int strip_userinfo(const char* url, char* out, int size, const char** userinfo)
{
    const char* auth = strstr(url, "://");
    const char* at = NULL;
    if (auth) {
        auth += 3;
        size_t n = strcspn(auth, "/?# ");
        for (size_t i = 0; i < n; i++) {
            if (auth[i] == '@') {
                at = auth + i;
            }
        }
    }
    if (!at) {
        snprintf(out, size, "%s", url);
        *userinfo = NULL;
        return 0;
    }
    snprintf(out, size, "%.*s%s", (int)(auth - url), url, at + 1);
    *userinfo = auth;
    return (int)(at - auth);
}

// The user and password of a user[:password] text; a part that is absent or
// empty leaves its field alone.
static void take_userinfo(char* user, int user_size, char* pass, int pass_size, const char* info, int len)
{
    const char* colon = (const char*)memchr(info, ':', len);
    int user_len = colon ? (int)(colon - info) : len;
    if (user_len > 0) {
        url_userinfo_decode(user, user_size, info, user_len);
    }
    if (colon && len - user_len - 1 > 0) {
        url_userinfo_decode(pass, pass_size, colon + 1, len - user_len - 1);
    }
}

static void set_recv_timeout(int fd, int seconds)
{
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

static void set_send_timeout(int fd)
{
    timeval tv;
    tv.tv_sec = RTMP_SEND_TIMEOUT_MS / 1000;
    tv.tv_usec = (RTMP_SEND_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

static const char* connect_cause(int err)
{
    switch (err) {
    case ECONNREFUSED:
        return "connection refused";
    case ETIMEDOUT:
        return "timed out";
    case ECANCELED:
        return "stopped";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "no route to host";
    default:
        return strerror(err);
    }
}

// TCP connect and RTMP handshake. librtmp resolves and connects over IPv4
// only, so the socket is connected here (IPv4 preferred, else IPv6) and
// handed over before the handshake (which also does TLS and the HTTP
// tunnel). Connections through a SOCKS proxy stay with librtmp.
bool CRtmpChannel::connect(const MEDIA_CHANNEL_PARAMS* params)
{
    RTMP* r = m_pRtmp;
    char host[256];
    copy_aval(host, sizeof(host), &r->Link.hostname);
    int port = r->Link.port;
    // The URL's timeout= option is librtmp's atoi of whatever was written.
    int timeout_s = r->Link.timeout > 0 ? r->Link.timeout : DEFAULT_TIMEOUT_S;
    if (timeout_s > INT_MAX / 1000) {
        timeout_s = INT_MAX / 1000;
    }

    if (r->Link.socksport) {
        if (!RTMP_Connect(r, NULL)) {
            log_print(LOG_ERROR, "%s, pusher %d: cannot connect to %s:%d through the SOCKS proxy\r\n",
                      "media_rtmp_channel_open", m_nSession, host, port);
            return false;
        }
        setFd(RTMP_Socket(r));
        set_send_timeout(RTMP_Socket(r));
        return true;
    }

    if (r->Link.hostname.av_len <= 0 || r->Link.hostname.av_len >= (int)sizeof(host)) {
        log_print(LOG_ERROR, "%s, pusher %d: no server host in %s\r\n", "media_rtmp_channel_open", m_nSession,
                  m_szDest);
        return false;
    }
    HOST_ADDR_INFO info;
    if (!get_host_addr(host, HOST_ADDR_TCP, &info) || (!info.hasV4 && !info.hasV6)) {
        log_print(LOG_ERROR, "%s, pusher %d: cannot resolve %s\r\n", "media_rtmp_channel_open", m_nSession, host);
        return false;
    }
    const sockaddr* addr;
    if (info.hasV4) {
        info.addr4.sin_port = htons(port);
        addr = (const sockaddr*)&info.addr4;
    } else {
        info.addr6.sin6_port = htons(port);
        addr = (const sockaddr*)&info.addr6;
    }
    int err = 0;
    int fd = tcp_connect_stoppable(addr, timeout_s * 1000, params->stop, &err);
    if (fd <= 0) {
        log_print(LOG_ERROR, "%s, pusher %d: cannot connect to %s:%d: %s\r\n", "media_rtmp_channel_open", m_nSession,
                  host, port, connect_cause(err));
        return false;
    }
    set_send_timeout(fd);
    set_recv_timeout(fd, timeout_s);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // From here the socket is librtmp's: RTMP_Close closes it. A stop from
    // now on shuts it down, which ends the handshake's reads.
    r->m_sb.sb_socket = fd;
    r->m_bSendCounter = TRUE;
    setFd(fd);
    if (params->stop != NULL && stop_event_is_set(params->stop)) {
        return false;
    }
    if (!RTMP_Connect1(r, NULL)) {
        bool tls = (r->Link.protocol & RTMP_FEATURE_SSL) != 0;
        log_print(LOG_ERROR, "%s, pusher %d: %s handshake with %s:%d failed\r\n", "media_rtmp_channel_open",
                  m_nSession, tls ? "TLS or RTMP" : "RTMP", host, port);
        return false;
    }
    return true;
}

// RTMP_ConnectStream, reading the server's answers itself to tell why a
// publish was refused (librtmp drops the reason).
bool CRtmpChannel::connectStream(char* reason, int size)
{
    RTMP* r = m_pRtmp;
    RTMPPacket packet;
    memset(&packet, 0, sizeof(packet));
    reason[0] = '\0';
    while (!r->m_bPlaying && RTMP_IsConnected(r) && !m_bDead.load() && RTMP_ReadPacket(r, &packet)) {
        if (!RTMPPacket_IsReady(&packet)) {
            continue;
        }
        if (packet.m_nBodySize > 0) {
            if (packet.m_packetType == RTMP_PACKET_TYPE_INVOKE) {
                char code[128], desc[256];
                if (rtmp_status_error((const uint8_t*)packet.m_body, (int)packet.m_nBodySize, code, sizeof(code),
                                      desc, sizeof(desc))) {
                    snprintf(reason, size, "%s%s%s", code, desc[0] ? ": " : "", desc);
                    RTMPPacket_Free(&packet);
                    return false;
                }
            }
            RTMP_ClientPacket(r, &packet);
        }
        RTMPPacket_Free(&packet);
    }
    RTMPPacket_Free(&packet);
    return r->m_bPlaying != 0;
}

bool CRtmpChannel::open(const MEDIA_CHANNEL_PARAMS* params)
{
    close();
    m_bDead.store(false);
    m_nSession = params->session;
    m_Format = *params->format;
    url_mask_password(params->url, m_szDest, sizeof(m_szDest));
    snprintf(m_user, sizeof(m_user), "%s", params->user ? params->user : "");
    snprintf(m_pass, sizeof(m_pass), "%s", params->pass ? params->pass : "");
    memset(&m_Sets, 0, sizeof(m_Sets));
    m_bVideoHeaderSent = false;
    m_bAudioHeaderSent = false;
    m_bHaveVideoTs = false;
    m_nBlockedUs = 0;

    // Allocated in place of RTMP_Alloc (a calloc of the bare object) to keep
    // the URL text beside it.
    m_pConn = (RTMP_CONN*)calloc(1, sizeof(RTMP_CONN));
    m_pMutex = sys_os_create_mutex();
    if (!m_pConn || !m_pMutex) {
        log_print(LOG_ERROR, "%s, rtmp alloc failed\r\n", "media_rtmp_channel_open");
        close();
        return false;
    }
    RTMP_Init(&m_pConn->rtmp);
    m_pRtmp = &m_pConn->rtmp;
    RTMP* r = m_pRtmp;

    const char* userinfo = NULL;
    int userinfo_len = strip_userinfo(params->url, m_pConn->url, sizeof(m_pConn->url), &userinfo);
    if (RTMP_SetupURL(r, m_pConn->url) <= 0) {
        log_print(LOG_ERROR, "%s, pusher %d: rtmp setup url failed, %s\r\n", "media_rtmp_channel_open", m_nSession,
                  m_szDest);
        close();
        return false;
    }
    // Credentials in the URL win over the configured ones; librtmp's own
    // pubUser= / pubPasswd= options win over the userinfo.
    if (userinfo_len > 0) {
        take_userinfo(m_user, sizeof(m_user), m_pass, sizeof(m_pass), userinfo, userinfo_len);
    }
    if (r->Link.pubUser.av_len > 0) {
        copy_aval(m_user, sizeof(m_user), &r->Link.pubUser);
    }
    if (r->Link.pubPasswd.av_len > 0) {
        copy_aval(m_pass, sizeof(m_pass), &r->Link.pubPasswd);
    }
    if (r->Link.protocol & RTMP_FEATURE_SSL) {
        // librtmp's TLS checks no certificate and sends no SNI.
        log_print(LOG_WARN, "%s, pusher %d: %s: the server's certificate is not verified\r\n",
                  "media_rtmp_channel_open", m_nSession, m_szDest);
    }

    RTMP_EnableWrite(r);
    r->Link.lFlags |= RTMP_LF_AUTH;
    static char flash_ver[] = "FMLE/3.0";
    set_aval(&r->Link.flashVer, flash_ver);
    set_aval(&r->Link.pubUser, m_user);
    set_aval(&r->Link.pubPasswd, m_pass);

    if (!connect(params)) {
        close();
        return false;
    }
    char reason[400];
    if (!connectStream(reason, sizeof(reason))) {
        char host[256];
        copy_aval(host, sizeof(host), &r->Link.hostname);
        if (reason[0]) {
            log_print(LOG_ERROR, "%s, pusher %d: %s:%d refused to publish %s: %s\r\n", "media_rtmp_channel_open",
                      m_nSession, host, r->Link.port, m_szDest, reason);
        } else {
            log_print(LOG_ERROR, "%s, pusher %d: %s:%d closed or did not answer the publish of %s\r\n",
                      "media_rtmp_channel_open", m_nSession, host, r->Link.port, m_szDest);
        }
        close();
        return false;
    }
    // librtmp reconnects by itself for publisher authentication: the socket
    // in use now may be another one.
    int fd = RTMP_Socket(r);
    setFd(fd);
    set_send_timeout(fd);
    // Server messages are read only once poll says they are there; a server
    // that sends half of one and stalls fails the session soon.
    set_recv_timeout(fd, 1);
    m_bOwnWriter = (r->Link.protocol & (RTMP_FEATURE_HTTP | RTMP_FEATURE_ENC | RTMP_FEATURE_SSL)) == 0 &&
                   !r->Link.socksport;

    if (rtmp_set_chunk_size(r, RTMP_OUT_CHUNK_SIZE) < 0) {
        close();
        return false;
    }
    r->m_outChunkSize = RTMP_OUT_CHUNK_SIZE;
    m_nLastPollMs = sys_os_get_ms();
    sendMetadata(&m_Format);
    return !m_bDead.load();
}

bool CRtmpChannel::openOnSocket(int fd, const MEDIA_FORMAT* format, int session)
{
    close();
    m_bDead.store(false);
    m_nSession = session;
    m_Format = *format;
    snprintf(m_szDest, sizeof(m_szDest), "socket %d", fd);
    memset(&m_Sets, 0, sizeof(m_Sets));
    m_bVideoHeaderSent = false;
    m_bAudioHeaderSent = false;
    m_bHaveVideoTs = false;
    m_nBlockedUs = 0;
    m_pConn = (RTMP_CONN*)calloc(1, sizeof(RTMP_CONN));
    m_pMutex = sys_os_create_mutex();
    if (!m_pConn || !m_pMutex) {
        close();
        return false;
    }
    RTMP_Init(&m_pConn->rtmp);
    m_pRtmp = &m_pConn->rtmp;
    m_pRtmp->m_sb.sb_socket = fd;
    m_pRtmp->m_stream_id = 1;
    m_pRtmp->m_outChunkSize = RTMP_OUT_CHUNK_SIZE;
    setFd(fd);
    m_bOwnWriter = true;
    m_nLastPollMs = sys_os_get_ms();
    sendMetadata(&m_Format);
    return !m_bDead.load();
}

void CRtmpChannel::abort()
{
    m_bDead.store(true);
    // Under the lock: close forgets the descriptor before it closes it, so
    // a number the system already gave to another socket is never shut.
    sys_os_lock_mutex(m_pFdLock);
    int fd = m_nFd.load();
    if (fd >= 0) {
        // Wakes a blocked send or read; the descriptor stays open until close.
        shutdown(fd, SHUT_RDWR);
    }
    sys_os_unlock_mutex(m_pFdLock);
}

void CRtmpChannel::close()
{
    setFd(-1);
    if (m_pRtmp != NULL) {
        if (!m_bDead.load() && RTMP_IsConnected(m_pRtmp)) {
            // The unpublish and delete-stream commands are small: a server
            // that cannot take them within moments is not waited for.
            timeval tv = {0, 500000};
            setsockopt(m_pRtmp->m_sb.sb_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        if (m_bDead.load() && RTMP_IsConnected(m_pRtmp)) {
            // Nothing more goes into a failed connection: no unpublish and
            // delete-stream commands waiting for their time-outs.
            RTMPSockBuf_Close(&m_pRtmp->m_sb);
            m_pRtmp->m_sb.sb_socket = -1;
        }
        RTMP_Close(m_pRtmp);
        RTMP_Free(m_pRtmp);  // frees m_pConn
        m_pRtmp = NULL;
        m_pConn = NULL;
    }
    free(m_pConn);
    m_pConn = NULL;
    if (m_pMutex != NULL) {
        sys_os_destroy_sem(m_pMutex);
        m_pMutex = NULL;
    }
    free(m_pIov);
    m_pIov = NULL;
    m_nIovCap = 0;
}

void CRtmpChannel::fail(const char* caller, const char* what)
{
    if (!m_bDead.exchange(true)) {
        log_print(LOG_ERROR, "%s, pusher %d: %s: %s\r\n", caller, m_nSession, m_szDest, what);
    }
}

// ---------------------------------------------------------------------------
// Sending

int rtmp_set_chunk_size(RTMP* r, int size)
{
    if (!r) {
        return -1;
    }
    RTMPPacket pkt;
    uint8_t block[RTMP_MAX_HEADER_SIZE + 4];
    uint8_t* body = block + RTMP_MAX_HEADER_SIZE;
    put_be32(body, (uint32_t)size & 0x7FFFFFFF);
    memset(&pkt, 0, sizeof(pkt));
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
    pkt.m_nChannel = RTMP_CS_CONTROL;
    // Protocol control messages travel on message stream 0 (RTMP spec 5.4).
    pkt.m_nInfoField2 = 0;
    pkt.m_nBodySize = 4;
    pkt.m_body = (char*)body;
    if (!RTMP_SendPacket(r, &pkt, FALSE)) {
        log_print(LOG_ERROR, "%s, RTMP_SendPacket failed\r\n", "rtmp_set_chunk_size");
        return -1;
    }
    return 0;
}

// Writes the whole message or fails. Every call may take only part; the
// time spent waiting for room counts across messages until one goes out
// without waiting, so a peer that stopped reading, or takes a few bytes now
// and then, fails the connection within RTMP_SEND_TIMEOUT_MS however the
// waiting falls on the messages.
int CRtmpChannel::writeAll(struct iovec* iov, int n)
{
    int fd = m_nFd.load();
    bool waited = false;
    while (n > 0) {
        if (m_bDead.load()) {
            return -1;
        }
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)(n < IOV_MAX ? n : IOV_MAX);
        ssize_t sent = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                fail("rtmp_send", strerror(errno));
                return -1;
            }
            int64_t left = (int64_t)RTMP_SEND_TIMEOUT_MS * 1000 - m_nBlockedUs;
            if (left <= 0) {
                fail("rtmp_send", "the server took nothing for 10 s");
                return -1;
            }
            waited = true;
            pollfd pfd = {fd, POLLOUT, 0};
            int64_t t0 = sys_os_get_us();
            poll(&pfd, 1, (int)(left / 1000) + 1);
            m_nBlockedUs += sys_os_get_us() - t0;
            continue;
        }
        while (n > 0 && (size_t)sent >= iov->iov_len) {
            sent -= (ssize_t)iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0 && sent > 0) {
            iov->iov_base = (uint8_t*)iov->iov_base + sent;
            iov->iov_len -= (size_t)sent;
        }
    }
    if (!waited) {
        m_nBlockedUs = 0;  // the connection keeps up again
    }
    return 0;
}

// One message with a full header, its body contiguous with RTMP_MAX_HEADER_SIZE
// writable bytes in front (librtmp writes its chunk headers there and, for
// later chunks, briefly into the body).
int CRtmpChannel::sendMessage(int csid, uint32_t ts, int type, uint8_t* body, int len, const char* caller)
{
    if (m_bDead.load() || m_pRtmp == NULL) {
        return -1;
    }
    if (len > RTMP_MAX_MESSAGE) {
        log_print(LOG_ERROR, "%s, message too large %d\r\n", caller, len);
        return 0;
    }
    if (!m_bOwnWriter) {
        RTMPPacket pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
        pkt.m_packetType = (uint8_t)type;
        pkt.m_nChannel = csid;
        pkt.m_nTimeStamp = ts;
        pkt.m_nInfoField2 = m_pRtmp->m_stream_id;
        pkt.m_nBodySize = (uint32_t)len;
        pkt.m_body = (char*)body;
        if (!RTMP_SendPacket(m_pRtmp, &pkt, FALSE)) {
            fail(caller, "send failed");
            return -1;
        }
        return 0;
    }
    struct iovec piece = {body, (size_t)len};
    int need = rtmp_chunk_iov_bound(len, 1, RTMP_OUT_CHUNK_SIZE);
    if (need > m_nIovCap) {
        struct iovec* grown = (struct iovec*)realloc(m_pIov, sizeof(struct iovec) * (size_t)need);
        if (grown == NULL) {
            log_print(LOG_ERROR, "%s, out of memory\r\n", caller);
            return 0;
        }
        m_pIov = grown;
        m_nIovCap = need;
    }
    RTMP_CHUNK_HEADERS headers;
    int n = rtmp_chunk_iov(&headers, csid, ts, type, (uint32_t)m_pRtmp->m_stream_id, &piece, 1, RTMP_OUT_CHUNK_SIZE,
                           m_pIov, m_nIovCap);
    if (n < 0) {
        return 0;
    }
    return writeAll(m_pIov, n);
}

// Reads what the server sent meanwhile: librtmp answers pings and tracks
// acknowledgements; an error status (the stream rejected, taken over or
// closed) fails the session.
void CRtmpChannel::pollServer()
{
    uint32_t now = sys_os_get_ms();
    if (now - m_nLastPollMs < POLL_SERVER_MS || m_bDead.load() || !m_bOwnWriter) {
        return;
    }
    m_nLastPollMs = now;
    int fd = m_nFd.load();
    for (int i = 0; i < 16; i++) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) {
            return;
        }
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (!(pfd.revents & POLLIN)) {
                fail("rtmp_read", "the connection was closed");
                return;
            }
        }
        RTMPPacket packet;
        memset(&packet, 0, sizeof(packet));
        if (!RTMP_ReadPacket(m_pRtmp, &packet)) {
            RTMPPacket_Free(&packet);
            fail("rtmp_read", "the server closed the connection");
            return;
        }
        if (RTMPPacket_IsReady(&packet) && packet.m_nBodySize > 0) {
            if (packet.m_packetType == RTMP_PACKET_TYPE_INVOKE) {
                char code[128], desc[256], what[420];
                if (rtmp_status_error((const uint8_t*)packet.m_body, (int)packet.m_nBodySize, code, sizeof(code),
                                      desc, sizeof(desc))) {
                    snprintf(what, sizeof(what), "the server ended the stream: %s%s%s", code, desc[0] ? ": " : "",
                             desc);
                    fail("rtmp_read", what);
                }
                // Other commands need no answer while publishing; librtmp's
                // own handling would close the connection on some of them.
            } else if (packet.m_packetType != RTMP_PACKET_TYPE_VIDEO &&
                       packet.m_packetType != RTMP_PACKET_TYPE_AUDIO) {
                RTMP_ClientPacket(m_pRtmp, &packet);
            }
        }
        RTMPPacket_Free(&packet);
    }
}

int CRtmpChannel::sendMetadata(const MEDIA_FORMAT* f)
{
    FLV_META_INFO info;
    memset(&info, 0, sizeof(info));
    info.has_video = media_format_video(f);
    info.video_codec = f->video_codec;
    info.width = f->width;
    info.height = f->height;
    info.framerate = f->framerate;
    info.has_audio = media_format_audio(f);
    info.audio_codec = f->audio_codec;
    info.samplerate = f->samplerate;
    info.channels = f->channels;

    uint8_t block[BODY_RESERVE + FLV_METADATA_MAX];
    uint8_t* body = block + BODY_RESERVE;
    int n = flv_metadata_body(body, FLV_METADATA_MAX, &info);
    if (n < 0) {
        log_print(LOG_ERROR, "%s, metadata too long\r\n", "rtmp_send_metadata");
        return -1;
    }
    return sendMessage(RTMP_CS_METADATA, 0, RTMP_PACKET_TYPE_INFO, body, n, "rtmp_send_metadata");
}

int CRtmpChannel::sendSequenceHeader(uint32_t ts)
{
    uint8_t block[BODY_RESERVE + FLV_SEQ_HEADER_MAX];
    uint8_t* body = block + BODY_RESERVE;
    const RTMP_PARAM_SETS& s = m_Sets;
    int n;
    if (m_Format.video_codec == VIDEO_CODEC_H265) {
        n = flv_hevc_sequence_header(body, FLV_SEQ_HEADER_MAX, s.vps, s.vps_len, s.sps, s.sps_len, s.pps, s.pps_len);
    } else {
        n = flv_avc_sequence_header(body, FLV_SEQ_HEADER_MAX, s.sps, s.sps_len, s.pps, s.pps_len);
    }
    if (n < 0) {
        log_print(LOG_ERROR, "%s, unusable parameter sets\r\n", "rtmp_video_tx");
        return 1;
    }
    return sendMessage(RTMP_CS_VIDEO, ts, RTMP_PACKET_TYPE_VIDEO, body, n, "rtmp_video_tx");
}

// Decode time in ms from the media clock, increasing from picture to picture
// (players refuse two pictures with one decode time), and the composition
// time that keeps the presentation instant where the media time puts it.
uint32_t CRtmpChannel::videoTimestamp(const PUSHER_FRAME* f, int* cts)
{
    int64_t dts_ms = f->dts_us / 1000;
    int64_t pts_ms = (f->dts_us + f->pts_offset_us) / 1000;
    uint32_t ts = (uint32_t)dts_ms;
    uint32_t bump = 0;
    if (m_bHaveVideoTs && (int32_t)(ts - m_nLastVideoMs) <= 0) {
        bump = m_nLastVideoMs + 1 - ts;
        ts = m_nLastVideoMs + 1;
    }
    int64_t c = pts_ms - dts_ms - bump;
    *cts = c > 0 ? (int)c : 0;
    return ts;
}

// One frame under the send lock, then what the server sent meanwhile.
int CRtmpChannel::sendLocked(PUSHER_FRAME* f, int (CRtmpChannel::*send)(PUSHER_FRAME*))
{
    sys_os_lock_mutex(m_pMutex);
    int ret = (this->*send)(f);
    pollServer();
    if (m_bDead.load()) {
        ret = -1;
    }
    sys_os_unlock_mutex(m_pMutex);
    return ret;
}

int CRtmpChannel::sendVideo(PUSHER_FRAME* f)
{
    return sendLocked(f, &CRtmpChannel::sendVideoLocked);
}

int CRtmpChannel::sendAudio(PUSHER_FRAME* f)
{
    return sendLocked(f, &CRtmpChannel::sendAudioLocked);
}

int CRtmpChannel::sendVideoLocked(PUSHER_FRAME* f)
{
    if (m_bDead.load() || m_pRtmp == NULL) {
        return -1;
    }
    int codec = m_Format.video_codec;
    bool hevc = codec == VIDEO_CODEC_H265;
    if (f->data == NULL || f->len <= 0) {
        return 0;
    }
    int lengthSize = (f->flags & MEDIA_FRAME_LENGTH_PREFIXED) ? 4 : 0;
    uint32_t ts_ms = (uint32_t)(f->dts_us / 1000);

    if (!m_bVideoHeaderSent) {
        if (!rtmp_collect_param_sets(&m_Sets, hevc, f->data, f->len, lengthSize)) {
            return 0;  // no picture can be decoded before the parameter sets
        }
        int ret = sendSequenceHeader(ts_ms);
        if (ret > 0) {
            memset(&m_Sets, 0, sizeof(m_Sets));  // start over with a later buffer's sets
            return 0;
        }
        if (ret < 0) {
            return -1;
        }
        m_bVideoHeaderSent = true;
    }
    if ((f->flags & MEDIA_FRAME_PARAM_SETS) || rtmp_no_picture(hevc, f->data, f->len, lengthSize)) {
        // Decoders take parameter sets from the sequence header only and
        // call a tag without a picture damaged: a changed set becomes a new
        // sequence header (at the block's own time, never 0 in mid-stream),
        // an unchanged one is dropped.
        RTMP_PARAM_SETS fresh;
        memset(&fresh, 0, sizeof(fresh));
        if (rtmp_collect_param_sets(&fresh, hevc, f->data, f->len, lengthSize) &&
            memcmp(&fresh, &m_Sets, sizeof(fresh)) != 0) {
            RTMP_PARAM_SETS old = m_Sets;
            m_Sets = fresh;
            int ret = sendSequenceHeader(ts_ms);
            if (ret > 0) {
                m_Sets = old;
            }
            return ret < 0 ? -1 : 0;
        }
        return 0;
    }

    uint8_t* units = f->data;
    int units_len = f->len;
    bool key = (f->flags & MEDIA_FRAME_KEY) != 0;
    uint8_t* block = NULL;
    if (lengthSize == 0) {
        // Lengths longer than their start codes push the data towards the
        // front, into the headroom, behind room for the chunk header and the
        // FLV prefix.
        int room = FRAME_HEADROOM - RTMP_MAX_HEADER_SIZE - FLV_VIDEO_PREFIX_SIZE;
        int extra = flv_avcc_extra(f->data, f->len);
        uint8_t* p = f->data;
        if (extra > room) {
            // More 3-byte start codes than the headroom absorbs (a frame of
            // many slices): one bounded copy into a block with room enough.
            int front = RTMP_MAX_HEADER_SIZE + FLV_VIDEO_PREFIX_SIZE + extra;
            block = (uint8_t*)malloc((size_t)front + f->len);
            if (!block) {
                log_print(LOG_ERROR, "%s, malloc failed\r\n", "rtmp_video_tx");
                return 0;
            }
            memcpy(block + front, f->data, f->len);
            p = block + front;
            room = extra;
        }
        bool bitstream_key = false;
        units_len = flv_avcc_convert(p, f->len, room, codec, &units, &bitstream_key);
        if (units_len <= 0) {
            free(block);
            return 0;
        }
        // Live sources do not always know; the bitstream does.
        key = key || bitstream_key;
    }
    int cts = 0;
    uint32_t ts = videoTimestamp(f, &cts);
    uint8_t* body = units - FLV_VIDEO_PREFIX_SIZE;
    flv_video_prefix(body, codec, key, cts);
    int ret = sendMessage(RTMP_CS_VIDEO, ts, RTMP_PACKET_TYPE_VIDEO, body, units_len + FLV_VIDEO_PREFIX_SIZE,
                          "rtmp_video_tx");
    if (ret == 0) {
        m_bHaveVideoTs = true;
        m_nLastVideoMs = ts;
    }
    free(block);
    return ret;
}

int CRtmpChannel::sendAudioLocked(PUSHER_FRAME* f)
{
    if (m_bDead.load() || m_pRtmp == NULL) {
        return -1;
    }
    int tag = flv_audio_tag_byte(m_Format.audio_codec, m_Format.samplerate, m_Format.channels);
    if (tag < 0) {
        log_print(LOG_ERROR, "%s, unsupport codec %d\r\n", "rtmp_send_audio", m_Format.audio_codec);
        return -1;
    }
    if (f->data == NULL || f->len <= 0) {
        return 0;
    }
    uint32_t ts = (uint32_t)(f->dts_us / 1000);
    bool aac = m_Format.audio_codec == AUDIO_CODEC_AAC;
    if (aac && !m_bAudioHeaderSent) {
        uint8_t block[BODY_RESERVE + 4];
        uint8_t* body = block + BODY_RESERVE;
        int n = flv_aac_sequence_header(body, 4, m_Format.samplerate, m_Format.channels);
        if (sendMessage(RTMP_CS_AUDIO, ts, RTMP_PACKET_TYPE_AUDIO, body, n, "rtmp_aac_audio_tx") < 0) {
            return -1;
        }
        m_bAudioHeaderSent = true;
    }
    // AAC tags are AF 01 followed by the raw frame (FLV spec E.4.2.1).
    int prefix = aac ? 2 : 1;
    uint8_t* body = f->data - prefix;
    body[0] = (uint8_t)tag;
    if (aac) {
        body[1] = 0x01;
    }
    return sendMessage(RTMP_CS_AUDIO, ts, RTMP_PACKET_TYPE_AUDIO, body, f->len + prefix, "rtmp_send_audio");
}
