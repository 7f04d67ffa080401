// Annex-B helpers: start codes, NAL unit walking, emulation-prevention removal
// and the NAL type of a frame's first unit (H.264 and H.265).
#pragma once

#include <stdint.h>

// Position of the next start code at or after p, or end if there is none. For
// a 4-byte start code (00 00 00 01) the position of its first zero is
// returned, provided that zero lies at or after p.
const uint8_t* nal_find_startcode(const uint8_t* p, const uint8_t* end);

// One step of a walk over Annex-B data. *startCodeLen receives the length of
// the start code at data (4, 3, or 0 when data does not begin with one) and
// *unitLen the bytes from data up to the next start code, start code included.
// Returns the next start code, or NULL when there is none (*unitLen = len).
// The returned position is always beyond data, so a walk always advances.
const uint8_t* nal_next_unit(const uint8_t* data, int len, int* startCodeLen, int* unitLen);

// Copies src to dst dropping every 03 that follows two zero bytes. Writes at
// most dstSize bytes; returns the bytes written, 0 when srcSize is 0 or
// dstSize is below 2.
unsigned nal_unescape(uint8_t* dst, unsigned dstSize, const uint8_t* src, unsigned srcSize);

// As nal_unescape, but the copy also ends at the first 00 00 00, 00 00 01 or
// 00 00 02 (the next start code). Writes at most dstSize bytes; returns the
// bytes written.
int hevc_extract_rbsp(const uint8_t* src, int len, uint8_t* dst, int dstSize);

// NAL unit type of the first unit of a frame: after a 4- or 3-byte start code
// at data, or data[0] itself when data does not begin with a zero byte. Zero
// when len <= 0 or data begins with zero but not with a start code.
int h264_first_nal_type(const uint8_t* data, int len);
int h265_first_nal_type(const uint8_t* data, int len);

// One NAL unit of an access unit: from its header byte on, without start
// code or length field. prefix counts the bytes in front of it that belong to
// it (the start code with any zero bytes before it, or the length field).
struct NAL_UNIT {
    const uint8_t* data;
    int len;
    int prefix;
};

// A walk over the NAL units of an access unit in either form H.264 and H.265
// travel in: Annex B (length_size 0) or length-prefixed with 1- to 4-byte
// big-endian lengths (ISO/IEC 14496-15). Empty units are skipped; in Annex B
// bytes in front of the first start code form a unit of their own, and
// trailing zero bytes go with the next start code. A length running past the
// end ends the walk.
struct NAL_ITER {
    const uint8_t* p;
    const uint8_t* end;
    int length_size;
};

void nal_iter_init(NAL_ITER* it, const uint8_t* data, int len, int length_size);
bool nal_iter_next(NAL_ITER* it, NAL_UNIT* unit);
// nal_unit_type of a unit's header byte(s) (ITU-T H.264 7.3.1, H.265 7.3.1.2).
int nal_unit_type(int codec_is_hevc, const uint8_t* nal);
