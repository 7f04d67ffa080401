// A session's destination: one connection that carries the session's
// frames. The pipeline and the sources know only this interface; each
// protocol is one implementation.
#pragma once

#include "pusher/media_frame.h"

struct STOP_EVENT;
struct MEDIA_CLOCK;
class CMediaSource;

// What a channel needs to open.
struct MEDIA_CHANNEL_PARAMS {
    const char* url;   // dsturl, possibly with credentials
    const char* user;  // configured credentials (the URL's own win)
    const char* pass;
    const MEDIA_FORMAT* format;
    int session;       // pusher number for log lines (1-based)
    STOP_EVENT* stop;  // connecting waits end at once when it is set
    // May be NULL: the source, asked for the decoder configurations a
    // destination announces, and the session's media clock, which turns
    // media times into wall-clock times (RTCP sender reports).
    CMediaSource* source;
    MEDIA_CLOCK* clock;
};

class CMediaChannel {
public:
    virtual ~CMediaChannel() {}

    // Whether this destination can ever carry the formats; false with a
    // reason for the one log line that refuses the pusher.
    virtual bool canCarry(const MEDIA_FORMAT* format, char* why, int size) const = 0;
    // Whether the destination URL can ever be used (a host, a port, the
    // parameters the protocol needs); false with the reason.
    virtual bool acceptsUrl(const char*, char*, int) const { return true; }
    // Connects and starts publishing; false (logged, with the cause) when it
    // cannot. Observes params->stop.
    virtual bool open(const MEDIA_CHANNEL_PARAMS* params) = 0;
    // One frame each; 0 sent (or deliberately dropped), -1 the connection
    // failed and nothing more will be written to it. Video and audio may be
    // sent from different threads; the channel serialises what it must.
    virtual int sendVideo(PUSHER_FRAME* frame) = 0;
    virtual int sendAudio(PUSHER_FRAME* frame) = 0;
    virtual int sendMetadata(PUSHER_FRAME*) { return 0; }
    // Whether metadata documents travel on this channel at all.
    virtual bool carriesMetadata() const { return false; }
    // Wakes whatever another thread is blocked in (connect, send) and makes
    // the connection fail from now on. Safe from any thread, at any time.
    virtual void abort() = 0;
    // Ends publishing and releases the connection: politely (the last frames
    // delivered, the server told) after a clean end, at once after a failure
    // or an abort.
    virtual void close() = 0;
};

// The channel for dsturl's scheme (compared without regard to case), or NULL
// for a destination tavrix cannot publish to.
CMediaChannel* media_channel_create(const char* dsturl);
