// Single WebSocket frames, base framing only (RFC 6455 §5.2), for RTSP
// carried over WebSocket. Fragmentation, extensions and the opening handshake
// belong to the caller.
#pragma once

#include <stdint.h>

// Frames announcing this many payload bytes or more are refused.
constexpr int WS_MAXMESSAGE = 1048576;

// Decoder state for one receive buffer.
struct WS_MSG {
    uint32_t fin : 1;
    uint32_t opcode : 4;
    uint8_t mask[4];    // masking key of a masked frame, zeros otherwise
    int header_len;     // 2, 4, 10 unmasked; 6, 8, 14 masked
    int rx_len;         // in: bytes held at data
    int payload_len;    // out
    uint8_t* data;      // in: received bytes; the payload starts at data + header_len
};

// 1 when one whole frame starts at data (its payload unmasked in place),
// 0 when more bytes are needed, -1 for a frame that must be refused
// (payload of WS_MAXMESSAGE or more, invalid length field).
// A frame is looked at as soon as its own header is held (2, 4, 10 bytes
// unmasked, 6, 8, 14 masked).
int ws_decode_data(WS_MSG* msg);

// Writes the header of a final frame just in front of payload, which must
// have 14 writable bytes before it; with mask the payload is masked in place
// under a fresh random key. The frame starts at payload - the returned header
// length; -1 on bad arguments or when no random key can be drawn.
int ws_encode_data(uint8_t* payload, int len, uint8_t opcode, bool mask);
