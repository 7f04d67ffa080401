#include "app/device_list.h"

#include <stdio.h>
#include <strings.h>

// The device enumerations join these headers as the capture backends land;
// until then each list is empty.
static void list_video_devices()
{
    puts("\r\nAvailable video capture device : \r\n\r");
}

static void list_audio_devices()
{
    puts("\r\nAvailable audio capture device : \r\n\r");
}

static void list_windows()
{
    puts("\r\nAvailable window name : \r\n\r");
}

bool media_list_devices(const char* what)
{
    if (strcasecmp(what, "device") == 0) {
        list_video_devices();
        list_audio_devices();
    } else if (strcasecmp(what, "videodevice") == 0) {
        list_video_devices();
    } else if (strcasecmp(what, "audiodevice") == 0) {
        list_audio_devices();
    } else if (strcasecmp(what, "window") == 0) {
        list_windows();
    } else {
        return false;
    }
    fflush(stdout);
    return true;
}
