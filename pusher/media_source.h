// A session's source: what produces its frames. The session knows only
// this interface; a file, a network stream or capture devices are each one
// implementation.
#pragma once

#include <stddef.h>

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

    // The "a=fmtp:" line that announces the decoder configuration of the
    // video / audio the source delivers, for payload type pt
    // (new[]-allocated, the caller deletes it), or NULL when it has none.
    // Valid after init.
    virtual char* videoFmtp(int) { return NULL; }
    virtual char* audioFmtp(int) { return NULL; }
};
