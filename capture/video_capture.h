// A V4L2 camera (videodevice): a pixel format negotiated from a fixed
// preference list, four memory-mapped buffers, and each dequeued buffer
// turned into an encoded frame on the capture thread: raw formats straight
// into the encoder, MJPEG through the decoder first, or MJPEG handed on
// untouched when MJPEG is what is published. The device is opened
// non-blocking and every wait for a frame is a poll with a time-out that
// checks the stop, so a camera that stops delivering never holds a stop.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "capture/picture_capture.h"
#include "media/video_decoder.h"

struct AVFrame;

#define CAPTURE_MAX_CAMERAS 8

class CVideoCapture : public CPictureCapture {
public:
    // The processing path for codec given the camera's source format code:
    // sets the decode and encode needs and returns the source code.
    int prepareCodec(int codec);
    // VIDEO_CODEC_JPEG for an MJPEG source code, else 0 (the decoder's codec).
    static int getSourceCodec(int sourceFormat);
    bool needsDecode() const { return m_bDecode; }
    bool needsEncode() const { return m_bEncode; }
    int getSourceFormat() const { return m_nSourceFormat; }

protected:
    CVideoCapture();
    // A decoded picture of an MJPEG camera, to the encoder.
    void onDecodedFrame(AVFrame* picture);

    int m_nSourceFormat;  // 0 until negotiated
    bool m_bDecode;
    bool m_bEncode;
    int64_t m_nFrameUs;   // capture time of the picture being decoded
};

struct V4L2_DEVICE {
    std::string path;
    std::string card;
};

class CLVideoCapture : public CVideoCapture {
public:
    // The shared object of camera index (0..CAPTURE_MAX_CAMERAS-1), counted.
    static CLVideoCapture* getInstance(int index);
    void freeInstance() override;
    static int instanceRefs(int index);

    // The capture devices in index order (by node number); why gets the
    // reason when there are none.
    static std::vector<V4L2_DEVICE> listDevices(char* why = 0, int size = 0);
    static int getDeviceNums();
    static int listDevice(char* why = 0, int size = 0);
    // The index of the camera with that card name (case ignored), -1 when none.
    static int getDeviceIndex(const char* name);
    static bool getDeviceName(int index, char* path, int len);
    // Opens and checks one node (a video capture device that streams); its
    // descriptor (non-blocking), or -1 with errno telling why.
    static int v4l2_open_device(const char* path, std::string* card = 0);

    explicit CLVideoCapture(int index);
    ~CLVideoCapture() override;

    // The negotiated capture (tests and the log).
    uint32_t getFourcc() const { return m_nFourcc; }
    int getCaptureWidth() const { return m_nCapWidth; }
    int getCaptureHeight() const { return m_nCapHeight; }
    int getBufferCount() const { return (int)m_Buffers.size(); }

protected:
    bool openDevice(int codec, int width, int height, int bitrate, double fps) override;
    void closeDevice() override;
    bool captureFrame() override;
    bool paced() const override { return false; }

private:
    struct BUFFER {
        void* addr;
        size_t length;
    };
    bool initDevice(int codec, int width, int height);
    bool initBuffers();
    bool handleBuffer(uint8_t* data, size_t used, int64_t ts);
    bool keepFrame(int64_t ts);
    static void onPicture(AVFrame* picture, void* self);

    int m_nIndex;
    int m_nFd;
    std::vector<BUFFER> m_Buffers;
    bool m_bStreaming;
    uint32_t m_nFourcc;
    int m_nCapWidth;
    int m_nCapHeight;
    int m_nBytesPerLine;
    CVideoDecoder m_Decoder;
    AVFrame* m_pPicture;
    int64_t m_nNextUs;       // when the next kept frame is due (the camera may run faster)
    int64_t m_nLastFrameUs;
    bool m_bStallLogged;
    bool m_bErrorLogged;
};
