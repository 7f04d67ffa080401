/*
 * Sets an RCUA record to its session defaults, resets it between sessions while keeping the locks,
 * the epoll instance, the answer handler and the owner, and passes events to the owner's notify
 * callback with cb_mutex held.
 */
#include "rtsp/rtsp_rcua.h"

#include <string.h>

#include "base/sys_os.h"

void rcua_init(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return;
    }
    memset(p_rua, 0, sizeof(*p_rua));
    p_rua->rtp_over_tcp = 1;
    p_rua->session_timeout = RTSP_DEFAULT_SESSION_TIMEOUT;
    strcpy(p_rua->user_agent, RTSP_USER_AGENT);
    p_rua->port = RTSP_DEFAULT_PORT;
    p_rua->a_samplerate = 8000;
    p_rua->a_channels = 1;
    p_rua->aac_sizelength = 13;
    p_rua->aac_indexlength = 3;
    p_rua->aac_indexdeltalength = 3;
    p_rua->rx_timeout = 10;
    p_rua->conn_timeout = 5;
    p_rua->epoll_fd = -1;
    p_rua->tx_stall_ms = 10000;
}

void rcua_reset(RCUA* p_rua)
{
    if (p_rua == NULL) {
        return;
    }
    void* cb_mutex = p_rua->cb_mutex;
    void* req_mutex = p_rua->req_mutex;
    void* tx_mutex = p_rua->tx_mutex;
    void* sock_mutex = p_rua->sock_mutex;
    int epoll_fd = p_rua->epoll_fd;
    RtspResHandler handler = p_rua->res_handler;
    void* owner = p_rua->owner;
    // rcua_init zeroes the whole record, so the members that outlive a session are saved first and
    // written back after; pointers such as intl_buf and aac_config come back NULL, so what they
    // held must be freed before this call.
    rcua_init(p_rua);
    p_rua->cb_mutex = cb_mutex;
    p_rua->req_mutex = req_mutex;
    p_rua->tx_mutex = tx_mutex;
    p_rua->sock_mutex = sock_mutex;
    p_rua->epoll_fd = epoll_fd;
    p_rua->res_handler = handler;
    p_rua->owner = owner;
}

void rcua_notify(RCUA* p_rua, int event)
{
    sys_os_lock_mutex(p_rua->cb_mutex);
    if (p_rua->notify_cb != NULL) {
        p_rua->notify_cb(event, p_rua->user_data);
    }
    sys_os_unlock_mutex(p_rua->cb_mutex);
}
