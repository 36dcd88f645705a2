// The command-line kit of the chain programs: the strict reading of an option table, the
// --help text made from it, the exit statuses and the completion code they leave.
#include "chain/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/client.h"

namespace {

// Each row holds the option name, the value placeholder (nullptr for a flag, whose handler gets
// ""), the help text (each '\n' starts an indented line), the kind of value named in "needs a ..."
// errors, and whether it may be repeated.
const chain::Option kTable[] = {
    {"--from", "CH", "first channel", "a channel number", false},
    {"--significance", "K", "threshold in standard deviations\nof the filtered value",
     "a number", true},
    {"--a-very-long-option-name", "VALUE", "help on the next line", "a value", false},
    {"--fit", nullptr, "fit every region", nullptr, false},
};

struct Case {
  std::vector<std::string> args;
  std::string seen;  // what the handlers were given, in order
  std::string error;
  bool help;
};

// Reading stops at the first error, and any handler's error text becomes r.error unchanged. After
// "--help" or "-h" nothing more is read, so "--frm" is not reported. Any argument starting with
// '-' that is not in the table is unknown, even "-" alone.
const Case kCases[] = {
    {{"s", "--from", "3", "--fit"}, "[s]--from=3;--fit=;", "", false},
    {{"--from", "-5"}, "--from=-5;", "", false},  // a value may begin with '-'
    {{"--significance", "3", "--significance", "4"}, "--significance=3;--significance=4;", "",
     false},
    {{"--from", "1", "--from", "2"}, "--from=1;", "--from given twice", false},
    {{"--fit", "--fit"}, "--fit=;", "--fit given twice", false},
    {{"s", "--from"}, "[s]", "--from needs a channel number", false},
    {{"--frm", "3"}, "", "unknown option \"--frm\"", false},
    {{"-"}, "", "unknown option \"-\"", false},
    {{"--from", "bad"}, "--from=bad;", "bad value", false},
    {{"x", "--help", "--frm"}, "[x]", "", true},
    {{"-h"}, "", "", true},
    {{"--from", "--help"}, "--from=--help;", "", false},  // a value, not a wish for help
    {{"two", "names", "--fit"}, "[two][names]", "one name only", false},
};

TEST(ChainCli, ReadsTheTableStrictlyAndInOrder) {
  for (const Case& c : kCases) {
    std::string seen;
    int names = 0;
    // The option handler records "name=value;" and fails on the value "bad". The name handler
    // records "[name]" and fails from the second name on, which is why "--fit" after two names is
    // never handled.
    const auto r = chain::parse(
        kTable, c.args,
        [&](const chain::Option& o, const std::string& v) -> std::string {
          seen += std::string(o.name) + "=" + v + ";";
          return v == "bad" ? "bad value" : "";
        },
        [&](const std::string& a) -> std::string {
          seen += "[" + a + "]";
          return ++names > 1 ? "one name only" : "";
        });
    const std::string what = c.args.empty() ? "" : c.args[0] + " ...";
    EXPECT_EQ(seen, c.seen) << what;
    EXPECT_EQ(r.error, c.error) << what;
    EXPECT_EQ(r.help, c.help) << what;
  }
}

// The name and placeholder are padded to column 28. "--a-very-long-option-name VALUE" is too long
// for that column, so its help starts on the next line at column 28.
TEST(ChainCli, HelpIsMadeFromTheTable) {
  EXPECT_EQ(chain::help_text("usage: prog NAME [--fit]", "Does it.\n", kTable),
            "usage: prog NAME [--fit]\n"
            "Does it.\n"
            "  --from CH                 first channel\n"
            "  --significance K          threshold in standard deviations\n"
            "                            of the filtered value\n"
            "  --a-very-long-option-name VALUE\n"
            "                            help on the next line\n"
            "  --fit                     fit every region\n"
            "Exit status: 0 success, 1 finished with warnings, 2 failure.\n");
}

// The completion code carries over between these calls in one process, so their order matters.
// kWarnings and kFailed each set it.
TEST(ChainCli, TheExitStatusIsAlsoTheCompletionCode) {
  EXPECT_EQ(chain::finish(chain::Exit::kWarnings), 1);
  EXPECT_EQ(store::getcc(), 1);
  EXPECT_EQ(chain::finish(chain::Exit::kFailed), 2);
  EXPECT_EQ(store::getcc(), 2);
  EXPECT_EQ(chain::finish(chain::Exit::kDone), 0);
  EXPECT_EQ(store::getcc(), 2);  // done leaves what the run set (sexpt sets 0)
}

}  // namespace
