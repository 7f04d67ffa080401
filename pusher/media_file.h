// File source of a session: a media file read by the file demuxer, played
// loop_nums times, its frames handed to the session's queues.
#pragma once

#include "pusher/pusher_rua.h"

// Creates the demuxer for path and records which streams the file has;
// false when it has neither video nor audio (the caller releases the unit).
bool media_file_parse_url(PUSHER_RUA* rua, const char* path);
// Settles the output formats and configures the demuxer's conversion.
bool media_file_init(PUSHER_RUA* rua);
// Source thread: channel open, reading, teardown.
void* media_file_thread(void* rua);
// The read loop, then the stop of the sender threads.
void media_file_send(PUSHER_RUA* rua);
// Destroys the demuxer, if any.
void media_file_release(PUSHER_RUA* rua);
