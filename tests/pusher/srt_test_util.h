// The SRT library for the SRT test suites: started once per suite and quiet
// below critical messages.
#pragma once

#include <srt/srt.h>
// srt.h drags in <syslog.h>, whose LOG_DEBUG/LOG_INFO macros would rename
// the daemon's log levels.
#undef LOG_DEBUG
#undef LOG_INFO

#include <gtest/gtest.h>

class SrtSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srt_startup();
        // Listeners that poll for a connection would log every empty poll.
        srt_setloglevel(LOG_CRIT);
    }
    static void TearDownTestSuite() { srt_cleanup(); }
};
