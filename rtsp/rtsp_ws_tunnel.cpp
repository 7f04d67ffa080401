#include "rtsp/rtsp_ws_tunnel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/websocket.h"
#include "http/http_client.h"
#include "rtsp/rtsp_answer.h"
#include "rtsp/rtsp_conn.h"
#include "rtsp/rtsp_rx.h"
#include "rtsp/rtsp_tunnel.h"

namespace {

const char k_who[] = "rtsp_over_ws_start";
// Room for the longest frame header in front of a payload.
const int k_ws_room = 14;
// Control frames carry at most this much (RFC 6455 §5.5).
const int k_control_max = 125;
// Messages up to this size are framed on the stack.
const int k_small_msg = 4096;
// A frame of the largest payload we accept, with its header.
const int k_ws_buf_size = WS_MAXMESSAGE + k_ws_room;

// The key lives in the record's boundary field, which this connection does
// not use otherwise.
int upgrade_header(RCUA* p_rua, HTTPREQ* req, char* buf, int size)
{
    (void)p_rua;
    int n = snprintf(buf, size,
                     "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n",
                     req->path, req->host, (unsigned)req->port, req->boundary, RTSP_WS_PROTOCOL, 13);
    return n > 0 && n < size ? n : -1;
}

// The key is a random nonce (RFC 6455 §4.1): 16 bytes, Base64.
bool make_key(char* key, int size)
{
    uint8_t rnd[16];
    if (!http_random_bytes(rnd, sizeof(rnd))) {
        log_print(LOG_ERROR, "%s, no random bytes for the key\r\n", k_who);
        return false;
    }
    return base64_encode(rnd, sizeof(rnd), key, (unsigned)size) > 0;
}

// The server proves it read our key: Base64 of SHA-1 over the key and the
// protocol's GUID (RFC 6455 §4.2.2).
bool accept_matches(HTTPREQ* req)
{
    HDRV* h = http_find_header(req->msg, "Sec-WebSocket-Accept");
    if (h == NULL || h->value_string == NULL) {
        return false;
    }
    char text[128];
    int n = snprintf(text, sizeof(text), "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", req->boundary);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (n <= 0 || EVP_Digest(text, n, md, &md_len, EVP_sha1(), NULL) != 1) {
        return false;
    }
    char want[64];
    if (base64_encode(md, md_len, want, sizeof(want)) <= 0) {
        return false;
    }
    const char* got = h->value_string;
    size_t len = strlen(want);
    return strncmp(got, want, len) == 0 && (got[len] == '\0' || got[len] == ' ' || got[len] == '\t');
}

// A ping's payload goes back in a pong: copied behind room for the frame
// header, since the receive buffer has none in front of it.
bool answer_ping(RCUA* p_rua, const uint8_t* payload, int len)
{
    iovec iov = {(void*)payload, (size_t)len};
    sys_os_lock_mutex(p_rua->tx_mutex);
    int n = rtsp_ws_send(p_rua, &iov, 1, len, 10);
    sys_os_unlock_mutex(p_rua->tx_mutex);
    return n > 0;
}

bool handle_frame(RCUA* p_rua, const WS_MSG* m)
{
    uint8_t* payload = m->data + m->header_len;
    int len = m->payload_len;
    switch (m->opcode) {
    case 0:  // continuation
    case 1:  // text
    case 2:  // binary
        return rtsp_stream_feed(p_rua, payload, len) >= 0;
    case 8:
        log_print(LOG_INFO, "%s, recv close message\r\n", "rtsp_ws_data_process");
        return false;
    case 9:
        if (len > k_control_max || !m->fin) {
            log_print(LOG_ERROR, "%s, ping of %d bytes refused\r\n", "rtsp_ws_data_process", len);
            return false;
        }
        return answer_ping(p_rua, payload, len);
    case 10:
        log_print(LOG_INFO, "%s, recv pong message\r\n", "rtsp_ws_data_process");
        return true;
    default:
        log_print(LOG_INFO, "%s, recv unkonw message %d\r\n", "rtsp_ws_data_process", (int)m->opcode);
        return false;
    }
}

}  // namespace

