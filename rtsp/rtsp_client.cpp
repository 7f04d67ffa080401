/*
 * Runs one RTSP client session for the caller. The setters fill the session record m_rua before a
 * start. rtsp_start copies the target into the record and launches one receive thread. rx_loop on
 * that thread connects, waits on the epoll set, counts idle seconds and sends keep-alives until
 * running is cleared or the receive side reports the end. Caller requests go through send_locked,
 * which shares req_mutex with the keep-alive, so CSeq bumps and state changes happen one at a
 * time. Every start must end with rtsp_close: it silences callbacks, may send TEARDOWN, wakes and
 * awaits the thread through m_rx_alive, then frees sockets and buffers in release_session.
 */
#include "rtsp/rtsp_client.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_http_tunnel.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/rtsp_req.h"
#include "rtsp/rtsp_rx.h"
#include "rtsp/rtsp_sdp.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_srtp.h"
#include "rtsp/rtsp_udp.h"
#include "rtsp/rtsp_ws_tunnel.h"

namespace {

// Stall allowed to the TEARDOWN of a closing session: it goes out at once
// or not at all.
const int k_teardown_stall_ms = 300;

// One accepted URL scheme: the port used when the URL names none, and whether it selects the HTTP
// or the WebSocket tunnel (neither means plain RTSP over TCP).
struct Scheme {
    const char* name;
    int port;
    bool http;
    bool ws;
};

// https and wss share port 443, and http and ws share port 80. The scheme decides the tunnel and
// the default port.
const Scheme k_schemes[] = {
    {"rtsp", 554, false, false}, {"http", 80, true, false}, {"https", 443, true, false},
    {"ws", 80, false, true},     {"wss", 443, false, true},
};

// Linear, case-insensitive search, so "RTSP" matches "rtsp". NULL for any other scheme, which
// rtsp_start rejects as an unusable URL.
const Scheme* find_scheme(const char* name)
{
    for (const Scheme& s : k_schemes) {
        if (strcasecmp(s.name, name) == 0) {
            return &s;
        }
    }
    return NULL;
}

// "host" or "[v6]" for a URL.
void url_host(const char* host, char* buf, int size)
{
    // Any colon marks an IPv6 literal: "::1" becomes "[::1]", so the ":port" appended after it
    // stays unambiguous. "cam" stays "cam".
    snprintf(buf, size, strchr(host, ':') != NULL ? "[%s]" : "%s", host);
}

// Only these two states get keep-alives and a TEARDOWN on close. Idle, setting up or paused
// sessions do not.
bool active_state(int state)
{
    return state == RCUA_STATE_PLAYING || state == RCUA_STATE_RECORDING;
}

// Callbacks change only while no callback runs.
template <typename T>
void set_locked(void* cb_mutex, T* field, T value)
{
    sys_os_lock_mutex(cb_mutex);
    *field = value;
    sys_os_unlock_mutex(cb_mutex);
}

}  // namespace

// The four locks and the epoll set live as long as the object, across any number of sessions. An
// epoll failure is only logged, so a later start runs with epoll_fd below 0.
CRtspClient::CRtspClient() : m_rx_alive(0), m_idle_seconds(0)
{
    rcua_init(&m_rua);
    m_rua.cb_mutex = sys_os_create_mutex();
    m_rua.req_mutex = sys_os_create_mutex();
    m_rua.tx_mutex = sys_os_create_mutex();
    m_rua.sock_mutex = sys_os_create_mutex();
    m_rua.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (m_rua.epoll_fd < 0) {
        log_print(LOG_ERROR, "%s, epoll_create failed\r\n", "CRtspClient");
    }
    m_rua.res_handler = rtsp_client_res_locked;
    m_rua.owner = this;
}

// rtsp_close must run first: it waits for the receive thread, which still uses the locks and the
// epoll set released below.
CRtspClient::~CRtspClient()
{
    rtsp_close();
    if (m_rua.epoll_fd >= 0) {
        close(m_rua.epoll_fd);
    }
    sys_os_destroy_sem(m_rua.cb_mutex);
    sys_os_destroy_sem(m_rua.req_mutex);
    sys_os_destroy_sem(m_rua.tx_mutex);
    sys_os_destroy_sem(m_rua.sock_mutex);
}

void CRtspClient::set_notify_cb(RtspNotifyCB cb, void* user)
{
    // Callback and user pointer change together under one lock, so a callback never sees the new
    // function with the old user pointer.
    sys_os_lock_mutex(m_rua.cb_mutex);
    m_rua.notify_cb = cb;
    m_rua.user_data = user;
    sys_os_unlock_mutex(m_rua.cb_mutex);
}

