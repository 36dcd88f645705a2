// chansum end to end: the built program on a temporary store made with specstore.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "spectools/format.h"
#include "store/client.h"

namespace {

using testsupport::RunResult;

const std::string kUsage = "usage: chansum [-limit lim1 lim2] -spectrum specname...\n";

class Chansum : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::RunOptions env = testsupport::store_env(dir);

  void SetUp() override { admin({"create"}); }

  RunResult admin(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    RunResult r = testsupport::run(args, env);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    return r;
  }

  void counts(const std::string& name, int first, const std::vector<int32_t>& c) {
    std::string text;
    for (int32_t v : c) text += std::to_string(v) + "\n";
    testsupport::write_file(dir / (name + ".txt"), text);
    admin({"import", (dir / (name + ".txt")).string(), "--format", "text", "--name", name,
           "--first", std::to_string(first)});
  }

  // The counts of a spectrum as the store exports them, first channel first.
  std::vector<int64_t> exported(const std::string& name) {
    admin({"export", name, "--format", "text", "-o", (dir / "out.txt").string()});
    std::istringstream in(testsupport::read_file(dir / "out.txt"));
    std::vector<int64_t> c;
    for (int64_t v; in >> v;) c.push_back(v);
    return c;
  }

  RunResult chansum(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::program("chansum")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, env);
  }
};

struct Case {
  std::vector<std::string> args;
  std::string out;
  int status;
};

TEST_F(Chansum, LinesLimitsAndCommandLine) {
  counts("ge1", 100, {10, 20, 50, 20, 10});
  counts("ge2", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  testsupport::write_file(dir / "m.txt", "1 2 3\n4 5 6\n");
  admin({"import", (dir / "m.txt").string(), "--format", "matrix", "--name", "m2"});
  const Case cases[] = {
      {{"-spectrum", "ge1", "ge2"}, "ge1        110.00\nge2         55.00\n", 0},
      {{"-limit", "102", "101", "-spectrum", "ge1"}, "ge1         70.00\n", 0},
      // Limits outside the spectrum move silently to its ends.
      {{"-limit", "0", "200", "-spectrum", "ge1"}, "ge1        110.00\n", 0},
      {{"-limit", "103", "500", "-spectrum", "ge1"}, "ge1         30.00\n", 0},
      {{"-limit", "500", "600", "-spectrum", "ge1"}, "ge1        110.00\n", 0},
      {{"-limit", "-1", "101", "-spectrum", "ge1"}, "ge1         30.00\n", 0},
      {{"-limit", "3", "5", "-spectrum", "ge1", "ge2"},
       "ge1        110.00\nge2         15.00\n",
       0},
      {{"-spectrum", "m2", "ge2"}, "m2 not a 1d spectrum\nge2         55.00\n", 0},
      // Every argument after the first name is a name, even one that looks like an option.
      {{"-spectrum", "ge2", "-limit"}, "ge2         55.00\n", -1},
      {{}, "missing or invalid SPECTRUM argument\n" + kUsage, 8},
      {{"ge1"}, "missing or invalid SPECTRUM argument\n" + kUsage, 8},
      {{"-spectrum"}, "missing or invalid SPECTRUM argument\n" + kUsage, 8},
      {{"-spectrum", ""}, "missing or invalid SPECTRUM argument\n" + kUsage, 8},
      {{"-Spectrum", "ge1"}, "missing or invalid SPECTRUM argument\n" + kUsage, 8},
      {{"-limit", "100", "-spectrum", "ge1"}, "invalid LIMIT argument\n" + kUsage, 8},
      {{"-limit", "1x", "5", "-spectrum", "ge1"}, "invalid LIMIT argument\n" + kUsage, 8},
      {{"-limit", "1", "5x", "-spectrum", "ge1"}, "invalid LIMIT argument\n" + kUsage, 8},
      // A limit value is taken into 8 characters: 10000000000 is read as 10000000.
      {{"-limit", "10000000000", "101", "-spectrum", "ge1"}, "ge1        100.00\n", 0},
  };
  for (const auto& c : cases) {
    const RunResult r = chansum(c.args);
    if (c.status >= 0) {
      EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    } else {
      // The store's own text for an unknown name follows the name.
      EXPECT_EQ(r.status, 0);
      const auto out = testsupport::lines(r.out);
      ASSERT_EQ(out.size(), 2u) << r.out;
      EXPECT_EQ(out[0] + "\n", c.out);
      EXPECT_GT(out[1].size(), std::string("-limit ").size()) << out[1];
      EXPECT_EQ(out[1].substr(0, 7), "-limit ");
    }
  }
}

TEST_F(Chansum, UnknownNameGetsTheStoreTextAndTheRunGoesOn) {
  counts("ge1", 100, {10, 20, 50, 20, 10});
  const RunResult r = chansum({"-spectrum", "nosuch", "ge1"});
  EXPECT_EQ(r.status, 0);
  const auto out = testsupport::lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0].substr(0, 7), "nosuch ");
  EXPECT_GT(out[0].size(), 7u);
  EXPECT_EQ(out[1], "ge1        110.00");
}

