/*
 * Tests the file log: its file names, line format and return value, level filtering, and
 * size-based rotation over three numbered files. It also covers restart and reopen, the standard
 * error mirror, and the two bridges that pass rtmp and libavutil messages into the log. Each test
 * runs in a fresh temporary directory, because the log writes relative to the working directory.
 * TearDown closes the log and restores the level and size limit, so no test sees another's
 * settings. Files are read back and split at CR LF, so whole lines can be compared with a header
 * pattern.
 */
#include "base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Every test runs in its own empty directory, since the log writes into the
// working directory, and leaves the log closed with default settings.
class LogTest : public ::testing::Test {
protected:
    // The previous directory is saved so TearDown can return to it before deleting the temporary
    // one.
    void SetUp() override
    {
        ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
        char tmpl[] = "/tmp/tavrix-log-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(0, chdir(dir_.c_str()));
    }

    // The log is closed before its directory is removed, and the level and the 1024 KB limit are
    // reset for the next test.
    void TearDown() override
    {
        log_close();
        log_set_level(LOG_ERROR);
        log_set_max_kb(1024);
        EXPECT_EQ(0, chdir(old_cwd_));
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static bool exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // Splits text at CR LF, keeping the terminator on each line, and keeps an unterminated
    // remainder as a last line. For example, "a\r\nb" gives "a\r\n" and "b", and empty text gives
    // no lines.
    static std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                out.push_back(text.substr(pos));
                break;
            }
            out.push_back(text.substr(pos, end + 2 - pos));
            pos = end + 2;
        }
        return out;
    }

    // Sets both the access and modification times the given number of seconds into the past, so
    // files can be ranked by age despite coarse file times.
    static void set_age(const char* path, int seconds)
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(0, utimensat(AT_FDCWD, path, times, 0)) << path;
    }

    char old_cwd_[PATH_MAX];
    std::string dir_;
};

// One whole log line: the bracketed date and time, " : ", the bracketed level name, the text, then
// CR LF.
const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : \[(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\] .*\r\n)");

// The bridges take a va_list, so these variadic wrappers build one the way a calling library
// would.
void call_rtmp(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rtmp_log_bridge(level, fmt, ap);
    va_end(ap);
}

void call_av(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    av_log_bridge(NULL, level, fmt, ap);
    va_end(ap);
}

}  // namespace

// The file name gets "-1" before the extension, or ".log" when there is none. Only a dot in the
// last path component counts, so "a.b.c" becomes "a.b-1.c". A trailing dot gives an empty
// extension, which is treated as none.
TEST_F(LogTest, FileNames)
{
    ASSERT_EQ(0, mkdir("sub.d", 0700));
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"tavrix.log", "tavrix-1.log"},
        {"tavrix", "tavrix-1.log"},
        {"tavrix.", "tavrix-1.log"},
        {"app.txt", "app-1.txt"},
        {"a.b.c", "a.b-1.c"},
        {"sub.d/tavrix", "sub.d/tavrix-1.log"},  // a dot in a directory is no extension
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, log_init(c.name)) << c.name;
        log_close();
        // Logging disabled right after start leaves the first file, empty.
        EXPECT_TRUE(exists(c.file)) << c.name;
        EXPECT_EQ("", read_file(c.file)) << c.name;
    }
}

TEST_F(LogTest, LineFormatAndReturnValue)
{
    ASSERT_EQ(0, log_init("tavrix.log"));
    log_set_level(LOG_TRACE);
    const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int level = LOG_TRACE; level <= LOG_FATAL; level++) {
        // log_print returns the length of the formatted text without the header. For example, "fn,
        // hello 0\r\n" is 13 bytes.
        EXPECT_EQ(13, log_print(level, "%s, hello %d\r\n", "fn", level));
    }
    std::vector<std::string> lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(6u, lines.size());
    for (int level = LOG_TRACE; level <= LOG_FATAL; level++) {
        // Lines are indexed by level, which needs LOG_TRACE to be 0 and the six levels up to
        // LOG_FATAL to run consecutively.
        const std::string& l = lines[level];
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
        std::string tail = std::string("[") + names[level] + "] fn, hello " + std::to_string(level) + "\r\n";
        EXPECT_EQ(tail, l.substr(l.size() - tail.size())) << l;
    }
}

