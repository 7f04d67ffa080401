/*
 * Opens the datagram sockets that RTSP tracks receive on. A process-wide counter, guarded by a
 * mutex created on first use, hands out even RTP ports. rtsp_open_udp_pair takes the next pair
 * whose RTP and RTCP ports both bind, while rtsp_open_mc_pair joins the track's multicast group on
 * the remote ports. Each socket is made by dgram_socket, bound by bind_or_close and registered for
 * reading in the session's epoll set. rtsp_close_udp undoes all of this, treating 0 in rtp_fd and
 * rtcp_fd as no socket.
 */
#include "rtsp/rtsp_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_conn.h"

namespace {

// Requested size of both the receive and the send buffer of every datagram socket; when the kernel
// refuses it, only a warning is logged and the socket is kept.
const int k_sock_buf = 2 * 1024 * 1024;
// Pairs tried before a track gives up: other programs (or other clients of
// ours that wrapped around) may hold some.
const int k_pair_tries = 64;

// As a function-local static the mutex is created once, on the first call, so no separate init
// call has to run before a port is taken.
void* port_lock()
{
    static void* lock = sys_os_create_mutex();
    return lock;
}

// Shared by all sessions and tracks of the process; it is read and advanced only under port_lock.
uint16_t g_next_port = RTSP_UDP_PORT_BASE;

int dgram_socket(int family, const char* who)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        fd = rtsp_fd_above_zero(fd);
    }
    if (fd < 0) {
        log_print(LOG_ERROR, "%s, socket SOCK_DGRAM error!\n", who);
        return -1;
    }
    int size = k_sock_buf;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", who);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_SNDBUF error!\r\n", who);
    }
    return fd;
}

// Binds fd to addr (its port set here); logs and closes fd on failure.
int bind_or_close(int fd, sockaddr_storage* addr, socklen_t len, uint16_t port, const char* who, bool quiet)
{
    if (addr->ss_family == AF_INET) {
        ((sockaddr_in*)addr)->sin_port = htons(port);
    } else {
        ((sockaddr_in6*)addr)->sin6_port = htons(port);
    }
    if (bind(fd, (sockaddr*)addr, len) != 0) {
        if (!quiet) {
            log_print(LOG_ERROR, "%s, Bind udp socket fail, port = %d, error = %s\r\n", who, port, strerror(errno));
        }
        // Closing here means callers test only for -1 and never hold a socket that is left
        // unbound.
        close(fd);
        return -1;
    }
    return fd;
}

int udp_socket(uint16_t port, int family, bool quiet)
{
    int fd = dgram_socket(family, "rcua_init_udp_connection");
    if (fd < 0) {
        return -1;
    }
    sockaddr_storage addr;
    // A zeroed address of the family is the wildcard address, so the socket receives on every
    // interface.
    memset(&addr, 0, sizeof(addr));
    addr.ss_family = (sa_family_t)family;
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return bind_or_close(fd, &addr, len, port, "rcua_init_udp_connection", quiet);
}

bool epoll_add(RCUA* p_rua, int fd)
{
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    // The fd itself is the event's key, so the event loop can tell which socket became readable.
    ev.data.u64 = (uint64_t)fd;
    // With no epoll set (epoll_fd below 0), nothing is registered and the call still counts as
    // success.
    return p_rua->epoll_fd < 0 || epoll_ctl(p_rua->epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int server_family(const RCUA* p_rua)
{
    // IPv6 is used only when the server resolved to IPv6 alone; a server with both families, or
    // with neither, gets IPv4 sockets.
    return (!p_rua->server_addr.hasV4 && p_rua->server_addr.hasV6) ? AF_INET6 : AF_INET;
}

}  // namespace

uint16_t rtsp_get_udp_port()
{
    sys_os_lock_mutex(port_lock());
    uint16_t port = g_next_port;
    // The port steps by 2 so RTP stays even and RTCP can take port + 1. After 65534 is handed out
    // (its RTCP on 65535), the next call returns RTSP_UDP_PORT_BASE again.
    g_next_port = port >= 65534 ? RTSP_UDP_PORT_BASE : (uint16_t)(port + 2);
    sys_os_unlock_mutex(port_lock());
    return port;
}

int rcua_init_udp_connection(uint16_t port, int family)
{
    return udp_socket(port, family, false);
}

int rcua_init_mc_connection(uint16_t port, const char* group)
{
    const char* who = "rcua_init_mc_connection";
    HOST_ADDR_INFO ai;
    if (group == NULL || !get_host_addr(group, HOST_ADDR_UDP, &ai) || (!ai.hasV4 && !ai.hasV6)) {
        log_print(LOG_ERROR, "%s, invalid multicase address %s!\n", who, group != NULL ? group : "");
        return -1;
    }
    int family = ai.hasV4 ? AF_INET : AF_INET6;
    int fd = dgram_socket(family, who);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // Lets other sockets on this host bind the same group port.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_REUSEADDR error!\r\n", who);
    }
    int hops = 64;
    sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len;
    if (family == AF_INET) {
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
        ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr = ai.addr4.sin_addr;
        // INADDR_ANY leaves the choice of interface for the membership to the system; interface
        // index 0 does the same in the IPv6 branch.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            log_print(LOG_ERROR, "%s, setsockopt IP_ADD_MEMBERSHIP error!%s\r\n", who, strerror(errno));
            close(fd);
            return -1;
        }
        // Bound to the group, the socket receives that group only, not every
        // datagram to the port.
        memcpy(&addr, &ai.addr4, sizeof(ai.addr4));
        len = sizeof(sockaddr_in);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on));
        ipv6_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.ipv6mr_multiaddr = ai.addr6.sin6_addr;
        mreq.ipv6mr_interface = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) != 0) {
            log_print(LOG_ERROR, "%s, setsockopt IPV6_JOIN_GROUP error!%s\r\n", who, strerror(errno));
            close(fd);
            return -1;
        }
        memcpy(&addr, &ai.addr6, sizeof(ai.addr6));
        len = sizeof(sockaddr_in6);
    }
    return bind_or_close(fd, &addr, len, port, who, false);
}

