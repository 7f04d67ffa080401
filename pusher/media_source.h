// A session's source: what produces its frames. The session knows only
// this interface; a file, a network stream or capture devices are each one
// implementation.
#pragma once

struct PUSHER_RUA;

// How a run of a session ended.
enum {
    RUN_FINISHED = 0,  // the source ended (a file played loop_nums times): not restarted
    RUN_FAILED = 1,    // something failed: restarted after reconn_interval
    RUN_STOPPED = 2,   // the daemon stops
};

class CMediaSource {
public:
    virtual ~CMediaSource() {}

    // Opens the source and settles what the session publishes
    // (rua->format) from it and the configuration; false (logged) when
    // the source gives nothing to publish.
    virtual bool init(PUSHER_RUA* rua) = 0;
    // Feeds the session's open channel until the source ends, the session
    // fails or its stop is set; RUN_*. Runs on the session's thread.
    virtual int run(PUSHER_RUA* rua) = 0;
    // Releases what init opened; the source can be deleted afterwards.
    virtual void uninit() = 0;
};
