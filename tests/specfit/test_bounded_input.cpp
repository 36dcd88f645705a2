// Bounded readers of shape parameters: a value, a line or a record beyond its bound stops
// the read with a status of its own, and a name that is not a regular file (FIFO, device,
// folder) is refused at once, end to end, instead of being read for ever or waited on.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../spectools/launch.h"
#include "run.h"
#include "specfit/freeform.h"

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct ReadCase {
  const char* what;
  std::string text;
  specfit::ReadStatus status;
};

TEST(BoundedRead, StopsAtTheBounds) {
  const std::string longest(specfit::kMaxToken, '1');
  const ReadCase cases[] = {
      {"value at the bound", longest + " 2\n", specfit::ReadStatus::Ok},
      {"value beyond the bound", longest + "1 2\n", specfit::ReadStatus::TooLong},
      {"no separator at all", std::string(3 << 20, '\0'), specfit::ReadStatus::TooLong},
      {"endless blanks", std::string(specfit::kMaxReadBytes + 1, ' ') + "1 2\n",
       specfit::ReadStatus::TooLong},
      {"endless rest of the last line", "1 2" + std::string(specfit::kMaxReadBytes, ' '),
       specfit::ReadStatus::TooLong},
      {"a record over lines", "1\n\n2 trailing words\n", specfit::ReadStatus::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "rb");
    ASSERT_NE(f, nullptr);
    float out[2] = {};
    EXPECT_EQ(specfit::FreeReader(f).read(out, 2), c.status);
    std::fclose(f);
  }
}

class ShapesInput : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create"},
          {"synth", "ge1", "--channels", "2048", "--peak", "1000:50000:4", "--background", "20",
           "--seed", "3"}}) {
      std::vector<std::string> argv{program("specstore")};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(testsupport::run(argv, testsupport::store_env(dir)).status, 0);
    }
  }

  launchtest::Ended fit(const std::vector<std::string>& extra) {
    launchtest::Launch l;
    l.argv = {program("specfit"), "-spectrum", "ge1",  "-bgtype", "slopelin", "-peaktype", "gauss",
              "-limit",           "985",       "1015", "950",     "975",      "1025",      "1050"};
    l.argv.insert(l.argv.end(), extra.begin(), extra.end());
    l.env = testsupport::store_env(dir).env;
    l.env["SPECSTORE_CC"] = (dir / "cc").string();
    l.cwd = dir.str();
    l.out = (dir / "out").string();
    return launchtest::launch(l);
  }
};

// Names where a regular file is expected: refused at once, completion code 2.
TEST_F(ShapesInput, NonRegularFilesAreRefused) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const std::string refused = "specfit: read of the shape parameters from ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-shapesfile", "/dev/zero"},
       refused + "the shapes file /dev/zero failed: it is a device, not a regular file; name a "
                 "regular file\n"},
      {{"-shapesfile", "fifo"},
       refused + "the shapes file fifo failed: it is a FIFO, not a regular file; name a regular "
                 "file\n"},
      {{"-shapesfile", "folder"},
       refused + "the shapes file folder failed: it is a folder, not a regular file; name a "
                 "regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = fit(c.args);
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "cc"), "2\n");
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

  // Typed shapes from a fort.1 that is a FIFO nobody writes.
  ASSERT_EQ(::mkfifo((dir / "fort.1").c_str(), 0600), 0);
  const auto r = fit({"-shape", "type"});
  ASSERT_FALSE(r.hung);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::lines(r.err).back(),
            refused + "fort.1 failed: it is a FIFO, not a regular file; name a regular file");
  EXPECT_EQ(read_file(dir / "cc"), "2\n");
}

// A regular shapes file without separators: said, the defaults stand, the fit goes on and
// rewrites the file.
TEST_F(ShapesInput, ShapesFileWithoutSeparatorsIsSaidAndSkipped) {
  write_file(dir / "shapes", std::string(3 << 20, 'x'));
  const auto r = fit({"-shapesfile", "shapes"});
  ASSERT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::lines(r.err).front(),
            "specfit: the shapes file shapes holds a value longer than 1024 bytes or a record "
            "longer than 1048576 bytes; reading stops there");
  EXPECT_EQ(testsupport::lines(read_file(dir / "shapes")).size(), 1u);
}

// Typed shapes from a standard input without separators: bounded, said, completion code 2.
TEST_F(ShapesInput, TypedInputWithoutSeparatorsIsBounded) {
  auto options = testsupport::store_env(dir);
  options.env["SPECSTORE_CC"] = (dir / "cc").string();
  options.stdin_text = std::string(3 << 20, 'x');
  // specfit stops reading long before the end: the rest of the input meets a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  const auto r = testsupport::run(
      {program("specfit"), "-spectrum", "ge1", "-bgtype", "slopelin", "-peaktype", "gauss",
       "-shape", "type", "-limit", "985", "1015", "950", "975", "1025", "1050"},
      options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::lines(r.err).back(),
            "specfit: read of the shape parameters from standard input failed: a value longer "
            "than 1024 bytes, or more than 1048576 bytes for the values asked");
  EXPECT_EQ(read_file(dir / "cc"), "2\n");
}

}  // namespace
