// The tool exits (their lines and exit statuses) and the calibrated energy of a channel.
#include "spectools/toolexit.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "run.h"
#include "store/client.h"

namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

struct CtoeCase {
  const char* what;
  float cal[14];
  double x;
  float dx;
  uint32_t e;  // expected bit patterns, from an independent step-by-step evaluation
  uint32_t de;
};

// c0 c1 c2 c3, s0 s1 s2 s3, r01 r02 r03 r12 r13 r23.
const CtoeCase kCtoe[] = {
    {"linear, no calibration errors",
     {0.0f, 0.5f, 0.0f, 0.0f},
     1000.0,
     0.2f,
     0x43FA0000u,
     0x3DCCCCCDu},
    {"cubic with errors and correlations",
     {10.087029f, 0.63404907f, 1.5e-6f, -2.5e-10f, 0.05f, 0.0002f, 1e-8f, 1e-12f, -0.9f, 0.8f,
      -0.7f, -0.95f, 0.9f, -0.98f},
     1035.37,
     0.0123f,
     0x4426F925u,
     0x3E1E3799u},
    {"calibration error alone (dx 0)",
     {10.087029f, 0.63404907f, 1.5e-6f, -2.5e-10f, 0.05f, 0.0002f, 1e-8f, 1e-12f, -0.9f, 0.8f,
      -0.7f, -0.95f, 0.9f, -0.98f},
     1035.37,
     0.0f,
     0x4426F925u,
     0x3E1E0398u},
    {"falling slope gives |slope| dx",
     {3000.0f, -1.25f, 0.0f, 0.0f},
     812.5,
     0.3f,
     0x44F80C00u,
     0x3EC00000u},
    {"cubic slope, 3 c3 in single",
     {1.5f, 0.3f, 0.001f, -3e-7f},
     2047.75,
     0.7f,
     0x450B9118u,
     0x3EDEC347u},
};

TEST(Ctoe, TableBitForBit) {
  for (const auto& c : kCtoe) {
    float e = std::nanf(""), de = std::nanf("");
    spectools::ctoe(c.cal, c.x, c.dx, e, de);
    EXPECT_EQ(bits(e), c.e) << c.what;
    EXPECT_EQ(bits(de), c.de) << c.what;
  }
}

TEST(Ctoe, InconsistentCorrelationsGiveNotANumber) {
  // s0 = s1 = s2 = 1 fully anticorrelated at x = 1: variance 3, covariance -6.
  const float cal[14] = {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, -1.0f, -1.0f, 0.0f, -1.0f};
  float e = std::nanf(""), de = 0.0f;
  spectools::ctoe(cal, 1.0, 0.0f, e, de);
  EXPECT_EQ(e, 1.0f);
  EXPECT_TRUE(std::isnan(de));
}

// Runs an exit in a death-test child whose standard output goes to a file, and returns
// what it wrote there.
class Exits : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string out_path() const { return (dir / "out").string(); }
  void to_file() const {
    const int fd = open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
  }
  std::string written() const { return testsupport::read_file(dir / "out"); }
};

TEST_F(Exits, CrashWritesTheTextWithItsTrailingBlanks) {
  EXPECT_EXIT((to_file(), spectools::crash("bad thing   and more", 12)),
              ::testing::ExitedWithCode(8), "");
  EXPECT_EQ(written(), "bad thing   \n");
}

TEST_F(Exits, UsageWritesTextThenTheInvokedName) {
  EXPECT_EXIT((to_file(), spectools::setusage("usage: %s specname... lim1 lim2", "/opt/x/specint"),
               spectools::usage("missing LIMIT argument", 22)),
              ::testing::ExitedWithCode(8), "");
  EXPECT_EQ(written(), "missing LIMIT argument\nusage: /opt/x/specint specname... lim1 lim2\n");
}

TEST_F(Exits, ZeroTerminatedUsageMeasuresItsText) {
  EXPECT_EXIT(
      (to_file(), spectools::setusage("usage: chansum [-limit lim1 lim2] -spectrum specname..."),
       spectools::usage("Not enough arguments")),
      ::testing::ExitedWithCode(8), "");
  EXPECT_EQ(written(),
            "Not enough arguments\nusage: chansum [-limit lim1 lim2] -spectrum specname...\n");
}

TEST_F(Exits, CusageCutsTheTextToItsLength) {
  EXPECT_EXIT((to_file(), spectools::setusage("u %s", "p"), spectools::cusage("abcdef", 3)),
              ::testing::ExitedWithCode(8), "");
  EXPECT_EQ(written(), "abc\nu p\n");
}

TEST_F(Exits, SabendWritesTheStoreErrorTextWithTheGivenStatus) {
  // A lookup before any connection fails; its text is what sabend must print.
  auto fail_lookup = [] {
    store::Ident id;
    int32_t status = 0;
    store::sname(id, "ge1", 3, status);
    return status;
  };
  EXPECT_EXIT((to_file(), fail_lookup(), spectools::sabend(5)), ::testing::ExitedWithCode(5), "");
  ASSERT_NE(fail_lookup(), 0);
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  ASSERT_GT(len, 0);
  EXPECT_EQ(written(), std::string(text, static_cast<size_t>(len)) + "\n");
}

}  // namespace
