// The pusher engine: start-up from the configuration, and orderly shutdown.
#pragma once

#define TAVRIX_VERSION "V2.6"
#define TAVRIX_LOG_NAME "tavrix.log"

// Banner, log, configuration, then the engine proper; false when the
// configuration cannot be read or the engine cannot start.
bool tavrix_start(const char* cfg_path);
bool tavrix_start1();
// Stops every session and releases the engine; the log is closed last.
// false when a session did not end in time: its resources are left to the
// process's exit.
bool tavrix_stop();
