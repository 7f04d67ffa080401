// One daemon per machine: an fcntl write lock on the pid file, held for the
// life of the process and released by the kernel however it ends.
#pragma once

#define TAVRIX_PID_FILE "/var/run/tavrix.pid"

// 0 when this process now holds the lock (and the file holds its pid); 1
// when another process holds it; -1 when the file cannot be opened or locked
// (errno tells why: a missing directory, no permission, ...).
int single_ins_chk_linux(const char* path);
