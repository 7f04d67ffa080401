// The client's connection to its server: a TCP connect that observes the
// stop request, and the one writer of whole messages (requests, keep-alives
// and, for a publishing owner, interleaved RTP) on whichever connection the
// session sends on: the RTSP socket, the POST leg of an HTTP tunnel (Base64
// text) or a WebSocket (one masked binary frame per message).
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "rtsp/rtsp_rcua.h"

struct HTTPREQ;

// Largest interleaved frame: '$', channel, 16-bit length and its bytes.
#define RTSP_INTERLEAVED_MAX (4 + 65535)
// Pieces and bytes of one write at most: a request, or a publisher's batch
// of whole interleaved packets (the packets of a frame leave in one call).
#define RTSP_CONN_MAX_IOV 128
#define RTSP_CONN_MAX_WRITE (256 * 1024)

// Connects to host:port (IPv4 when the name has one, else IPv6) within
// conn_timeout seconds, giving up early once running is cleared. The socket
// (> 0, blocking, close-on-exec) or -1 (logged with who). *family receives
// AF_INET or AF_INET6.
int rtsp_conn_connect(RCUA* p_rua, const char* host, int port, int* family, const char* who);

// Publishes a socket of the session (stored at *slot under sock_mutex) so
// that rtsp_close can wake whatever waits on it; false when the client is
// stopping already (the socket is then closed and *slot stays 0).
bool rtsp_conn_publish(RCUA* p_rua, int* slot, int fd);

// Wakes every wait on the session's TCP connections (shutdown, the sockets
// stay open until the receive thread has ended).
void rtsp_conn_shutdown(RCUA* p_rua);

// Writes the iovcnt pieces of iov as one message under tx_mutex, looping
// until all is written; fails (-1, logged) on an error, when the connection
// is closed, or after tx_stall_ms without progress. Returns the bytes put
// on the wire (with their tunnel encoding), 0 when the session has no
// connection.
int rtsp_conn_write(RCUA* p_rua, const struct iovec* iov, int iovcnt);

// fd itself, or a copy above 0 when fd is 0 (which every caller takes for
// "no socket"); -1 when that fails.
int rtsp_fd_above_zero(int fd);

// Room for n bytes to encode one message in: the caller's stack buffer when
// it is large enough, else a heap block (NULL when that fails, logged).
uint8_t* rtsp_scratch_get(uint8_t* stack, int stack_size, int n);
// Wipes the n bytes (they may hold credentials) and frees a heap block.
void rtsp_scratch_put(uint8_t* p, const uint8_t* stack, int n);

// Copies the pieces of iov one after the other into out.
void rtsp_iov_gather(const struct iovec* iov, int iovcnt, uint8_t* out);

// The complete-write loop itself on one socket, bounded by stall_ms without
// progress. Bytes written or -1.
int rtsp_write_all(int fd, const struct iovec* iov, int iovcnt, int stall_ms, const char* who);
// The same on an HTTP client connection (TLS or plain).
int rtsp_http_write_all(HTTPREQ* req, const char* data, int len, int stall_ms, const char* who);
