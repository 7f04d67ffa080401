// Lower-case hex text of binary data (digests in authentication headers).
#pragma once

#include <stdint.h>

// Two digits per byte plus a NUL; 1, or 0 when dst cannot hold 2 * len + 1.
int bin_to_hex(const uint8_t* bin, int len, char* dst, int size);
