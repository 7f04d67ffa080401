// Base64 with the standard alphabet and "=" padding, no line breaks (RFC 4648 §4).
#pragma once

#include <stdint.h>

// Writes the text and a NUL; returns the characters written (without the NUL),
// or 0 when dst cannot hold the whole text plus its NUL.
int base64_encode(const uint8_t* src, unsigned len, char* dst, unsigned size);

// Decodes up to len characters or the first NUL. Characters outside the
// alphabet (line breaks, blanks) are skipped and "=" restarts a group of four.
// Returns the bytes written, 0 for an empty text, -1 when dst filled up while
// alphabet characters were still waiting.
int base64_decode(const char* src, unsigned len, uint8_t* dst, unsigned size);
