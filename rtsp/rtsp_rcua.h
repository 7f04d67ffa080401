// State of one RTSP client session (push or pull) as a plain record, so that
// the request builders, the description reader and writer, authentication and
// the receive path work on it as free functions. The client object holds one
// and owns its sockets, threads and heap members.
#pragma once

#include <stdint.h>

#include "base/net_util.h"
#include "http/http_auth.h"
#include "rtp/rtp_rx.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_track.h"

struct HTTPREQ;

#define RTSP_USER_AGENT "krennow rtsp client"
#define RTSP_DEFAULT_PORT 554
#define RTSP_DEFAULT_SESSION_TIMEOUT 60

// Events reported to the owner.
enum {
    RTSP_EV_CLOSED = 0,
    RTSP_EV_CONNECTING = 1,
    RTSP_EV_CONNECT_FAILED = 2,
    RTSP_EV_STARTED = 3,
    RTSP_EV_DATA_RESUMED = 5,
    RTSP_EV_AUTH_FAILED = 6,
    RTSP_EV_NO_DATA = 7,
};

// Request/answer state (which request is outstanding).
enum {
    RCUA_STATE_IDLE = 0,
    RCUA_STATE_OPTIONS = 1,
    RCUA_STATE_DESCRIBE = 2,
    RCUA_STATE_ANNOUNCE = 3,
    RCUA_STATE_SETUP0 = 4,  // + track index
    RCUA_STATE_SETUP1 = 5,
    RCUA_STATE_SETUP2 = 6,
    RCUA_STATE_SETUP3 = 7,
    RCUA_STATE_RECORD = 8,
    RCUA_STATE_PLAY = 9,
    RCUA_STATE_PLAYING = 10,
    RCUA_STATE_RECORDING = 11,
};

enum {
    RCUA_AUTH_BASIC = 0,
    RCUA_AUTH_DIGEST = 1,
};

// Owner callbacks. Frames: data, length, RTP timestamp, RTP sequence number.
typedef void (*RtspNotifyCB)(int event, void* user);
typedef void (*RtspDataCB)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);
typedef void (*RtspRtcpCB)(uint8_t* data, int len, int track, void* user);

// Answer handler of the client: false ends the connection.
typedef bool (*RtspResHandler)(struct RCUA* p_rua, RTSP_MSG* msg);

struct RCUA {
    // Mode flags, settled before the session plays or records; the senders
    // read them without a lock from then on.
    uint32_t rtp_over_tcp : 1;   // RTP interleaved on the RTSP connection
    uint32_t rtp_mcast_req : 1;  // the owner asked for multicast
    uint32_t rtp_mcast : 1;      // multicast in use
    uint32_t rtsp_over_http : 1;
    uint32_t rtsp_over_ws : 1;
    uint32_t push_mode : 1;
    uint32_t srtp_mode : 1;
    // A word of their own (a zero-width field ends the one above): the
    // receive thread rewrites these with every answer, keep-alive answers
    // included, and writing a bit-field writes its whole word.
    uint32_t : 0;
    uint32_t auth_required : 1;
    uint32_t auth_mode : 2;      // RCUA_AUTH_*
    uint32_t get_param : 1;      // "Public" lists GET_PARAMETER
    uint32_t auth_count : 3;     // 401 answers in a row

    int state;  // RCUA_STATE_*: written under req_mutex with rcua_set_state, read anywhere
    int fd;     // RTSP TCP socket, 0 = none
    HOST_ADDR_INFO server_addr;
    uint32_t keepalive_time;  // sys_os_get_ms of the last keep-alive (or of the start)

    uint32_t cseq;
    char session[64];
    char url[256];
    char user_agent[64];
    // "s=" of the description we announce; empty: "session". Never holds
    // credentials: the owner gives the URL without them.
    char session_name[256];
    int session_timeout;  // seconds
    int npt_start;        // ms, start of the next PLAY; < 0: resume (no Range)

    // Receive state: RTSP text and interleaved data as they arrive, and one
    // interleaved packet that did not fit (heap, expected length, bytes got).
    // intl_buf holds the largest frame and lives until the session ends.
    char rcv_buf[RTSP_RCV_BUF_SIZE + 1];
    int rcv_dlen;
    uint8_t* intl_buf;
    int intl_len;
    int intl_got;

    RTSP_TRACK tracks[RTSP_TRACK_NUM];

