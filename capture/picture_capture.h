// What the three picture kinds (camera, screen, window) share: the encoder
// with the pusher's settings, the subscribers, and the capture thread that
// grabs, encodes and delivers on its own.
//
// Frames reach subscribers as EncodedFrameCallback calls on the capture
// thread, each with the monotonic time (sys_os_get_us) its picture was
// taken. A subscriber's removal waits for a delivery in progress: once
// delCallback returns, that subscriber is never called again.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "base/media_types.h"
#include "base/stop_event.h"
#include "base/thread_slot.h"
#include "media/encoder_subscribers.h"
#include "media/video_encoder.h"

class CPictureCapture {
public:
    CPictureCapture();
    virtual ~CPictureCapture();

    CPictureCapture(const CPictureCapture&) = delete;
    CPictureCapture& operator=(const CPictureCapture&) = delete;

    // Opens the device and the encoder: codec VIDEO_CODEC_*, width and height
    // 0 for the device's own size, bitrate in kbit/s (below 1: derived), fps.
    // The first caller fixes the settings; later calls return true at once.
    bool initCapture(int codec, int width, int height, int bitrate, double fps);
    // Starts the capture thread (once); false when not inited.
    bool startCapture();
    // Stops the thread and closes the device; the object may be inited again.
    void stopCapture();
    // Drops this user's reference; the last one destroys the object.
    virtual void freeInstance() = 0;

    // (fn, userdata) identifies a subscriber. A new subscriber gets a key
    // frame soon (a decoder can start there) instead of waiting a whole
    // group of pictures.
    void addCallback(EncodedFrameCallback fn, void* userdata);
    void delCallback(EncodedFrameCallback fn, void* userdata);

    // What the stream is, once inited: the codec, the encoded size (the
    // device's for a pass-through), the frame rate.
    int getCodec() const { return m_nCodec; }
    int getWidth() const { return m_nWidth; }
    int getHeight() const { return m_nHeight; }
    double getFps() const { return m_fFps; }
    bool isInited() const { return m_bInited.load(); }
    bool isCapturing() const { return thread_slot_busy(&m_Thread); }
    // The "a=fmtp:" line of the stream (new[]-allocated), or NULL.
    char* getAuxSDPLine(int payloadType);

    static void* captureThread(void* self);

protected:
    // Kind-specific opening; sets m_nWidth/m_nHeight (the device's size when
    // 0 was asked for) and opens the encoder through openEncoder. Called
    // with m_Mutex held.
    virtual bool openDevice(int codec, int width, int height, int bitrate, double fps) = 0;
    virtual void closeDevice() = 0;
    // One picture grabbed, encoded and delivered; false when there was none
    // (the thread tries again shortly). Runs on the capture thread.
    virtual bool captureFrame() = 0;
    // Whether the thread paces the grabs at the frame rate (screen, window)
    // or the device delivers at its own (camera).
    virtual bool paced() const { return true; }

    // The encoder for raw pictures of srcW x srcH in srcFmt (AVPixelFormat),
    // encoding to dstW x dstH (0: the source size).
    bool openEncoder(int srcW, int srcH, int srcFmt, int codec, int dstW, int dstH, int bitrate, double fps);
    // Hands an already encoded frame (a camera's JPEG) to every subscriber.
    void deliver(uint8_t* data, int len, int param, int64_t tsUs);
    // Stops the thread; every derived destructor calls it first, while its
    // own members still exist.
    void shutdown();

    STOP_EVENT m_Stop;  // the capture thread's stop; its waits observe it
    CVideoEncoder m_Encoder;
    int m_nCodec;
    int m_nWidth;
    int m_nHeight;
    double m_fFps;
    // The instant the picture being grabbed stands for (monotonic): its
    // place on the frame-rate grid, set by the thread before each grab.
    int64_t m_nGrabUs;

private:
    static void onEncoded(uint8_t* data, int len, int param, int64_t tsUs, void* self);
    void run();

    std::mutex m_Mutex;  // init, start and stop
    std::atomic<bool> m_bInited;
    THREAD_SLOT m_Thread;
    ENC_SUBSCRIBERS m_Subs;
};
