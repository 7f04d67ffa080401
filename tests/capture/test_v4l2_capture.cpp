// The camera capture below the device: format negotiation, the pixel-format
// table, buffers and their release, frames and their times, and the stop
// of a camera that stops delivering (through a stand-in driver).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/sys_os.h"
#include "capture/v4l2_format.h"
#include "capture/video_capture.h"
#include "fake_camera.h"
#include "media/frame_key.h"

namespace {

// Collects what a capture callback delivers. A call with param 0 is only counted as a parameter
// set. Any other param stores a copy of the bytes and the time stamp. Every field is guarded by
// lock, because the test reads the results while callbacks may still be arriving.
struct Received {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;  // param 1
    std::vector<int64_t> times;
    int param_sets = 0;
    // This is set only when the very first call of all carries a parameter set. For example, a
    // parameter set and then a frame sets it; a frame and then a parameter set leaves it false.
    bool param_sets_first = false;

    // self is the pointer given to addCallback next to this function, so it must be a live
    // Received until delCallback has returned.
    static void cb(uint8_t* data, int len, int param, int64_t ts, void* self)
    {
        Received* r = (Received*)self;
        std::lock_guard<std::mutex> g(r->lock);
        if (param == 0) {
            if (r->frames.empty() && r->param_sets == 0) {
                r->param_sets_first = true;
            }
            r->param_sets++;
            return;
        }
        r->frames.emplace_back(data, data + len);
        r->times.push_back(ts);
    }
    // This takes the lock so that waitFrames can poll while callbacks still run.
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
};

// Each test gets a fresh temporary directory holding four empty files and a FakeCamera over that
// directory. Tests set the camera's fields before getInstance and initCapture, and read its
// counters (open_fds, mapped, dequeued) to check that everything acquired was released.
class V4l2Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavrix-v4l2-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns it; dir keeps a copy as a
        // std::string.
        dir = mkdtemp(tmpl);
        // A camera, its metadata node, a node this user may not open, and
        // something that is no video node.
        for (const char* n : {"video10", "video1", "video0", "vbi0"}) {
            // The files stay empty; only their names are created here.
            FILE* f = fopen((dir + "/" + n).c_str(), "w");
            fclose(f);
        }
        cam = new FakeCamera(dir);
    }
    void TearDown() override
    {
        // The camera is deleted before its files are removed.
        delete cam;
        for (const char* n : {"video10", "video1", "video0", "vbi0"}) {
            unlink((dir + "/" + n).c_str());
        }
        rmdir(dir.c_str());
    }
    // This polls count() every 5 ms until n frames have arrived or ms milliseconds have passed,
    // and returns whether n was reached. At the default of 3000 ms that is about 600 polls.
    bool waitFrames(Received* r, size_t n, int ms = 3000)
    {
        int64_t end = sys_os_get_us() + (int64_t)ms * 1000;
        while (r->count() < n && sys_os_get_us() < end) {
            usleep(5000);
        }
        return r->count() >= n;
    }

    std::string dir;
    FakeCamera* cam = NULL;
};

TEST_F(V4l2Capture, ListsCamerasByNodeNumberSkippingMetadataNodes)
{
    // Of the four nodes only video0 is listed. EmptyListingSaysWhy shows that video10 is refused
    // with permission denied and that vbi0 is no video node, which leaves video1 as the node
    // skipped here.
    std::vector<V4L2_DEVICE> devs = CLVideoCapture::listDevices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].path, dir + "/video0");
    EXPECT_EQ(devs[0].card, "Fake Cam");
    EXPECT_EQ(CLVideoCapture::getDeviceNums(), 1);
    // "fake cam" finds "Fake Cam", so this expects the name lookup to ignore case.
    EXPECT_EQ(CLVideoCapture::getDeviceIndex("fake cam"), 0);
    EXPECT_EQ(CLVideoCapture::getDeviceIndex("Other Cam"), -1);
    // Listing must close every node it opened.
    EXPECT_EQ(cam->open_fds.load(), 0);
}