bool rtsp_open_udp_pair(RCUA* p_rua, int track)
{
    RTSP_TRACK* t = &p_rua->tracks[track];
    int family = server_family(p_rua);
    for (int i = 0; i < k_pair_tries; i++) {
        uint16_t port = rtsp_get_udp_port();
        // quiet, because a taken port is expected here: it is skipped for the next pair rather
        // than logged.
        int rtp = udp_socket(port, family, true);
        if (rtp < 0) {
            continue;
        }
        int rtcp = udp_socket((uint16_t)(port + 1), family, true);
        // Both ports must bind. Otherwise the RTP socket is released and the next pair is tried,
        // so l_port always names a pair held together.
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        // The fds are recorded before registration, so on an epoll failure they stay in the track
        // for rtsp_close_udp to release.
        t->l_port = port;
        t->rtp_fd = rtp;
        t->rtcp_fd = rtcp;
        if (!epoll_add(p_rua, rtp) || !epoll_add(p_rua, rtcp)) {
            log_print(LOG_ERROR, "%s, epoll_ctl failed\r\n", "rtsp_setup_channel");
            return false;
        }
        return true;
    }
    log_print(LOG_ERROR, "%s, no free udp port pair after %d tries\r\n", "rtsp_setup_channel", k_pair_tries);
    return false;
}

bool rtsp_open_mc_pair(RCUA* p_rua, int track)
{
    RTSP_TRACK* t = &p_rua->tracks[track];
    t->rtp_fd = rcua_init_mc_connection(t->r_port, t->destination);
    if (t->rtp_fd < 0) {
        t->rtp_fd = 0;
        return false;
    }
    t->rtcp_fd = rcua_init_mc_connection((uint16_t)(t->r_port + 1), t->destination);
    if (t->rtcp_fd < 0) {
        // A missing RTCP socket does not fail the track; it stays 0 and is left out of the epoll
        // set below.
        t->rtcp_fd = 0;
        log_print(LOG_WARN, "%s, init rtcp multicast connection failed\r\n", "rtsp_setup_res");
    }
    // Multicast receives on the ports the server announced, so the local port equals r_port.
    t->l_port = t->r_port;
    if (!epoll_add(p_rua, t->rtp_fd) || (t->rtcp_fd > 0 && !epoll_add(p_rua, t->rtcp_fd))) {
        log_print(LOG_ERROR, "%s, epoll_ctl failed\r\n", "rtsp_setup_res");
        return false;
    }
    return true;
}

void rtsp_close_udp(RCUA* p_rua, int track)
{
    RTSP_TRACK* t = &p_rua->tracks[track];
    int* fds[2] = {&t->rtp_fd, &t->rtcp_fd};
    // Each fd leaves the epoll set before it is closed, then is reset to 0, so a second call does
    // nothing.
    for (int* fd : fds) {
        if (*fd > 0) {
            if (p_rua->epoll_fd >= 0) {
                epoll_ctl(p_rua->epoll_fd, EPOLL_CTL_DEL, *fd, NULL);
            }
            close(*fd);
        }
        *fd = 0;
    }
}
