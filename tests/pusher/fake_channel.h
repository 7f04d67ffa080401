// A channel that records what it is given instead of sending it, and can be
// told to fail or to stall like a real destination.
#pragma once

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/stop_event.h"
#include "base/sys_os.h"
#include "pusher/media_channel.h"

// One entry per send call: the frame's fields are copied when the send is recorded, and at_us is
// taken at that moment, after any stall.
struct FakeSent {
    int type;
    int flags;
    int samples;
    int64_t dts_us;
    int32_t pts_offset_us;
    int len;
    int64_t at_us;  // monotonic time of the send
};

class FakeChannel : public CMediaChannel {
public:
    bool canCarry(const MEDIA_FORMAT*, char*, int) const override { return true; }
    bool open(const MEDIA_CHANNEL_PARAMS*) override { return open_ok; }
    int sendVideo(PUSHER_FRAME* f) override { return record(f); }
    int sendAudio(PUSHER_FRAME* f) override { return record(f); }
    int sendMetadata(PUSHER_FRAME* f) override
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            // The payload is kept as a string of exactly len bytes, so zero bytes inside it are
            // kept; the send is then recorded like any other.
            documents_.emplace_back((const char*)f->data, (size_t)f->len);
        }
        return record(f);
    }
    bool carriesMetadata() const override { return carries_metadata; }
    void abort() override
    {
        aborted = true;
        // Setting wake_ ends a stall in record() at once instead of after stall_us.
        stop_event_set(&wake_);
    }
    void close() override { closed = true; }

    FakeChannel() { stop_event_init(&wake_); }
    ~FakeChannel() override { stop_event_destroy(&wake_); }

    // Returns a copy taken under the lock, so a test can read it while sender threads keep
    // appending.
    std::vector<FakeSent> sent()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return sent_;
    }
    std::vector<FakeSent> sent(int type)
    {
        std::vector<FakeSent> out;
        for (const FakeSent& s : sent()) {
            if (s.type == type) {
                out.push_back(s);
            }
        }
        return out;
    }

    std::vector<std::string> documents()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return documents_;
    }

    bool open_ok = true;
    bool carries_metadata = false;
    // Indexes count every kind of send together from 0, because all of them append to the same
    // sent_.
    std::atomic<int> fail_at{-1};          // the send with this index fails
    std::atomic<int> stall_at{-1};         // the send with this index blocks ...
    std::atomic<int64_t> stall_us{0};      // ... this long (or until abort)
    std::atomic<bool> aborted{false};
    std::atomic<bool> closed{false};

private:
    // The index is the number of sends recorded before this one. The lock is released during the
    // stall, so other sends can still be recorded meanwhile. With fail_at = 2, the third send is
    // recorded and returns -1, and the fourth returns 0 again.
    int record(PUSHER_FRAME* f)
    {
        int index;
        {
            std::lock_guard<std::mutex> lk(mu_);
            index = (int)sent_.size();
        }
        // A send made after abort is not recorded at all.
        if (aborted.load()) {
            return -1;
        }
        if (index == stall_at.load()) {
            stop_event_wait_for(&wake_, stall_us.load());
        }
        std::lock_guard<std::mutex> lk(mu_);
        sent_.push_back({f->type, f->flags, f->samples, f->dts_us, f->pts_offset_us, f->len, sys_os_get_us()});
        // A send that was stalled when abort came is still recorded but returns -1.
        return index == fail_at.load() || aborted.load() ? -1 : 0;
    }

    std::mutex mu_;
    std::vector<FakeSent> sent_;
    std::vector<std::string> documents_;
    STOP_EVENT wake_;
};
