// CRC-32/MPEG-2 of transport-stream sections (ISO/IEC 13818-1 Annex A):
// polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, no reflection, no final XOR.
#pragma once

#include <stdint.h>

// 0xFFFFFFFF for len < 1. A section followed by its own CRC gives 0.
uint32_t calc_crc32(const uint8_t* data, int len);