TEST_F(V4l2Capture, EmptyListingSaysWhy)
{
    // The nodes are removed step by step, so the reason changes. With video10 and vbi0 left, the
    // only video node cannot be opened. With vbi0 alone, no video* node is left.
    unlink((dir + "/video0").c_str());
    unlink((dir + "/video1").c_str());
    // why starts empty, so a call that writes no reason makes the find below fail.
    char why[300] = "";
    EXPECT_TRUE(CLVideoCapture::listDevices(why, sizeof(why)).empty());
    EXPECT_NE(std::string(why).find("permission denied"), std::string::npos) << why;
    unlink((dir + "/video10").c_str());
    EXPECT_TRUE(CLVideoCapture::listDevices(why, sizeof(why)).empty());
    EXPECT_NE(std::string(why).find("no video* node"), std::string::npos) << why;
}

// Each case sets the formats the camera offers and what the driver answers with, then passes codec
// to initCapture unchanged. The last three fields are checked only when expect is not 0.
struct NegotiationCase {
    const char* name;
    std::vector<uint32_t> offered;
    uint32_t answer_with;
    int codec;
    uint32_t expect;  // 0: init fails
    bool decode;
    bool encode;
};

class V4l2Negotiation : public V4l2Capture, public ::testing::WithParamInterface<NegotiationCase> {};

// For each case, init runs at 64x48 and 25 fps. On success it checks the chosen fourcc, whether a
// decode and an encode step follow, and that 4 buffers were mapped. After freeInstance the
// reference count must be 0 and every buffer and descriptor released, whichever way init went.
TEST_P(V4l2Negotiation, PicksTheFormatAndThePath)
{
    const NegotiationCase& c = GetParam();
    cam->formats = c.offered;
    cam->answer_with = c.answer_with;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_NE(cap, nullptr);
    bool ok = cap->initCapture(c.codec, 64, 48, 0, 25);
    EXPECT_EQ(ok, c.expect != 0);
    if (ok) {
        EXPECT_EQ(cap->getFourcc(), c.expect);
        EXPECT_EQ(cap->needsDecode(), c.decode);
        EXPECT_EQ(cap->needsEncode(), c.encode);
        EXPECT_EQ(cap->getCodec(), c.codec);
        EXPECT_EQ(cap->getBufferCount(), 4);
        EXPECT_EQ(cam->mapped.load(), 4);
    }
    cap->freeInstance();
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0);
    // Every buffer unmapped and the node closed, whether init worked or not.
    EXPECT_EQ(cam->mapped.load(), 0);
    EXPECT_EQ(cam->open_fds.load(), 0);
}

// The device's own order does not decide the choice. In RawBeforeMjpeg the camera lists MJPEG
// first, yet YUYV is chosen for codec 1. For codec 3 MJPEG wins even when listed second.
// NothingUsable offers only H264, which is not in the format table, so init fails and the cleanup
// checks still run.
INSTANTIATE_TEST_SUITE_P(
    Table, V4l2Negotiation,
    ::testing::Values(
        NegotiationCase{"RawBeforeMjpeg", {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}, 0, 1, V4L2_PIX_FMT_YUYV, false,
                        true},
        NegotiationCase{"MjpegPassedThroughForJpeg", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, 0, 3,
                        V4L2_PIX_FMT_MJPEG, false, false},
        NegotiationCase{"RawEncodedToJpegWithoutMjpeg", {V4L2_PIX_FMT_NV12}, 0, 3, V4L2_PIX_FMT_NV12, false, true},
        NegotiationCase{"MjpegOnlyDecodedForH264", {V4L2_PIX_FMT_MJPEG}, 0, 1, V4L2_PIX_FMT_MJPEG, true, true},
        NegotiationCase{"DriverAnswerTakenWhenInTable", {V4L2_PIX_FMT_YUYV}, V4L2_PIX_FMT_YUYV, 1,
                        V4L2_PIX_FMT_YUYV, false, true},
        NegotiationCase{"NothingUsable", {V4L2_PIX_FMT_H264}, 0, 1, 0, false, false}),
    [](const ::testing::TestParamInfo<NegotiationCase>& i) { return std::string(i.param.name); });