void CRtspClient::set_video_cb(RtspDataCB cb)
{
    set_locked(m_rua.cb_mutex, &m_rua.video_cb, cb);
}

void CRtspClient::set_audio_cb(RtspDataCB cb)
{
    set_locked(m_rua.cb_mutex, &m_rua.audio_cb, cb);
}

void CRtspClient::set_metadata_cb(RtspDataCB cb)
{
    set_locked(m_rua.cb_mutex, &m_rua.metadata_cb, cb);
}

void CRtspClient::set_rtcp_cb(RtspRtcpCB cb)
{
    set_locked(m_rua.cb_mutex, &m_rua.rtcp_cb, cb);
}

void CRtspClient::set_rtp_over_udp(bool flag)
{
    // Turning UDP off returns RTP to interleaved frames on the RTSP connection.
    m_rua.rtp_over_tcp = flag ? 0 : 1;
}

void CRtspClient::set_rtp_multicast(bool flag)
{
    if (flag) {
        // Multicast is UDP, so interleaving is switched off. Clearing the flag leaves rtp_over_tcp
        // as it was.
        m_rua.rtp_over_tcp = 0;
    }
    m_rua.rtp_mcast_req = flag ? 1 : 0;
}

void CRtspClient::set_rtsp_over_http(bool flag, int port)
{
    // A tunnel can only carry RTP interleaved, so TCP is forced and multicast dropped. Turning the
    // tunnel off restores neither.
    if (flag) {
        m_rua.rtp_over_tcp = 1;
        m_rua.rtp_mcast_req = 0;
    }
    m_rua.rtsp_over_http = flag ? 1 : 0;
    // A port outside 1..65535 (rtsp_start passes 0) keeps the port set earlier.
    if (port > 0 && port <= 65535) {
        m_rua.http_port = (uint16_t)port;
    }
}

void CRtspClient::set_rtsp_over_ws(bool flag, int port)
{
    if (flag) {
        m_rua.rtp_over_tcp = 1;
        m_rua.rtp_mcast_req = 0;
    }
    m_rua.rtsp_over_ws = flag ? 1 : 0;
    if (port > 0 && port <= 65535) {
        m_rua.ws_port = (uint16_t)port;
    }
}

void CRtspClient::set_rx_timeout(int seconds)
{
    // Zero or negative becomes 1 second, the smallest count check_no_data can reach.
    m_rua.rx_timeout = seconds > 0 ? seconds : 1;
}

void CRtspClient::set_conn_timeout(int seconds)
{
    m_rua.conn_timeout = seconds > 0 ? seconds : 1;
}

void CRtspClient::set_track_enable(int track, bool flag)
{
    // Out-of-range track numbers are ignored silently. Enabling clears only the disabled bit and
    // leaves the other flags.
    if (track < 0 || track >= RTSP_TRACK_NUM) {
        return;
    }
    if (flag) {
        m_rua.tracks[track].flags &= (uint8_t)~RTSP_TRACK_FLAG_DISABLED;
    } else {
        m_rua.tracks[track].flags |= RTSP_TRACK_FLAG_DISABLED;
    }
}

void CRtspClient::set_session_name(const char* name)
{
    snprintf(m_rua.session_name, sizeof(m_rua.session_name), "%s", name != NULL ? name : "");
}

bool CRtspClient::rtsp_start(const char* url, const char* user, const char* pass, bool push, bool srtp)
{
    if (url == NULL) {
        return false;
    }
    char scheme[32];
    char u[64];
    char p[64];
    char host[100];
    char path[200];
    int port = -1;
    url_split(url, scheme, sizeof(scheme), u, sizeof(u), p, sizeof(p), host, sizeof(host), &port, path,
              sizeof(path));
    const Scheme* s = find_scheme(scheme);
    if (s == NULL || host[0] == '\0') {
        char masked[256];
        url_mask_password(url, masked, sizeof(masked));
        log_print(LOG_ERROR, "%s, unusable url %s\r\n", "rtsp_start", masked);
        return false;
    }
    if (s->http) {
        set_rtsp_over_http(true, 0);
    } else if (s->ws) {
        set_rtsp_over_ws(true, 0);
    }
    // url_split leaves -1 when the URL has no port.
    if (port <= 0) {
        port = s->port;
    }
    char hostpart[104];
    url_host(host, hostpart, sizeof(hostpart));
    char full_url[256];
    snprintf(full_url, sizeof(full_url), path[0] == '/' ? "%s://%s:%d%s" : "%s://%s:%d/%s", scheme, hostpart, port,
             path);
    // A user name in the URL takes the URL's password too, even an empty one, in place of pass.
    bool ok = rtsp_start(full_url, host, port, u[0] != '\0' ? u : user, u[0] != '\0' ? p : pass, push, srtp);
    // Wipes the password copied out of the URL from the stack.
    explicit_bzero(p, sizeof(p));
    return ok;
}

