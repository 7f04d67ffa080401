/*
 * Turns the daemon's argument words into a CMDLINE with its own getopt-like scanner, and prints
 * the usage text. tavrix_getopt keeps all of its progress in a caller-owned GETOPT_STATE, so
 * getopt_state_init must run before the first call. cmdline_parse calls the scanner until it
 * returns -1 and maps each letter onto an action and the path fields.
 */
#include "app/cmdline.h"

#include "app/instance_lock.h"

#include <stdio.h>
#include <string.h>

// These are getopt's starting values: argv[0] is skipped and no grouped word is pending.
void getopt_state_init(GETOPT_STATE* st)
{
    st->optind = 1;
    st->optarg = NULL;
    st->opterr = 1;
    st->next = NULL;
}

// next keeps the letters still unread in a grouped word, so "-ft" yields 'f' on one call and 't'
// on the next without consuming another argv word.
int tavrix_getopt(GETOPT_STATE* st, int argc, char* const argv[], const char* optstring)
{
    st->optarg = NULL;
    if (st->next == NULL || *st->next == '\0') {
        if (st->optind >= argc) {
            return -1;
        }
        const char* word = argv[st->optind++];
        // A word that starts with '/' is read like one that starts with '-', so "/c file" gives
        // 'c'.
        if (word[0] != '-' && word[0] != '/') {
            st->optind--;  // the first non-option word stays unconsumed
            return -1;
        }
        // "-" and "--" have already been consumed by the increment above, so optind points past
        // them when the scan ends.
        if (strcmp(word, "-") == 0 || strcmp(word, "--") == 0) {
            return -1;
        }
        st->next = word + 1;
    }

    char letter = *st->next++;
    // ':' is never looked up, because in optstring it only marks a letter that takes an argument.
    const char* spec = letter != ':' ? strchr(optstring, letter) : NULL;
    // A '\0' letter comes from a word that is a lone "/".
    if (letter == '\0' || spec == NULL) {
        return st->opterr ? '?' : letter;
    }
    if (spec[1] != ':') {
        return letter;
    }

    if (*st->next != '\0') {
        st->optarg = st->next;  // attached: -cfile
    } else if (st->optind < argc) {
        // The next word is taken whatever it looks like, so "-c -f" sets the path to "-f".
        st->optarg = argv[st->optind++];
    } else {
        st->next = NULL;
        return '?';
    }
    // The rest of the word was the argument, so the next call starts on a new word.
    st->next = NULL;
    return letter;
}

static bool copy_path(char* dst, size_t size, const char* src)
{
    // snprintf returns the length the full text would have, so a 300-character path into 256 bytes
    // gives 300, which is not below 256, and the copy is refused.
    return (size_t)snprintf(dst, size, "%s", src) < size;
}

void cmdline_parse(int argc, char* const argv[], CMDLINE* out)
{
    // Empty paths mean the defaults: tavrix.cfg for the configuration and TAVRIX_PID_FILE for the
    // pid file.
    memset(out, 0, sizeof(*out));
    out->action = CMDLINE_RUN;
    bool test = false;

    GETOPT_STATE st;
    getopt_state_init(&st);
    int ch;
    while ((ch = tavrix_getopt(&st, argc, argv, TAVRIX_OPTIONS)) != -1) {
        switch (ch) {
        case 'c':
        case 'p':
            // Both paths are 256 bytes, so one size fits either field.
            if (!copy_path(ch == 'c' ? out->cfg_path : out->pid_path, sizeof(out->cfg_path), st.optarg)) {
                out->action = CMDLINE_USAGE;
                out->too_long = true;
                return;
            }
            break;
        case 'f':
            out->foreground = true;
            break;
        case 't':
            test = true;
            break;
        case 'l':
            out->action = CMDLINE_LIST;
            // Any later options are not read, and the word is cut to 63 characters.
            snprintf(out->list_what, sizeof(out->list_what), "%s", st.optarg);
            return;
        // This covers -h, '?' for an unknown letter or a missing argument, and any other letter
        // the switch does not name.
        default:
            out->action = CMDLINE_USAGE;
            return;
        }
    }
    // -t is applied after the scan, so it can come before or after -c and -f.
    if (test) {
        out->action = CMDLINE_TEST;
    }
}

void cmdline_print_usage()
{
    puts("Usage : tavrix {option}\r\n\r\n"
         "-c config\t\t\t\tspecify the configuration file\r\n"
         "-f \t\t\t\t\trun in the foreground, log to standard error as well\r\n"
         "-p pidfile\t\t\t\tpid file and instance lock (default " TAVRIX_PID_FILE ")\r\n"
         "-t \t\t\t\t\tcheck the configuration, print it and exit\r\n"
         "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
         "-l [window]\t\t\t\tlist available application window\r\n"
         "-h \t\t\t\t\tprint this information\r\n\r");
}