TEST_F(V4l2Capture, DriverAnsweringWithAnotherFormatIsAcceptedAtTheFirstTry)
{
    // The driver answers YUYV whatever it is asked for.
    cam->formats = {V4L2_PIX_FMT_YUYV};
    cam->answer_with = V4L2_PIX_FMT_YUYV;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(1, 64, 48, 0, 25));
    // Only one format was tried. The first request was YUV420, the head of the raw table, and the
    // driver's other answer was taken instead of trying the next entry.
    ASSERT_EQ(cam->tried.size(), 1u);
    EXPECT_EQ(cam->tried[0], (uint32_t)V4L2_PIX_FMT_YUV420);
    cap->freeInstance();
}

TEST_F(V4l2Capture, SizeFromTheDeviceOrScaledToTheRequest)
{
    // The camera's size is limited to 64x48.
    cam->max_width = 64;
    cam->max_height = 48;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    // The camera cannot do 128x96: it captures 64x48 and the encoder scales.
    ASSERT_TRUE(cap->initCapture(1, 128, 96, 0, 25));
    EXPECT_EQ(cap->getCaptureWidth(), 64);
    EXPECT_EQ(cap->getWidth(), 128);
    EXPECT_EQ(cap->getHeight(), 96);
    cap->freeInstance();
    // Width without height: the device's current size for both.
    cap = CLVideoCapture::getInstance(0);
    // A lone width is ignored: 1280x0 yields the device's 64x48 for both sides.
    ASSERT_TRUE(cap->initCapture(1, 1280, 0, 0, 25));
    EXPECT_EQ(cap->getWidth(), 64);
    EXPECT_EQ(cap->getHeight(), 48);
    cap->freeInstance();
}

TEST_F(V4l2Capture, TooFewBuffersFailAndReleaseEverything)
{
    // The driver grants a single buffer, and init must then fail. freeInstance is still needed and
    // must leave no node open and no buffer mapped.
    cam->granted_buffers = 1;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    EXPECT_FALSE(cap->initCapture(1, 64, 48, 0, 25));
    cap->freeInstance();
    EXPECT_EQ(cam->open_fds.load(), 0);
    EXPECT_EQ(cam->mapped.load(), 0);
}

TEST_F(V4l2Capture, RawFramesAreEncodedWithTheirCaptureTimes)
{
    // The YUYV frames arrive at 50 fps with 16 bytes of padding per line. A size of 0x0 takes the
    // device's size.
    cam->formats = {V4L2_PIX_FMT_YUYV};
    cam->line_padding = 16;  // lines longer than the picture
    cam->interval_us = 20000;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(1, 0, 0, 0, 50));
    Received r;
    cap->addCallback(Received::cb, &r);
    int64_t before = sys_os_get_us();
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(waitFrames(&r, 10));
    cap->delCallback(Received::cb, &r);
    cap->freeInstance();
    EXPECT_EQ(cam->open_fds.load(), 0);
    std::lock_guard<std::mutex> g(r.lock);
    // The parameter sets must reach the callback before any picture.
    EXPECT_TRUE(r.param_sets_first);
    // First picture a key frame; times the camera's, increasing, 20 ms apart.
    EXPECT_TRUE(video_frame_is_key(VIDEO_CODEC_H264, r.frames[0].data(), (int)r.frames[0].size(), 0));
    // Capture times are no earlier than the moment just before startCapture.
    EXPECT_GE(r.times[0], before);
    for (size_t i = 1; i < r.times.size(); i++) {
        // The camera's frames are 20000 us apart, and 15000 us leaves 5 ms of slack per gap.
        EXPECT_GE(r.times[i] - r.times[i - 1], 15000) << i;
    }
}

