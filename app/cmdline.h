// The daemon's command line: its own small option scanner and the usage text.
#pragma once

// Scanner state, laid out like getopt's globals but owned by the caller so
// that a scan can be repeated (tests, and nothing global to reset).
struct GETOPT_STATE {
    int optind;         // next word to look at; starts at 1
    const char* optarg; // argument of the last option that takes one
    int opterr;         // nonzero: unknown letters yield '?', else the letter
    const char* next;   // pending letters of a grouped word, or NULL
};

void getopt_state_init(GETOPT_STATE* st);
// Next option letter, '?' for an unknown letter or a missing argument, -1
// at the end of the options. Words may start with '-' or '/'; "-" and "--"
// end the scan.
int tavrix_getopt(GETOPT_STATE* st, int argc, char* const argv[], const char* optstring);

#define TAVRIX_OPTIONS "c:l:hfp:t"

enum CMDLINE_ACTION {
    CMDLINE_RUN = 0,    // start the daemon with cfg_path (empty: the default)
    CMDLINE_LIST = 1,   // list capture devices or windows (list_what) and exit
    CMDLINE_USAGE = 2,  // print the usage text and exit
    CMDLINE_TEST = 3,   // check the configuration, print it and exit
};

struct CMDLINE {
    CMDLINE_ACTION action;
    bool foreground;    // -f: no fork, log to standard error as well
    bool too_long;      // a path did not fit: refused rather than cut
    char cfg_path[256];
    char pid_path[256]; // empty: TAVRIX_PID_FILE
    char list_what[64];
};

// Scans TAVRIX_OPTIONS. -l and -h end the scan at once, as the process ends
// there. A -c or -p path longer than its field gives CMDLINE_USAGE with
// too_long set: a cut path would name another file.
void cmdline_parse(int argc, char* const argv[], CMDLINE* out);
void cmdline_print_usage();
