// An ALSA input (audiodevice): signed 16-bit interleaved PCM read in small
// periods on the capture thread and fed to the encoder with the pusher's
// codec, rate and channels. Every piece carries the time of its first
// sample from the sample count, anchored once to the monotonic clock, so
// audio keeps its pace against video however the reads are scheduled; the
// anchor moves only when samples were lost or the device clock has run
// away from the monotonic one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "base/media_types.h"
#include "base/stop_event.h"
#include "base/thread_slot.h"
#include "capture/alsa_devices.h"
#include "media/audio_encoder.h"

typedef struct _snd_pcm snd_pcm_t;

class CAudioCapture {
public:
    virtual ~CAudioCapture() {}
    virtual void freeInstance() = 0;
    virtual bool initCapture(int codec, int sampleRate, int channels, int bitrate) = 0;
    virtual bool startCapture() = 0;
    virtual void stopCapture() = 0;
    virtual void addCallback(EncodedFrameCallback fn, void* userdata) = 0;
    virtual void delCallback(EncodedFrameCallback fn, void* userdata) = 0;
    virtual char* getAuxSDPLine(int payloadType) = 0;
    virtual bool isCapturing() const = 0;
};

class CLAudioCapture : public CAudioCapture {
public:
    // The shared object of device index (0..CAPTURE_MAX_AUDIO-1), counted.
    static CLAudioCapture* getInstance(int index);
    void freeInstance() override;
    static int instanceRefs(int index);
    static int getDeviceNums();
    // Prints the devices; returns how many, with a remark in why.
    static int listDevice(char* why = 0, int size = 0);
    // The index of the device with that name (its card name or PCM name,
    // case ignored), -1 when there is none.
    static int getDeviceIndex(const char* name);
    static bool getDeviceName(int index, char* name, int len);

    explicit CLAudioCapture(int index);
    ~CLAudioCapture() override;

    // sampleRate and channels are what is published; the device records at
    // the rate and channels it grants and the encoder converts.
    bool initCapture(int codec, int sampleRate, int channels, int bitrate) override;
    bool startCapture() override;
    void stopCapture() override;
    void addCallback(EncodedFrameCallback fn, void* userdata) override;
    void delCallback(EncodedFrameCallback fn, void* userdata) override;
    char* getAuxSDPLine(int payloadType) override;
    bool isCapturing() const override { return thread_slot_busy(&m_Thread); }

    int getCodec() const { return m_nCodec; }
    int getSampleRate() const { return m_nSampleRate; }
    int getChannels() const { return m_nChannels; }
    // The rate and channels the device records with.
    int getDeviceRate() const { return m_nDeviceRate; }
    int getDeviceChannels() const { return m_nDeviceChannels; }

    static void* captureThread(void* self);

private:
    bool openDevice(const char* pcm, int rate);
    void closeDevice();
    void run();
    bool readPiece();
    bool recover(int err);

    int m_nIndex;
    std::mutex m_Mutex;
    std::atomic<bool> m_bInited;
    THREAD_SLOT m_Thread;
    STOP_EVENT m_Stop;
    CAudioEncoder m_Encoder;
    char m_szPcm[128];
    snd_pcm_t* m_pPcm;
    unsigned long m_nPeriod;  // frames per read
    uint8_t* m_pBuffer;
    int m_nCodec;
    int m_nSampleRate;
    int m_nChannels;
    int m_nDeviceRate;
    int m_nDeviceChannels;
    // The timeline of the samples read.
    bool m_bAnchored;
    int64_t m_nAnchorUs;    // monotonic time of the sample counted from
    int64_t m_nSampleCount; // samples read since the anchor
    uint32_t m_nReanchors;
    bool m_bRecoverLogged;
    bool m_bFailLogged;
    int64_t m_nLastDataUs;
    bool m_bSilentLogged;
};
