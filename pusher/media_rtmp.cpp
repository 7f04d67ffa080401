#include "pusher/media_rtmp.h"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <librtmp/rtmp.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/url.h"
#include "base/media_types.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "media/nal_util.h"
#include "pusher/flv_tags.h"

// librtmp keeps pointers into the URL text it parses (host, app, tcUrl), so
// the text lives in the same heap block as the RTMP object. RTMP_Free is a
// plain free() of the object's address, which releases both.
struct RTMP_CONN {
    RTMP rtmp;
    char url[sizeof(((PUSHER_RUA*)0)->dsturl)];
};
static_assert(offsetof(RTMP_CONN, rtmp) == 0, "RTMP_Free must release the whole block");

// The largest RTMP message length is 24 bits (RTMP spec 5.3.1.2.1).
static const int RTMP_MAX_MESSAGE = 0xFFFFFF;

// Sends body as one message with a full chunk header; a failure is logged
// for caller. RTMP_SendPacket writes the chunk headers in front of body and
// of each later chunk, so body needs RTMP_MAX_HEADER_SIZE writable bytes
// before it and is clobbered. The packet record itself is copied by librtmp
// into its channel table and need not outlive the call.
static int rtmp_send_body(RTMP* r, int type, int channel, uint32_t ts, uint8_t* body, int len, int stream_id,
                          const char* caller)
{
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_packetType = (uint8_t)type;
    pkt.m_hasAbsTimestamp = 0;
    pkt.m_nChannel = channel;
    pkt.m_nTimeStamp = ts;
    pkt.m_nInfoField2 = stream_id;
    pkt.m_nBodySize = (uint32_t)len;
    pkt.m_body = (char*)body;
    if (!RTMP_SendPacket(r, &pkt, FALSE)) {
        log_print(LOG_ERROR, "%s, RTMP_SendPacket failed\r\n", caller);
        return -1;
    }
    return 0;
}