    // Media of the pulled stream.
    int v_codec;  // VIDEO_CODEC_*
    int a_codec;  // AUDIO_CODEC_*
    int a_samplerate;
    int a_channels;
    int a_bits;  // G.726 bits per sample
    int mjpeg_width;
    int mjpeg_height;
    uint8_t* aac_config;  // heap
    int aac_config_len;
    int aac_sizelength;
    int aac_indexlength;
    int aac_indexdeltalength;
    uint8_t* mp4_config;  // heap, MPEG-4 "config=" decoded
    int mp4_config_len;

    // Tunnels: HTTP (GET and POST connections) and WebSocket.
    uint16_t http_port;
    uint16_t ws_port;
    HTTPREQ* http_get;
    HTTPREQ* http_post;
    HTTPREQ* ws_req;
    char* ws_buf;
    int ws_buf_size;
    int ws_buf_len;

    AUTH_INFO auth;

    char full_url[256];
    char host[128];
    char path[200];
    int port;

    // Owner callbacks, guarded by cb_mutex (held during every call).
    void* cb_mutex;
    RtspNotifyCB notify_cb;
    RtspDataCB video_cb;
    RtspDataCB audio_cb;
    RtspDataCB metadata_cb;
    RtspRtcpCB rtcp_cb;
    void* user_data;

    // Answer handler called by rtsp_msg_parser, and the object behind it.
    RtspResHandler res_handler;
    void* owner;

    int rx_timeout;    // one-second waits before RTSP_EV_NO_DATA
    int conn_timeout;  // seconds

    // Threads and locks. running (read and written with __atomic builtins,
    // rcua_running) keeps the receive loop and every wait of it going.
    // req_mutex serialises the building and sending of requests and the
    // state they read and change (cseq, the Digest nonce count, state);
    // tx_mutex lets one whole message at a time onto the connection;
    // sock_mutex guards the socket fields against the shutdown of
    // rtsp_close. Order: req_mutex, cb_mutex, tx_mutex, sock_mutex.
    int running;
    void* req_mutex;
    void* tx_mutex;
    void* sock_mutex;
    int epoll_fd;
    // Longest a message write may make no progress before it fails; the
    // close shortens it while a keep-alive may be writing (rcua_tx_stall_ms).
    int tx_stall_ms;
    uint8_t no_data_reported;
    uint8_t session_used;  // a session ran: rtsp_close must clear it before the next start

    // Depacketizers of the pulled tracks (video, audio, metadata).
    RTP_RX_INFO v_rx;
    RTP_RX_INFO a_rx;
    RTP_RX_INFO m_rx;
};

// Mark of the control connection's epoll registration (UDP sockets are
// registered with their plain number).
#define RCUA_EPOLL_CTRL (1ULL << 63)

inline bool rcua_running(const RCUA* p_rua)
{
    return __atomic_load_n(&p_rua->running, __ATOMIC_ACQUIRE) != 0;
}

inline void rcua_set_running(RCUA* p_rua, bool on)
{
    __atomic_store_n(&p_rua->running, on ? 1 : 0, __ATOMIC_RELEASE);
}

// The owner reads the state without req_mutex (CRtspClient::get_state):
// every change is an atomic store, made with req_mutex held.
inline void rcua_set_state(RCUA* p_rua, int state)
{
    __atomic_store_n(&p_rua->state, state, __ATOMIC_RELAXED);
}

inline int rcua_tx_stall_ms(const RCUA* p_rua)
{
    return __atomic_load_n(&p_rua->tx_stall_ms, __ATOMIC_RELAXED);
}

inline void rcua_set_tx_stall_ms(RCUA* p_rua, int ms)
{
    __atomic_store_n(&p_rua->tx_stall_ms, ms, __ATOMIC_RELAXED);
}

// Defaults of a new or closed session: TCP transport, port 554, timeouts,
// user agent, 8000 Hz mono audio, AAC AU-header sizes 13/3/3. Pointers and
// the callback members are cleared too; the caller owns what they held.
void rcua_init(RCUA* p_rua);
// Reports event to the owner's notify callback under cb_mutex.
void rcua_notify(RCUA* p_rua, int event);

// The same defaults for a session that is closed, keeping what belongs to
// the object rather than to one session: the locks, the epoll instance,
// res_handler and owner.
void rcua_reset(RCUA* p_rua);