TEST_F(V4l2Capture, MjpegPassThroughDeliversTheCameraBytes)
{
    cam->formats = {V4L2_PIX_FMT_MJPEG};
    // Each MJPEG frame uses 1000 bytes fewer than its buffer holds.
    cam->short_by = 1000;  // a JPEG fills only part of its buffer
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(VIDEO_CODEC_JPEG, 64, 48, 0, 25));
    Received r;
    cap->addCallback(Received::cb, &r);
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(waitFrames(&r, 3));
    cap->delCallback(Received::cb, &r);
    cap->freeInstance();
    std::lock_guard<std::mutex> g(r.lock);
    // A JPEG passed through carries no parameter sets.
    EXPECT_EQ(r.param_sets, 0);
    // The expected size assumes the fake camera's 4096-byte MJPEG buffers: 4096 - 1000 = 3096.
    // This shows that only the bytes used are delivered, not the whole buffer.
    ASSERT_EQ(r.frames[0].size(), 4096u - 1000u);
    // The buffer's bytes, untouched: every byte the pattern of its frame.
    EXPECT_EQ(r.frames[0].front(), r.frames[0].back());
    // Two frames starting with different bytes show that each delivery is its own buffer's
    // content.
    EXPECT_NE(r.frames[0].front(), r.frames[1].front());
}

TEST_F(V4l2Capture, FasterCameraIsThinnedToTheConfiguredRate)
{
    // A 100 fps camera is captured at a configured 25 fps.
    cam->interval_us = 10000;  // 100 fps camera
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(1, 64, 48, 0, 25));
    Received r;
    cap->addCallback(Received::cb, &r);
    ASSERT_TRUE(cap->startCapture());
    usleep(1000000);
    cap->delCallback(Received::cb, &r);
    // dequeued is read before freeInstance, so it counts only the second of capture.
    int dequeued = cam->dequeued.load();
    cap->freeInstance();
    // About a quarter of what the camera delivered.
    EXPECT_GT(dequeued, 60);
    // The expected ratio is 25 out of 100. For example, 100 frames dequeued expects 25 delivered,
    // give or take 10.
    EXPECT_NEAR((double)r.count(), dequeued / 4.0, dequeued / 10.0);
}

TEST_F(V4l2Capture, ShortFramesAreDroppedNotRead)
{
    cam->formats = {V4L2_PIX_FMT_YUV420};
    // Each YUV420 frame is 100 bytes shorter than a full picture.
    cam->short_by = 100;
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(1, 64, 48, 0, 25));
    Received r;
    cap->addCallback(Received::cb, &r);
    ASSERT_TRUE(cap->startCapture());
    usleep(300000);
    cap->delCallback(Received::cb, &r);
    cap->freeInstance();
    EXPECT_GT(cam->dequeued.load(), 3);
    // Frames are dequeued (more than 3 in 300 ms), yet none is delivered. This matches
    // v4l2_fill_picture refusing a buffer even one byte short.
    EXPECT_EQ(r.count(), 0u);
}

TEST_F(V4l2Capture, CameraThatStopsDeliveringDoesNotHoldTheStop)
{
    CLVideoCapture* cap = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(1, 64, 48, 0, 25));
    Received r;
    cap->addCallback(Received::cb, &r);
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(waitFrames(&r, 2));
    // From here the camera stops producing frames.
    cam->delivering = false;
    usleep(300000);
    size_t before = r.count();
    usleep(300000);
    // No frame arrived in the second 300 ms window, while the capture still reports itself
    // running.
    EXPECT_EQ(r.count(), before);
    EXPECT_TRUE(cap->isCapturing());
    int64_t t0 = sys_os_get_us();
    cap->delCallback(Received::cb, &r);
    cap->freeInstance();
    // One poll time-out (100 ms) at the most, with room for a loaded machine.
    EXPECT_LT(sys_os_get_us() - t0, 1000000);
    EXPECT_EQ(cam->open_fds.load(), 0);
    EXPECT_EQ(cam->mapped.load(), 0);
}

TEST_F(V4l2Capture, TwoUsersShareOneCaptureObject)
{
    // The second getInstance for the same index returns the same object and raises the reference
    // count to 2.
    CLVideoCapture* a = CLVideoCapture::getInstance(0);
    ASSERT_TRUE(a->initCapture(1, 64, 48, 0, 25));
    CLVideoCapture* b = CLVideoCapture::getInstance(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 2);
    // The second keeps the first one's settings.
    EXPECT_TRUE(b->initCapture(4, 32, 32, 0, 10));
    EXPECT_EQ(b->getCodec(), 1);
    EXPECT_EQ(b->getWidth(), 64);
    Received r;
    b->addCallback(Received::cb, &r);
    ASSERT_TRUE(a->startCapture());
    a->freeInstance();
    // Capture goes on for the one still holding it.
    size_t n = r.count();
    EXPECT_TRUE(waitFrames(&r, n + 3));
    EXPECT_EQ(cam->open_fds.load(), 1);
    b->delCallback(Received::cb, &r);
    b->freeInstance();
    EXPECT_EQ(cam->open_fds.load(), 0);
    // Index 8 lies past the single listed device and yields no instance.
    EXPECT_EQ(CLVideoCapture::getInstance(8), nullptr);
}

