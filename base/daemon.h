// Detaches the process from its terminal's session.
#pragma once

// Forks: the parent exits with status 0, the child leads a new session and
// gets 0. -1 (logged) when fork fails; the caller then runs undetached.
int daemon_init();