// Runs on the caller's thread. A host with 0 or an out-of-range port is refused before anything is
// copied.
bool CRtspClient::rtsp_start(const char* full_url, const char* host, int port, const char* user, const char* pass,
                             bool push, bool srtp)
{
    if (full_url == NULL || host == NULL || host[0] == '\0' || port <= 0 || port > 65535) {
        return false;
    }
    if (__atomic_load_n(&m_rx_alive, __ATOMIC_ACQUIRE)) {
        // The session runs: a paused puller resumes. The mode bits share a
        // word with bits the receive thread changes under req_mutex.
        sys_os_lock_mutex(m_rua.req_mutex);
        bool pulling = !m_rua.push_mode;
        sys_os_unlock_mutex(m_rua.req_mutex);
        // A publisher gets nothing and still returns true. The -1 start point is a value rtsp_play
        // never passes, since it clamps to 0 or more.
        if (!push && pulling) {
            send_locked(rcua_build_play, -1, -1);
        }
        return true;
    }
    // session_used stays set after the thread ends, so a finished session must pass through
    // rtsp_close, which resets the record, before it is started again.
    if (m_rua.session_used) {
        log_print(LOG_ERROR, "%s, the ended session must be closed first\r\n", "rtsp_start");
        return false;
    }
    // Each copy truncates to its field size.
    snprintf(m_rua.auth.user, sizeof(m_rua.auth.user), "%s", user != NULL ? user : "");
    snprintf(m_rua.auth.pass, sizeof(m_rua.auth.pass), "%s", pass != NULL ? pass : "");
    snprintf(m_rua.full_url, sizeof(m_rua.full_url), "%s", full_url);
    snprintf(m_rua.host, sizeof(m_rua.host), "%s", host);
    // The path is re-derived from full_url, so both overloads store the same form.
    char path[200];
    url_split(full_url, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, path, sizeof(path));
    snprintf(m_rua.path, sizeof(m_rua.path), "%s", path);
    m_rua.port = port;
    m_rua.push_mode = push ? 1 : 0;
    m_rua.srtp_mode = srtp ? 1 : 0;
    char hostpart[132];
    url_host(host, hostpart, sizeof(hostpart));
    // Tunnels carry RTSP too: the request URL is always rtsp://.
    snprintf(m_rua.url, sizeof(m_rua.url), path[0] == '/' ? "rtsp://%s:%d%s" : "rtsp://%s:%d/%s", hostpart, port,
             path);

    m_rua.session_used = 1;
    m_idle_seconds = 0;
    // Both flags are raised before the thread exists. An rtsp_close right after this returns then
    // waits for the thread, and the thread's loop starts with running set.
    rcua_set_running(&m_rua, true);
    __atomic_store_n(&m_rx_alive, 1, __ATOMIC_RELEASE);
    // On failure both flags are undone, but session_used stays 1, so rtsp_close is still needed
    // before a new start.
    if (sys_os_create_thread(rx_thread_entry, this) == 0) {
        log_print(LOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "rtsp_start");
        __atomic_store_n(&m_rx_alive, 0, __ATOMIC_RELEASE);
        rcua_set_running(&m_rua, false);
        return false;
    }
    return true;
}

// CSeq bump, start point, state change and send all happen under req_mutex. The keep-alive takes
// the same lock, so no two requests share a CSeq. A state_after below 0 leaves the state alone.
bool CRtspClient::send_locked(RTSP_MSG* (*builder)(RCUA*), int state_after, int npt_ms)
{
    sys_os_lock_mutex(m_rua.req_mutex);
    m_rua.cseq++;
    // npt_start is read by the PLAY builder, so only PLAY updates it.
    if (builder == rcua_build_play) {
        m_rua.npt_start = npt_ms;
    }
    if (state_after >= 0) {
        rcua_set_state(&m_rua, state_after);
    }
    bool ok = rtsp_send_request(&m_rua, builder);
    sys_os_unlock_mutex(m_rua.req_mutex);
    return ok;
}

