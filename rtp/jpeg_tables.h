// The tables RFC 2435 builds on: the example quantisation tables of the JPEG
// standard (Annex K.1, in zigzag order, as RFC 2435 Appendix A lists them)
// and the four standard Huffman tables (Annex K.3), which every RTP/JPEG
// picture is coded with.
#pragma once

#include <stdint.h>

extern const uint8_t jpeg_luma_quantizer[64];
extern const uint8_t jpeg_chroma_quantizer[64];

// One Huffman table: 16 code counts and their symbols.
struct JPEG_HUFFMAN {
    uint8_t table_class_id;  // class << 4 | id: 0x00 luma DC, 0x10 luma AC, 0x01, 0x11 chroma
    const uint8_t* bits;     // 16 counts
    const uint8_t* values;
    int value_count;         // 12 for DC, 162 for AC
};

// luma DC, luma AC, chroma DC, chroma AC.
extern const JPEG_HUFFMAN jpeg_std_huffman[4];

// The quantisation tables of quality q (RFC 2435 §4.2 and Appendix A): q
// below 1 counts as 1 and above 99 as 99. lqt and cqt get 64 values each.
void jpeg_make_qtables(int q, uint8_t* lqt, uint8_t* cqt);
