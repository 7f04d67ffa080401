// Conversion of length-prefixed NAL units (the MP4/Matroska sample format of
// ISO/IEC 14496-15) to Annex B start codes.
#pragma once

#include <stdint.h>

// 3- and 4-byte prefixes: each prefix is overwritten by a start code of its
// own size (00 00 01, 00 00 00 01), so the packet keeps its length. The walk
// stops at the first length that is zero or runs past the end: the units
// before it stay converted, the rest is left as it was. Returns 0 when every
// unit was converted, -1 when the walk stopped early or the arguments are bad.
int nal_length_convert_inplace(uint8_t* data, int len, int lengthSize);

// Capacity nal_length_rebuild needs for len bytes of input; -1 when it would
// not fit an int or the arguments are bad.
int nal_length_rebuild_bound(int len, int lengthSize);

// 1- to 4-byte prefixes into dst, every unit behind a 4-byte start code (a
// 1- or 2-byte prefix has no room for a start code). Bytes after a bad length
// are copied unchanged. Returns the bytes written, -1 when dst is too small
// or the arguments are bad.
int nal_length_rebuild(const uint8_t* src, int len, int lengthSize, uint8_t* dst, int dstSize);
