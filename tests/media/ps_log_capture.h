// Sends the process log to a temporary file for the duration of a test so
// that the exact log lines of a parser can be checked.
#pragma once

#include <string>

#include "base/log.h"
#include "tests/media/ps_test_util.h"

namespace pstest {

class LogCapture {
public:
    explicit LogCapture(int level)
    {
        ok_ = dir_.ok() && log_init(dir_.file("ps.log").c_str()) == 0;
        log_set_level(level);
    }
    ~LogCapture()
    {
        log_close();
        log_set_level(LOG_ERROR);  // the log's own default
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool ok() const { return ok_; }

    // Everything logged so far (the first rotation file is the one in use).
    std::string text() const
    {
        std::string all;
        for (int i = 1; i <= 3; i++) {
            Bytes b = read_file(dir_.file("ps-" + std::to_string(i) + ".log"));
            all.append(b.begin(), b.end());
        }
        return all;
    }

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace pstest
