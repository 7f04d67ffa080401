/*
 * Connects the client's TCP socket and writes whole messages on whichever connection the session
 * uses. Connects and writes wait in bounded slices and look at the running flag or the socket
 * state between them. rtsp_conn_publish and rtsp_conn_shutdown share sock_mutex, so a socket is
 * either stored where the shutdown finds it or closed at once. rtsp_conn_write serialises every
 * message under tx_mutex and picks the HTTP tunnel, the WebSocket or the plain socket. The plain
 * path, rtsp_write_all, resends until all pieces are out or the stall limit passes.
 */
#include "rtsp/rtsp_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "http/http_client.h"
#include "rtsp/rtsp_http_tunnel.h"
#include "rtsp/rtsp_ws_tunnel.h"

namespace {

// Longest single wait of a connect or a write: the stop request is looked
// at this often.
const int k_slice_ms = 100;

// Non-blocking connect polled in slices of at most 100 ms, with running checked before each slice.
// With a 5000 ms time-out that is up to about 50 polls. Returns a blocking socket, or -1 with the
// socket closed.
int connect_addr(RCUA* p_rua, const sockaddr* addr, socklen_t addr_len, int timeout_ms)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // A socket that lands on descriptor 0 is moved, since 0 means "no socket" to every caller.
    fd = rtsp_fd_above_zero(fd);
    if (fd <= 0) {
        return -1;
    }
    // EINPROGRESS and EINTR both leave the connect running in the background, so the poll below
    // waits for its result.
    if (connect(fd, addr, addr_len) != 0 && errno != EINPROGRESS && errno != EINTR) {
        close(fd);
        return -1;
    }
    uint32_t start = sys_os_get_ms();
    for (;;) {
        int left = timeout_ms - (int)(sys_os_get_ms() - start);
        if (left <= 0 || !rcua_running(p_rua)) {
            close(fd);
            return -1;
        }
        pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        int n = poll(&p, 1, left < k_slice_ms ? left : k_slice_ms);
        if (n < 0 && errno != EINTR) {
            close(fd);
            return -1;
        }
        // Writability only means the connect finished. SO_ERROR tells success from a refused or
        // unreachable server.
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                close(fd);
                return -1;
            }
            break;
        }
    }
    // Reads and writes choose per call whether to wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Drops the first n sent bytes from the list in place. Example: pieces of 4, 12 and 100 bytes with
// n = 20 consume the first two, and the third moves to the front, 4 bytes further on and 96 long,
// leaving a count of 1.
void advance(iovec* iov, int* iovcnt, size_t n)
{
    int i = 0;
    while (i < *iovcnt && n >= iov[i].iov_len) {
        n -= iov[i].iov_len;
        i++;
    }
    if (i < *iovcnt) {
        iov[i].iov_base = (uint8_t*)iov[i].iov_base + n;
        iov[i].iov_len -= n;
    }
    memmove(iov, iov + i, (*iovcnt - i) * sizeof(iovec));
    *iovcnt -= i;
}

int total_len(const iovec* iov, int iovcnt)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        total += iov[i].iov_len;
    }
    // Anything above RTSP_CONN_MAX_WRITE is refused as -1, so an accepted total always fits an
    // int.
    return total > RTSP_CONN_MAX_WRITE ? -1 : (int)total;
}

}  // namespace

