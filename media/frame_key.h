// Whether an encoded video frame is one a decoder can start from, read from
// the bitstream itself (for frames whose container flag is not at hand:
// our own encoder's output, live sources).
#pragma once

#include <stdint.h>

// codec: VIDEO_CODEC_*. H.264: an IDR slice (type 5); H.265: an IRAP picture
// (types 16-23); MPEG-4 Part 2: an I-VOP; MJPEG: every picture. lengthSize 0
// for Annex B, else the size of the NAL length fields.
bool video_frame_is_key(int codec, const uint8_t* data, int len, int lengthSize);