TEST_F(LogTest, LevelFiltering)
{
    ASSERT_EQ(0, log_init("tavrix.log"));
    struct Case {
        int threshold;
        int level;
        bool written;
    } cases[] = {
        {LOG_ERROR, LOG_WARN, false}, {LOG_ERROR, LOG_ERROR, true}, {LOG_ERROR, LOG_FATAL, true},
        {LOG_TRACE, LOG_TRACE, true}, {LOG_TRACE, 6, false},        {LOG_TRACE, -1, false},
        {-1, -1, false},              {6, LOG_FATAL, false},        {LOG_FATAL, 6, false},
    };
    // A written line returns 7, the length of "fn, x\r\n", and the file grows. Otherwise print
    // returns 0 and the file size is unchanged. Levels outside LOG_TRACE..LOG_FATAL, such as -1
    // and 6, are never written, and a threshold of 6 lets nothing through.
    size_t size = 0;
    for (const Case& c : cases) {
        log_set_level(c.threshold);
        int n = log_print(c.level, "%s, x\r\n", "fn");
        size_t now = read_file("tavrix-1.log").size();
        if (c.written) {
            EXPECT_EQ(7, n) << c.threshold << "/" << c.level;
            EXPECT_GT(now, size) << c.threshold << "/" << c.level;
        } else {
            EXPECT_EQ(0, n) << c.threshold << "/" << c.level;
            EXPECT_EQ(size, now) << c.threshold << "/" << c.level;
        }
        size = now;
    }
}

