// Destinations and failures of the formatter. Runs that end (report files cut at exit,
// fatal diagnostics) are made in child processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "spectools/format.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// This is the exit status the formatter ends a run with; every failure test expects it, and the
// random-layout test accepts it beside 0.
constexpr int kFailure = spectools::kFormatFailureStatus;

// Child-side helpers: no gtest assertions here, only the process's own effects.
void enter(const TempDir& dir) {
  // Moves the child into the temporary folder, so that the unnamed channels' fort.N files are made
  // there. The distinct exit code 99 makes a failed chdir stand out from the formatter's own
  // status.
  if (chdir(dir.str().c_str()) != 0) _exit(99);
}
// Truncates or creates the file and puts it in place of descriptor fd; exit code 98 marks a failed
// setup.
void redirect(int fd, const std::filesystem::path& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || dup2(out, fd) < 0) _exit(98);
  ::close(out);
}

TEST(ReportChannel, HoldsExactlyTheLinesOfTheLastRun) {
  TempDir dir;
  write_file(dir / "fort.9", "not written by this run\n");
  // The block runs in a child process. std::exit(0) lets the exit-time work that finishes the
  // report files run, which returning from a death test would not give.
  EXPECT_EXIT(
      {
        enter(dir);
        spectools::fmtout(8, "(A,I2)", {"line", 1});
        spectools::fmtout(8, "(A,I2)", {"line", 2});
        spectools::lstout(12, {"list", 3});
        spectools::fmtout(8, "(A,I2)", {"line", 3});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Channel 8 goes to fort.8 and channel 12 to fort.12. Their lines do not mix, and the list write
  // puts a blank before each item.
  EXPECT_EQ(read_file(dir / "fort.8"), "line 1\nline 2\nline 3\n");
  EXPECT_EQ(read_file(dir / "fort.12"), " list 3\n");

  // A second run with fewer lines leaves none of the first run's behind.
  EXPECT_EXIT(
      {
        enter(dir);
        spectools::fmtout(8, "(A)", {"again"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The second run writes one line, and fort.8 holds only that line, so the longer file from the
  // first run was cut at exit.
  EXPECT_EQ(read_file(dir / "fort.8"), "again\n");
  EXPECT_EQ(read_file(dir / "fort.12"), " list 3\n");  // not written: left as it was
  // fort.9 is never written, so the file is not opened, cut or replaced.
  EXPECT_EQ(read_file(dir / "fort.9"), "not written by this run\n");
}

TEST(ReportChannel, NamedFileIsRewrittenFromItsStart) {
  TempDir dir;
  const auto shapes = dir / "my shapes";
  // The old content is longer than what this run writes, so any old text left after the new line
  // would show.
  write_file(shapes, "1 2 3 4 5 6 7\n8 9 10 11 12 13 14\n");
  EXPECT_EXIT(
      {
        spectools::chopen(3, shapes.string());
        spectools::lstout(3, {1.5, 2});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The real's list text begins with two blanks and the integer's with one, and the two old lines
  // are gone.
  EXPECT_EQ(read_file(shapes), "  1.5 2\n");

  // Bound but never written: untouched.
  EXPECT_EXIT(
      {
        spectools::chopen(3, shapes.string());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // chopen by itself neither truncates the file nor rewrites it; only a written channel is cut.
  EXPECT_EQ(read_file(shapes), "  1.5 2\n");
}

// Standard output is buffered, standard error is not; sharing one file they must still
// show the lines in the order written, and exit() must deliver everything.
TEST(ReportChannel, DeviceBoundByNameIsNotCut) {
  // Writing to /dev/null through a named channel and finishing it at exit must not fail: stderr
  // stays empty, so a device is written in place and not cut.
  EXPECT_EXIT(
      {
        spectools::chopen(3, "/dev/null");
        spectools::fmtout(3, "(A)", {"gone"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(StandardStreams, KeepTheOrderOfTheLines) {
  TempDir dir;
  // Channel 6 is standard output and channel 0 is standard error. The expected file shows the five
  // lines strictly in call order, including the list write's leading blank before "err 2".
  EXPECT_EXIT(
      {
        redirect(1, dir / "both");
        // Both descriptors share one file offset, as a shell's 2>&1 gives.
        if (dup2(1, 2) < 0) _exit(97);
        spectools::fmtout(6, "(A)", {"out 1"});
        spectools::fmtout(0, "(A)", {"err 1"});
        spectools::fmtout(6, "(A)", {"out 2"});
        spectools::lstout(0, {"err 2"});
        spectools::fmtout(6, "(A)", {"out 3"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(dir / "both"), "out 1\nerr 1\nout 2\n err 2\nout 3\n");
}

TEST(FormatFailure, UnparsableLayouts) {
  // Eighteen nested groups around I1: a layout nested this deep is expected to be refused.
  const std::string deep = std::string(18, '(') + "I1" + std::string(18, ')');
  const std::vector<std::string> layouts = {
      "",        "I4",        "(I4",      "(I4,)",  "(Q4)",   "(F12.*)", "(F12)",  "(F.2)",
      "(I)",     "(I0)",      "(A0)",     "('abc)", "(0X)",   "(X)",     "(2X,3)", "(3())",
      "(I4 I4)", "(70000I1)", "(I4,,I4)", "(,I4)",  "(A,'x'", deep,
  };
  for (const std::string& layout : layouts) {
    // The pattern is anchored at the start of stderr, so the failure message must be the first
    // thing written.
    EXPECT_EXIT(spectools::fmtout(6, layout, {1}), ::testing::ExitedWithCode(kFailure),
                "^fmtout: cannot parse layout \"")
        << layout;
  }
  // With an unparsable layout, fmttxt names itself and quotes the layout; the parentheses are
  // escaped for the regular expression.
  EXPECT_EXIT(spectools::fmttxt(std::span<char>(), "(I4", {1}), ::testing::ExitedWithCode(kFailure),
              "^fmttxt: cannot parse layout \"\\(I4\"");
}

// A decimal count of 10 written with I1 gives "*": the run-time layout "(F12.*)".
TEST(FormatFailure, RunTimeLayoutWithTwoDigitDecimals) {
  // The buffer is exactly seven characters and has no terminator, so it is read back through an
  // explicit length.
  char layout[7];
  // The value 10 does not fit I1, which writes "*"; the A5 and A1 fields supply "(F12." and ")".
  spectools::fmttxt(layout, "(a5,i1,a1)", {"(F12.", 10, ")"});
  ASSERT_EQ(std::string(layout, 7), "(F12.*)");
  char field[20];
  EXPECT_EXIT(spectools::fmttxt(field, std::string_view(layout, 7), {1.5f}),
              ::testing::ExitedWithCode(kFailure),
              "^fmttxt: cannot parse layout \"\\(F12\\.\\*\\)\": expected a digit count");
}

// Output channels run from 0 to 99; channel 5 is refused as standard input, and chopen also
// refuses channel 6.
TEST(FormatFailure, ChannelsOutsideTheRange) {
  EXPECT_EXIT(spectools::fmtout(100, "(A)", {"x"}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: channel 100 is outside 0 to 99");
  EXPECT_EXIT(spectools::fmtout(-1, "(A)", {"x"}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: channel -1 is outside 0 to 99");
  EXPECT_EXIT(spectools::lstout(1000, {"x"}), ::testing::ExitedWithCode(kFailure),
              "^lstout: channel 1000 is outside 0 to 99");
  EXPECT_EXIT(spectools::fmtout(5, "(A)", {"x"}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: channel 5 is standard input");
  EXPECT_EXIT(spectools::chopen(100, "x"), ::testing::ExitedWithCode(kFailure),
              "^chopen: channel 100 is outside 0 to 99");
  EXPECT_EXIT(spectools::chopen(6, "x"), ::testing::ExitedWithCode(kFailure),
              "^chopen: channel 6 is a standard stream");
}

// A report file that cannot be created ends the run at the first line meant for it; the
// lines written before stay delivered. (A directory in its place works also as root.)
TEST(FormatFailure, ReportFileThatCannotBeCreated) {
  TempDir dir;
  // A folder named fort.8 makes the open fail even for root, where missing permissions would not.
  std::filesystem::create_directory(dir / "fort.8");
  write_file(dir / "fort.12", "old 1\nold 2\n");
  EXPECT_EXIT(
      {
        enter(dir);
        redirect(1, dir / "out");
        spectools::fmtout(6, "(A)", {"before"});
        spectools::fmtout(12, "(A)", {"new"});
        spectools::fmtout(8, "(A)", {"never"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFailure),
      "^fmtout: cannot open channel 8 \\(fort\\.8\\): Is a directory\n$");
  // The line sent to standard output before the failure is still delivered.
  EXPECT_EQ(read_file(dir / "out"), "before\n");
  // fort.12 loses its two old lines even though the run ends with a failure.
  EXPECT_EQ(read_file(dir / "fort.12"), "new\n");  // still cut after its last line

  // A named file whose folder does not exist fails inside chopen itself, before any line is
  // written.
  EXPECT_EXIT(spectools::chopen(3, (dir / "no such folder" / "shapes").string()),
              ::testing::ExitedWithCode(kFailure),
              "^chopen: cannot open channel 3 \\(.*/no such folder/shapes\\): No such file");
}

TEST(FormatFailure, ReportFileThatCannotBeWritten) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // The failure is reported under fmtfinish with the disk-full text, so the lost write shows when
  // the channel is finished at exit, not at the fmtout call.
  EXPECT_EXIT(
      {
        spectools::chopen(3, "/dev/full");
        spectools::fmtout(3, "(A)", {"lost"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFailure),
      "^fmtfinish: cannot write channel 3 \\(/dev/full\\): the disk is full \\(No space left on device\\)\n$");
}

// A report file that is a FIFO nobody reads is refused at once instead of waiting for a
// reader.
TEST(FormatFailure, FifoWithoutAReaderIsRefusedAtOnce) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // chopen must fail here instead of waiting for a reader; a wait would leave the test hanging.
  EXPECT_EXIT(spectools::chopen(3, fifo.string()), ::testing::ExitedWithCode(kFailure),
              "^chopen: cannot open channel 3 \\(.*/fifo\\): it is a FIFO that no process is "
              "reading\n$");
}

TEST(FormatFailure, ItemsThatDoNotMatchTheLayout) {
  EXPECT_EXIT(spectools::fmtout(6, "(I4)", {1.5}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: item 1 is a double-precision real but its field is I");
  EXPECT_EXIT(spectools::fmtout(6, "(I4,A)", {1, 2}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: item 2 is an integer but its field is A");
  // A layout made only of literal text takes no items, so the integer 1 is left over.
  EXPECT_EXIT(spectools::fmtout(6, "('abc')", {1}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: items left over");
}

TEST(FormatFailure, RunawayLayoutsEndInsteadOfExhaustingMemory) {
  // 60000 times 60000 copies of 'x' would make one line of 3.6e9 characters; the run must end with
  // a message before building it.
  EXPECT_EXIT(spectools::fmtout(6, "(60000(60000('x')))", {}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: a line longer than");
  EXPECT_EXIT(spectools::fmtout(6, "(60000(60000(1X)))", {}), ::testing::ExitedWithCode(kFailure),
              "^fmtout: the layout expands");
}

// Any layout text either works or ends the run with the failure status: never a crash.
TEST(FormatFailure, NoLayoutTextCrashes) {
  const std::string alphabet = "()',:IFAXifax0123456789. *\"-";
  const std::vector<std::string> seeds = {
      "('Centroid =',F9.2,'+/-',F6.4,:,', Energy =',F9.2,'+/-',F6.4,' ',A)",
      "('Markers:',7X,'Extra Bgrd:',1X,I4,' - ',I4,:,11X,I4,' - ',I4,:,9X,3(1X,I4,' - ',I4,:))",
      "(a5,i1,a1)",
  };
  // The fixed seed makes the same 100 layouts on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 100; ++round) {
    std::string layout;
    // Even rounds build up to 13 random characters; odd rounds take a seed layout and make one to
    // three single-character deletions or insertions.
    if (round % 2 == 0) {
      const size_t len = pick(14);
      for (size_t k = 0; k < len; ++k) layout += alphabet[pick(alphabet.size())];
    } else {
      layout = seeds[pick(seeds.size())];
      for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
        const size_t at = pick(layout.size());
        if (rng() % 2) {
          layout.erase(at, 1);
        } else {
          layout.insert(at, 1, alphabet[pick(alphabet.size())]);
        }
      }
    }
    // Forking directly, instead of EXPECT_EXIT, lets the parent accept either of two exit codes.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      char field[64];
      // The child renders the layout with mixed items and then writes it with no items; either
      // call may end the child with kFailure.
      spectools::fmttxt(field, layout, {1, 2.5, "ab", 0.5f, 3, 4});
      spectools::fmtout(6, layout, {});
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal counts as a crash, and the message names the signal and the layout.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " on " << layout;
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kFailure) << layout;
  }
}

}  // namespace
