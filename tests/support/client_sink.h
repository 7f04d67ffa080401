// What a pull client handed on, collected from its callbacks (which run on
// the client's thread) and waited for with bounded waits.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct SinkFrame {
    std::vector<uint8_t> data;
    int64_t ts;   // decode time, or the only time there is
    int64_t pts;  // presentation time
};

class ClientSink {
public:
    void event(int e)
    {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
        cv_.notify_all();
    }

    void frame(bool video, const uint8_t* d, unsigned n, int64_t ts, int64_t pts)
    {
        std::lock_guard<std::mutex> g(m_);
        (video ? video_ : audio_).push_back(SinkFrame{std::vector<uint8_t>(d, d + n), ts, pts});
        cv_.notify_all();
    }

    bool wait_event(int e, int limit_ms)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(limit_ms), [&] {
            for (int x : events_) {
                if (x == e) {
                    return true;
                }
            }
            return false;
        });
    }

    bool wait_video(size_t n, int limit_ms)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return video_.size() >= n; });
    }

    // Waits until nothing has arrived for quiet_ms (at most limit_ms in all).
    void wait_quiet(int quiet_ms, int limit_ms)
    {
        size_t last = (size_t)-1;
        for (int waited = 0; waited < limit_ms; waited += quiet_ms) {
            size_t now = count();
            if (now == last) {
                return;
            }
            last = now;
            usleep(quiet_ms * 1000);
        }
    }

    size_t count()
    {
        std::lock_guard<std::mutex> g(m_);
        return video_.size() + audio_.size() + events_.size();
    }

    int count_event(int e)
    {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (int x : events_) {
            n += x == e;
        }
        return n;
    }

    std::vector<int> events()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::vector<SinkFrame> video()
    {
        std::lock_guard<std::mutex> g(m_);
        return video_;
    }
    std::vector<SinkFrame> audio()
    {
        std::lock_guard<std::mutex> g(m_);
        return audio_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> events_;
    std::vector<SinkFrame> video_;
    std::vector<SinkFrame> audio_;
};

// Milliseconds a call took, on the monotonic clock.
template <typename F>
long elapsed_ms(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}