TEST_F(LogTest, DroppedWhenClosedOrUnopenable)
{
    // Before init, print writes nothing and returns 0.
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, before init\r\n", "fn"));

    testing::internal::CaptureStdout();
    // A failed init prints the derived file name and the reason to standard output. The log stays
    // closed, so later prints return 0.
    EXPECT_EQ(-1, log_init("missing/x.log"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("log init fopen[missing/x-1.log] failed[No such file or directory]\r\n", out);
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, after failed init\r\n", "fn"));

    ASSERT_EQ(0, log_init("tavrix.log"));
    EXPECT_GT(log_print(LOG_FATAL, "%s, open\r\n", "fn"), 0);
    log_close();
    EXPECT_EQ(0, log_print(LOG_FATAL, "%s, after close\r\n", "fn"));
    EXPECT_EQ(1u, lines_of(read_file("tavrix-1.log")).size());
}

// The header "[YYYY-MM-DD HH:MM:SS] : [INFO] " is 31 bytes; with 69 bytes of
// text every line is 100 bytes, so the 11th line carries a 1 KiB file past
// its limit and ends it.
TEST_F(LogTest, RotatesAmongThreeFiles)
{
    log_set_max_kb(1);
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    auto line = [](int i) {
        char text[80];
        // "%-58s" pads "x" to 58 characters, so "line " (5) plus 3 digits, a space, 58 and CR LF
        // make 69 bytes.
        snprintf(text, sizeof(text), "line %03d %-58s\r\n", i, "x");
        return std::string(text);
    };
    ASSERT_EQ(69u, line(0).size());
    for (int i = 0; i < 33; i++) {
        ASSERT_EQ(69, log_print(LOG_INFO, "%s", line(i).c_str()));
    }
    const char* files[] = {"tavrix-1.log", "tavrix-2.log", "tavrix-3.log"};
    // The third file ended with line 32, which already truncated the first.
    EXPECT_EQ("", read_file(files[0]));
    for (int f = 1; f < 3; f++) {
        std::vector<std::string> lines = lines_of(read_file(files[f]));
        ASSERT_EQ(11u, lines.size()) << files[f];
        EXPECT_NE(std::string::npos, lines[0].find(line(11 * f)));
        EXPECT_NE(std::string::npos, lines[10].find(line(11 * f + 10)));
    }
    EXPECT_FALSE(exists("tavrix-4.log"));

    // The next line goes into the emptied tavrix-1.log, so rotation cycles over three names and
    // never creates a fourth.
    ASSERT_EQ(69, log_print(LOG_INFO, "%s", line(33).c_str()));
    std::vector<std::string> lines = lines_of(read_file(files[0]));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(line(33)));
}

// Writers crossing the size limit together must never write into a file
// that another writer is replacing: every line stays whole.
TEST_F(LogTest, ConcurrentWritersAcrossRotation)
{
    log_set_max_kb(1);
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Each line is about 58 bytes, and the four threads write 2000 lines in all, so the 1 KiB
        // files are rotated many times while threads are writing.
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++) {
                log_print(LOG_INFO, "%s, thread %d line %d\r\n", "writer", t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // A line cut by a rotation, or two lines mixed together, would fail the pattern.
    for (const char* f : {"tavrix-1.log", "tavrix-2.log", "tavrix-3.log"}) {
        for (const std::string& l : lines_of(read_file(f))) {
            EXPECT_TRUE(std::regex_match(l, kLine)) << f << ": " << l;
        }
    }
    EXPECT_FALSE(exists("tavrix-4.log"));
}

TEST_F(LogTest, RtmpBridgeWritesTextLiterally)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    // The bridge formats with the caller's fmt and then writes the result as plain text, so the
    // directives inside the argument come out unchanged. Level 1 is logged as ERROR and level 3 as
    // INFO.
    call_rtmp(1, "%s", "peer said %s and %n %d");
    call_rtmp(3, "handshake %d", 7);
    std::vector<std::string> lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[ERROR] peer said %s and %n %d\r\n"));
    EXPECT_NE(std::string::npos, lines[1].find("[INFO] handshake 7\r\n"));
}

TEST_F(LogTest, RtmpBridgeTruncatesLongText)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    std::string big(3000, 'a');
    call_rtmp(1, "%s", big.c_str());
    std::string text = read_file("tavrix-1.log");
    // The text starts 12 characters after the match, right after "] : [ERROR] ".
    size_t start = text.find("] : [ERROR] ");
    ASSERT_NE(std::string::npos, start);
    // 2047 characters and no room left for the line end.
    EXPECT_EQ(std::string(2047, 'a'), text.substr(start + 12));
}

TEST_F(LogTest, RtmpBridgeLevels)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    const char* expect[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "DEBUG", "TRACE"};
    for (int lv = 0; lv <= 6; lv++) {
        call_rtmp(lv, "m");
    }
    std::vector<std::string> lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(7u, lines.size());
    for (int lv = 0; lv <= 6; lv++) {
        EXPECT_NE(std::string::npos, lines[lv].find(std::string("[") + expect[lv] + "] m\r\n"))
            << lv << ": " << lines[lv];
    }
}

// Configured levels count up in severity while rtmp levels count down, so 3 to 5 map to 2 to 0.
// Levels 0 to 2 all map to 3, and anything outside 0 to 5 falls back to 1.
TEST(LogRtmpLevel, FromConfiguration)
{
    struct Case {
        int cfg;
        int rtmp;
    } cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 1}, {-1, 1}, {100, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.rtmp, rtmp_log_level_from_cfg(c.cfg)) << c.cfg;
    }
}

