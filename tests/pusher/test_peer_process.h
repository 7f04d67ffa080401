// A test peer (ffmpeg, nginx, srt-live-transmit) run in its own process
// group on a loopback port, waited for and stopped by its pid with bounded
// waits.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace rtmp_test {

// A loopback port of the given socket type (SOCK_STREAM or SOCK_DGRAM) that
// nobody uses right now.
inline int free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

inline int free_tcp_port()
{
    return free_port(SOCK_STREAM);
}

inline int free_udp_port()
{
    return free_port(SOCK_DGRAM);
}

// true once a socket of the type is bound to 127.0.0.1:port and, for TCP,
// listens. Read from /proc, so that a one-shot server is not woken by a
// probe connection.
inline bool loopback_port_open(int port, int type)
{
    char want[32];
    snprintf(want, sizeof(want), "0100007F:%04X", port);
    // st of a listening TCP socket and of a bound UDP one (TCP_LISTEN, TCP_CLOSE).
    const char* state = type == SOCK_DGRAM ? "07" : "0A";
    std::ifstream in(type == SOCK_DGRAM ? "/proc/net/udp" : "/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        char local[64];
        char st[8];
        if (sscanf(line.c_str(), "%*s %63s %*s %7s", local, st) == 2 && strcmp(local, want) == 0 &&
            strcmp(st, state) == 0) {
            return true;
        }
    }
    return false;
}

class PeerProcess {
public:
    ~PeerProcess() { stop(); }

    // argv[0] is looked up in PATH; stdout goes to log_path, and so does
    // stderr unless err_path names a file of its own.
    bool start(const std::vector<std::string>& args, const std::string& log_path, const std::string& err_path = "")
    {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(NULL);
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err_path.empty()) {
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            return false;
        }
        pid_ = pid;
        return true;
    }

    bool wait_listening(int port, int limit_ms = 10000, int type = SOCK_STREAM)
    {
        for (int waited = 0; waited < limit_ms; waited += 20) {
            if (loopback_port_open(port, type)) {
                return true;
            }
            if (!running()) {
                return false;
            }
            usleep(20000);
        }
        return false;
    }

    // Waits for the process to end by itself; true with its exit status.
    bool wait_exit(int limit_ms, int* status)
    {
        for (int waited = 0; pid_ > 0 && waited < limit_ms; waited += 20) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                if (status) {
                    *status = st;
                }
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    // Signals the process itself (not its group); 0 or -1.
    int signal(int sig) { return pid_ > 0 ? kill(pid_, sig) : -1; }

    bool running()
    {
        if (pid_ <= 0) {
            return false;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop()
    {
        if (pid_ <= 0) {
            return;
        }
        kill(-pid_, SIGTERM);
        if (!wait_exit(5000, NULL)) {
            kill(-pid_, SIGKILL);
            wait_exit(5000, NULL);
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace rtmp_test
