/*
 * Wraps the socket calls shared by the network clients: resolving a name to one IPv4 and one IPv6
 * address, two ways of opening a TCP connection within a time limit, and converting between
 * addresses and text. tcp_connect_timeout uses a blocking connect bounded by SO_SNDTIMEO.
 * tcp_connect_abortable runs a non-blocking connect and polls it in short slices, so a predicate
 * supplied by the caller can cancel it; tcp_connect_stoppable passes it a STOP_EVENT. Both hand
 * back blocking sockets above descriptor 0 with close-on-exec set, and the time limit stays on the
 * socket for later sends.
 */
#include "base/net_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/stop_event.h"
#include "base/sys_os.h"

namespace {

// Every caller treats a socket of 0 as "no socket". Should the descriptor 0
// be free (a daemon that closed stdin), move the socket above it.
int socket_above_zero(int fd)
{
    if (fd != 0) {
        return fd;
    }
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 1 and keeps close-on-exec. If
    // it fails, -1 comes back after 0 is closed, and the callers' fd <= 0 test catches it.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

// A connect interrupted by a signal goes on in the background; calling it
// again only gives EALREADY. Wait for its outcome for the time left instead.
bool finish_interrupted_connect(int fd, uint32_t start, int timeout_ms)
{
    for (;;) {
        // Unsigned millisecond arithmetic stays right when the counter wraps: start 4294967290 and
        // now 10 give spent 16.
        uint32_t spent = sys_os_get_ms() - start;
        if (spent >= (uint32_t)timeout_ms) {
            return false;
        }
        pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        // Polls only for the time left, so the first attempt and this wait together stay within
        // timeout_ms.
        int n = poll(&p, 1, (int)((uint32_t)timeout_ms - spent));
        // Another signal during the wait goes round again with the time left recomputed.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        // A writable socket only means the connect has ended; SO_ERROR tells success (0) from a
        // refusal or a time-out.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return false;
        }
        return err == 0;
    }
}

// Size of an AF_INET or AF_INET6 address, 0 for anything else.
socklen_t sockaddr_length(const sockaddr* addr)
{
    if (addr == NULL) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

}  // namespace

bool get_host_addr(const char* host, int proto, HOST_ADDR_INFO* info)
{
    if (info == NULL) {
        return false;
    }
    memset(info, 0, sizeof(*info));
    if (host == NULL || host[0] == '\0') {
        return false;
    }

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    if (proto == HOST_ADDR_TCP) {
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
    } else if (proto == HOST_ADDR_UDP) {
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
    } else {
        return false;
    }

    addrinfo* list = NULL;
    if (getaddrinfo(host, NULL, &hints, &list) != 0) {
        return false;
    }
    for (addrinfo* ai = list; ai != NULL; ai = ai->ai_next) {
        // The length checks keep memcpy from reading past a shorter address record. A later match
        // of the same family overwrites the earlier one.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            info->hasV4 = 1;
            memcpy(&info->addr4, ai->ai_addr, sizeof(sockaddr_in));
            info->addr4.sin_port = 0;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            info->hasV6 = 1;
            memcpy(&info->addr6, ai->ai_addr, sizeof(sockaddr_in6));
            info->addr6.sin6_port = 0;
        }
    }
    freeaddrinfo(list);
    return true;
}

int tcp_connect_timeout(const sockaddr* addr, int timeout_ms)
{
    // Taken first, so an interrupted connect gets only the remainder of timeout_ms.
    uint32_t start = sys_os_get_ms();
    socklen_t addr_len = sockaddr_length(addr);
    if (addr_len == 0) {
        return -1;
    }
    // A zero SO_SNDTIMEO would mean "wait for ever".
    if (timeout_ms < 1) {
        timeout_ms = 1;
    }

    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        fd = socket_above_zero(fd);
    }
    // A failed socket() and a failed move off descriptor 0 both end here with 0, unlike the -1 for
    // a failed connection.
    if (fd <= 0) {
        log_print(LOG_ERROR, "%s, socket failed\n", "tcp_connect_timeout");
        return 0;
    }

    // SO_SNDTIMEO bounds a blocking connect on Linux (it then fails with
    // EINPROGRESS) and every later blocking send.
    timeval tv;
    // For example, 2500 ms gives 2 s and 500000 µs.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    if (connect(fd, addr, addr_len) == 0) {
        return fd;
    }
    // The connection already stands, so the socket counts as connected.
    if (errno == EISCONN) {
        return fd;
    }
    // Any other errno closes the socket and gives -1, including EINPROGRESS when the send time-out
    // ran out.
    if (errno == EINTR && finish_interrupted_connect(fd, start, timeout_ms)) {
        return fd;
    }
    close(fd);
    return -1;
}

