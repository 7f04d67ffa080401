#include "app/device_list.h"

#include <stdio.h>
#include <strings.h>

#include "capture/audio_capture.h"
#include "capture/video_capture.h"
#include "capture/window_capture.h"

// The listing runs before any log is open: a list that comes out empty
// says why on standard error, or the user could not tell "nothing there"
// from "not allowed to look".
static void say_why(int count, const char* why)
{
    if (count == 0 && why[0] != '\0') {
        fprintf(stderr, "%s\n", why);
    }
}

static void list_video_devices()
{
    char why[300] = "";
    say_why(CLVideoCapture::listDevice(why, sizeof(why)), why);
}

static void list_audio_devices()
{
    char why[300] = "";
    CLAudioCapture::listDevice(why, sizeof(why));
    // No sound card is worth telling even when ALSA PCMs are listed.
    if (why[0] != '\0') {
        fprintf(stderr, "%s\n", why);
    }
}

static void list_windows()
{
    char why[300] = "";
    say_why(CLWindowCapture::listWindow(why, sizeof(why)), why);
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
    fflush(stderr);
    return true;
}
