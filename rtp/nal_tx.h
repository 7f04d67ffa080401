// The walk shared by the H.264 and H.265 packetizers: the NAL units of an
// access unit, each sent by the format's own step, the marker on the last.
#pragma once

#include <stdint.h>

#include "media/nal_util.h"
#include "rtp/rtp_tx.h"

// Sends one NAL unit; packets sent or RTP_TX_FAILED.
typedef int (*RtpNalSend)(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& unit, uint32_t ts, bool marker);

// One NAL unit: whole when it fits the payload limit, else in fragments
// that each carry the format's fragmentation header fu[0..fu_len) (its last
// byte gets the start bit 0x80 on the first fragment and the end bit 0x40 on
// the last, RFC 6184 §5.8, RFC 7798 §4.4.3) and the next bytes of the unit
// behind its own nal_header_len-byte header, which is not sent. The marker
// goes on the unit's last packet when marker. Packets sent or RTP_TX_FAILED.
int rtp_nal_unit_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const NAL_UNIT& unit, int nal_header_len,
                    const uint8_t* fu, int fu_len, uint32_t ts, bool marker);

// Every NAL unit of data (Annex B when length_size is 0, else with
// length_size-byte lengths) through send, the marker on the last one when
// end_of_au. Packets sent or RTP_TX_FAILED.
int rtp_nal_units_tx(RTP_TX_STATE* st, const RTP_TX_OUT* out, const uint8_t* data, int len, int length_size,
                     uint32_t ts, bool end_of_au, RtpNalSend send);
