// HTTP answers as the HTTP client receives them (the tunnels' GET and POST
// answers, the WebSocket upgrade, the MJPEG and probe requests): the bytes
// arrive on a connection that the server then closes, and
// http_cln_rx_timeout reads one whole answer (header, Content-Length or
// read-until-close body, the caps). A 401 is then answered as the client
// answers it: the challenge picked (Digest or Basic, never Basic to a
// Digest-only server) and the Authorization line built.
//
// Input: the bytes the server sends.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "http/http_auth.h"
#include "http/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_init_pools();
    http_auth_set_fixed_cnonce("0a4f113b");
    // What fits a socket pair's buffer at once; the fuzzer's inputs are far
    // smaller.
    if (size > 64 * 1024) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    int buf = 256 * 1024;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (size > 0 && write(sv[1], data, size) != (ssize_t)size) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);

    HTTPREQ req;
    memset(&req, 0, sizeof(req));
    req.sock = sv[0];
    strcpy(req.host, "127.0.0.1");
    strcpy(req.path, "/stream?x=1");
    req.port = 8080;
    if (http_cln_rx_timeout(&req, 2000)) {
        HTTPMSG* msg = req.msg;
        for (HDRV* h = http_find_header(msg, "WWW-Authenticate"); h != NULL;
             h = http_find_next_header(msg, "WWW-Authenticate", h)) {
        }
        if (msg->msg_sub_type == 401) {
            http_cln_auth_set(&req, "admin", "secret");
            char line[1024];
            http_build_auth_header(&req, "GET", line, sizeof(line));
            http_build_auth_header(&req, "POST", line, sizeof(line));
        }
    }
    http_cln_free_req(&req);
    close(sv[1]);
    return 0;
}
