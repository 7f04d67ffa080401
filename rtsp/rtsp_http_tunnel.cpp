#include "rtsp/rtsp_http_tunnel.h"

#include <stdio.h>
#include <string.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "http/http_client.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_rx.h"
#include "rtsp/rtsp_tunnel.h"

namespace {

const char k_who[] = "rtsp_over_http_start";
// Messages up to this size are encoded on the stack.
const int k_small_msg = 4096;

// The cookie pairs our two connections on the server: nobody else may be
// able to guess it and join them.
bool make_cookie(char* cookie, int size)
{
    uint8_t rnd[16];
    if (!http_random_bytes(rnd, sizeof(rnd))) {
        log_print(LOG_ERROR, "%s, no random bytes for the session cookie\r\n", k_who);
        return false;
    }
    bin_to_hex(rnd, sizeof(rnd), cookie, size);
    return true;
}

// The cookie lives in the record's boundary field, which a tunnel
// connection does not use otherwise.
int get_header(RCUA* p_rua, HTTPREQ* req, char* buf, int size)
{
    (void)p_rua;
    int n = snprintf(buf, size,
                     "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Krennow rtsp client\r\n"
                     "x-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\n",
                     req->path, req->host, (unsigned)req->port, req->boundary);
    return n > 0 && n < size ? n : -1;
}

int post_header(RCUA* p_rua, HTTPREQ* req, char* buf, int size)
{
    (void)p_rua;
    int n = snprintf(buf, size,
                     "POST %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Krennow rtsp client\r\n"
                     "x-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 32767\r\n",
                     req->path, req->host, (unsigned)req->port, req->boundary);
    return n > 0 && n < size ? n : -1;
}

int get_reader(RCUA* p_rua, uint8_t* buf, int len)
{
    return http_cln_rx(p_rua->http_get, (char*)buf, len);
}

}  // namespace

bool rtsp_over_http_start(RCUA* p_rua)
{
    char cookie[40];
    if (!make_cookie(cookie, sizeof(cookie))) {
        return false;
    }
    p_rua->http_get = rtsp_tunnel_new_req(p_rua, p_rua->http_port, "https://");
    if (p_rua->http_get == NULL) {
        return false;
    }
    HTTPREQ* get = p_rua->http_get;
    snprintf(get->boundary, sizeof(get->boundary), "%s", cookie);
    int status = rtsp_tunnel_request(p_rua, get, p_rua->http_port, "GET", get_header, true, k_who);
    if (status < 0) {
        return false;
    }
    if (status != 200 || get->msg->ctt_type != HTTP_CTT_RTSP_TUNNELLED) {
        log_print(LOG_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", k_who, status, get->msg->ctt_type);
        return false;
    }

    p_rua->http_post = rtsp_tunnel_new_req(p_rua, p_rua->http_port, "https://");
    if (p_rua->http_post == NULL) {
        return false;
    }
    HTTPREQ* post = p_rua->http_post;
    post->port = get->port;  // where the GET got through
    snprintf(post->boundary, sizeof(post->boundary), "%s", cookie);
    // The POST answers for the same user as the GET: same scheme, same
    // challenge (its own nonce count, its own method and URI).
    post->flags |= get->flags & HTTP_REQ_FLAG_AUTH;
    post->auth = get->auth;
    post->auth_mode = get->auth_mode;
    if (rtsp_tunnel_request(p_rua, post, p_rua->http_port, "POST", post_header, false, k_who) < 0) {
        return false;
    }

    rtsp_tunnel_stream_mode(get);
    p_rua->rtp_over_tcp = 1;
    // Whatever came behind the GET answer belongs to the stream already.
    if (get->rx_len > 0 && rtsp_stream_feed(p_rua, (uint8_t*)get->rx_data, get->rx_len) < 0) {
        return false;
    }
    get->rx_len = 0;
    return rtsp_send_first_options(p_rua);
}

int rtsp_over_http_rx(RCUA* p_rua)
{
    if (p_rua->http_get == NULL || p_rua->http_get->sock <= 0) {
        return RTSP_RX_END;
    }
    return rtsp_stream_rx(p_rua, get_reader, "rtsp_over_http_rx");
}

int rtsp_http_tunnel_send(RCUA* p_rua, const struct iovec* iov, int iovcnt, int len)
{
    HTTPREQ* req = p_rua->http_post;
    if (req == NULL || req->sock <= 0) {
        return 0;
    }
    int b64_size = (len + 2) / 3 * 4 + 1;
    uint8_t small[k_small_msg];
    uint8_t small_b64[k_small_msg / 3 * 4 + 8];
    uint8_t* plain = rtsp_scratch_get(small, sizeof(small), len);
    uint8_t* b64 = rtsp_scratch_get(small_b64, sizeof(small_b64), b64_size);
    int n = -1;
    if (plain != NULL && b64 != NULL) {
        // Each message is encoded on its own, without line breaks.
        rtsp_iov_gather(iov, iovcnt, plain);
        int blen = base64_encode(plain, (unsigned)len, (char*)b64, (unsigned)b64_size);
        if (blen <= 0) {
            log_print(LOG_ERROR, "%s, base64_encode failed\r\n", "rtsp_http_tunnel_send");
        } else {
            n = rtsp_http_write_all(req, (char*)b64, blen, rcua_tx_stall_ms(p_rua), "rtsp_http_tunnel_send");
        }
    }
    // Requests carry credentials.
    rtsp_scratch_put(plain, small, len);
    rtsp_scratch_put(b64, small_b64, b64_size);
    return n;
}

int rtsp_http_tunnel_fd(RCUA* p_rua)
{
    return p_rua->http_get != NULL ? p_rua->http_get->sock : 0;
}

void rtsp_http_tunnel_free(RCUA* p_rua)
{
    rtsp_tunnel_free_req(p_rua, &p_rua->http_get);
    rtsp_tunnel_free_req(p_rua, &p_rua->http_post);
}
