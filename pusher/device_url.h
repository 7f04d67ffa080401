// The device URL of a srcurl: one or two pieces joined by "+",
// a picture source (videodevice, screenlive, window=NAME) and/or an audio
// input (audiodevice). Keywords ignore case; a device is chosen by index
// (the keyword followed by digits, none meaning 0) or, for cameras and
// audio inputs, by name ("=NAME"). Quote characters are removed from a
// name, which is then percent-decoded.
#pragma once

enum {
    DEVICE_VIDEO_NONE = 0,
    DEVICE_VIDEO_CAMERA = 1,
    DEVICE_VIDEO_SCREEN = 2,
    DEVICE_VIDEO_WINDOW = 3,
};

struct DEVICE_URL {
    int video;            // DEVICE_VIDEO_*
    int video_index;      // camera or screen number; -1 when chosen by name
    char video_name[256]; // the camera's card name or the window's title
    bool audio;
    int audio_index;      // -1 when chosen by name
    char audio_name[256];
};

// true when url is a device URL (every part recognised, a name
// never empty); false makes the srcurl a file path.
bool media_device_parse_url(const char* url, DEVICE_URL* out);
