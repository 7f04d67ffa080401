// Picture size of H.264, H.265, MPEG-4 Part 2 and JPEG data, read from the
// parameter sets, the video object layer header or the frame header.
#pragma once

#include <stdint.h>

// Picture dimensions accepted from any stream; anything else is refused.
#define VIDEO_SIZE_MIN 1
#define VIDEO_SIZE_MAX 16384

// type: VIDEO_CODEC_H264, _MP4, _JPEG or _H265. data: Annex-B data holding
// an SPS, MPEG-4 configuration holding a VOL header, or a JPEG picture.
// width and height are written only when a size is found: returns 0 then,
// -1 otherwise (nothing written). Data of 4 bytes or less changes nothing.
int avc_parse_video_size(int type, const uint8_t* data, int len, int* width, int* height);

// The size readers behind it; each returns 0 and writes the size, or -1.
// sps: the SPS NAL unit after its one-byte header, emulation-prevention
// bytes still in place; only its first 512 bytes are read. Cropping applied.
int h264_sps_parse_size(const uint8_t* sps, int len, int* width, int* height);
// vol: the video object layer header after its 00 00 01 2x start code, up to
// the next start code.
int mpeg4_vol_parse_size(const uint8_t* vol, int len, int* width, int* height);
// jpeg: a picture beginning with its first marker; baseline SOF0 only.
int jpeg_sof_parse_size(const uint8_t* jpeg, int len, int* width, int* height);