// Checks shared by the frame transmitters: 1 to go on, 0 when there is
// nothing to send, -1 (logged) without a usable codec or connection.
static int rtmp_tx_check(const PUSHER_RUA* rua, bool codec_ok, int codec, const uint8_t* data, int len,
                         const char* caller)
{
    if (!codec_ok) {
        log_print(LOG_ERROR, "%s, unsupport codec %d\r\n", caller, codec);
        return -1;
    }
    if (!rua->rtmp || !data) {
        log_print(LOG_ERROR, "%s, no rtmp connection\r\n", caller);
        return -1;
    }
    return len > 0 ? 1 : 0;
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
static void take_userinfo(PUSHER_RUA* rua, const char* info, int len)
{
    const char* colon = (const char*)memchr(info, ':', len);
    int user_len = colon ? (int)(colon - info) : len;
    if (user_len > 0) {
        url_userinfo_decode(rua->user, sizeof(rua->user), info, user_len);
    }
    if (colon && len - user_len - 1 > 0) {
        url_userinfo_decode(rua->pass, sizeof(rua->pass), colon + 1, len - user_len - 1);
    }
}

static void set_socket_timeouts(int fd, int recv_s)
{
    if (fd < 0) {
        return;
    }
    timeval tv;
    tv.tv_sec = RTMP_SEND_TIMEOUT_MS / 1000;
    tv.tv_usec = (RTMP_SEND_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (recv_s > 0) {
        tv.tv_sec = recv_s;
        tv.tv_usec = 0;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
}

// TCP connect and RTMP handshake. librtmp resolves and connects over IPv4
// only, so the socket is connected here (IPv4 preferred, else IPv6) and
// handed over before the handshake. Connections through a SOCKS proxy stay
// with librtmp.
static bool rtmp_connect(RTMP* r)
{
    if (r->Link.socksport) {
        if (!RTMP_Connect(r, NULL)) {
            return false;
        }
        set_socket_timeouts(RTMP_Socket(r), 0);
        return true;
    }

    char host[256];
    if (r->Link.hostname.av_len <= 0 || r->Link.hostname.av_len >= (int)sizeof(host)) {
        return false;
    }
    copy_aval(host, sizeof(host), &r->Link.hostname);

    HOST_ADDR_INFO info;
    if (!get_host_addr(host, HOST_ADDR_TCP, &info)) {
        return false;
    }
    const sockaddr* addr;
    if (info.hasV4) {
        info.addr4.sin_port = htons(r->Link.port);
        addr = (const sockaddr*)&info.addr4;
    } else if (info.hasV6) {
        info.addr6.sin6_port = htons(r->Link.port);
        addr = (const sockaddr*)&info.addr6;
    } else {
        return false;
    }

    // The URL's timeout= option is librtmp's atoi of whatever was written.
    int timeout_s = r->Link.timeout > 0 ? r->Link.timeout : 30;
    if (timeout_s > INT_MAX / 1000) {
        timeout_s = INT_MAX / 1000;
    }
    int fd = tcp_connect_timeout(addr, timeout_s * 1000);
    if (fd <= 0) {
        return false;
    }
    set_socket_timeouts(fd, timeout_s);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // From here the socket is librtmp's: RTMP_Close closes it.
    r->m_sb.sb_socket = fd;
    r->m_bSendCounter = TRUE;
    return RTMP_Connect1(r, NULL) != 0;
}

// Steps of the open after the allocation; false leaves the closing to the
// caller.
static bool rtmp_open(PUSHER_RUA* rua, RTMP_CONN* conn)
{
    RTMP* r = &conn->rtmp;
    const char* userinfo = NULL;
    int userinfo_len = strip_userinfo(rua->dsturl, conn->url, sizeof(conn->url), &userinfo);
    if (RTMP_SetupURL(r, conn->url) <= 0) {
        log_print(LOG_ERROR, "%s, rtmp setup url failed\r\n", "media_rtmp_channel_open");
        return false;
    }

    // Credentials in the URL win over the configured ones; librtmp's own
    // pubUser= / pubPasswd= options win over the userinfo.
    if (userinfo_len > 0) {
        take_userinfo(rua, userinfo, userinfo_len);
    }
    if (r->Link.pubUser.av_len > 0) {
        copy_aval(rua->user, sizeof(rua->user), &r->Link.pubUser);
    }
    if (r->Link.pubPasswd.av_len > 0) {
        copy_aval(rua->pass, sizeof(rua->pass), &r->Link.pubPasswd);
    }

    RTMP_EnableWrite(r);
    r->Link.lFlags |= RTMP_LF_AUTH;
    static char flash_ver[] = "FMLE/3.0";
    set_aval(&r->Link.flashVer, flash_ver);
    set_aval(&r->Link.pubUser, rua->user);
    set_aval(&r->Link.pubPasswd, rua->pass);

    if (!rtmp_connect(r)) {
        log_print(LOG_ERROR, "%s, RTMP_Connect failed\r\n", "media_rtmp_channel_open");
        return false;
    }
    if (RTMP_ConnectStream(r, 0) <= 0) {
        log_print(LOG_ERROR, "%s, RTMP_ConnectStream failed\r\n", "media_rtmp_channel_open");
        return false;
    }
    // librtmp reconnects by itself for publisher authentication; make sure
    // the socket in use now has the send limit.
    set_socket_timeouts(RTMP_Socket(r), 0);

    if (rtmp_set_chunk_size(r, RTMP_OUT_CHUNK_SIZE) < 0) {
        return false;
    }
    r->m_outChunkSize = RTMP_OUT_CHUNK_SIZE;
    return true;
}

bool media_rtmp_channel_open(PUSHER_RUA* rua)
{
    if (!rua) {
        return false;
    }
    // Allocated in place of RTMP_Alloc (a calloc of the bare object) to keep
    // the URL text beside it.
    RTMP_CONN* conn = (RTMP_CONN*)calloc(1, sizeof(RTMP_CONN));
    if (!conn) {
        log_print(LOG_ERROR, "%s, rtmp alloc failed\r\n", "media_rtmp_channel_open");
        return false;
    }
    RTMP_Init(&conn->rtmp);

    void* mutex = NULL;
    if (rtmp_open(rua, conn)) {
        mutex = sys_os_create_mutex();
        if (!mutex) {
            log_print(LOG_ERROR, "%s, create mutex failed\r\n", "media_rtmp_channel_open");
        }
    }
    if (!mutex) {
        RTMP_Close(&conn->rtmp);
        RTMP_Free(&conn->rtmp);
        return false;
    }

    rua->rtmp = &conn->rtmp;
    rua->rtmp_mutex = mutex;
    rua->rtmp_base_ms = sys_os_get_ms();
    rtmp_send_metadata(rua);
    return true;
}

int rtmp_set_chunk_size(RTMP* r, int size)
{
    if (!r) {
        return -1;
    }
    uint8_t block[RTMP_MAX_HEADER_SIZE + 4];
    uint8_t* body = block + RTMP_MAX_HEADER_SIZE;
    put_be32(body, (uint32_t)size & 0x7FFFFFFF);
    // Protocol control messages travel on message stream 0 (RTMP spec 5.4).
    return rtmp_send_body(r, RTMP_PACKET_TYPE_CHUNK_SIZE, RTMP_CS_CONTROL, 0, body, 4, 0, "rtmp_set_chunk_size");
}

int rtmp_send_metadata(PUSHER_RUA* rua)
{
    if (!rua || !rua->rtmp) {
        return -1;
    }
    FLV_META_INFO info;
    memset(&info, 0, sizeof(info));
    uint8_t media = rua->media.load();
    info.has_video = (media & RUA_MEDIA_VIDEO) != 0;
    info.video_codec = rua->video_codec;
    info.width = rua->width;
    info.height = rua->height;
    info.framerate = rua->framerate;
    info.has_audio = (media & RUA_MEDIA_AUDIO) != 0 || (rua->src_kind.load() & RUA_SRC_SILENT_AUDIO) != 0;
    info.audio_codec = rua->audio_codec;
    info.samplerate = rua->samplerate;
    info.channels = rua->channels;

    uint8_t block[RTMP_MAX_HEADER_SIZE + FLV_METADATA_MAX];
    uint8_t* body = block + RTMP_MAX_HEADER_SIZE;
    int n = flv_metadata_body(body, FLV_METADATA_MAX, &info);
    if (n < 0) {
        log_print(LOG_ERROR, "%s, metadata too long\r\n", "rtmp_send_metadata");
        return -1;
    }
    return rtmp_send_body(rua->rtmp, RTMP_PACKET_TYPE_INFO, RTMP_CS_METADATA, 0, body, n, rua->rtmp->m_stream_id,
                          "rtmp_send_metadata");
}

// Result of building and sending a sequence header.
enum {
    SEQ_SENT = 0,
    SEQ_SEND_FAILED = -1,
    SEQ_UNBUILDABLE = -2,
};

static int send_video_seq(RTMP* r, int codec, uint32_t ts, const uint8_t* vps, int vps_len, const uint8_t* sps,
                          int sps_len, const uint8_t* pps, int pps_len, const char* caller)
{
    uint8_t block[RTMP_MAX_HEADER_SIZE + FLV_SEQ_HEADER_MAX];
    uint8_t* body = block + RTMP_MAX_HEADER_SIZE;
    int n;
    if (codec == VIDEO_CODEC_H265) {
        n = flv_hevc_sequence_header(body, FLV_SEQ_HEADER_MAX, vps, vps_len, sps, sps_len, pps, pps_len);
    } else {
        n = flv_avc_sequence_header(body, FLV_SEQ_HEADER_MAX, sps, sps_len, pps, pps_len);
    }
    if (n < 0) {
        log_print(LOG_ERROR, "%s, unusable parameter sets\r\n", caller);
        return SEQ_UNBUILDABLE;
    }
    if (rtmp_send_body(r, RTMP_PACKET_TYPE_VIDEO, RTMP_CS_VIDEO, ts, body, n, r->m_stream_id, caller) < 0) {
        return SEQ_SEND_FAILED;
    }
    return SEQ_SENT;
}

int rtmp_send_avc_header(RTMP* r, const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len)
{
    if (!r) {
        return -1;
    }
    return send_video_seq(r, VIDEO_CODEC_H264, 0, NULL, 0, sps, sps_len, pps, pps_len, "rtmp_send_avc_header") ==
                   SEQ_SENT
               ? 0
               : -1;
}

int rtmp_send_hevc_header(RTMP* r, const uint8_t* vps, int vps_len, const uint8_t* sps, int sps_len,
                          const uint8_t* pps, int pps_len)
{
    if (!r) {
        return -1;
    }
    return send_video_seq(r, VIDEO_CODEC_H265, 0, vps, vps_len, sps, sps_len, pps, pps_len,
                          "rtmp_send_hevc_header") == SEQ_SENT
               ? 0
               : -1;
}

int rtmp_collect_param_sets(PUSHER_RUA* rua, const uint8_t* data, int len)
{
    if (!rua || !data) {
        return -1;
    }
    bool hevc = rua->video_codec == VIDEO_CODEC_H265;
    const uint8_t* p = data;
    int left = len;
    while (left > 0) {
        int sc = 0;
        int unit = 0;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unit);
        const uint8_t* nal = p + sc;
        int nal_len = unit - sc;
        if (nal_len > 0) {
            uint8_t* dst = NULL;
            int* dst_len = NULL;
            if (hevc) {
                int type = (nal[0] >> 1) & 0x3F;
                if (type == 32) {
                    dst = rua->vps;
                    dst_len = &rua->vps_len;
                } else if (type == 33) {
                    dst = rua->sps;
                    dst_len = &rua->sps_len;
                } else if (type == 34) {
                    dst = rua->pps;
                    dst_len = &rua->pps_len;
                }
            } else {
                int type = nal[0] & 0x1F;
                if (type == 7) {
                    dst = rua->sps;
                    dst_len = &rua->sps_len;
                } else if (type == 8) {
                    dst = rua->pps;
                    dst_len = &rua->pps_len;
                }
            }
            // Only the first unit of each kind, and only one that fits.
            if (dst && *dst_len == 0 && nal_len <= (int)sizeof(rua->sps)) {
                memcpy(dst, nal, nal_len);
                *dst_len = nal_len;
                if (rua->sps_len > 0 && rua->pps_len > 0 && (!hevc || rua->vps_len > 0)) {
                    return (int)(p + unit - data);
                }
            }
        }
        if (!next) {
            break;
        }
        left -= (int)(next - p);
        p = next;
    }
    return -1;
}

// True when the buffer holds no picture: only parameter sets, SEI or
// delimiters, as the blocks sources repeat in front of key frames.
static bool rtmp_no_picture(int codec, const uint8_t* data, int len)
{
    bool hevc = codec == VIDEO_CODEC_H265;
    const uint8_t* p = data;
    int left = len;
    while (left > 0) {
        int sc = 0;
        int unit = 0;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unit);
        if (unit > sc) {
            int type = hevc ? (p[sc] >> 1) & 0x3F : p[sc] & 0x1F;
            // H.264 VCL units are types 1-5 (ITU-T H.264 Table 7-1), H.265
            // VCL units types 0-31 (ITU-T H.265 Table 7-1).
            if (hevc ? type < 32 : (type >= 1 && type <= 5)) {
                return false;
            }
        }
        if (!next) {
            break;
        }
        left -= (int)(next - p);
        p = next;
    }
    return true;
}

static void rtmp_clear_param_sets(PUSHER_RUA* rua)
{
    rua->vps_len = 0;
    rua->sps_len = 0;
    rua->pps_len = 0;
}

// A parameter-set block after the sequence header: decoders take the sets
// from the sequence header only and report a tag without a picture as
// damaged, so the block becomes a new sequence header when the sets changed
// and is dropped when they did not. The new header carries the block's own
// time: a header stamped 0 in mid-stream would turn the video timeline back.
static int rtmp_refresh_param_sets(PUSHER_RUA* rua, const uint8_t* data, int len, uint32_t ts_ms)
{
    uint8_t vps[sizeof(rua->vps)], sps[sizeof(rua->sps)], pps[sizeof(rua->pps)];
    int vps_len = rua->vps_len, sps_len = rua->sps_len, pps_len = rua->pps_len;
    memcpy(vps, rua->vps, sizeof(vps));
    memcpy(sps, rua->sps, sizeof(sps));
    memcpy(pps, rua->pps, sizeof(pps));

    rtmp_clear_param_sets(rua);
    bool complete = rtmp_collect_param_sets(rua, data, len) >= 0;
    bool changed = complete && (rua->vps_len != vps_len || rua->sps_len != sps_len || rua->pps_len != pps_len ||
                                memcmp(rua->vps, vps, vps_len) != 0 || memcmp(rua->sps, sps, sps_len) != 0 ||
                                memcmp(rua->pps, pps, pps_len) != 0);
    int ret = changed ? send_video_seq(rua->rtmp, rua->video_codec, ts_ms, rua->vps, rua->vps_len, rua->sps,
                                       rua->sps_len, rua->pps, rua->pps_len, "rtmp_video_tx")
                      : SEQ_UNBUILDABLE;
    if (ret == SEQ_UNBUILDABLE) {
        // Unchanged or unusable: the header already sent stays in force.
        rua->vps_len = vps_len;
        rua->sps_len = sps_len;
        rua->pps_len = pps_len;
        memcpy(rua->vps, vps, sizeof(vps));
        memcpy(rua->sps, sps, sizeof(sps));
        memcpy(rua->pps, pps, sizeof(pps));
    }
    return ret == SEQ_SEND_FAILED ? -1 : 0;
}

int rtmp_video_tx(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms, int pts_offset_ms)
{
    if (!rua) {
        return -1;
    }
    int codec = rua->video_codec;
    int go = rtmp_tx_check(rua, codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265, codec, data, len,
                           "rtmp_video_tx");
    if (go <= 0) {
        return go;
    }
    RTMP* r = rua->rtmp;

    int off = 0;
    if ((rua->state.load() & RUA_STATE_AVC_SENT) == 0) {
        off = rtmp_collect_param_sets(rua, data, len);
        if (off < 0) {
            return 0;  // no picture can be decoded before the parameter sets
        }
        int ret = send_video_seq(r, codec, 0, rua->vps, rua->vps_len, rua->sps, rua->sps_len, rua->pps,
                                 rua->pps_len, "rtmp_video_tx");
        if (ret == SEQ_UNBUILDABLE) {
            // Start over with the parameter sets of a later buffer.
            rtmp_clear_param_sets(rua);
            return 0;
        }
        if (ret == SEQ_SEND_FAILED) {
            return -1;
        }
        rua_set_bits(rua->state, RUA_STATE_AVC_SENT);
        if (rtmp_no_picture(codec, data + off, len - off)) {
            return 0;  // SEI or delimiters behind the sets make no tag of their own
        }
    } else if (rtmp_no_picture(codec, data, len)) {
        return rtmp_refresh_param_sets(rua, data, len, ts_ms);
    }

    uint8_t* p = data + off;
    int n = len - off;
    if (n < 6) {
        return 0;
    }

    // Lengths longer than their start codes push the data towards the front:
    // into the headroom and the consumed parameter sets, behind room for
    // librtmp's chunk header and the FLV prefix.
    int room = FRAME_HEADROOM + off - RTMP_MAX_HEADER_SIZE - FLV_VIDEO_PREFIX_SIZE;
    int extra = flv_avcc_extra(p, n);
    if ((int64_t)n + extra + FLV_VIDEO_PREFIX_SIZE > RTMP_MAX_MESSAGE) {
        log_print(LOG_ERROR, "%s, frame too large %d\r\n", "rtmp_video_tx", n);
        return 0;
    }
    uint8_t* block = NULL;
    if (extra > room) {
        // More 3-byte start codes than the headroom absorbs (a frame of many
        // slices): one bounded copy into a block with room enough.
        int front = RTMP_MAX_HEADER_SIZE + FLV_VIDEO_PREFIX_SIZE + extra;
        block = (uint8_t*)malloc((size_t)front + n);
        if (!block) {
            log_print(LOG_ERROR, "%s, malloc failed\r\n", "rtmp_video_tx");
            return -1;
        }
        memcpy(block + front, p, n);
        p = block + front;
        room = extra;
    }

    uint8_t* units = NULL;
    bool key = false;
    int units_len = flv_avcc_convert(p, n, room, codec, &units, &key);
    int ret = 0;
    if (units_len > 0) {
        uint8_t* body = units - FLV_VIDEO_PREFIX_SIZE;
        flv_video_prefix(body, codec, key, pts_offset_ms);
        ret = rtmp_send_body(r, RTMP_PACKET_TYPE_VIDEO, RTMP_CS_VIDEO, ts_ms, body, units_len + FLV_VIDEO_PREFIX_SIZE,
                             r->m_stream_id, "rtmp_video_tx");
    }
    free(block);
    return ret;
}

int rtmp_aac_audio_tx(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms)
{
    if (!rua || !rua->rtmp) {
        log_print(LOG_ERROR, "%s, no rtmp connection\r\n", "rtmp_aac_audio_tx");
        return -1;
    }
    if ((rua->state.load() & RUA_STATE_AAC_SENT) == 0) {
        rua_set_bits(rua->state, RUA_STATE_AAC_SENT);
        uint8_t block[RTMP_MAX_HEADER_SIZE + 4];
        uint8_t* body = block + RTMP_MAX_HEADER_SIZE;
        int n = flv_aac_sequence_header(body, 4, rua->samplerate, rua->channels);
        if (rtmp_send_body(rua->rtmp, RTMP_PACKET_TYPE_AUDIO, RTMP_CS_AUDIO, 0, body, n, rua->rtmp->m_stream_id,
                           "rtmp_aac_audio_tx") < 0) {
            return -1;
        }
    }
    return rtmp_send_audio(rua, data, len, ts_ms);
}

int rtmp_send_audio(PUSHER_RUA* rua, uint8_t* data, int len, uint32_t ts_ms)
{
    if (!rua) {
        return -1;
    }
    int tag = flv_audio_tag_byte(rua->audio_codec, rua->samplerate, rua->channels);
    int go = rtmp_tx_check(rua, tag >= 0, rua->audio_codec, data, len, "rtmp_send_audio");
    if (go <= 0) {
        return go;
    }
    int prefix = (rua->audio_codec == AUDIO_CODEC_AAC) ? 2 : 1;
    if (len > RTMP_MAX_MESSAGE - prefix) {
        log_print(LOG_ERROR, "%s, frame too large %d\r\n", "rtmp_send_audio", len);
        return 0;
    }
    uint8_t* body = data - prefix;
    body[0] = (uint8_t)tag;
    if (prefix == 2) {
        body[1] = 0x01;  // AACPacketType: raw frame
    }
    return rtmp_send_body(rua->rtmp, RTMP_PACKET_TYPE_AUDIO, RTMP_CS_AUDIO, ts_ms, body, len + prefix,
                          rua->rtmp->m_stream_id, "rtmp_send_audio");
}
