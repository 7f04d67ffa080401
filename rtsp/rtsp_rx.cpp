/*
 * Runs the client's receive side. rtsp_epoll_rx waits up to a second on the epoll set. Readiness
 * of the control connection, marked with RCUA_EPOLL_CTRL, goes to the plain, HTTP or WebSocket
 * reader; readiness of a UDP socket goes to datagrams_rx. Stream bytes reach rcv_buf either
 * through rtsp_stream_rx and a reader or pushed in by rtsp_stream_feed, and rtsp_tcp_data_rx
 * splits them into RTSP messages for rtsp_msg_parser and '$' interleaved frames for
 * rtsp_tcp_rtp_rx. A frame longer than the bytes at hand moves into intl_buf, and while intl_len
 * is set, the next bytes go there until the frame is whole.
 */
#include "rtsp/rtsp_rx.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_http_tunnel.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_ws_tunnel.h"

namespace {

const int k_max_events = 10;
// Reads of one readiness before the other sockets get their turn. A TLS
// record (16 KiB at most) always fits in the stream's share.
const int k_reads_per_event = 16;
const int k_stream_reads_per_event = 256;
// Largest datagram taken; a longer one is dropped whole.
const int k_dgram_max = 8192;

// The start of a message whose first word has not fully arrived yet.
bool may_become_rtsp(const char* p, int len)
{
    // True when the len bytes are a proper prefix of a start: "PL" (len 2) matches "PLAY", but a
    // full "PLAY" does not, since len must be below its length; whole starts are left to
    // rtsp_is_rtsp_msg.
    static const char* const k_starts[] = {"RTSP/1.0", "DESCRIBE", "ANNOUNCE", "OPTIONS", "PAUSE",
                                           "PLAY", "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER",
                                           "GET_PARAMETER", "TEARDOWN"};
    for (const char* s : k_starts) {
        int n = (int)strlen(s);
        if (len < n && memcmp(p, s, len) == 0) {
            return true;
        }
    }
    return false;
}

// A '$' whose channel belongs to a set-up track, or the start of an RTSP
// message: where the stream makes sense again after garbage.
bool plausible_start(RCUA* p_rua, const char* p, int len)
{
    // A lone '$' at the end may still be a frame header, so it counts as a start until its channel
    // byte arrives.
    if (p[0] == '$') {
        if (len < 2) {
            return true;
        }
        uint8_t ch = (uint8_t)p[1];
        for (const RTSP_TRACK& t : p_rua->tracks) {
            // A set-up track uses channel interleaved for RTP and interleaved+1 for RTCP, so
            // channel 3 matches a track whose interleaved is 2.
            if (t.setup && (ch == t.interleaved || ch == t.interleaved + 1)) {
                return true;
            }
        }
        return false;
    }
    return rtsp_is_rtsp_msg(p, len) || may_become_rtsp(p, len);
}

bool ensure_intl_buf(RCUA* p_rua)
{
    if (p_rua->intl_buf == NULL) {
        // Allocated at RTSP_INTERLEAVED_MAX on first need and reused for later frames until
        // rtsp_rx_free.
        p_rua->intl_buf = (uint8_t*)malloc(RTSP_INTERLEAVED_MAX);
        if (p_rua->intl_buf == NULL) {
            log_print(LOG_ERROR, "%s, malloc failed\r\n", "rtsp_tcp_data_rx");
            return false;
        }
    }
    return true;
}

void drop_front(RCUA* p_rua, int n)
{
    // n may equal rcv_dlen, leaving nothing to move; the NUL after the data keeps rcv_buf a C
    // string for the text parsers.
    int left = p_rua->rcv_dlen - n;
    if (left > 0 && n > 0) {
        memmove(p_rua->rcv_buf, p_rua->rcv_buf + n, left);
    }
    p_rua->rcv_dlen = left > 0 ? left : 0;
    p_rua->rcv_buf[p_rua->rcv_dlen] = '\0';
}

// Adds n bytes just read into the collected frame; hands it on when whole.
void intl_got(RCUA* p_rua, int n)
{
    p_rua->intl_got += n;
    // The counters are cleared before the hand-off, so the next bytes read go to rcv_buf again.
    if (p_rua->intl_got >= p_rua->intl_len) {
        int len = p_rua->intl_len;
        p_rua->intl_len = 0;
        p_rua->intl_got = 0;
        rtsp_tcp_rtp_rx(p_rua, p_rua->intl_buf, len);
    }
}

int plain_reader(RCUA* p_rua, uint8_t* buf, int len)
{
    // -2 tells rtsp_stream_rx that nothing is ready now or the call was interrupted, kept apart
    // from 0 for a closed peer and -1 for an error.
    int n = (int)recv(p_rua->fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return -2;
    }
    return n;
}

int control_rx(RCUA* p_rua)
{
    // The tunnel flags choose the reader: HTTP first, then WebSocket, else the plain socket.
    if (p_rua->rtsp_over_http) {
        return rtsp_over_http_rx(p_rua);
    }
    if (p_rua->rtsp_over_ws) {
        return rtsp_over_ws_rx(p_rua);
    }
    return rtsp_over_tcp_rx(p_rua);
}

void datagrams_rx(RCUA* p_rua, int fd)
{
    uint8_t buf[k_dgram_max];
    for (int i = 0; i < k_reads_per_event; i++) {
        // MSG_TRUNC makes recv return the datagram's full length, so one longer than buf shows up
        // as n > sizeof(buf) and is dropped instead of parsed cut; a failing recv ends this
        // socket's turn.
        int n = (int)recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            return;
        }
        // The smallest RTCP packet is 8 bytes, the smallest RTP one 12.
        if (n < 8 || n > (int)sizeof(buf)) {
            log_print(LOG_ERROR, "%s, recvfrom return %d, err[%s]!!!\r\n", "rtsp_epoll_rx", n,
                      n > (int)sizeof(buf) ? "truncated" : "too short");
            continue;
        }
        rtsp_udp_rx(p_rua, fd, buf, n);
    }
}

}  // namespace