bool CRtspClient::rtsp_play(int npt_ms)
{
    // Negative start points clamp to 0.
    return send_locked(rcua_build_play, -1, npt_ms > 0 ? npt_ms : 0);
}

bool CRtspClient::rtsp_pause()
{
    return send_locked(rcua_build_pause, -1, 0);
}

bool CRtspClient::rtsp_teardown()
{
    // Idle already: nothing is sent and the result is true.
    if (get_state() == RCUA_STATE_IDLE) {
        return true;
    }
    // The state turns idle before the send, so it is idle even when the TEARDOWN cannot be
    // written.
    return send_locked(rcua_build_teardown, RCUA_STATE_IDLE, 0);
}

int CRtspClient::get_state() const
{
    return __atomic_load_n(&m_rua.state, __ATOMIC_RELAXED);
}

void CRtspClient::rtsp_close()
{
    // Callbacks run with cb_mutex held. Once this lock is taken and released, no callback is
    // running, and the cleared pointers keep new ones from reporting.
    sys_os_lock_mutex(m_rua.cb_mutex);
    m_rua.notify_cb = NULL;
    m_rua.video_cb = NULL;
    m_rua.audio_cb = NULL;
    m_rua.metadata_cb = NULL;
    m_rua.rtcp_cb = NULL;
    m_rua.user_data = NULL;
    sys_os_unlock_mutex(m_rua.cb_mutex);

    // An aborted session (rtsp_abort) is given up: nothing more is written.
    if (rcua_running(&m_rua) && __atomic_load_n(&m_rx_alive, __ATOMIC_ACQUIRE) && active_state(get_state())) {
        // Lets the server end the session now rather than at its time-out
        // (which matters over UDP); a connection that cannot take it at once
        // does not hold the close up.
        rcua_set_tx_stall_ms(&m_rua, k_teardown_stall_ms);
        rtsp_teardown();
    }
    // Clearing running stops the loop and the connect and write waits. The shutdown wakes any of
    // them blocked on a socket.
    rcua_set_running(&m_rua, false);
    rtsp_conn_shutdown(&m_rua);
    // Polls every 10 ms. A client whose thread never started skips the wait at once.
    while (__atomic_load_n(&m_rx_alive, __ATOMIC_ACQUIRE)) {
        usleep(10000);
    }
    release_session();
}

void CRtspClient::rtsp_abort()
{
    // Neither waits for the thread nor frees anything. The sockets stay open until rtsp_close.
    rcua_set_running(&m_rua, false);
    rtsp_conn_shutdown(&m_rua);
}

// Called only once the receive thread is gone, so the UDP, SRTP and receive state below are freed
// without locks.
void CRtspClient::release_session()
{
    // No writer may be inside a send on a socket that is closed here.
    sys_os_lock_mutex(m_rua.tx_mutex);
    // Same order as the writers take them, tx_mutex before sock_mutex. Holding both keeps any send
    // and rtsp_conn_shutdown off the descriptors while they close.
    sys_os_lock_mutex(m_rua.sock_mutex);
    if (m_rua.fd > 0) {
        close(m_rua.fd);
        // 0 is the "no socket" value throughout, which is why rtsp_fd_above_zero moves a socket
        // that lands on 0.
        m_rua.fd = 0;
    }
    sys_os_unlock_mutex(m_rua.sock_mutex);
    rtsp_http_tunnel_free(&m_rua);
    rtsp_ws_tunnel_free(&m_rua);
    sys_os_unlock_mutex(m_rua.tx_mutex);
    for (int i = 0; i < RTSP_TRACK_NUM; i++) {
        rtsp_close_udp(&m_rua, i);
    }
    rtsp_free_all_srtp(&m_rua);
    rtsp_free_depacketizers(&m_rua);
    rtsp_rx_free(&m_rua);
    free(m_rua.aac_config);
    free(m_rua.mp4_config);
    // Credentials are wiped before the reset so they do not outlive the session.
    explicit_bzero(&m_rua.auth, sizeof(m_rua.auth));
    rcua_reset(&m_rua);
}

void* CRtspClient::rx_thread_entry(void* arg)
{
    ((CRtspClient*)arg)->rx_loop();
    return NULL;
}