int tcp_connect_abortable(const sockaddr* addr, int timeout_ms, bool (*keep_going)(void* arg), void* arg, int* err)
{
    int dummy = 0;
    // Lets every path write the cause without testing err for NULL.
    int* cause = err != NULL ? err : &dummy;
    *cause = EINVAL;
    socklen_t addr_len = sockaddr_length(addr);
    if (addr_len == 0) {
        return -1;
    }
    if (timeout_ms < 1) {
        timeout_ms = 1;
    }
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        fd = socket_above_zero(fd);
    }
    if (fd <= 0) {
        *cause = errno;
        log_print(LOG_ERROR, "%s, socket failed\r\n", "tcp_connect_abortable");
        return -1;
    }
    // An absolute deadline in microseconds, so the slices below cannot stretch the total wait.
    int64_t deadline = sys_os_get_us() + (int64_t)timeout_ms * 1000;
    int rc = connect(fd, addr, addr_len);
    // EINPROGRESS and EINTR both leave the connect running in the background; the loop below waits
    // for its outcome.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        *cause = errno;
        close(fd);
        return -1;
    }
    while (rc != 0) {
        // Checked before each slice, so a stop is seen within about 50 ms.
        if (keep_going != NULL && !keep_going(arg)) {
            *cause = ECANCELED;
            close(fd);
            return -1;
        }
        int64_t left = deadline - sys_os_get_us();
        if (left <= 0) {
            *cause = ETIMEDOUT;
            close(fd);
            return -1;
        }
        // Slices short enough for a stop to be noticed at once.
        pollfd pfd = {fd, POLLOUT, 0};
        // Waits 50 ms while more than 50 ms remain, else the rest rounded up: left 12345 µs gives
        // 13 ms, so the last slice is never 0 and never spins.
        int n = poll(&pfd, 1, left > 50000 ? 50 : (int)(left / 1000) + 1);
        // An interrupted poll goes round again with the deadline unchanged.
        if (n < 0 && errno != EINTR) {
            *cause = errno;
            close(fd);
            return -1;
        }
        // A writable socket means the connect finished; SO_ERROR holds its outcome.
        if (n > 0) {
            int so_err = 0;
            socklen_t len = sizeof(so_err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len);
            if (so_err != 0) {
                *cause = so_err;
                close(fd);
                return -1;
            }
            rc = 0;
        }
    }
    // Clears O_NONBLOCK so later sends block, bounded by the SO_SNDTIMEO set next.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // The connect's time-out also bounds later blocking sends.
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    *cause = 0;
    return fd;
}

// Keeps the connect going while there is no stop event or it has not been set.
static bool not_stopped(void* stop)
{
    return stop == NULL || !stop_event_is_set((STOP_EVENT*)stop);
}

int tcp_connect_stoppable(const sockaddr* addr, int timeout_ms, STOP_EVENT* stop, int* err)
{
    return tcp_connect_abortable(addr, timeout_ms, not_stopped, stop, err);
}

char* get_sockaddr_ip(const sockaddr* addr, char* buf, int size)
{
    if (addr == NULL || buf == NULL || size <= 0) {
        return buf;
    }
    if (addr->sa_family == AF_INET) {
        const sockaddr_in* a4 = (const sockaddr_in*)addr;
        if (inet_ntop(AF_INET, &a4->sin_addr, buf, (socklen_t)size) == NULL) {
            // If inet_ntop fails, for example because buf is too short, the caller gets an empty
            // string rather than whatever buf held.
            buf[0] = '\0';
        }
    } else if (addr->sa_family == AF_INET6) {
        const sockaddr_in6* a6 = (const sockaddr_in6*)addr;
        if (inet_ntop(AF_INET6, &a6->sin6_addr, buf, (socklen_t)size) == NULL) {
            buf[0] = '\0';
        }
    }
    return buf;
}

bool is_ip_addr(const char* text)
{
    if (text == NULL) {
        return false;
    }
    in_addr a4;
    // Accepts only what inet_pton takes as IPv4; anything else is tried as IPv6.
    if (inet_pton(AF_INET, text, &a4) == 1) {
        return true;
    }
    return is_ipv6_addr(text);
}

bool is_ipv6_addr(const char* text)
{
    if (text == NULL) {
        return false;
    }
    in6_addr a6;
    return inet_pton(AF_INET6, text, &a6) == 1;
}
