// Sends the process log to a private file for the life of the object, so that
// a test can check which line a failure produced.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/temp_dir.h"

class LogCapture {
public:
    explicit LogCapture(int level = LOG_TRACE)
    {
        ok_ = dir_.ok() && log_init(dir_.file("cap.log").c_str()) == 0;
        if (!ok_) {
            ADD_FAILURE() << "cannot open a private log";
        }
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

    // Everything logged so far, across the rotation files.
    std::string text() const
    {
        std::string all;
        for (int i = 1; i <= 3; i++) {
            std::ifstream in(dir_.file("cap-" + std::to_string(i) + ".log"), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }

    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

    size_t count(const std::string& s) const
    {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) {
            n++;
        }
        return n;
    }

private:
    TempDir dir_;
    bool ok_ = false;
};