TEST_F(LogTest, AvBridgeFiltersAndMapsLevels)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    int saved = av_log_get_level();

    // Messages above libavutil's own level are dropped before they reach the file: everything
    // under AV_LOG_QUIET, and a debug message under AV_LOG_INFO.
    av_log_set_level(AV_LOG_QUIET);
    call_av(AV_LOG_ERROR, "quiet %s\n", "x");
    av_log_set_level(AV_LOG_INFO);
    call_av(AV_LOG_DEBUG, "too detailed\n");
    EXPECT_EQ("", read_file("tavrix-1.log"));

    av_log_set_level(AV_LOG_TRACE);
    struct Case {
        int av;
        const char* name;
    } cases[] = {
        {AV_LOG_PANIC, "FATAL"},  {AV_LOG_FATAL, "FATAL"}, {AV_LOG_ERROR, "ERROR"},
        {AV_LOG_WARNING, "WARN"}, {AV_LOG_INFO, "INFO"},   {AV_LOG_VERBOSE, "TRACE"},
        {AV_LOG_DEBUG, "DEBUG"},  {AV_LOG_TRACE, "TRACE"}, {20, "INFO"},
    };
    for (const Case& c : cases) {
        // The argument holds format directives that must come out literally, and the trailing "\n"
        // becomes the line end.
        call_av(c.av, "%s %d\n", "lit %n %s", c.av);
    }
    av_log_set_level(saved);

    std::vector<std::string> lines;
    std::string text = read_file("tavrix-1.log");
    std::istringstream in(text);
    // getline splits only at "\n", so each line keeps its "\r". find still matches because the
    // expected tail stops before it.
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        std::string tail = std::string("[") + cases[i].name + "] lit %n %s " + std::to_string(cases[i].av);
        EXPECT_NE(std::string::npos, lines[i].find(tail)) << lines[i];
    }
}

// A restart keeps the previous run's log: it appends to the file written
// last while that has room, and goes on to the next one (emptied) when not.
TEST_F(LogTest, RestartContinuesTheRotation)
{
    log_set_max_kb(1);
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    log_print(LOG_INFO, "%s, first run\r\n", "fn");
    log_close();

    ASSERT_EQ(0, log_init("tavrix.log"));
    log_print(LOG_INFO, "%s, second run\r\n", "fn");
    char name[256];
    // log_file_name gives the name of the open file and returns false once the log is closed.
    ASSERT_TRUE(log_file_name(name, sizeof(name)));
    EXPECT_STREQ("tavrix-1.log", name);
    log_close();
    EXPECT_FALSE(log_file_name(name, sizeof(name)));
    std::vector<std::string> lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("first run"));
    EXPECT_NE(std::string::npos, lines[1].find("second run"));

    // Fill the rotation up to tavrix-3.log, then a stale, full tavrix-3.log
    // (written last) makes the next start continue with tavrix-1.log, emptied.
    {
        std::ofstream("tavrix-2.log") << "old 2\r\n";
        // 1024 bytes is exactly the 1 KiB limit, so tavrix-3.log counts as full.
        std::ofstream("tavrix-3.log") << std::string(1024, 'x');
    }
    // File times are coarse: give each file its own second.
    set_age("tavrix-1.log", 30);
    set_age("tavrix-2.log", 20);
    set_age("tavrix-3.log", 10);
    // Ages of 30, 20 and 10 seconds make tavrix-3.log the newest. Because it has no room,
    // tavrix-1.log, next in the cycle, is emptied and used, and the other two files stay
    // untouched.
    ASSERT_EQ(0, log_init("tavrix.log"));
    log_print(LOG_INFO, "%s, third run\r\n", "fn");
    ASSERT_TRUE(log_file_name(name, sizeof(name)));
    EXPECT_STREQ("tavrix-1.log", name);
    log_close();
    lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("third run"));
    EXPECT_EQ(std::string(1024, 'x'), read_file("tavrix-3.log"));
    EXPECT_EQ("old 2\r\n", read_file("tavrix-2.log"));
}

