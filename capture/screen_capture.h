// The X11 screen (screenlive): the root window of one screen of the default
// display, grabbed at the configured frame rate and encoded. A screen whose
// size changes goes on at its new size (the encoder scales to the size
// fixed at init); a display that goes away is connected again.
#pragma once

#include "capture/picture_capture.h"
#include "capture/x11_grab.h"

struct AVFrame;

class CScreenCapture : public CPictureCapture {
};

class CLScreenCapture : public CScreenCapture {
public:
    // The shared object of X screen index (0..CAPTURE_MAX_SCREENS-1), NULL
    // outside that range; counted.
    static CLScreenCapture* getInstance(int index);
    void freeInstance() override;
    // References on the object of index (tests).
    static int instanceRefs(int index);
    // Screens of the default display (at most CAPTURE_MAX_SCREENS); 0 with
    // the reason in why when there is no display.
    static int getDeviceNums(char* why = 0, int size = 0);

    explicit CLScreenCapture(int index);
    ~CLScreenCapture() override;

protected:
    bool openDevice(int codec, int width, int height, int bitrate, double fps) override;
    void closeDevice() override;
    bool captureFrame() override;

private:
    bool connect();

    int m_nIndex;
    X11_GRABBER m_Grab;
    uint32_t m_nRoot;
    int m_nSrcWidth;   // the screen's size and depth as last seen
    int m_nSrcHeight;
    int m_nDepth;
    int m_nPixFmt;
    int64_t m_nRetryUs;  // when a lost display is tried again
    AVFrame* m_pPicture;
};

#define CAPTURE_MAX_SCREENS 8