// ---------------------------------------------------------------------------
// Pixel formats: a red picture in each camera format reads as red.

struct PixelCase {
    const char* name;
    uint32_t fourcc;
};

// This fixture has no camera. It converts a picture built in memory through v4l2_fill_picture and
// swscale back to RGB.
class V4l2Pixels : public ::testing::TestWithParam<PixelCase> {};

// Red (BT.601, limited range) in the format's own memory layout, lines of
// bpl bytes.
static std::vector<uint8_t> red_picture(uint32_t fourcc, int h, int bpl)
{
    // The plane lambda appends rows lines of line bytes, all set to v. With h 8 and bpl 24, YUV420
    // gives 192 Y bytes plus 48 each of U and V, which is 288 in all. NV12 follows the Y plane
    // with bpl*h/2 bytes that alternate U and V.
    const uint8_t Y = 81, U = 90, V = 240;
    std::vector<uint8_t> b;
    auto plane = [&](int line, int rows, uint8_t v) { b.insert(b.end(), (size_t)line * rows, v); };
    switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
        plane(bpl, h, Y), plane(bpl / 2, h / 2, U), plane(bpl / 2, h / 2, V);
        break;
    case V4L2_PIX_FMT_YVU420:
        plane(bpl, h, Y), plane(bpl / 2, h / 2, V), plane(bpl / 2, h / 2, U);
        break;
    case V4L2_PIX_FMT_YUV422P:
        plane(bpl, h, Y), plane(bpl / 2, h, U), plane(bpl / 2, h, V);
        break;
    case V4L2_PIX_FMT_NV12:
        plane(bpl, h, Y);
        for (int i = 0; i < bpl * h / 2; i++) {
            b.push_back(i % 2 == 0 ? U : V);
        }
        break;
    default: {
        std::vector<uint8_t> px;
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: px = {Y, U, Y, V}; break;
        case V4L2_PIX_FMT_UYVY: px = {U, Y, V, Y}; break;
        case V4L2_PIX_FMT_BGR24: px = {0, 0, 255}; break;
        case V4L2_PIX_FMT_RGB24: px = {255, 0, 0}; break;
        case V4L2_PIX_FMT_BGR32: px = {0, 0, 255, 0}; break;
        case V4L2_PIX_FMT_RGB32: px = {0, 255, 0, 0}; break;
        }
        // Packed formats repeat px while a whole group still fits in the line, then pad the rest
        // with 0x55. For example, BGR24 with bpl 56 gets 18 groups (54 bytes) and 2 bytes of 0x55.
        // YUYV with bpl 40 gets exactly 10 groups and no padding.
        for (int y = 0; y < h; y++) {
            size_t start = b.size();
            while ((int)(b.size() - start) + (int)px.size() <= bpl) {
                b.insert(b.end(), px.begin(), px.end());
            }
            b.resize(start + (size_t)bpl, 0x55);
        }
        break;
    }
    }
    return b;
}