// logrotate moves the file away and sends SIGHUP: lines go on in a new file
// of the same name, and the rotation goes on from there.
TEST_F(LogTest, ReopenAfterTheFileWasMoved)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    log_print(LOG_INFO, "%s, before\r\n", "fn");
    // After the rename, the open file is still the moved one, so lines go there until log_reopen
    // opens a new file under the original name.
    ASSERT_EQ(0, rename("tavrix-1.log", "tavrix-1.log.1"));
    log_print(LOG_INFO, "%s, still into the moved file\r\n", "fn");
    ASSERT_EQ(0, log_reopen());
    log_print(LOG_INFO, "%s, after\r\n", "fn");

    std::vector<std::string> moved = lines_of(read_file("tavrix-1.log.1"));
    ASSERT_EQ(2u, moved.size());
    std::vector<std::string> now = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(1u, now.size());
    EXPECT_NE(std::string::npos, now[0].find("fn, after\r\n"));

    log_close();
    EXPECT_EQ(-1, log_reopen()) << "nothing to reopen once closed";
}

TEST_F(LogTest, StandardErrorMirrorsEveryLineWhileInitialised)
{
    log_set_level(LOG_INFO);
    // The mirror writes nothing before init or after close. A failed init that leaves no file
    // still lets lines through to standard error, and log_print then returns the text length, 18
    // for "fn, without file\r\n".
    log_set_stderr(true);
    testing::internal::CaptureStderr();
    log_print(LOG_ERROR, "%s, before init\r\n", "fn");
    // Even without a file (an unwritable working directory), lines are seen.
    EXPECT_EQ(-1, log_init("missing/x.log"));
    EXPECT_EQ(18, log_print(LOG_ERROR, "%s, without file\r\n", "fn"));
    log_close();
    ASSERT_EQ(0, log_init("tavrix.log"));
    log_print(LOG_WARN, "%s, with file %d\r\n", "fn", 7);
    // A line below the threshold goes neither to the file nor to standard error.
    log_print(LOG_DEBUG, "%s, below the threshold\r\n", "fn");
    log_close();
    log_print(LOG_ERROR, "%s, after close\r\n", "fn");
    std::string err = testing::internal::GetCapturedStderr();
    log_set_stderr(false);

    std::vector<std::string> lines = lines_of(err);
    ASSERT_EQ(2u, lines.size()) << err;
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("[ERROR] fn, without file\r\n"));
    EXPECT_NE(std::string::npos, lines[1].find("[WARN] fn, with file 7\r\n"));
    // The file holds exactly the line that was mirrored while it was open.
    EXPECT_EQ(lines_of(read_file("tavrix-1.log")), std::vector<std::string>{lines[1]});
}

// FFmpeg's lines name the component that wrote them, end like ours, and a
// message sent in pieces gives whole lines.
TEST_F(LogTest, AvBridgeKeepsTheContextAndEndsLines)
{
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init("tavrix.log"));
    int saved = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);

    // Any FFmpeg context starts with its AVClass pointer.
    AVClass cls;
    memset(&cls, 0, sizeof(cls));
    cls.class_name = "demuxer";
    cls.item_name = av_default_item_name;
    cls.version = LIBAVUTIL_VERSION_INT;
    const AVClass* ctx = &cls;
    // av_log goes through the installed callback, so av_log_bridge receives the context pointer
    // and can put "[demuxer @ 0x...]" before the text. The default callback and level are restored
    // before the checks run.
    av_log_set_callback(av_log_bridge);
    // call_av passes no context, and a warning is above AV_LOG_ERROR, so nothing is written.
    call_av(AV_LOG_WARNING, "too chatty\n");
    av_log(&ctx, AV_LOG_ERROR, "moov atom not found\n");
    // The first piece has no line end, but the file still gets two lines, each ending in CR LF.
    av_log(&ctx, AV_LOG_ERROR, "first piece ");
    av_log(&ctx, AV_LOG_ERROR, "second piece\n");
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(saved);

    std::vector<std::string> lines = lines_of(read_file("tavrix-1.log"));
    ASSERT_EQ(3u, lines.size()) << read_file("tavrix-1.log");
    for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    }
    EXPECT_NE(std::string::npos, lines[0].find("[ERROR] [demuxer @ 0x")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("] moov atom not found\r\n")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("first piece \r\n")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("second piece\r\n")) << lines[2];
}
