// Device specifications: every form of the srcurl that names capture
// devices, and what is no device specification (then a file path).
#include <gtest/gtest.h>

#include <string>

#include "pusher/device_spec.h"

namespace {

// One row of the table holds the spec string, whether it parses, and the fields expected when it
// does. An index of -1 goes with a name, and an empty name goes with an index.
struct SpecCase {
    const char* spec;
    bool valid;
    int video;
    int video_index;
    const char* video_name;
    bool audio;
    int audio_index;
    const char* audio_name;
};

class DeviceSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(DeviceSpec, Parses)
{
    const SpecCase& c = GetParam();
    DEVICE_SPEC s;
    // Validity is checked first; a spec that does not parse leaves nothing to compare, so those
    // rows end here.
    ASSERT_EQ(media_device_parse_url(c.spec, &s), c.valid) << c.spec;
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(s.video, c.video) << c.spec;
    EXPECT_EQ(s.video_index, c.video_index) << c.spec;
    // Only the device kind that wins keeps a name: window=x+screenlive expects an empty
    // video_name.
    EXPECT_EQ(std::string(s.video_name), c.video_name) << c.spec;
    EXPECT_EQ(s.audio, c.audio) << c.spec;
    EXPECT_EQ(s.audio_index, c.audio_index) << c.spec;
    EXPECT_EQ(std::string(s.audio_name), c.audio_name) << c.spec;
}

// Short aliases keep each table row on one line.
const int CAM = DEVICE_VIDEO_CAMERA, SCR = DEVICE_VIDEO_SCREEN, WIN = DEVICE_VIDEO_WINDOW, NONE = DEVICE_VIDEO_NONE;

// Keywords match in any letter case. A trailing number picks the device index, and without one the
// index is 0. =name takes a quoted or bare name, which is then percent-decoded. Audio alone gives
// NONE for video. A bare window, an empty name, a suffix that is no number, an index too large, a
// trailing +, two audio parts or any unknown part makes the whole string a file path instead.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceSpec,
    ::testing::Values(
        SpecCase{"screenlive+audiodevice", true, SCR, 0, "", true, 0, ""},
        SpecCase{"screenlive", true, SCR, 0, "", false, 0, ""},
        SpecCase{"ScreenLive1", true, SCR, 1, "", false, 0, ""},
        SpecCase{"videodevice", true, CAM, 0, "", false, 0, ""},
        SpecCase{"VideoDevice1+AudioDevice='USB Audio'", true, CAM, 1, "", true, -1, "USB Audio"},
        SpecCase{"videodevice=\"HD Webcam\"", true, CAM, -1, "HD Webcam", false, 0, ""},
        SpecCase{"audiodevice2", true, NONE, 0, "", true, 2, ""},
        SpecCase{"audiodevice=pulse", true, NONE, 0, "", true, -1, "pulse"},
        SpecCase{"window=Terminal", true, WIN, -1, "Terminal", false, 0, ""},
        SpecCase{"WINDOW=My%20Editor+audiodevice", true, WIN, -1, "My Editor", true, 0, ""},
        // Quotes go before the percent-decoding: an encoded one stays.
        SpecCase{"window='say %22hi%22'", true, WIN, -1, "say \"hi\"", false, 0, ""},
        // Camera before screen before window, whatever the order.
        SpecCase{"window=x+screenlive", true, SCR, 0, "", false, 0, ""},
        SpecCase{"screenlive+videodevice3", true, CAM, 3, "", false, 0, ""},
        SpecCase{"audiodevice1+screenlive", true, SCR, 0, "", true, 1, ""},
        // Not device specifications: file paths.
        SpecCase{"window=", false, 0, 0, "", false, 0, ""},
        SpecCase{"window=''", false, 0, 0, "", false, 0, ""},
        SpecCase{"window", false, 0, 0, "", false, 0, ""},
        SpecCase{"videodevice=", false, 0, 0, "", false, 0, ""},
        SpecCase{"screenlive=x", false, 0, 0, "", false, 0, ""},
        SpecCase{"videodevicex", false, 0, 0, "", false, 0, ""},
        SpecCase{"videodevice99999999999", false, 0, 0, "", false, 0, ""},
        SpecCase{"screenlive+", false, 0, 0, "", false, 0, ""},
        SpecCase{"screenlive+audiodevice+audiodevice1", false, 0, 0, "", false, 0, ""},
        SpecCase{"audiodevice+audiodevice1", false, 0, 0, "", false, 0, ""},
        SpecCase{"screenlive+movie.mp4", false, 0, 0, "", false, 0, ""},
        SpecCase{"/videos/screenlive.mp4", false, 0, 0, "", false, 0, ""},
        SpecCase{"", false, 0, 0, "", false, 0, ""}));

}  // namespace
