// One RTSP session with one server, pulling (OPTIONS, DESCRIBE, SETUP, PLAY)
// or publishing (OPTIONS, ANNOUNCE, SETUP with mode=record, RECORD), over
// RTSP on TCP or tunnelled through HTTP or WebSocket, with RTP interleaved
// on the connection, over UDP or (pulling) multicast.
//
// The client owns one receive thread: it connects, drives the exchange,
// receives every answer and all media through one epoll set, sends the
// keep-alives and reports events. Callbacks run on that thread with the
// callback lock held: they must not call back into the same client.
//
// Frames: one callback per frame (for H.264/H.265 one access unit: all NAL
// units of one RTP timestamp, Annex B), with the RTP timestamp the source
// gave it and the sequence number of the packet that completed it. The
// description's parameter sets go out when PLAY is answered, as frames of
// their own with timestamp 0 and sequence 0.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "rtsp/rtsp_rcua.h"

class CRtspClient {
public:
    CRtspClient();
    ~CRtspClient();

    CRtspClient(const CRtspClient&) = delete;
    CRtspClient& operator=(const CRtspClient&) = delete;

    void set_notify_cb(RtspNotifyCB cb, void* user);
    void set_video_cb(RtspDataCB cb);
    void set_audio_cb(RtspDataCB cb);
    void set_metadata_cb(RtspDataCB cb);
    void set_rtcp_cb(RtspRtcpCB cb);

    // Transport choices, before rtsp_start (rtsp_close resets them).
    void set_rtp_over_udp(bool flag);
    void set_rtp_multicast(bool flag);
    void set_rtsp_over_http(bool flag, int port);
    void set_rtsp_over_ws(bool flag, int port);
    void set_rx_timeout(int seconds);
    void set_conn_timeout(int seconds);
    void set_track_enable(int track, bool flag);
    // Text of the "s=" line a publisher announces (at most 255 characters;
    // it is logged and sent in clear, so never a URL with credentials).
    void set_session_name(const char* name);

    // url: rtsp://, http:// or https:// (RTSP over HTTP), ws:// or wss://
    // (RTSP over WebSocket), with optional user:password@, which win over
    // user and pass. A client whose session still runs: a publisher stays
    // as it is, a puller sends PLAY without a Range (a paused stream
    // resumes). A session that has ended must be closed before the next
    // start.
    bool rtsp_start(const char* url, const char* user, const char* pass, bool push, bool srtp);
    bool rtsp_start(const char* full_url, const char* host, int port, const char* user, const char* pass,
                    bool push, bool srtp);
    // PLAY from npt_ms, PAUSE, TEARDOWN (the session then is idle).
    bool rtsp_play(int npt_ms);
    bool rtsp_pause();
    bool rtsp_teardown();
    // Ends the session in bounded time whatever it is doing: callbacks are
    // cleared first (no event after this begins), a playing or recording
    // session gets a TEARDOWN if it can go out at once, the receive thread
    // is woken and awaited, then every socket is closed.
    void rtsp_close();
    // Wakes whatever any thread waits for in this session (the connect, a
    // write, the receive loop) and makes every later write fail, without
    // waiting for anything: safe from any thread while another is inside a
    // write. rtsp_close must still follow.
    void rtsp_abort();

    // Parameter sets with 00 00 00 01 in front, from the description, or
    // else the first ones seen in the stream (all of them must be known).
    bool get_h264_params(uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps, int pps_size, int* pps_len);
    bool get_h265_params(uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps, int pps_size, int* pps_len,
                         uint8_t* vps, int vps_size, int* vps_len);
    // Decoder configurations of the description; false when none.
    bool get_mp4_config(uint8_t* buf, int size, int* len);
    bool get_aac_config(uint8_t* buf, int size, int* len);
    // The description's parameter sets as video frames; the count sent.
    int send_h264_params();
    int send_h265_params();

    // What the description said (valid once RTSP_EV_STARTED was reported).
    int get_video_codec() const { return m_rua.v_codec; }
    int get_audio_codec() const { return m_rua.a_codec; }
    int get_audio_samplerate() const { return m_rua.a_samplerate; }
    int get_audio_channels() const { return m_rua.a_channels; }
    int get_audio_bits() const { return m_rua.a_bits; }
    int get_mjpeg_width() const { return m_rua.mjpeg_width; }
    int get_mjpeg_height() const { return m_rua.mjpeg_height; }

    // Publishing: the tracks are filled before rtsp_start (ctl, payload
    // types, attribute lines); after RTSP_EV_STARTED they hold the
    // negotiated transport (interleaved channels, or UDP sockets and server
    // ports, and the outbound SRTP sessions).
    RTSP_TRACK* get_track(int track);
    bool is_rtp_over_tcp() const { return m_rua.rtp_over_tcp != 0; }
    // Numeric address of the server ("" before the connection).
    void get_server_ip(char* buf, int size) const;
    // Writes whole interleaved packets (their pieces in order: '$' header,
    // RTP header, payload..., then the next packet; at most
    // RTSP_CONN_MAX_IOV pieces and RTSP_CONN_MAX_WRITE bytes) on the RTSP
    // connection in one go under the connection's send lock, looping until
    // all is written: no request lands between them. -1 on failure, after
    // about 10 s without progress, or once rtsp_close or rtsp_abort began.
    int write_interleaved(const struct iovec* iov, int iovcnt);

    int get_state() const;
    // The whole session record, for tests and for the publishing channel.
    RCUA* rua() { return &m_rua; }

private:
    static void* rx_thread_entry(void* arg);
    void rx_loop();
    bool connect_server();
    bool plain_start();
    int control_fd();
    void keepalive();
    void check_no_data(int rx);
    void release_session();
    bool send_locked(RTSP_MSG* (*builder)(RCUA*), int state_after, int npt_ms);

    RCUA m_rua;
    int m_rx_alive;      // __atomic: the receive thread runs
    int m_idle_seconds;  // one-second waits without input in a row
};
