#include <gtest/gtest.h>

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/instance_lock.h"
#include "support/temp_dir.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Record locks belong to a process: a second instance must be another one.
int check_in_child(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(single_ins_chk_linux(path.c_str()));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

TEST(InstanceLock, SecondProcessIsRefusedAndLeavesThePidAlone)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("tavrix.pid");
    {
        // A stale, longer content from an earlier run is replaced whole.
        std::ofstream(path) << "123456789\n";
    }
    // The lock is taken in a child that stays alive while a second one tries.
    int to_holder[2];
    int from_holder[2];
    ASSERT_EQ(pipe(to_holder), 0);
    ASSERT_EQ(pipe(from_holder), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only the parent may hold the write end: its close is the signal to end.
        close(to_holder[1]);
        close(from_holder[0]);
        char result = (char)single_ins_chk_linux(path.c_str());
        char go = 0;
        if (write(from_holder[1], &result, 1) != 1 || read(to_holder[0], &go, 1) < 0) {
            _exit(2);
        }
        _exit(0);
    }
    close(to_holder[0]);
    close(from_holder[1]);
    char held = 1;
    ASSERT_EQ(read(from_holder[0], &held, 1), 1);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(read_file(path), std::to_string(holder) + "\n");

    EXPECT_EQ(check_in_child(path), 1);
    EXPECT_EQ(read_file(path), std::to_string(holder) + "\n") << "a refused start must not rewrite the pid";

    // The holder ends: the kernel drops its lock and the next start gets it.
    close(to_holder[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(check_in_child(path), 0);
    close(from_holder[0]);
}

// Not "already running": the caller must be able to say what is wrong.
TEST(InstanceLock, UnusableLocationIsAnErrorWithItsCause)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    errno = 0;
    EXPECT_EQ(single_ins_chk_linux(dir.file("missing/tavrix.pid").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(single_ins_chk_linux(dir.path().c_str()), -1) << "a directory is no pid file";
    EXPECT_EQ(errno, EISDIR);
}
