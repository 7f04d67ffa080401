#include "pusher/media_srt.h"

#include <arpa/inet.h>
#include <stdio.h>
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
#include "base/sys_os.h"
#include "base/url.h"
#include "pusher/pusher_rua.h"
#include "pusher/ts_mux.h"

namespace {

enum {
    SRT_CC_PAT = 0,
    SRT_CC_PMT = 1,
    SRT_CC_VIDEO = 2,
    SRT_CC_AUDIO = 3,
};

const int SRT_BUFFER_BYTES = 2097152;
const int SRT_DRAIN_POLLS = 100;  // at most 1 s of waiting at close
const int SRT_DRAIN_STEP_US = 10000;
const int SRT_DRAIN_MAX_LATENCY_MS = 1000;
const int SRT_DRAIN_MARGIN_MS = 50;

// Every datagram goes out without time-to-live and in order.
int srt_datagram_sink(const uint8_t* buf, int len, void* user)
{
    int sock = *static_cast<const int*>(user);
    return srt_sendmsg(sock, reinterpret_cast<const char*>(buf), len, -1, 1) < 0 ? -1 : 0;
}

int send_table(PUSHER_RUA* rua, const uint8_t* pkt)
{
    int n = srt_sendmsg(rua->srt_sock, reinterpret_cast<const char*>(pkt), TS_MUX_PACKET_SIZE, -1, 1);
    return n == TS_MUX_PACKET_SIZE ? 0 : -1;
}

void send_tables_if_due(PUSHER_RUA* rua)
{
    uint32_t now = (uint32_t)sys_os_get_uptime();
    if (ts_mux_tables_due(now, (uint32_t)rua->srt_table_time)) {
        rua->srt_table_time = (int)now;
        srt_send_pat(rua);
        srt_send_pmt(rua);
    }
}

}  // namespace

int media_srt_channel_open(PUSHER_RUA* rua)
{
    char scheme[32];
    char host[100];
    // As long as the URL field, so that a long stream id is never cut short.
    char path[sizeof(rua->dsturl)];
    int port = -1;
    // SRT has no user credentials: any userinfo in the URL is not even copied.
    url_split(rua->dsturl, scheme, sizeof(scheme), NULL, 0, NULL, 0, host, sizeof(host), &port, path, sizeof(path));
    if (strcasecmp(scheme, "srt") != 0 || port <= 0 || host[0] == '\0') {
        return 0;
    }

    // Everything behind "streamid=" belongs to the id, later parameters
    // included: access-control ids such as "#!::r=live/cam,m=publish" may
    // themselves contain "&" and "=".
    const char* sid = strstr(path, "streamid=");
    if (sid == NULL) {
        return 0;
    }
    sid += strlen("streamid=");
    char streamid[256];
    snprintf(streamid, sizeof(streamid), "%s", sid);

    SRTSOCKET sock = srt_create_socket();
    if (sock < 0) {
        log_print(LOG_ERROR, "%s, srt_create_socket failed. err=%s\r\n", __FUNCTION__, srt_getlasterror_str());
        return 0;
    }
    if (srt_setsockopt(sock, 0, SRTO_STREAMID, streamid, (int)strlen(streamid)) < 0) {
        log_print(LOG_ERROR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", __FUNCTION__,
                  srt_getlasterror_str());
        srt_close(sock);
        return 0;
    }

    int bytes = SRT_BUFFER_BYTES;
    srt_setsockopt(sock, 0, SRTO_SNDBUF, &bytes, sizeof(bytes));
    srt_setsockopt(sock, 0, SRTO_RCVBUF, &bytes, sizeof(bytes));
    srt_setsockopt(sock, 0, SRTO_UDP_SNDBUF, &bytes, sizeof(bytes));
    srt_setsockopt(sock, 0, SRTO_UDP_RCVBUF, &bytes, sizeof(bytes));
    // One datagram of seven TS packets fills exactly one SRT packet.
    int payload = TS_MUX_DATAGRAM_SIZE;
    srt_setsockopt(sock, 0, SRTO_PAYLOADSIZE, &payload, sizeof(payload));

    HOST_ADDR_INFO info;
    memset(&info, 0, sizeof(info));
    int rc = -1;
    if (get_host_addr(host, HOST_ADDR_UDP, &info)) {
        if (info.hasV6) {
            sockaddr_in6 a6 = info.addr6;
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons((uint16_t)port);
            rc = srt_connect(sock, reinterpret_cast<const sockaddr*>(&a6), sizeof(a6));
        } else if (info.hasV4) {
            sockaddr_in a4 = info.addr4;
            a4.sin_family = AF_INET;
            a4.sin_port = htons((uint16_t)port);
            rc = srt_connect(sock, reinterpret_cast<const sockaddr*>(&a4), sizeof(a4));
        }
    }
    if (rc == SRT_ERROR) {
        log_print(LOG_ERROR, "%s, srt_connect failure. ip=%s, port=%d\r\n", __FUNCTION__, host, port);
        srt_close(sock);
        return 0;
    }

    rua->srt_sock = sock;
    rua->srt_table_time = (int)sys_os_get_uptime();
    srt_send_pat(rua);
    srt_send_pmt(rua);
    return 1;
}