TEST_F(Chansum, SpectrumWithoutChannelsSumsToZero) {
  FILE_STORE_ONLY();
  counts("ge1", 100, {10, 20, 50, 20, 10});
  // The admin tool makes no spectrum without channels; the store client can.
  ASSERT_EQ(setenv("SPECSTORE", env.env.at("SPECSTORE").c_str(), 1), 0);
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  store::Ident id;
  store::sdef(id, 0, 0, 0, 0, 0, "empty", 5, status);
  ASSERT_EQ(status, 0);
  store::sweep();
  const RunResult r = chansum({"-spectrum", "empty", "ge1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "empty          0.00\nge1        110.00\n");
}

TEST_F(Chansum, NoStoreIsAConnectionFailureWithoutUsageLine) {
  testsupport::TempDir empty;
  const RunResult r = testsupport::run({testsupport::program("chansum"), "-spectrum", "ge1"},
                                       testsupport::store_env(empty));
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "can't connect to experiment\n");
}

// Sum of the exported counts from index from, count of them.
double part(const std::vector<int64_t>& c, size_t from, size_t count) {
  double s = 0.0;
  for (size_t i = from; i < from + count && i < c.size(); ++i) s += static_cast<double>(c[i]);
  return s;
}

TEST_F(Chansum, TheChannel65535Boundary) {
  admin({"synth", "wide", "--channels", "100000", "--background", "7", "--seed", "1"});
  admin({"synth", "high", "--channels", "70000", "--first", "70000", "--background", "7", "--seed",
         "2"});
  admin({"synth", "low", "--channels", "70000", "--first", "-100", "--background", "7", "--seed",
         "3"});
  const auto wide = exported("wide");
  const auto low = exported("low");
  ASSERT_EQ(wide.size(), 100000u);
  ASSERT_EQ(low.size(), 70000u);
  using spectools::render_f;
  const Case cases[] = {
      // More than 65536 channels: the range ends at channel 65535.
      {{"-spectrum", "wide"}, "wide " + render_f(part(wide, 0, 65536), 13, 2) + "\n", 0},
      // A range above channel 65535 that holds at most 65536 channels is summed in full.
      {{"-limit", "70000", "80000", "-spectrum", "wide"},
       "wide " + render_f(part(wide, 70000, 10001), 13, 2) + "\n",
       0},
      {{"-limit", "34464", "99999", "-spectrum", "wide"},
       "wide " + render_f(part(wide, 34464, 65536), 13, 2) + "\n",
       0},
      // A range starting below channel 0 runs to channel 65535 in full.
      {{"-spectrum", "low"}, "low " + render_f(part(low, 0, 65636), 13, 2) + "\n", 0},
      // The 65535 rule leaves nothing of a spectrum that starts above it.
      {{"-spectrum", "high", "wide"},
       "high no channels to sum below 65536\nwide " + render_f(part(wide, 0, 65536), 13, 2) + "\n",
       0},
  };
  for (const auto& c : cases) {
    const RunResult r = chansum(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }
}

}  // namespace
