/*
 * Decodes and encodes single WebSocket frames directly in caller buffers. ws_decode_data reads the
 * header at msg->data, fills fin, opcode, mask, header_len and payload_len, and unmasks the
 * payload in place only once the whole frame is held; on 0 the caller collects more bytes and
 * calls again with the same data. ws_encode_data builds the header backwards in front of the
 * payload and, when masking, draws the key from getrandom. Both use ws_apply_mask, whose XOR both
 * masks and unmasks.
 */
#include "base/websocket.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/random.h>

#include "base/byte_order.h"
#include "base/log.h"

namespace {

void ws_apply_mask(uint8_t* p, int len, const uint8_t key[4])
{
    for (int i = 0; i < len; i++) {
        // i & 3 cycles through the four key bytes. Applying the same key twice restores the data,
        // so one routine serves both directions.
        p[i] ^= key[i & 3];
    }
}

// Masking keys must not be predictable from earlier frames (RFC 6455 §5.3).
bool ws_random_key(uint8_t key[4])
{
    // getrandom with flags 0 can return short or fail with EINTR. Either case is retried, at most
    // 8 times in all; any other error stops at once.
    for (int attempt = 0; attempt < 8; attempt++) {
        ssize_t n = getrandom(key, 4, 0);
        if (n == 4) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            break;
        }
    }
    return false;
}

}  // namespace

int ws_decode_data(WS_MSG* msg)
{
    if (msg == NULL) {
        log_print(LOG_ERROR, "%s, invalid argument\r\n", __FUNCTION__);
        return -1;
    }
    // On a 0 return nothing in msg has been set, so stale fin and opcode values may remain from an
    // earlier frame.
    if (msg->rx_len < 2) {
        return 0;
    }
    if (msg->data == NULL) {
        log_print(LOG_ERROR, "%s, invalid argument\r\n", __FUNCTION__);
        return -1;
    }

    const uint8_t* p = msg->data;
    msg->fin = (p[0] >> 7) & 1;
    msg->opcode = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    int len7 = p[1] & 0x7f;

    // Each length form is decoded as soon as its own header is in: an
    // unmasked 2-byte frame (a server's Close or empty Ping) must not wait
    // for bytes that may never come.
    int key_len = masked ? 4 : 0;
    uint64_t payload_len;
    int key_pos;
    if (len7 <= 125) {
        if (msg->rx_len < 2 + key_len) {
            return 0;
        }
        payload_len = static_cast<uint64_t>(len7);
        key_pos = 2;
    } else if (len7 == 126) {
        if (msg->rx_len < 4 + key_len) {
            return 0;
        }
        payload_len = get_be16(p + 2);
        key_pos = 4;
    } else {
        if (msg->rx_len < 10 + key_len) {
            return 0;
        }
        payload_len = get_be64(p + 2);
        // RFC 6455 §5.2: the most significant bit of a 64-bit length is 0.
        if (payload_len >> 63) {
            log_print(LOG_ERROR, "%s, invalid 64-bit payload length\r\n", __FUNCTION__);
            return -1;
        }
        key_pos = 10;
    }

    // Checked on the full 64-bit value so that no length can wrap into a
    // small int below.
    if (payload_len >= static_cast<uint64_t>(WS_MAXMESSAGE)) {
        log_print(LOG_ERROR, "%s, Message received was bigger than WS_MAXMESSAGE\r\n",
                  __FUNCTION__);
        return -1;
    }

    int header_len = key_pos + key_len;
    msg->header_len = header_len;
    msg->payload_len = static_cast<int>(payload_len);
    if (masked) {
        memcpy(msg->mask, p + key_pos, 4);
    } else {
        memset(msg->mask, 0, sizeof(msg->mask));
    }

    // Example: a masked frame with len7 126 and length 300 has header_len 8, so it is ready only
    // when rx_len reaches 308.
    if (msg->rx_len - header_len < msg->payload_len) {
        return 0;
    }

    if (masked) {
        ws_apply_mask(msg->data + header_len, msg->payload_len, msg->mask);
    }
    return 1;
}

int ws_encode_data(uint8_t* payload, int len, uint8_t opcode, bool mask)
{
    if (payload == NULL || len < 0) {
        log_print(LOG_ERROR, "%s, invalid argument\r\n", __FUNCTION__);
        return -1;
    }

    uint8_t key[4];
    if (mask) {
        if (!ws_random_key(key)) {
            log_print(LOG_ERROR, "%s, getrandom failed, errno %d\r\n", __FUNCTION__, errno);
            return -1;
        }
    }

    uint8_t mask_bit = mask ? 0x80 : 0x00;
    int key_len = mask ? 4 : 0;
    int header_len;
    uint8_t* h;
    // Example: len 125 gets a 2-byte base header, 126 to 65535 get 4 bytes with a 16-bit length,
    // and 70000 gets 10. The header start is counted back from the payload, so the key always
    // lands in the 4 bytes just before it.
    if (len < 126) {
        header_len = 2 + key_len;
        h = payload - header_len;
        h[1] = static_cast<uint8_t>(mask_bit | len);
    } else if (len <= 65535) {
        header_len = 4 + key_len;
        h = payload - header_len;
        h[1] = static_cast<uint8_t>(mask_bit | 126);
        put_be16(h + 2, static_cast<uint16_t>(len));
    } else {
        header_len = 10 + key_len;
        h = payload - header_len;
        h[1] = static_cast<uint8_t>(mask_bit | 127);
        // len is an int, so the upper 32 bits of the 64-bit length are always zero.
        put_be32(h + 2, 0);
        put_be32(h + 6, static_cast<uint32_t>(len));
    }
    // FIN is always set: every frame produced here is a complete message.
    h[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));

    if (mask) {
        memcpy(payload - 4, key, 4);
        ws_apply_mask(payload, len, key);
    }
    return header_len;
}