// Publishing the socket under sock_mutex lets rtsp_close shut it down. If a close already began,
// rtsp_conn_publish closes fd and this returns false. The first OPTIONS then starts the exchange.
bool CRtspClient::plain_start()
{
    int family = 0;
    int fd = rtsp_conn_connect(&m_rua, m_rua.host, m_rua.port, &family, "rtsp_client_start");
    if (fd <= 0 || !rtsp_conn_publish(&m_rua, &m_rua.fd, fd)) {
        return false;
    }
    return rtsp_send_first_options(&m_rua);
}

bool CRtspClient::connect_server()
{
    // HTTP is checked before WebSocket, so with both flags set the HTTP tunnel is used.
    // rtsp_conn_write picks in the same order.
    if (m_rua.rtsp_over_http) {
        return rtsp_over_http_start(&m_rua);
    }
    if (m_rua.rtsp_over_ws) {
        return rtsp_over_ws_start(&m_rua);
    }
    return plain_start();
}

// The socket whose input carries the server's answers: the tunnel's descriptor for a tunnel, else
// the plain RTSP socket.
int CRtspClient::control_fd()
{
    if (m_rua.rtsp_over_http) {
        return rtsp_http_tunnel_fd(&m_rua);
    }
    if (m_rua.rtsp_over_ws) {
        return rtsp_ws_tunnel_fd(&m_rua);
    }
    return m_rua.fd;
}

void CRtspClient::keepalive()
{
    if (!active_state(get_state())) {
        return;
    }
    uint32_t now = sys_os_get_ms();
    // Well inside the server's session time-out (at least 10 s).
    uint32_t interval = (uint32_t)(m_rua.session_timeout - 5) * 1000;
    // Unsigned subtraction stays correct when the millisecond counter wraps.
    if (now - m_rua.keepalive_time < interval) {
        return;
    }
    sys_os_lock_mutex(m_rua.req_mutex);
    // State is checked again under the lock, since a caller's TEARDOWN may have changed it since
    // the first check.
    if (active_state(m_rua.state)) {
        m_rua.cseq++;
        m_rua.keepalive_time = now;
        // GET_PARAMETER is used when get_param is set, else OPTIONS.
        rtsp_send_request(&m_rua, m_rua.get_param ? rcua_build_get_parameter : rcua_build_options);
    }
    sys_os_unlock_mutex(m_rua.req_mutex);
}

void CRtspClient::check_no_data(int rx)
{
    // Each idle result stands for one second without input. With rx_timeout 5, the fifth idle
    // result in a row reports NO_DATA once. Any other result resets the count and reports
    // DATA_RESUMED once, only if NO_DATA was sent.
    if (rx == RTSP_RX_IDLE) {
        m_idle_seconds++;
        if (m_idle_seconds >= m_rua.rx_timeout && !m_rua.no_data_reported) {
            m_rua.no_data_reported = 1;
            rcua_notify(&m_rua, RTSP_EV_NO_DATA);
        }
        return;
    }
    m_idle_seconds = 0;
    if (m_rua.no_data_reported) {
        m_rua.no_data_reported = 0;
        rcua_notify(&m_rua, RTSP_EV_DATA_RESUMED);
    }
}

