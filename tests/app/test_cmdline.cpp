#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmdline.h"

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words))
    {
        words_.insert(words_.begin(), "tavrix");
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
    while ((ch = tavrix_getopt(&st, a.argc(), a.argv(), "c:l:h")) != -1) {
        out += (char)ch;
        if (st.optarg != nullptr) {
            out += std::string("=") + st.optarg;
        }
        out += ' ';
    }
    out += "|";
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
    EXPECT_EQ(scan({"-x:"}, 0), "x : |");
}

TEST(CommandLine, Actions)
{
    struct Case {
        std::vector<std::string> words;
        CMDLINE_ACTION action;
        const char* cfg;
        const char* list;
    };
    const Case cases[] = {
        {{}, CMDLINE_RUN, "", ""},
        {{"-c", "a.cfg"}, CMDLINE_RUN, "a.cfg", ""},
        {{"-c", "a.cfg", "-c", "b.cfg"}, CMDLINE_RUN, "b.cfg", ""},
        {{"plain", "-h"}, CMDLINE_RUN, "", ""},
        {{"-l", "DEVICE", "-h"}, CMDLINE_LIST, "", "DEVICE"},
        {{"-h", "-l", "device"}, CMDLINE_USAGE, "", ""},
        {{"-c"}, CMDLINE_USAGE, "", ""},
        {{"-q"}, CMDLINE_USAGE, "", ""},
    };
    for (const Case& c : cases) {
        Argv a(c.words);
        CMDLINE cmd;
        cmdline_parse(a.argc(), a.argv(), &cmd);
        EXPECT_EQ(cmd.action, c.action);
        EXPECT_STREQ(cmd.cfg_path, c.cfg);
        EXPECT_STREQ(cmd.list_what, c.list);
    }
}

TEST(CommandLine, LongPathIsCut)
{
    Argv a({"-c", std::string(400, 'p')});
    CMDLINE cmd;
    cmdline_parse(a.argc(), a.argv(), &cmd);
    EXPECT_EQ(std::string(cmd.cfg_path), std::string(255, 'p'));
}

}  // namespace
