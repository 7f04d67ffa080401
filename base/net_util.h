// Host resolution, TCP connect with a time limit, address printing and IP
// literal checks shared by every network client. IPv4 and IPv6 are treated
// alike: a resolution keeps at most one address of each family and the
// caller picks the family it prefers.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

// Result of get_host_addr. The ports stay 0: callers store theirs (network
// byte order) before connecting.
struct HOST_ADDR_INFO {
    uint8_t hasV4;
    uint8_t hasV6;
    sockaddr_in addr4;
    sockaddr_in6 addr6;
};

enum {
    HOST_ADDR_TCP = 0,
    HOST_ADDR_UDP = 1,
};

// Resolves host for proto (HOST_ADDR_TCP or HOST_ADDR_UDP). When the name has
// several addresses of one family the last one is kept. true also when no
// IPv4 or IPv6 address was found (both flags 0); false when the lookup failed
// or proto is unknown.
bool get_host_addr(const char* host, int proto, HOST_ADDR_INFO* info);

// Connected TCP socket (> 0) to an AF_INET or AF_INET6 address, waiting at
// most timeout_ms (at least 1). 0 when no socket could be created, -1 for
// another family or a failed connection. The time-out stays set as
// SO_SNDTIMEO on the socket, so it also bounds later blocking sends.
int tcp_connect_timeout(const sockaddr* addr, int timeout_ms);

// As tcp_connect_timeout, for threads that must stop promptly: the wait is
// cut into slices of at most 50 ms and ends early as soon as keep_going(arg)
// returns false (keep_going may be NULL). The socket is blocking again when
// returned, with the time-out as SO_SNDTIMEO. > 0: the socket; -1 with *err
// (if not NULL) set to the cause: an errno value such as ECONNREFUSED or
// ETIMEDOUT, or ECANCELED when stopped.
int tcp_connect_abortable(const sockaddr* addr, int timeout_ms, bool (*keep_going)(void* arg), void* arg,
                          int* err = nullptr);

struct STOP_EVENT;

// The same, ending when stop (may be NULL) is set.
int tcp_connect_stoppable(const sockaddr* addr, int timeout_ms, STOP_EVENT* stop, int* err);

// Numeric text of an AF_INET or AF_INET6 address; buf is left as it is for
// any other family. Returns buf.
char* get_sockaddr_ip(const sockaddr* addr, char* buf, int size);

// true for an IPv4 or IPv6 literal.
bool is_ip_addr(const char* text);
bool is_ipv6_addr(const char* text);