void CRtspClient::rx_loop()
{
    rcua_notify(&m_rua, RTSP_EV_CONNECTING);
    bool connected = connect_server();
    int fd = connected ? control_fd() : 0;
    if (connected && fd > 0) {
        epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        // The tag in the upper bits, next to the descriptor, lets rtsp_epoll_rx tell the control
        // socket from the other members of the epoll set.
        ev.data.u64 = RCUA_EPOLL_CTRL | (uint64_t)fd;
        if (epoll_ctl(m_rua.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            log_print(LOG_ERROR, "%s, epoll_ctl failed\r\n", "tcp_rx_thread");
            connected = false;
        }
    }
    if (!connected) {
        rcua_notify(&m_rua, RTSP_EV_CONNECT_FAILED);
    } else {
        // Runs until rtsp_close or rtsp_abort clears running, or the receive side reports
        // RTSP_RX_END. Each path reports exactly one of CONNECT_FAILED or CLOSED.
        while (rcua_running(&m_rua)) {
            int rx = rtsp_epoll_rx(&m_rua);
            if (rx == RTSP_RX_END) {
                break;
            }
            check_no_data(rx);
            keepalive();
        }
        epoll_ctl(m_rua.epoll_fd, EPOLL_CTL_DEL, fd, NULL);
        rcua_notify(&m_rua, RTSP_EV_CLOSED);
    }
    log_print(LOG_DEBUG, "%s, exit\r\n", "tcp_rx_thread");
    // The last touch of the object: rtsp_close may free it right after.
    __atomic_store_n(&m_rx_alive, 0, __ATOMIC_RELEASE);
}

bool CRtspClient::get_h264_params(uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps, int pps_size,
                                  int* pps_len)
{
    // The description's sets are preferred. The stream caches are a fallback, and every set must
    // be present there. The length outputs are written only on success.
    if (rtsp_get_h264_params(&m_rua, sps, sps_size, sps_len, pps, pps_size, pps_len)) {
        return true;
    }
    int s = rtp_param_cache_get(&m_rua.v_rx.sps, sps, sps_size);
    int p = rtp_param_cache_get(&m_rua.v_rx.pps, pps, pps_size);
    if (s <= 0 || p <= 0) {
        return false;
    }
    *sps_len = s;
    *pps_len = p;
    return true;
}

bool CRtspClient::get_h265_params(uint8_t* sps, int sps_size, int* sps_len, uint8_t* pps, int pps_size,
                                  int* pps_len, uint8_t* vps, int vps_size, int* vps_len)
{
    if (rtsp_get_h265_params(&m_rua, sps, sps_size, sps_len, pps, pps_size, pps_len, vps, vps_size, vps_len)) {
        return true;
    }
    int s = rtp_param_cache_get(&m_rua.v_rx.sps, sps, sps_size);
    int p = rtp_param_cache_get(&m_rua.v_rx.pps, pps, pps_size);
    int v = rtp_param_cache_get(&m_rua.v_rx.vps, vps, vps_size);
    if (s <= 0 || p <= 0 || v <= 0) {
        return false;
    }
    *sps_len = s;
    *pps_len = p;
    *vps_len = v;
    return true;
}

bool CRtspClient::get_mp4_config(uint8_t* buf, int size, int* len)
{
    // Loaded on first use and kept until the session is released. A buffer that is missing or too
    // small fails after the load, with the config still cached.
    if (m_rua.mp4_config == NULL && !rtsp_load_mp4_config(&m_rua)) {
        return false;
    }
    if (buf == NULL || len == NULL || m_rua.mp4_config_len > size) {
        return false;
    }
    memcpy(buf, m_rua.mp4_config, m_rua.mp4_config_len);
    *len = m_rua.mp4_config_len;
    return true;
}

bool CRtspClient::get_aac_config(uint8_t* buf, int size, int* len)
{
    // Same lazy load and size check as get_mp4_config.
    if (m_rua.aac_config == NULL && !rtsp_load_aac_config(&m_rua)) {
        return false;
    }
    if (buf == NULL || len == NULL || m_rua.aac_config_len > size) {
        return false;
    }
    memcpy(buf, m_rua.aac_config, m_rua.aac_config_len);
    *len = m_rua.aac_config_len;
    return true;
}

int CRtspClient::send_h264_params()
{
    return rtsp_send_h264_params(&m_rua);
}

int CRtspClient::send_h265_params()
{
    return rtsp_send_h265_params(&m_rua);
}

RTSP_TRACK* CRtspClient::get_track(int track)
{
    // NULL for a track number outside 0..RTSP_TRACK_NUM-1.
    return track >= 0 && track < RTSP_TRACK_NUM ? &m_rua.tracks[track] : NULL;
}

void CRtspClient::get_server_ip(char* buf, int size) const
{
    if (buf == NULL || size <= 0) {
        return;
    }
    buf[0] = '\0';
    // IPv4 comes first, matching the family rtsp_conn_connect connects with. The result stays ""
    // when neither was resolved.
    if (m_rua.server_addr.hasV4) {
        get_sockaddr_ip((const sockaddr*)&m_rua.server_addr.addr4, buf, size);
    } else if (m_rua.server_addr.hasV6) {
        get_sockaddr_ip((const sockaddr*)&m_rua.server_addr.addr6, buf, size);
    }
}

int CRtspClient::write_interleaved(const struct iovec* iov, int iovcnt)
{
    // Refused once running is cleared, or when RTP goes over UDP and interleaving is not
    // negotiated.
    if (!rcua_running(&m_rua) || !m_rua.rtp_over_tcp) {
        return -1;
    }
    int n = rtsp_conn_write(&m_rua, iov, iovcnt);
    // A connection-less session returns 0 from rtsp_conn_write, which is reported here as -1, like
    // any failure.
    return n > 0 ? n : -1;
}
