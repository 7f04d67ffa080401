// Datagram sockets of pulled (and UDP-published) tracks: the process-wide
// counter of local RTP ports, unicast sockets and multicast group members.
#pragma once

#include <stdint.h>

#include "rtsp/rtsp_rcua.h"

// First port handed out; the counter steps by 2 and wraps after 65534.
#define RTSP_UDP_PORT_BASE 40000

// Next even port of the process-wide counter (RTP; RTCP takes port + 1).
uint16_t rtsp_get_udp_port();

// Datagram socket of family (AF_INET, AF_INET6) bound to the wildcard
// address and port, 2 MiB buffers. -1 when it cannot be made or bound.
int rcua_init_udp_connection(uint16_t port, int family);
// Datagram socket that joined group (IPv4 or IPv6 literal or name) and is
// bound to it and port. -1 on failure (logged).
int rcua_init_mc_connection(uint16_t port, const char* group);

// RTP and RTCP sockets of a unicast track on the next free pair of the
// counter (a pair another program holds is skipped), both joined to the
// client's epoll set; l_port receives the RTP port. false when no RTP
// socket could be opened; a missing RTCP socket only warns.
bool rtsp_open_udp_pair(RCUA* p_rua, int track);
// The same for a multicast track on destination and r_port.
bool rtsp_open_mc_pair(RCUA* p_rua, int track);
// Removes a track's sockets from the epoll set and closes them.
void rtsp_close_udp(RCUA* p_rua, int track);
