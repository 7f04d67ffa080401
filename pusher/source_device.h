// The device source: a camera, the X11 screen or one X11 window, and/or an
// ALSA input. It takes counted references on the shared capture objects
// (two sessions naming one device share its capture and its encoding),
// subscribes to their frames for as long as the session runs and releases
// them at the end; it never deletes a capture object itself.
//
// Frames come on the capture threads with their capture time on the
// monotonic clock; the session's media time is that time less the instant
// the run started, so audio and video keep the relation they had when
// captured, and the session's media clock is anchored at the same instant
// (silence for a pusher without an audio input follows the same time).
#pragma once

#include <stdint.h>

#include <atomic>

#include "pusher/device_url.h"
#include "pusher/media_pipeline.h"
#include "pusher/media_source.h"

struct MEDIA_FORMAT;
class CPictureCapture;
class CLAudioCapture;

class CDeviceSource : public CMediaSource {
public:
    explicit CDeviceSource(const DEVICE_URL& url);
    ~CDeviceSource() override;

    bool init(PUSHER_RUA* rua) override;
    int run(PUSHER_RUA* rua) override;
    void uninit() override;

    CPictureCapture* videoCapture() { return m_pVideo; }
    CLAudioCapture* audioCapture() { return m_pAudio; }
    // Frames the pipeline refused (full queues) in the last run.
    uint32_t dropped() const { return m_Pipe.dropped.load(); }

private:
    bool initVideo(PUSHER_RUA* rua);
    bool initAudio(PUSHER_RUA* rua);
    static void onVideo(uint8_t* data, int len, int param, int64_t tsUs, void* self);
    static void onAudio(uint8_t* data, int len, int param, int64_t tsUs, void* self);
    bool subscribe();
    void unsubscribe();

    DEVICE_URL m_Device;
    PUSHER_RUA* m_pRua;
    CPictureCapture* m_pVideo;
    CLAudioCapture* m_pAudio;
    MEDIA_PIPELINE m_Pipe;
    int64_t m_nBaseUs;       // monotonic time of media time 0
    int m_nVideoCodec;
    bool m_bWaitKey;         // video waits for a picture a decoder can start from
    int64_t m_nLastVideoUs;  // video media time never goes back
};
