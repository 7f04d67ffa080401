// The SRT pull client refuses an unusable URL before any thread runs.
#include <gtest/gtest.h>

#include "clients/srt_client.h"

TEST(SrtClientUrl, UnusableUrlRefusedAtStart)
{
    CSrtClient c;
    EXPECT_FALSE(c.srt_start("srt://cam", "", ""));
    EXPECT_FALSE(c.srt_start("srt://cam:1?passphrase=short", "", ""));
}