// The copy takes the lowest free descriptor from 1 up, with close-on-exec. Descriptor 0 is closed
// either way, so a failed copy leaves -1 and no socket.
int rtsp_fd_above_zero(int fd)
{
    if (fd != 0) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

uint8_t* rtsp_scratch_get(uint8_t* stack, int stack_size, int n)
{
    // n equal to stack_size still fits the stack buffer. Only larger messages go to the heap.
    if (n <= stack_size) {
        return stack;
    }
    uint8_t* p = (uint8_t*)malloc(n);
    if (p == NULL) {
        log_print(LOG_ERROR, "%s, malloc(%d) failed\r\n", "rtsp_scratch_get", n);
    }
    return p;
}

void rtsp_scratch_put(uint8_t* p, const uint8_t* stack, int n)
{
    if (p == NULL) {
        return;
    }
    // Wipes in both cases. The caller must pass the same n it asked for, since the size is not
    // stored.
    explicit_bzero(p, n);
    if (p != stack) {
        free(p);
    }
}

// out must hold the sum of all piece lengths. Nothing is checked here.
void rtsp_iov_gather(const struct iovec* iov, int iovcnt, uint8_t* out)
{
    for (int i = 0; i < iovcnt; i++) {
        memcpy(out, iov[i].iov_base, iov[i].iov_len);
        out += iov[i].iov_len;
    }
}

int rtsp_conn_connect(RCUA* p_rua, const char* host, int port, int* family, const char* who)
{
    HOST_ADDR_INFO ai;
    if (!get_host_addr(host, HOST_ADDR_TCP, &ai) || (!ai.hasV4 && !ai.hasV6)) {
        log_print(LOG_ERROR, "%s, %s:%d connect fail!!!\r\n", who, host, port);
        return -1;
    }
    // The resolved address is kept before the connect, so get_server_ip reports it even when the
    // connect fails.
    p_rua->server_addr = ai;
    // A conn_timeout of 0 or below falls back to 5 seconds.
    int timeout_ms = (p_rua->conn_timeout > 0 ? p_rua->conn_timeout : 5) * 1000;
    int fd = -1;
    // Only one family is tried: IPv4 when the name has one. An IPv6 address is never used as a
    // fallback after an IPv4 failure.
    if (ai.hasV4) {
        ai.addr4.sin_port = htons((uint16_t)port);
        fd = connect_addr(p_rua, (sockaddr*)&ai.addr4, sizeof(ai.addr4), timeout_ms);
        *family = AF_INET;
    } else {
        ai.addr6.sin6_port = htons((uint16_t)port);
        fd = connect_addr(p_rua, (sockaddr*)&ai.addr6, sizeof(ai.addr6), timeout_ms);
        *family = AF_INET6;
    }
    if (fd <= 0) {
        log_print(LOG_ERROR, "%s, %s:%d connect fail!!!\r\n", who, host, port);
        return -1;
    }
    // Asks for 2 MiB in each direction. A refusal is only warned about, and the socket is still
    // returned.
    int size = 2 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", who);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(LOG_WARN, "%s, setsockopt SO_SNDBUF error!\n", who);
    }
    return fd;
}

bool rtsp_conn_publish(RCUA* p_rua, int* slot, int fd)
{
    // The running check and the store happen under the lock rtsp_conn_shutdown takes. Either the
    // shutdown sees this socket, or this call sees the stop and closes it, so none is left
    // unwoken.
    sys_os_lock_mutex(p_rua->sock_mutex);
    bool ok = rcua_running(p_rua);
    if (ok) {
        *slot = fd;
    }
    sys_os_unlock_mutex(p_rua->sock_mutex);
    if (!ok) {
        close(fd);
    }
    return ok;
}

void rtsp_conn_shutdown(RCUA* p_rua)
{
    sys_os_lock_mutex(p_rua->sock_mutex);
    // The HTTP GET and POST legs and the WebSocket are shut down with the RTSP socket. Missing
    // ones count as 0 and are skipped.
    int socks[4] = {
        p_rua->fd,
        p_rua->http_get != NULL ? p_rua->http_get->sock : 0,
        p_rua->http_post != NULL ? p_rua->http_post->sock : 0,
        p_rua->ws_req != NULL ? p_rua->ws_req->sock : 0,
    };
    for (int s : socks) {
        if (s > 0) {
            // Shutdown, not close: the descriptor numbers stay valid for threads still inside a
            // read or write until release_session closes them.
            shutdown(s, SHUT_RDWR);
        }
    }
    sys_os_unlock_mutex(p_rua->sock_mutex);
}