TEST_P(V4l2Pixels, RedStaysRed)
{
    const int w = 16, h = 8;
    uint32_t fourcc = GetParam().fourcc;
    // These are the bytes of one picture line at w = 16: 64 for the 32-bit formats, 48 for the
    // 24-bit ones, 32 for YUYV and UYVY, and 16 (the luma line) for the planar formats and NV12.
    int packed = fourcc == V4L2_PIX_FMT_BGR32 || fourcc == V4L2_PIX_FMT_RGB32   ? w * 4
                 : fourcc == V4L2_PIX_FMT_BGR24 || fourcc == V4L2_PIX_FMT_RGB24 ? w * 3
                 : fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY   ? w * 2
                                                                                 : w;
    int bpl = packed + 8;  // the driver pads every line
    std::vector<uint8_t> buf = red_picture(fourcc, h, bpl);
    AVFrame* pic = av_frame_alloc();
    ASSERT_TRUE(v4l2_fill_picture(fourcc, w, h, bpl, buf.data(), buf.size(), pic));
    // One byte short must be refused.
    EXPECT_FALSE(v4l2_fill_picture(fourcc, w, h, bpl, buf.data(), buf.size() - 1, pic));
    // pic is filled again, so the conversion does not depend on what the refused call left in it.
    ASSERT_TRUE(v4l2_fill_picture(fourcc, w, h, bpl, buf.data(), buf.size(), pic));
    uint8_t rgb[w * h * 3];
    uint8_t* dst[4] = {rgb, NULL, NULL, NULL};
    int dstLine[4] = {w * 3, 0, 0, 0};
    // With SWS_POINT at the same size, each output pixel maps to one source pixel.
    SwsContext* sws = sws_getContext(w, h, (AVPixelFormat)pic->format, w, h, AV_PIX_FMT_RGB24, SWS_POINT, NULL,
                                     NULL, NULL);
    ASSERT_NE(sws, nullptr);
    sws_scale(sws, pic->data, pic->linesize, 0, h, dst, dstLine);
    sws_freeContext(sws);
    av_frame_free(&pic);
    // Every pixel must come out strongly red. A padding byte read as picture, or a wrong plane
    // order, would break this.
    for (int i = 0; i < w * h; i++) {
        ASSERT_GT(rgb[i * 3], 200) << "pixel " << i;
        ASSERT_LT(rgb[i * 3 + 1], 60) << "pixel " << i;
        ASSERT_LT(rgb[i * 3 + 2], 60) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, V4l2Pixels,
                         ::testing::Values(PixelCase{"YU12", V4L2_PIX_FMT_YUV420}, PixelCase{"YV12", V4L2_PIX_FMT_YVU420},
                                           PixelCase{"P422", V4L2_PIX_FMT_YUV422P}, PixelCase{"YUYV", V4L2_PIX_FMT_YUYV},
                                           PixelCase{"UYVY", V4L2_PIX_FMT_UYVY}, PixelCase{"BGR3", V4L2_PIX_FMT_BGR24},
                                           PixelCase{"RGB3", V4L2_PIX_FMT_RGB24}, PixelCase{"BGR4", V4L2_PIX_FMT_BGR32},
                                           PixelCase{"RGB4", V4L2_PIX_FMT_RGB32}, PixelCase{"NV12", V4L2_PIX_FMT_NV12}),
                         [](const ::testing::TestParamInfo<PixelCase>& i) { return std::string(i.param.name); });

TEST(V4l2Formats, TableOrderAndJpegPreference)
{
    // The raw table holds 12 entries, with YUV420 first and MJPEG at index 10. The JPEG-preferring
    // order puts MJPEG first.
    int n = 0;
    const V4L2_FORMAT* raw = v4l2_formats(false, &n);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(raw[0].fourcc, (uint32_t)V4L2_PIX_FMT_YUV420);
    EXPECT_EQ(raw[10].fourcc, (uint32_t)V4L2_PIX_FMT_MJPEG);
    const V4L2_FORMAT* jpeg = v4l2_formats(true, &n);
    EXPECT_EQ(jpeg[0].fourcc, (uint32_t)V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(v4l2_format_of(V4L2_PIX_FMT_H264), nullptr);
    // Source 1 maps to no codec (0).
    EXPECT_EQ(CVideoCapture::getSourceCodec(V4L2_SOURCE_MJPEG), VIDEO_CODEC_JPEG);
    EXPECT_EQ(CVideoCapture::getSourceCodec(1), 0);
    // A compressed format is no picture to fill.
    uint8_t b[16];
    AVFrame* pic = av_frame_alloc();
    // This fails even with a 16-byte buffer, because MJPEG has no planes to point into.
    EXPECT_FALSE(v4l2_fill_picture(V4L2_PIX_FMT_MJPEG, 4, 4, 0, b, sizeof(b), pic));
    av_frame_free(&pic);
}

}  // namespace
