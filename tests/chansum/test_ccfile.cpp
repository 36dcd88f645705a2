// The completion-code file, end to end: names that must never be written (the store, a
// link to it, a FIFO, a device, a folder) are refused with one line and the run goes on;
// every way a run can fail leaves 2 where an earlier run's code stood.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../spectools/launch.h"
#include "run.h"

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class CcFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string store = (dir / "experiment.db").string();

  void SetUp() override {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create"},
          {"synth", "ge1", "--channels", "2048", "--peak", "1000:50000:4", "--background", "20",
           "--seed", "3"}}) {
      std::vector<std::string> argv{program("specstore")};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = testsupport::run(argv, testsupport::store_env(dir));
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  launchtest::Ended run(std::vector<std::string> argv, const std::string& cc,
                        const std::string& out = "out") {
    launchtest::Launch l;
    argv[0] = program(argv[0]);
    l.argv = argv;
    l.env = {{"SPECSTORE", store}, {"SPECSTORE_CC", cc}, {"PATH", "/usr/bin:/bin"}};
    l.cwd = dir.str();
    l.out = out[0] == '/' ? out : (dir / out).string();
    return launchtest::launch(l);
  }
};

const std::vector<std::string> kChansum = {"chansum", "-limit", "990", "1010", "-spectrum", "ge1"};

TEST_F(CcFile, NamesThatAreNeverWrittenAreRefusedAndTheRunGoesOn) {
  FILE_STORE_ONLY();
  fs::create_symlink(store, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const std::string refused = "cannot write the completion code to ";
  const std::string store_line = "SPECSTORE_CC names the store " + store +
                                 " (or one of its journal files): no completion code is "
                                 "written there; name another file\n";
  const std::pair<std::string, std::string> cases[] = {
      {store, store_line},
      {(dir / "link").string(), store_line},
      {(dir / "fifo").string(),
       refused + (dir / "fifo").string() + " (SPECSTORE_CC): it is a FIFO, not a regular file\n"},
      {"/dev/null", refused + "/dev/null (SPECSTORE_CC): it is a device, not a regular file\n"},
      {(dir / "folder").string(),
       refused + (dir / "folder").string() + " (SPECSTORE_CC): it is a folder\n"},
  };
  const auto size = fs::file_size(store);
  for (const auto& [cc, message] : cases) {
    SCOPED_TRACE(cc);
    const auto r = run(kChansum, cc);
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(read_file(dir / "out"), "ge1      50244.00\n");
    EXPECT_EQ(fs::file_size(store), size);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

struct Ending {
  const char* what;
  std::vector<std::string> argv;
  std::string out;  // where standard output goes
  bool no_store;    // SPECSTORE names a file that does not exist
  int status;
  const char* code;  // what the code file holds afterwards
};

TEST_F(CcFile, EveryFailedRunLeavesTwo) {
  FILE_STORE_ONLY();
  fs::create_symlink("/dev/full", dir / "fort.8");
  const Ending cases[] = {
      {"clean run", kChansum, "out", false, 0, "0\n"},
      {"failed connection", kChansum, "out", true, 8, "2\n"},
      {"failed connection, exstop",
       {"specfit", "-spectrum", "ge1", "-limit", "990", "1010"},
       "out",
       true,
       1,
       "2\n"},
      {"bad command line before connecting", {"specint", "ge1"}, "out", false, 8, "2\n"},
      {"standard output on a full disk", kChansum, "/dev/full", false, 8, "2\n"},
      {"report file on a full disk",
       {"specfit", "-spectrum", "ge1", "-limit", "990", "1010"},
       "out",
       false,
       1,
       "2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "cc", "1\n");  // an earlier run's code
    if (c.no_store) store = (dir / "nosuch.db").string();
    const auto r = run(c.argv, (dir / "cc").string(), c.out);
    store = (dir / "experiment.db").string();
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_file(dir / "cc"), c.code);
  }
}

// chansum goes on past a spectrum it cannot sum and exits 0 as ever; its completion code
// tells whether some (1) or all (2) of the named spectra could not be summed, while the
// lines it prints stay the same.
TEST_F(CcFile, ChansumLeavesOneWhenSomeNamesAreNotSummedAndTwoWhenNone) {
  FILE_STORE_ONLY();  // the fixture runs the programs on its store file
  const std::string missing = "nosuch no such spectrum: 'nosuch'\n";
  struct Case {
    std::vector<std::string> names;
    const char* code;
  };
  const Case cases[] = {
      {{"ge1"}, "0\n"},
      {{"ge1", "nosuch"}, "1\n"},
      {{"nosuch", "ge1"}, "1\n"},
      {{"nosuch"}, "2\n"},
      {{"nosuch", "nosuch"}, "2\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"chansum", "-limit", "990", "1010", "-spectrum"};
    argv.insert(argv.end(), c.names.begin(), c.names.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    write_file(dir / "cc", "7\n");
    const auto r = run(argv, (dir / "cc").string());
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected;
    for (const std::string& n : c.names) expected += n == "ge1" ? "ge1      50244.00\n" : missing;
    EXPECT_EQ(read_file(dir / "out"), expected);
    EXPECT_EQ(read_file(dir / "cc"), c.code);
  }
}

// A code file that cannot be written is said, once, and the run goes on.
TEST_F(CcFile, UnwritableCodeFileIsSaid) {
  FILE_STORE_ONLY();
  const std::string cc = (dir / "nosuch" / "cc").string();
  const auto r = run(kChansum, cc);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "cannot write the completion code to " + cc +
                       " (SPECSTORE_CC): No such file or directory\n");
  EXPECT_EQ(read_file(dir / "out"), "ge1      50244.00\n");
}

}  // namespace
