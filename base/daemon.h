// Detaches the process from its terminal's session, and lets the invoking
// process report whether the detached daemon started.
#pragma once

// Forks. The parent waits until the child reports its start result with
// daemon_report_start and exits with that status (1 when the child ends
// without reporting); it never returns. The child leads a new session, gets
// 0 and *report_fd. -1 (logged) when the pipe or the fork fails: the caller
// then runs undetached and *report_fd is -1.
int daemon_init(int* report_fd);
// Hands status (0 started, else the exit status) to the waiting parent once,
// and closes *report_fd. Does nothing when *report_fd is -1.
void daemon_report_start(int* report_fd, int status);
