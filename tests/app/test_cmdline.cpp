/*
 * Checks the option scanner and cmdline_parse against whole command lines. Argv turns a word list
 * into a NULL-terminated argv with a program name in front. scan runs tavrix_getopt over it and
 * renders each returned letter, its argument and the words left after scanning as one string, so
 * each case compares a single line of text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmdline.h"

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words))
    {
        // argv[0] is the program name, so the cases list only the words after it.
        words_.insert(words_.begin(), "tavrix");
        // Pointers are taken only after the insert, which may move the strings; words_ must not
        // change afterwards or ptrs_ would dangle.
        for (std::string& w : words_) {
            ptrs_.push_back(&w[0]);
        }
        ptrs_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char* const* argv() { return ptrs_.data(); }

    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Letters and arguments as the scanner yields them, "|" before the rest.
std::string scan(std::vector<std::string> words, int opterr = 1)
{
    Argv a(std::move(words));
    GETOPT_STATE st;
    getopt_state_init(&st);
    st.opterr = opterr;
    std::string out;
    int ch;
    // In "c:l:h", c and l take an argument and h takes none.
    while ((ch = tavrix_getopt(&st, a.argc(), a.argv(), "c:l:h")) != -1) {
        out += (char)ch;
        if (st.optarg != nullptr) {
            out += std::string("=") + st.optarg;
        }
        out += ' ';
    }
    out += "|";
    // optind stops at the first word the scanner did not consume: a plain word, a lone "-", or the
    // word after "--".
    for (int i = st.optind; i < a.argc(); i++) {
        out += std::string(" ") + a.argv()[i];
    }
    return out;
}

TEST(OptionScanner, Words)
{
    struct Case {
        std::vector<std::string> words;
        const char* expected;
    };
    // For example, "-hcx" yields "h c=x |": h takes nothing and c takes the rest of its word.
    // "/etc/tavrix.cfg" yields "? ? c=/tavrix.cfg |": '/' opens options like '-', e and t are
    // unknown letters, and c takes the remainder "/tavrix.cfg".
    const Case cases[] = {
        {{}, "|"},
        {{"-c", "my.cfg"}, "c=my.cfg |"},
        {{"-cmy.cfg"}, "c=my.cfg |"},
        {{"/c", "my.cfg"}, "c=my.cfg |"},
        {{"-hc", "x"}, "h c=x |"},
        {{"-hcx"}, "h c=x |"},
        {{"my.cfg", "-c", "x"}, "| my.cfg -c x"},
        {{"-c", "a", "b"}, "c=a | b"},
        {{"--", "-c", "x"}, "| -c x"},
        {{"-", "-h"}, "| -h"},
        {{"-c"}, "? |"},
        {{"-x"}, "? |"},
        {{"-:"}, "? |"},
        {{"/etc/tavrix.cfg"}, "? ? c=/tavrix.cfg |"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.words) {
            label += w + " ";
        }
        SCOPED_TRACE(label);
        EXPECT_EQ(scan(c.words), c.expected);
    }
}

TEST(OptionScanner, OpterrZeroReturnsTheLetter)
{
    // With opterr 0, the unknown letter and the stray ':' come back as themselves instead of '?'
    // as in the cases above.
    EXPECT_EQ(scan({"-x:"}, 0), "x : |");
}

TEST(CommandLine, Actions)
{
    struct Case {
        std::vector<std::string> words;
        CMDLINE_ACTION action;
        const char* cfg;
        const char* list;
        const char* pid;
        bool foreground;
    };
    // A repeated -c keeps the last path. A plain word ends scanning, so a later -h is not read.
    // With -l before -h the list action holds, while -h first gives usage. -t gives CMDLINE_TEST
    // wherever it stands, unless -h is present.
    const Case cases[] = {
        {{}, CMDLINE_RUN, "", "", "", false},
        {{"-c", "a.cfg"}, CMDLINE_RUN, "a.cfg", "", "", false},
        {{"-c", "a.cfg", "-c", "b.cfg"}, CMDLINE_RUN, "b.cfg", "", "", false},
        {{"plain", "-h"}, CMDLINE_RUN, "", "", "", false},
        {{"-l", "DEVICE", "-h"}, CMDLINE_LIST, "", "DEVICE", "", false},
        {{"-h", "-l", "device"}, CMDLINE_USAGE, "", "", "", false},
        {{"-c"}, CMDLINE_USAGE, "", "", "", false},
        {{"-q"}, CMDLINE_USAGE, "", "", "", false},
        {{"-f", "-p", "/run/t/x.pid", "-c", "a.cfg"}, CMDLINE_RUN, "a.cfg", "", "/run/t/x.pid", true},
        {{"-fc", "a.cfg", "-px.pid"}, CMDLINE_RUN, "a.cfg", "", "x.pid", true},
        {{"-p"}, CMDLINE_USAGE, "", "", "", false},
        // -t wherever it stands; the other options are still read.
        {{"-t", "-c", "a.cfg"}, CMDLINE_TEST, "a.cfg", "", "", false},
        {{"-c", "a.cfg", "-ft"}, CMDLINE_TEST, "a.cfg", "", "", true},
        {{"-t", "-h"}, CMDLINE_USAGE, "", "", "", false},
    };
    for (const Case& c : cases) {
        Argv a(c.words);
        CMDLINE cmd;
        cmdline_parse(a.argc(), a.argv(), &cmd);
        std::string words;
        for (const std::string& w : c.words) {
            words += w + " ";
        }
        SCOPED_TRACE(words);
        EXPECT_EQ(cmd.action, c.action);
        EXPECT_STREQ(cmd.cfg_path, c.cfg);
        EXPECT_STREQ(cmd.list_what, c.list);
        EXPECT_STREQ(cmd.pid_path, c.pid);
        EXPECT_EQ(cmd.foreground, c.foreground);
        EXPECT_FALSE(cmd.too_long);
    }
}

// A cut path would name another file: the longest one that fits is taken,
// one character more is refused.
TEST(CommandLine, LongPathsAreRefusedNotCut)
{
    for (const char* opt : {"-c", "-p"}) {
        SCOPED_TRACE(opt);
        Argv fits({opt, std::string(255, 'p')});
        CMDLINE cmd;
        cmdline_parse(fits.argc(), fits.argv(), &cmd);
        EXPECT_EQ(cmd.action, CMDLINE_RUN);
        // The 255-character path must come back whole. The same cmd is then reused for the
        // 256-character parse, which must report usage and set too_long.
        EXPECT_EQ(std::string(opt[1] == 'c' ? cmd.cfg_path : cmd.pid_path), std::string(255, 'p'));

        Argv longer({opt, std::string(256, 'p')});
        cmdline_parse(longer.argc(), longer.argv(), &cmd);
        EXPECT_EQ(cmd.action, CMDLINE_USAGE);
        EXPECT_TRUE(cmd.too_long);
    }
}

}  // namespace
