// Sends the process log to a private file at trace level for the life of the
// object, so that a test can check which line a failure produced.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

class LogCapture {
public:
    LogCapture()
    {
        char tmpl[] = "/tmp/tavrix-log-XXXXXX";
        if (mkdtemp(tmpl) != NULL) {
            dir_ = tmpl;
            log_init((dir_ + "/cap.log").c_str());
        } else {
            ADD_FAILURE() << "cannot create a log directory";
        }
        log_set_level(LOG_TRACE);
    }

    ~LogCapture()
    {
        log_close();
        log_set_level(LOG_ERROR);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::ifstream in(dir_ + "/cap-1.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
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
    std::string dir_;
};
