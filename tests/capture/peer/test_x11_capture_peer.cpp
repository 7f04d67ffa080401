// Screen capture against a real Xvfb started here: two users share one
// capture object and its frames; the last release leaves no thread or
// descriptor behind; a frozen X server does not hold the stop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/sys_os.h"
#include "capture/screen_capture.h"
#include "capture/window_capture.h"

namespace {

pid_t g_xvfb = 0;

int count_entries(const char* dir)
{
    DIR* d = opendir(dir);
    int n = 0;
    while (d != NULL && readdir(d) != NULL) {
        n++;
    }
    if (d != NULL) {
        closedir(d);
    }
    return n;
}

struct Frames {
    std::mutex lock;
    std::vector<int64_t> times;
    int param_sets = 0;
    static void cb(uint8_t*, int, int param, int64_t ts, void* self)
    {
        Frames* f = (Frames*)self;
        std::lock_guard<std::mutex> g(f->lock);
        if (param == 0) {
            f->param_sets++;
        } else {
            f->times.push_back(ts);
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return times.size();
    }
};

class X11Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        g_xvfb = fork();
        if (g_xvfb == 0) {
            setsid();
            std::string fd = std::to_string(fds[1]);
            // -noreset: a server whose last client leaves resets, and refuses
            // the next connection while it does.
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-noreset", "-nolisten",
                  "tcp", (char*)NULL);
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = "";
        ssize_t n = 0;
        // Xvfb writes its display number once it listens (bounded by its exit).
        while (n < (ssize_t)sizeof(buf) - 1) {
            ssize_t r = read(fds[0], buf + n, sizeof(buf) - 1 - n);
            if (r <= 0 || memchr(buf, '\n', (size_t)(n + r)) != NULL) {
                n += r > 0 ? r : 0;
                break;
            }
            n += r;
        }
        close(fds[0]);
        ASSERT_GT(n, 0) << "Xvfb did not start";
        buf[n] = '\0';
        std::string display = ":" + std::string(buf, strcspn(buf, "\n"));
        setenv("DISPLAY", display.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (g_xvfb > 0) {
            kill(g_xvfb, SIGCONT);
            kill(g_xvfb, SIGTERM);
            waitpid(g_xvfb, NULL, 0);
        }
    }
    void SetUp() override
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0) {
            GTEST_SKIP() << "needs Xvfb";
        }
    }
    bool wait_count(Frames* f, size_t n, int ms)
    {
        int64_t end = sys_os_get_us() + (int64_t)ms * 1000;
        while (f->count() < n && sys_os_get_us() < end) {
            usleep(10000);
        }
        return f->count() >= n;
    }
};

TEST_F(X11Capture, TwoUsersShareOneCaptureAndLeaveNothingBehind)
{
    // One capture before counting, so that the libraries' own one-time
    // set-up is not taken for a leak.
    CLScreenCapture* warm = CLScreenCapture::getInstance(0);
    ASSERT_TRUE(warm->initCapture(VIDEO_CODEC_H264, 0, 0, 0, 20));
    warm->freeInstance();
    int threads = count_entries("/proc/self/task");
    int fds = count_entries("/proc/self/fd");

    EXPECT_EQ(CLScreenCapture::getDeviceNums(), 1);
    CLScreenCapture* a = CLScreenCapture::getInstance(0);
    ASSERT_TRUE(a->initCapture(VIDEO_CODEC_H264, 0, 0, 0, 20));
    EXPECT_EQ(a->getWidth(), 320);
    EXPECT_EQ(a->getHeight(), 240);
    CLScreenCapture* b = CLScreenCapture::getInstance(0);
    ASSERT_EQ(a, b);
    EXPECT_EQ(CLScreenCapture::instanceRefs(0), 2);
    EXPECT_TRUE(b->initCapture(VIDEO_CODEC_H265, 64, 64, 0, 5));
    EXPECT_EQ(b->getCodec(), VIDEO_CODEC_H264);

    Frames fa, fb;
    a->addCallback(Frames::cb, &fa);
    ASSERT_TRUE(a->startCapture());
    ASSERT_TRUE(wait_count(&fa, 10, 3000));
    b->addCallback(Frames::cb, &fb);
    ASSERT_TRUE(b->startCapture());
    ASSERT_TRUE(wait_count(&fb, 10, 3000));
    // The second user starts at parameter sets and a key frame.
    EXPECT_GE(fb.param_sets, 1);
    a->delCallback(Frames::cb, &fa);
    a->freeInstance();
    size_t n = fb.count();
    EXPECT_TRUE(wait_count(&fb, n + 10, 3000)) << "capture stopped with a user left";
    {
        std::lock_guard<std::mutex> g(fb.lock);
        // 20 frames a second on capture times.
        int64_t span = fb.times.back() - fb.times.front();
        double rate = (double)(fb.times.size() - 1) * 1e6 / (double)span;
        EXPECT_NEAR(rate, 20.0, 2.0);
    }
    b->delCallback(Frames::cb, &fb);
    b->freeInstance();
    EXPECT_EQ(CLScreenCapture::instanceRefs(0), 0);
    // The detached thread has cleared its slot; give it the moment it needs to end.
    int64_t end = sys_os_get_us() + 1000000;
    while (count_entries("/proc/self/task") > threads && sys_os_get_us() < end) {
        usleep(10000);
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

TEST_F(X11Capture, FrozenServerDoesNotHoldTheStop)
{
    CLScreenCapture* cap = CLScreenCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 0, 25));
    Frames f;
    cap->addCallback(Frames::cb, &f);
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(wait_count(&f, 3, 3000));
    kill(g_xvfb, SIGSTOP);
    usleep(300000);
    int64_t t0 = sys_os_get_us();
    cap->delCallback(Frames::cb, &f);
    cap->freeInstance();
    int64_t took = sys_os_get_us() - t0;
    kill(g_xvfb, SIGCONT);
    EXPECT_LT(took, 1000000);
}

TEST_F(X11Capture, WindowThatDoesNotExistFailsInit)
{
    CLWindowCapture* w = CLWindowCapture::getInstance("No Such Window Title");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->initCapture(VIDEO_CODEC_H264, 0, 0, 0, 10));
    // Names differing in case are two objects.
    CLWindowCapture* w2 = CLWindowCapture::getInstance("no such window title");
    EXPECT_NE(w, w2);
    w2->freeInstance();
    w->freeInstance();
    EXPECT_EQ(CLWindowCapture::instanceRefs("No Such Window Title"), 0);
}

}  // namespace
