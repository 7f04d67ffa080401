/*
 * Maps V4L2 FOURCCs to the source codes and FFmpeg pixel formats used for capture, and lays FFmpeg
 * picture planes over a captured buffer without copying it. v4l2_formats hands out one of two
 * tables that hold the same twelve rows in different orders. v4l2_format_of searches the raw-first
 * one, and v4l2_fill_picture uses the row it finds to size and check the buffer before setting the
 * planes.
 */
#include "capture/v4l2_format.h"

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

// BGR4 (V4L2_PIX_FMT_BGR32) is B, G, R, X in memory and RGB4
// (V4L2_PIX_FMT_RGB32) is X, R, G, B: BGR0 and 0RGB in FFmpeg's names.
static const V4L2_FORMAT RAW[] = {
    {V4L2_PIX_FMT_YUV420, 2, AV_PIX_FMT_YUV420P},  {V4L2_PIX_FMT_YVU420, 2, AV_PIX_FMT_YUV420P},
    {V4L2_PIX_FMT_YUV422P, 14, AV_PIX_FMT_YUV422P}, {V4L2_PIX_FMT_YUYV, 1, AV_PIX_FMT_YUYV422},
    {V4L2_PIX_FMT_UYVY, 4, AV_PIX_FMT_UYVY422},     {V4L2_PIX_FMT_BGR24, 12, AV_PIX_FMT_BGR24},
    {V4L2_PIX_FMT_RGB24, 7, AV_PIX_FMT_RGB24},      {V4L2_PIX_FMT_BGR32, 13, AV_PIX_FMT_BGR0},
    {V4L2_PIX_FMT_RGB32, 8, AV_PIX_FMT_0RGB},       {V4L2_PIX_FMT_NV12, 5, AV_PIX_FMT_NV12},
    {V4L2_PIX_FMT_MJPEG, V4L2_SOURCE_MJPEG, -1},    {V4L2_PIX_FMT_JPEG, V4L2_SOURCE_MJPEG, -1},
};
// Both tables hold these same twelve rows, so this one count serves for either.
static const int RAW_COUNT = (int)(sizeof(RAW) / sizeof(RAW[0]));

static const V4L2_FORMAT JPEG_FIRST[] = {
    {V4L2_PIX_FMT_MJPEG, V4L2_SOURCE_MJPEG, -1},    {V4L2_PIX_FMT_JPEG, V4L2_SOURCE_MJPEG, -1},
    {V4L2_PIX_FMT_YUV420, 2, AV_PIX_FMT_YUV420P},  {V4L2_PIX_FMT_YVU420, 2, AV_PIX_FMT_YUV420P},
    {V4L2_PIX_FMT_YUV422P, 14, AV_PIX_FMT_YUV422P}, {V4L2_PIX_FMT_YUYV, 1, AV_PIX_FMT_YUYV422},
    {V4L2_PIX_FMT_UYVY, 4, AV_PIX_FMT_UYVY422},     {V4L2_PIX_FMT_BGR24, 12, AV_PIX_FMT_BGR24},
    {V4L2_PIX_FMT_RGB24, 7, AV_PIX_FMT_RGB24},      {V4L2_PIX_FMT_BGR32, 13, AV_PIX_FMT_BGR0},
    {V4L2_PIX_FMT_RGB32, 8, AV_PIX_FMT_0RGB},       {V4L2_PIX_FMT_NV12, 5, AV_PIX_FMT_NV12},
};

const V4L2_FORMAT* v4l2_formats(bool jpegFirst, int* count)
{
    *count = RAW_COUNT;
    return jpegFirst ? JPEG_FIRST : RAW;
}

const V4L2_FORMAT* v4l2_format_of(uint32_t fourcc)
{
    // The first row with the FOURCC is returned; since both tables share their rows, searching RAW
    // answers for either order.
    for (const V4L2_FORMAT& f : RAW) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return NULL;
}

bool v4l2_fill_picture(uint32_t fourcc, int width, int height, int bytesPerLine, uint8_t* data, size_t size,
                       AVFrame* pic)
{
    const V4L2_FORMAT* f = v4l2_format_of(fourcc);
    // JPEG rows carry pix_fmt -1, so a compressed frame is refused here rather than given planes.
    if (f == NULL || f->pix_fmt < 0 || width <= 0 || height <= 0 || data == NULL) {
        return false;
    }
    // The packed length of one line of the first plane, e.g. 640 for YUV420P at width 640 or 1280
    // for YUYV.
    int packed = av_image_get_linesize((AVPixelFormat)f->pix_fmt, width, 0);
    if (packed <= 0) {
        return false;
    }
    // A driver may pad its lines; one that reports less than a line cannot be right.
    int64_t line = bytesPerLine >= packed ? bytesPerLine : packed;
    // 64-bit, so line * height cannot overflow int before the size check.
    int64_t luma = line * height;
    int64_t need;
    int64_t chromaLine = 0;
    int64_t chromaRows = 0;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        chromaLine = line / 2;
        chromaRows = (height + 1) / 2;
        need = luma + 2 * chromaLine * chromaRows;
        break;
    case V4L2_PIX_FMT_YUV422P:
        chromaLine = line / 2;
        chromaRows = height;
        need = luma + 2 * chromaLine * chromaRows;
        break;
    case V4L2_PIX_FMT_NV12:
        // NV12 has one interleaved UV plane with the full luma line length and half the rows.
        chromaLine = line;
        chromaRows = (height + 1) / 2;
        need = luma + chromaLine * chromaRows;
        break;
    default:
        need = luma;
        break;
    }
    if ((int64_t)size < need) {
        return false;
    }
    // Clearing every pointer keeps planes set for an earlier picture in a reused frame from
    // lingering; packed formats use plane 0 only.
    for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
        pic->data[i] = NULL;
        pic->linesize[i] = 0;
    }
    pic->data[0] = data;
    pic->linesize[0] = (int)line;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YUV422P:
        pic->data[1] = data + luma;
        pic->data[2] = data + luma + chromaLine * chromaRows;
        pic->linesize[1] = pic->linesize[2] = (int)chromaLine;
        break;
    case V4L2_PIX_FMT_YVU420:
        // YV12 stores V before U.
        pic->data[2] = data + luma;
        pic->data[1] = data + luma + chromaLine * chromaRows;
        pic->linesize[1] = pic->linesize[2] = (int)chromaLine;
        break;
    case V4L2_PIX_FMT_NV12:
        pic->data[1] = data + luma;
        pic->linesize[1] = (int)chromaLine;
        break;
    default:
        break;
    }
    pic->width = width;
    pic->height = height;
    pic->format = f->pix_fmt;
    return true;
}