int rtsp_write_all(int fd, const struct iovec* iov_in, int iovcnt, int stall_ms, const char* who)
{
    if (fd <= 0 || iovcnt <= 0 || iovcnt > RTSP_CONN_MAX_IOV) {
        return -1;
    }
    iovec iov[RTSP_CONN_MAX_IOV];
    // Copied because advance rewrites the list as bytes go out, and the caller's array must stay
    // unchanged.
    memcpy(iov, iov_in, iovcnt * sizeof(iovec));
    int total = 0;
    uint32_t progress = sys_os_get_ms();
    while (iovcnt > 0) {
        msghdr m;
        memset(&m, 0, sizeof(m));
        m.msg_iov = iov;
        m.msg_iovlen = iovcnt;
        // MSG_DONTWAIT makes only this call non-blocking on the blocking socket. MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE.
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            advance(iov, &iovcnt, (size_t)n);
            total += (int)n;
            progress = sys_os_get_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The stall counts from the last progress, not from the start. A slow link that keeps
            // moving bytes never times out, while 300 ms of no progress with stall_ms 300 fails.
            int left = stall_ms - (int)(sys_os_get_ms() - progress);
            if (left <= 0) {
                log_print(LOG_ERROR, "%s, send stalled for %d ms, fd[%d], sent[%d]\r\n", who, stall_ms, fd, total);
                return -1;
            }
            // A shutdown of the socket ends this wait with an error.
            pollfd p;
            p.fd = fd;
            p.events = POLLOUT;
            p.revents = 0;
            // The result is not checked: the next sendmsg either makes progress, waits again or
            // fails.
            poll(&p, 1, left < 1000 ? left : 1000);
            continue;
        }
        log_print(LOG_ERROR, "%s, send failed, fd[%d], sent[%d], err[%d][%s]!!!\r\n", who, fd, total, errno,
                  strerror(errno));
        return -1;
    }
    return total;
}

int rtsp_http_write_all(HTTPREQ* req, const char* data, int len, int stall_ms, const char* who)
{
    if (req == NULL || req->sock <= 0) {
        return -1;
    }
    // A plain HTTP leg takes the same loop as the RTSP socket.
    if (!(req->flags & HTTP_REQ_FLAG_TLS)) {
        iovec iov = {(void*)data, (size_t)len};
        return rtsp_write_all(req->sock, &iov, 1, stall_ms, who);
    }
    // TLS writes whole records; the socket's send time-out bounds a stall.
    int done = 0;
    // stall_ms plays no part on the TLS path. A send that makes no progress fails at once with -1.
    while (done < len) {
        int n = http_cln_tx(req, data + done, len - done);
        if (n <= 0) {
            log_print(LOG_ERROR, "%s, TLS send failed, sent[%d] of [%d]\r\n", who, done, len);
            return -1;
        }
        done += n;
    }
    return done;
}

int rtsp_conn_write(RCUA* p_rua, const struct iovec* iov, int iovcnt)
{
    if (p_rua == NULL || iov == NULL || iovcnt <= 0 || iovcnt > RTSP_CONN_MAX_IOV) {
        return -1;
    }
    int len = total_len(iov, iovcnt);
    if (len < 0) {
        log_print(LOG_ERROR, "%s, message above %d bytes\r\n", "rtsp_conn_write", RTSP_CONN_MAX_WRITE);
        return -1;
    }
    // The lock may be missing in records that never ran a session thread.
    bool locked = sys_os_lock_mutex(p_rua->tx_mutex) == 0;
    int n;
    // Same order as connect_server: HTTP before WebSocket before the plain socket.
    if (p_rua->rtsp_over_http) {
        n = rtsp_http_tunnel_send(p_rua, iov, iovcnt, len);
    } else if (p_rua->rtsp_over_ws) {
        n = rtsp_ws_send(p_rua, iov, iovcnt, len, 2);
    } else if (p_rua->fd <= 0) {
        n = 0;
    } else {
        n = rtsp_write_all(p_rua->fd, iov, iovcnt, rcua_tx_stall_ms(p_rua), "rtsp_conn_write");
    }
    if (locked) {
        sys_os_unlock_mutex(p_rua->tx_mutex);
    }
    return n;
}
