// One X11 application window (window=NAME), found by its title through the
// window manager's client list, grabbed at the configured frame rate and
// encoded. A window that changes size goes on at its new size (the encoder
// scales to the size fixed at init); a window that closes is looked for
// again by its name once a second, and capture resumes when one is there.
#pragma once

#include <string>

#include "capture/picture_capture.h"
#include "capture/x11_grab.h"

struct AVFrame;

class CWindowCapture : public CPictureCapture {
};

class CLWindowCapture : public CWindowCapture {
public:
    // The shared object for this window name (compared exactly), counted.
    static CLWindowCapture* getInstance(const char* name);
    void freeInstance() override;
    static int instanceRefs(const char* name);
    // Prints the titles of the application windows; returns how many, with
    // the reason in why when there are none.
    static int listWindow(char* why = 0, int size = 0);

    explicit CLWindowCapture(const std::string& name);
    ~CLWindowCapture() override;

    const char* getName() const { return m_Name.c_str(); }

protected:
    bool openDevice(int codec, int width, int height, int bitrate, double fps) override;
    void closeDevice() override;
    bool captureFrame() override;

private:
    bool initWindow();
    bool findAgain();

    std::string m_Name;
    X11_GRABBER m_Grab;
    uint32_t m_nWindow;  // 0 while there is none
    int m_nSrcWidth;
    int m_nSrcHeight;
    int m_nDepth;
    int m_nPixFmt;
    int64_t m_nRetryUs;
    bool m_bGoneLogged;
    AVFrame* m_pPicture;
};
