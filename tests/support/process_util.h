// Command-line tools run from tests under a hard time limit (a hung tool
// fails its test instead of stalling the suite), whole-file reads and
// writes, and the key=value answers of ffprobe.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Runs cmd (one command: the limit applies to it, not to a pipeline or a
// list) through the shell with its output discarded; true when it exited
// with status 0 within `seconds`.
inline bool tool_run(const std::string& cmd, int seconds = 120)
{
    std::string full = "timeout -k 2 " + std::to_string(seconds) + " " + cmd + " </dev/null >/dev/null 2>&1";
    return system(full.c_str()) == 0;
}

// Standard output of cmd (its standard error discarded), "" when it could
// not be started. The tool is stopped after `seconds`.
inline std::string tool_output(const std::string& cmd, int seconds = 60)
{
    std::string out;
    std::string full = "timeout -k 2 " + std::to_string(seconds) + " " + cmd + " </dev/null 2>/dev/null";
    FILE* f = popen(full.c_str(), "r");
    if (f == NULL) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

inline bool tool_exists(const char* name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint8_t> file_read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool file_write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    out.close();
    return (bool)out;
}

// "key=value" lines (ffprobe's -of default=noprint_wrappers=1) as a map;
// other lines are ignored.
inline std::map<std::string, std::string> key_values(const std::string& text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return kv;
}

// ffprobe's answers for path; args select the stream and the entries.
inline std::map<std::string, std::string> ffprobe_values(const std::string& args, const std::string& path)
{
    return key_values(tool_output("ffprobe -v error " + args + " -of default=noprint_wrappers=1 '" + path + "'"));
}