bool rtsp_over_ws_start(RCUA* p_rua)
{
    p_rua->ws_req = rtsp_tunnel_new_req(p_rua, p_rua->ws_port, "wss://");
    if (p_rua->ws_req == NULL) {
        return false;
    }
    HTTPREQ* req = p_rua->ws_req;
    if (!make_key(req->boundary, sizeof(req->boundary))) {
        return false;
    }
    int status = rtsp_tunnel_request(p_rua, req, p_rua->ws_port, "GET", upgrade_header, true, k_who);
    if (status < 0) {
        return false;
    }
    if (status != 101 || !accept_matches(req)) {
        log_print(LOG_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", k_who, status, req->msg->ctt_type);
        return false;
    }
    p_rua->ws_buf = (char*)malloc(k_ws_buf_size);
    if (p_rua->ws_buf == NULL) {
        log_print(LOG_ERROR, "%s, malloc failed!\r\n", k_who);
        return false;
    }
    p_rua->ws_buf_size = k_ws_buf_size;
    p_rua->ws_buf_len = 0;
    rtsp_tunnel_stream_mode(req);
    p_rua->rtp_over_tcp = 1;
    // Frames may have come right behind the answer.
    if (req->rx_len > 0) {
        int n = req->rx_len < k_ws_buf_size ? req->rx_len : k_ws_buf_size;
        memcpy(p_rua->ws_buf, req->rx_data, n);
        p_rua->ws_buf_len = n;
        req->rx_len = 0;
        if (!rtsp_ws_data_process(p_rua)) {
            return false;
        }
    }
    return rtsp_send_first_options(p_rua);
}

bool rtsp_ws_data_process(RCUA* p_rua)
{
    uint8_t* buf = (uint8_t*)p_rua->ws_buf;
    int pos = 0;
    bool ok = true;
    // A frame header can be as short as 2 bytes (an unmasked Close or empty
    // Ping): it is decoded as soon as those are in.
    while (ok && p_rua->ws_buf_len - pos >= 2) {
        WS_MSG m;
        memset(&m, 0, sizeof(m));
        m.data = buf + pos;
        m.rx_len = p_rua->ws_buf_len - pos;
        int r = ws_decode_data(&m);
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) {
            break;
        }
        ok = handle_frame(p_rua, &m);
        pos += m.header_len + m.payload_len;
    }
    int left = p_rua->ws_buf_len - pos;
    if (pos > 0 && left > 0) {
        memmove(buf, buf + pos, left);
    }
    p_rua->ws_buf_len = left;
    return ok;
}

int rtsp_over_ws_rx(RCUA* p_rua)
{
    HTTPREQ* req = p_rua->ws_req;
    if (req == NULL || req->sock <= 0 || p_rua->ws_buf == NULL) {
        return RTSP_RX_END;
    }
    // Read until nothing is left: TLS may hold decrypted bytes that no
    // readiness of the socket would announce.
    for (int i = 0; i < 64; i++) {
        int room = p_rua->ws_buf_size - p_rua->ws_buf_len;
        if (room <= 0) {
            log_print(LOG_ERROR, "%s, frame above %d bytes\r\n", "rtsp_over_ws_rx", p_rua->ws_buf_size);
            return RTSP_RX_END;
        }
        int n = http_cln_rx(req, p_rua->ws_buf + p_rua->ws_buf_len, room);
        if (n == -2) {
            return RTSP_RX_DATA;
        }
        if (n <= 0) {
            log_print(LOG_WARN, "%s, ret = %d, err = %s\r\n", "rtsp_over_ws_rx", n, n == 0 ? "closed" : "error");
            return RTSP_RX_END;
        }
        p_rua->ws_buf_len += n;
        if (!rtsp_ws_data_process(p_rua)) {
            return RTSP_RX_END;
        }
    }
    return RTSP_RX_DATA;
}

int rtsp_ws_send(RCUA* p_rua, const struct iovec* iov, int iovcnt, int len, uint8_t opcode)
{
    HTTPREQ* req = p_rua->ws_req;
    if (req == NULL || req->sock <= 0) {
        return 0;
    }
    uint8_t small[k_ws_room + k_small_msg];
    uint8_t* buf = rtsp_scratch_get(small, sizeof(small), k_ws_room + len);
    if (buf == NULL) {
        return -1;
    }
    // A client masks every frame (RFC 6455 §5.3), in place: the payload is
    // copied behind room for the longest header first.
    uint8_t* payload = buf + k_ws_room;
    rtsp_iov_gather(iov, iovcnt, payload);
    int n = -1;
    int hlen = ws_encode_data(payload, len, opcode, true);
    if (hlen < 0) {
        log_print(LOG_ERROR, "%s, ws_encode_data failed\r\n", "rtsp_ws_send_msg");
    } else {
        n = rtsp_http_write_all(req, (char*)payload - hlen, hlen + len, rcua_tx_stall_ms(p_rua), "rtsp_ws_send_msg");
        if (n != hlen + len) {
            log_print(LOG_ERROR, "%s, message send failed. slen=%d\r\n", "rtsp_ws_send_msg", n);
        }
    }
    rtsp_scratch_put(buf, small, k_ws_room + len);
    return n;
}

int rtsp_ws_tunnel_fd(RCUA* p_rua)
{
    return p_rua->ws_req != NULL ? p_rua->ws_req->sock : 0;
}

void rtsp_ws_tunnel_free(RCUA* p_rua)
{
    rtsp_tunnel_free_req(p_rua, &p_rua->ws_req);
    free(p_rua->ws_buf);
    p_rua->ws_buf = NULL;
    p_rua->ws_buf_len = 0;
    p_rua->ws_buf_size = 0;
}