int rtsp_tcp_data_rx(RCUA* p_rua)
{
    int pos = 0;
    // Fewer than 4 bytes cannot hold a '$' header (marker, channel, 16-bit length), so they wait
    // for more data.
    while (p_rua->rcv_dlen - pos > 3) {
        char* p = p_rua->rcv_buf + pos;
        int avail = p_rua->rcv_dlen - pos;
        // Text is parsed only from the front of rcv_buf. A method prefix shorter than 13 bytes,
        // the longest start, is moved there too and then waits for the rest of the message.
        if (rtsp_is_rtsp_msg(p, avail) || (avail < 13 && may_become_rtsp(p, avail))) {
            // The parser takes its message from the front of the buffer.
            drop_front(p_rua, pos);
            pos = 0;
            if (!rtsp_is_rtsp_msg(p_rua->rcv_buf, p_rua->rcv_dlen)) {
                return RTSP_RX_DATA;
            }
            // 0 means the message is not complete yet; 1 means it was consumed and removed, so the
            // loop goes on from position 0.
            int r = rtsp_msg_parser(p_rua);
            if (r < 0) {
                return RTSP_RX_END;
            }
            if (r == 0) {
                return RTSP_RX_DATA;
            }
            continue;
        }
        if (p[0] != '$') {
            log_print(LOG_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_tcp_data_rx", (uint8_t)p[0]);
            // Skips byte by byte to the next plausible start; in "xx$" followed by channel 2, with
            // a track on interleaved 2, parsing resumes at the '$'. With no such start all avail
            // bytes are dropped.
            int skip = 1;
            while (skip < avail && !plausible_start(p_rua, p + skip, avail - skip)) {
                skip++;
            }
            pos += skip;
            continue;
        }
        // Four header bytes plus the big-endian payload length: a 1400-byte payload gives flen
        // 1404.
        int flen = 4 + get_be16((const uint8_t*)p + 2);
        if (flen > avail) {
            // The rest of the frame is read straight behind this part.
            if (!ensure_intl_buf(p_rua)) {
                return RTSP_RX_END;
            }
            // The partial frame goes to intl_buf, and intl_got marks where the stream readers
            // continue it.
            memcpy(p_rua->intl_buf, p, avail);
            p_rua->intl_len = flen;
            p_rua->intl_got = avail;
            pos += avail;
            break;
        }
        rtsp_tcp_rtp_rx(p_rua, (uint8_t*)p, flen);
        pos += flen;
    }
    // Bytes before pos are handled; the short tail left over moves to the front.
    drop_front(p_rua, pos);
    return RTSP_RX_DATA;
}

int rtsp_stream_feed(RCUA* p_rua, const uint8_t* data, int len)
{
    while (len > 0) {
        // While a frame is being collected, incoming bytes fill it first, at most intl_len -
        // intl_got of them, and only the rest goes into rcv_buf.
        if (p_rua->intl_len > 0) {
            int take = p_rua->intl_len - p_rua->intl_got;
            take = take < len ? take : len;
            memcpy(p_rua->intl_buf + p_rua->intl_got, data, take);
            data += take;
            len -= take;
            intl_got(p_rua, take);
            continue;
        }
        int space = RTSP_RCV_BUF_SIZE - p_rua->rcv_dlen;
        // A full rcv_buf that still did not parse holds a message longer than the buffer, which
        // can never complete.
        if (space <= 0) {
            log_print(LOG_ERROR, "%s, bufflen=%d, tlen=%d, rcv_len=%d\r\n", "rtsp_stream_feed", RTSP_RCV_BUF_SIZE,
                      len, p_rua->rcv_dlen);
            return RTSP_RX_END;
        }
        int take = space < len ? space : len;
        memcpy(p_rua->rcv_buf + p_rua->rcv_dlen, data, take);
        p_rua->rcv_dlen += take;
        p_rua->rcv_buf[p_rua->rcv_dlen] = '\0';
        data += take;
        len -= take;
        if (p_rua->rcv_dlen >= 4 && rtsp_tcp_data_rx(p_rua) < 0) {
            return RTSP_RX_END;
        }
    }
    return RTSP_RX_DATA;
}

int rtsp_stream_rx(RCUA* p_rua, RtspStreamReader reader, const char* who)
{
    // Read until the reader has nothing more: a TLS connection may hold
    // decrypted bytes that no readiness of the socket would announce.
    for (int i = 0; i < k_stream_reads_per_event; i++) {
        uint8_t* dst;
        int room;
        // Only what the pending frame still lacks is read into intl_buf, so bytes of whatever
        // follows it never land there.
        if (p_rua->intl_len > 0) {
            dst = p_rua->intl_buf + p_rua->intl_got;
            room = p_rua->intl_len - p_rua->intl_got;
        } else {
            dst = (uint8_t*)p_rua->rcv_buf + p_rua->rcv_dlen;
            room = RTSP_RCV_BUF_SIZE - p_rua->rcv_dlen;
            if (room <= 0) {
                // A message longer than the buffer can never be parsed.
                log_print(LOG_ERROR, "%s, message above %d bytes\r\n", who, RTSP_RCV_BUF_SIZE);
                return RTSP_RX_END;
            }
        }
        // Reader results: -2 nothing ready now, 0 peer closed, below 0 error, else the bytes read.
        int n = reader(p_rua, dst, room);
        if (n == -2) {
            return RTSP_RX_DATA;
        }
        if (n <= 0) {
            log_print(LOG_WARN, "%s, ret = %d, err = %s\r\n", who, n, n == 0 ? "closed" : strerror(errno));
            return RTSP_RX_END;
        }
        if (p_rua->intl_len > 0) {
            intl_got(p_rua, n);
            continue;
        }
        p_rua->rcv_dlen += n;
        p_rua->rcv_buf[p_rua->rcv_dlen] = '\0';
        if (p_rua->rcv_dlen >= 4 && rtsp_tcp_data_rx(p_rua) < 0) {
            return RTSP_RX_END;
        }
    }
    return RTSP_RX_DATA;
}

int rtsp_over_tcp_rx(RCUA* p_rua)
{
    if (p_rua->fd <= 0) {
        return RTSP_RX_END;
    }
    return rtsp_stream_rx(p_rua, plain_reader, "rtsp_over_tcp_rx");
}

int rtsp_epoll_rx(RCUA* p_rua)
{
    epoll_event events[k_max_events];
    // Returns RTSP_RX_IDLE after 1000 ms without events, the one-second wait that rx_timeout
    // counts; EINTR is treated the same way.
    int n = epoll_wait(p_rua->epoll_fd, events, k_max_events, 1000);
    if (n < 0) {
        if (errno == EINTR) {
            return RTSP_RX_IDLE;
        }
        log_print(LOG_ERROR, "%s, epoll_wait failed, err = %s\r\n", "rtsp_epoll_rx", strerror(errno));
        return RTSP_RX_END;
    }
    if (n == 0) {
        return RTSP_RX_IDLE;
    }
    for (int i = 0; i < n; i++) {
        // UDP entries hold the plain socket number, which the int cast gives back; the control
        // entry carries the top bit instead.
        uint64_t data = events[i].data.u64;
        if (data & RCUA_EPOLL_CTRL) {
            // A hang-up without data shows up as a read of 0 there.
            if (control_rx(p_rua) < 0) {
                return RTSP_RX_END;
            }
        } else {
            datagrams_rx(p_rua, (int)data);
        }
    }
    return RTSP_RX_DATA;
}

void rtsp_rx_free(RCUA* p_rua)
{
    // free of NULL does nothing, so this may run twice; clearing the lengths keeps frame state
    // from reaching the next session.
    free(p_rua->intl_buf);
    p_rua->intl_buf = NULL;
    p_rua->intl_len = 0;
    p_rua->intl_got = 0;
    p_rua->rcv_dlen = 0;
}
