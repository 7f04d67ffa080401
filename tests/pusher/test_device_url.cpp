// device URLs: every form of the srcurl that names capture
// devices, and what is no device URL (then a file path).
#include <gtest/gtest.h>

#include <string>

#include "pusher/device_url.h"

namespace {

// Each row gives the URL, whether it parses, and the fields it should yield. A named device
// carries index -1, and an indexed one carries an empty name.
struct UrlCase {
    const char* url;
    bool valid;
    int video;
    int video_index;
    const char* video_name;
    bool audio;
    int audio_index;
    const char* audio_name;
};

class DeviceUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DeviceUrl, Parses)
{
    const UrlCase& c = GetParam();
    DEVICE_URL s;
    // Rows expected to fail stop after this check, since the parsed fields are not compared for
    // them.
    ASSERT_EQ(media_device_parse_url(c.url, &s), c.valid) << c.url;
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(s.video, c.video) << c.url;
    EXPECT_EQ(s.video_index, c.video_index) << c.url;
    // A video kind that loses to a higher-ranked one leaves no name behind: window=x+screenlive
    // expects "".
    EXPECT_EQ(std::string(s.video_name), c.video_name) << c.url;
    EXPECT_EQ(s.audio, c.audio) << c.url;
    EXPECT_EQ(s.audio_index, c.audio_index) << c.url;
    EXPECT_EQ(std::string(s.audio_name), c.audio_name) << c.url;
}

// Short aliases for the video kinds used in the rows below.
const int CAM = DEVICE_VIDEO_CAMERA, SCR = DEVICE_VIDEO_SCREEN, WIN = DEVICE_VIDEO_WINDOW, NONE = DEVICE_VIDEO_NONE;

// The keywords screenlive, videodevice, audiodevice and window ignore letter case. A trailing
// digit string selects an index, which defaults to 0, and = introduces a name that may be quoted
// and is percent-decoded. Audio without video gives NONE. Empty or missing names, values on
// screenlive, non-numeric or oversized suffixes, a dangling +, duplicate audio parts and anything
// unrecognised all make the string a file path.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceUrl,
    ::testing::Values(
        UrlCase{"screenlive+audiodevice", true, SCR, 0, "", true, 0, ""},
        UrlCase{"screenlive", true, SCR, 0, "", false, 0, ""},
        UrlCase{"ScreenLive1", true, SCR, 1, "", false, 0, ""},
        UrlCase{"videodevice", true, CAM, 0, "", false, 0, ""},
        UrlCase{"VideoDevice1+AudioDevice='USB Audio'", true, CAM, 1, "", true, -1, "USB Audio"},
        UrlCase{"videodevice=\"HD Webcam\"", true, CAM, -1, "HD Webcam", false, 0, ""},
        UrlCase{"audiodevice2", true, NONE, 0, "", true, 2, ""},
        UrlCase{"audiodevice=pulse", true, NONE, 0, "", true, -1, "pulse"},
        UrlCase{"window=Terminal", true, WIN, -1, "Terminal", false, 0, ""},
        UrlCase{"WINDOW=My%20Editor+audiodevice", true, WIN, -1, "My Editor", true, 0, ""},
        // Quotes go before the percent-decoding: an encoded one stays.
        UrlCase{"window='say %22hi%22'", true, WIN, -1, "say \"hi\"", false, 0, ""},
        // Camera before screen before window, whatever the order.
        UrlCase{"window=x+screenlive", true, SCR, 0, "", false, 0, ""},
        UrlCase{"screenlive+videodevice3", true, CAM, 3, "", false, 0, ""},
        UrlCase{"audiodevice1+screenlive", true, SCR, 0, "", true, 1, ""},
        // Not device URLs: file paths.
        UrlCase{"window=", false, 0, 0, "", false, 0, ""},
        UrlCase{"window=''", false, 0, 0, "", false, 0, ""},
        UrlCase{"window", false, 0, 0, "", false, 0, ""},
        UrlCase{"videodevice=", false, 0, 0, "", false, 0, ""},
        UrlCase{"screenlive=x", false, 0, 0, "", false, 0, ""},
        UrlCase{"videodevicex", false, 0, 0, "", false, 0, ""},
        UrlCase{"videodevice99999999999", false, 0, 0, "", false, 0, ""},
        UrlCase{"screenlive+", false, 0, 0, "", false, 0, ""},
        UrlCase{"screenlive+audiodevice+audiodevice1", false, 0, 0, "", false, 0, ""},
        UrlCase{"audiodevice+audiodevice1", false, 0, 0, "", false, 0, ""},
        UrlCase{"screenlive+movie.mp4", false, 0, 0, "", false, 0, ""},
        UrlCase{"/videos/screenlive.mp4", false, 0, 0, "", false, 0, ""},
        UrlCase{"", false, 0, 0, "", false, 0, ""}));

}  // namespace
