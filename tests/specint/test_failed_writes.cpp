// Failed writes end the run as a failure, end to end: standard output on a full disk or
// beyond the file size limit gives a message naming the cause, the program's failure status
// and completion code 2; never status 0 with output lost.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../spectools/launch.h"
#include "run.h"

using testsupport::program;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Case {
  std::vector<std::string> argv;
  bool full_disk;  // standard output on /dev/full; else appended to a file at the size limit
  int status;
  std::string err;  // standard error, exactly
};

constexpr rlim_t kLimit = 1 << 20;
const std::string kDiskFull = "the disk is full (No space left on device)\n";
const std::string kSizeLimit = "the file size limit is reached (File too large)\n";
const std::vector<std::string> kSpecint = {"specint", "ge1", "990", "1010"};
const std::vector<std::string> kChansum = {"chansum", "-spectrum", "ge1"};
const std::vector<std::string> kSpecfit = {"specfit",  "-spectrum", "ge1",  "-bgtype",
                                           "slopelin", "-limit",    "990",  "1010",
                                           "950",      "980",       "1020", "1050"};

TEST(FailedWrites, NameTheCauseAndFail) {
  const Case cases[] = {
      {kSpecint, true, 8, "fmtfinish: cannot write standard output: " + kDiskFull},
      {kSpecint, false, 8, "fmtfinish: cannot write standard output: " + kSizeLimit},
      {kChansum, true, 8, "fmtfinish: cannot write standard output: " + kDiskFull},
      {kChansum, false, 8, "fmtfinish: cannot write standard output: " + kSizeLimit},
      {kSpecfit, true, 1, "fmtfinish: cannot write standard output: " + kDiskFull},
      {kSpecfit, false, 1, "fmtfinish: cannot write standard output: " + kSizeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.full_disk ? " on a full disk" : " beyond the size limit"));
    TempDir dir;
    const auto env = testsupport::store_env(dir);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create"},
          {"synth", "ge1", "--channels", "2048", "--peak", "1000:50000:4", "--background", "20",
           "--seed", "3"}}) {
      std::vector<std::string> argv{program("specstore")};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(testsupport::run(argv, env).status, 0);
    }
    launchtest::Launch l;
    l.argv = c.argv;
    l.argv[0] = program(c.argv[0]);
    l.env = env.env;
    l.env["SPECSTORE_CC"] = (dir / "cc").string();
    l.cwd = dir.str();
    l.out = c.full_disk ? "/dev/full" : (dir / "out").string();
    if (!c.full_disk) {
      // The output file has reached the limit; the store and the other files have room.
      write_file(dir / "out", std::string(kLimit, 'x'));
      l.append = true;
      l.file_size_limit = kLimit;
    }
    const auto r = launchtest::launch(l);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "cc"), "2\n");
  }
}

}  // namespace
