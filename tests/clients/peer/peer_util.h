// Shared pieces of the pull-client tests against real peers: clips made
// once with ffmpeg, ffprobe's packet times, and listeners that never answer.
#pragma once

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_util.h"

namespace peer {

// "pts,dts" of every packet of one stream ("v" or "a"), in the stream's
// time base; a missing value is -1.
inline std::vector<std::pair<int64_t, int64_t>> packet_times(const std::string& file, const char* stream)
{
    std::string out = tool_output(std::string("ffprobe -v error -select_streams ") + stream +
                                  " -show_entries packet=pts,dts -of csv=p=0 '" + file + "'");
    std::vector<std::pair<int64_t, int64_t>> times;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        long long pts = -1;
        long long dts = -1;
        if (line[0] == 'N') {
            sscanf(line.c_str(), "N/A,%lld", &dts);
        } else if (sscanf(line.c_str(), "%lld,%lld", &pts, &dts) < 1) {
            continue;
        }
        times.push_back({pts, dts});
    }
    return times;
}

// A TCP listener on loopback that never accepts; with fill, its accept
// queue is filled so that a further connect hangs in SYN-SENT.
class DeafListener {
public:
    explicit DeafListener(bool fill)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd_, fill ? 0 : 8) != 0 ||
            getsockname(fd_, (sockaddr*)&a, &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        for (int i = 0; fill && i < 3; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, (sockaddr*)&a, sizeof(a));
            fillers_.push_back(c);
        }
        usleep(100000);
    }
    ~DeafListener()
    {
        for (int c : fillers_) {
            close(c);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace peer