void media_srt_channel_close(PUSHER_RUA* rua)
{
    if (rua->srt_sock == 0) {
        return;
    }
    // In live mode srt_close discards whatever is still unacknowledged, which
    // would cut off the last frames of a file. Let a working connection
    // drain first, for a bounded time.
    for (int i = 0; i < SRT_DRAIN_POLLS && srt_getsockstate(rua->srt_sock) == SRTS_CONNECTED; i++) {
        size_t blocks = 0;
        if (srt_getsndbuffer(rua->srt_sock, &blocks, NULL) != 0 || blocks == 0) {
            break;
        }
        usleep(SRT_DRAIN_STEP_US);
    }
    // The receiver holds acknowledged packets for its latency before it
    // delivers them, and drops them if the connection closes meanwhile.
    if (srt_getsockstate(rua->srt_sock) == SRTS_CONNECTED) {
        int latency_ms = 0;
        int len = sizeof(latency_ms);
        if (srt_getsockflag(rua->srt_sock, SRTO_PEERLATENCY, &latency_ms, &len) == 0 && latency_ms > 0) {
            if (latency_ms > SRT_DRAIN_MAX_LATENCY_MS) {
                latency_ms = SRT_DRAIN_MAX_LATENCY_MS;
            }
            usleep((useconds_t)(latency_ms + SRT_DRAIN_MARGIN_MS) * 1000);
        }
    }
    srt_close(rua->srt_sock);
    rua->srt_sock = 0;
}

int srt_send_pat(PUSHER_RUA* rua)
{
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    ts_mux_build_pat(pkt, &rua->srt_cc[SRT_CC_PAT]);
    return send_table(rua, pkt);
}

int srt_send_pmt(PUSHER_RUA* rua)
{
    uint8_t pkt[TS_MUX_PACKET_SIZE];
    if (ts_mux_build_pmt(pkt, &rua->srt_cc[SRT_CC_PMT], rua->media.load(), rua->video_codec, rua->audio_codec) <= 0) {
        return -1;
    }
    return send_table(rua, pkt);
}

int srt_send_video(PUSHER_RUA* rua, uint8_t* data, int len, int pts_offset_ms)
{
    if (data == NULL || len <= 0) {
        return 0;
    }
    uint8_t head[TS_MUX_PES_HEADER_PTS_DTS];
    // Video PES packets may leave their length open (ISO/IEC 13818-1 2.4.3.7).
    int hlen = ts_mux_build_pes_header(head, TS_MUX_VIDEO_STREAM_ID, 0,
                                       ts_mux_next_dts(&rua->srt_last_ts[0], ts_mux_clock_90k()),
                                       (int64_t)pts_offset_ms * 90);
    int sock = rua->srt_sock;
    if (ts_mux_packetize(TS_MUX_VIDEO_PID, &rua->srt_cc[SRT_CC_VIDEO], head, hlen, data, len, srt_datagram_sink,
                         &sock) < 0) {
        log_print(LOG_ERROR, "%s, srt_sendmsg: %s\r\n", __FUNCTION__, srt_getlasterror_str());
        return -1;
    }
    return 0;
}

int srt_send_audio(PUSHER_RUA* rua, uint8_t* data, int len)
{
    if (data == NULL || len <= 0) {
        return 0;
    }
    uint8_t head[TS_MUX_PES_HEADER_PTS + TS_MUX_ADTS_HEADER_SIZE];
    int adts_len = 0;
    if (!ts_mux_has_adts(data, len)) {
        adts_len = ts_mux_build_adts(head + TS_MUX_PES_HEADER_PTS, len, rua->samplerate, rua->channels);
        if (adts_len < 0) {
            // Not expressible in ADTS; the frame is dropped, the connection is fine.
            log_print(LOG_ERROR, "%s, AAC frame too large. len=%d\r\n", __FUNCTION__, len);
            return 0;
        }
    }
    // PES_packet_length counts the 8 header bytes behind it and the payload.
    int pes_length = adts_len + len + 8;
    if (pes_length > 0xFFFF) {
        log_print(LOG_ERROR, "%s, AAC frame too large. len=%d\r\n", __FUNCTION__, len);
        return 0;
    }
    ts_mux_build_pes_header(head, TS_MUX_AUDIO_STREAM_ID, pes_length,
                            ts_mux_next_dts(&rua->srt_last_ts[1], ts_mux_clock_90k()), 0);
    int sock = rua->srt_sock;
    if (ts_mux_packetize(TS_MUX_AUDIO_PID, &rua->srt_cc[SRT_CC_AUDIO], head, TS_MUX_PES_HEADER_PTS + adts_len, data,
                         len, srt_datagram_sink, &sock) < 0) {
        log_print(LOG_ERROR, "%s, srt_sendmsg: %s\r\n", __FUNCTION__, srt_getlasterror_str());
        return -1;
    }
    return 0;
}

int srt_video_tx(PUSHER_RUA* rua, uint8_t* data, int len, int pts_offset_ms)
{
    send_tables_if_due(rua);
    return srt_send_video(rua, data, len, pts_offset_ms);
}

int srt_audio_tx(PUSHER_RUA* rua, uint8_t* data, int len)
{
    // With video the video sender alone repeats the tables: one writer for
    // the table counters and time.
    if ((rua->media.load() & RUA_MEDIA_VIDEO) == 0) {
        send_tables_if_due(rua);
    }
    return srt_send_audio(rua, data, len);
}
