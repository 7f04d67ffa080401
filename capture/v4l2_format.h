// The camera pixel formats tavrix takes, in the order they are tried, and
// how a captured buffer of each becomes a picture for the encoder.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct AVFrame;

// The source format code of an MJPEG camera: its frames are JPEG pictures.
#define V4L2_SOURCE_MJPEG 15

struct V4L2_FORMAT {
    uint32_t fourcc;  // V4L2_PIX_FMT_*
    int source_code;  // the camera's own vocabulary; V4L2_SOURCE_MJPEG for JPEG frames
    int pix_fmt;      // AVPixelFormat handed to the encoder, -1 for JPEG
};

// The table in the order of preference for raw capture (raw formats first,
// MJPEG last, as it must be decoded). With jpegFirst the JPEG formats come
// first (MJPEG published as it comes from the camera). *count receives the
// number of rows.
const V4L2_FORMAT* v4l2_formats(bool jpegFirst, int* count);
// The row of a FOURCC, NULL when tavrix cannot take it.
const V4L2_FORMAT* v4l2_format_of(uint32_t fourcc);

// Points pic's planes into a captured buffer of size bytes holding one
// picture of the format: width x height, bytesPerLine bytes per line of the
// first plane as the driver reports it (0: packed). Chroma planes follow the
// V4L2 layout (half the line length for the planar 4:2:0 and 4:2:2 formats,
// V before U for YV12). false when the buffer is too small for the picture
// (nothing is read past it) or the format is no raw one.
bool v4l2_fill_picture(uint32_t fourcc, int width, int height, int bytesPerLine, uint8_t* data, size_t size,
                       AVFrame* pic);
