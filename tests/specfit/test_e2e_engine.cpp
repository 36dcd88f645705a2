// The "engine" option end to end: its default, its three values, a value longer than 8
// characters read by its first 8, and an unknown value failing like the other keyword
// options (one message on standard error, completion code 2, exit status 0, no report).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::read_file;
using testsupport::RunResult;

class EngineOption : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    env_.env["SPECSTORE_CC"] = (dir_ / "cc").string();
    ASSERT_EQ(testsupport::run({program("specstore"), "create"}, env_).status, 0);
    const RunResult r =
        testsupport::run({program("specstore"), "synth", "ge1", "--channels", "512", "--peak",
                          "250:5000:4", "--background", "20", "--seed", "7"},
                         env_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Outcome {
    RunResult result;
    std::string cc, fort8, fort12;
  };

  // A Gaussian fit of the synthetic peak with the given engine arguments appended.
  Outcome fit(const std::vector<std::string>& engine) {
    for (const char* f : {"cc", "fort.8", "fort.12"}) fs::remove(dir_ / f);
    std::vector<std::string> args = {
        program("specfit"), "-spectrum", "ge1", "-bgtype", "slopelin", "-peaktype", "gauss",
        "-limit",           "235",       "265", "200",     "225",      "275",       "300"};
    args.insert(args.end(), engine.begin(), engine.end());
    Outcome o;
    o.result = testsupport::run(args, env_);
    auto slurp = [&](const char* name) {
      return fs::exists(dir_ / name) ? read_file(dir_ / name) : std::string("(absent)");
    };
    o.cc = slurp("cc");
    o.fort8 = slurp("fort.8");
    o.fort12 = slurp("fort.12");
    return o;
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

TEST_F(EngineOption, ValuesSelectTheirEngineByTheFirstEightCharacters) {
  const Outcome absent = fit({});
  ASSERT_EQ(absent.result.status, 0);
  EXPECT_EQ(absent.result.err, "");
  EXPECT_EQ(absent.cc, "0\n");
  struct Case {
    const char* value;
    const char* same_as;  // the value whose run gives the same bytes ("" = no option)
  } cases[] = {
      {"classic", ""},        {"classic fit", ""},                // "classic "
      {"chisq", "chisq"},     {"chisq   weighted", "chisq"},      // "chisq   "
      {"poisson", "poisson"}, {"poisson likelihood", "poisson"},  // "poisson "
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome got = fit({"-engine", c.value});
    const Outcome want = *c.same_as ? fit({"-engine", c.same_as}) : absent;
    EXPECT_EQ(got.result.status, 0);
    EXPECT_EQ(got.result.err, "");
    EXPECT_EQ(got.cc, "0\n");
    EXPECT_EQ(got.result.out, want.result.out);
    EXPECT_EQ(got.fort8, want.fort8);
    EXPECT_EQ(got.fort12, want.fort12);
  }
  // The other engines do reach the fit: their reports differ from the historical one.
  EXPECT_NE(fit({"-engine", "chisq"}).fort8, absent.fort8);
  EXPECT_NE(fit({"-engine", "poisson"}).fort8, absent.fort8);
}

TEST_F(EngineOption, UnknownValueFailsWithCompletionCode2) {
  for (const char* value : {"chisquare", "poissonian", "classical", "Chisq", "gauss", ""}) {
    SCOPED_TRACE(std::string("[") + value + "]");
    const Outcome o = fit({"-engine", value});
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.result.err, " Invalid Fit Engine\n");
    EXPECT_EQ(o.result.out, "");
    EXPECT_EQ(o.cc, "2\n");
    EXPECT_EQ(o.fort8, "(absent)");
    EXPECT_EQ(o.fort12, "(absent)");
  }
}

}  // namespace

namespace {

// A skewed fit of the Cs-137 line of a real germanium spectrum, started as the driver
// starts it (width 10, skew and tail 0.1, every height at the largest net count): the
// sound engines keep every width positive and converge without a warning.
TEST(EngineOnRealData, SkewedFitOfTheCesiumLineConverges) {
  const fs::path file = testsupport::shared_data() / "iaea2002-cs137-hpge" / "Cs137BIG.spe";
  if (!fs::exists(file)) FAIL() << "the project's detector file is missing: " << file;
  testsupport::TempDir dir;
  testsupport::RunOptions env = testsupport::store_env(dir);
  env.env["SPECSTORE_CC"] = (dir / "cc").string();
  ASSERT_EQ(testsupport::run({program("specstore"), "create"}, env).status, 0);
  ASSERT_EQ(
      testsupport::run({program("specstore"), "import", file.string(), "--name", "cs"}, env).status,
      0);
  for (const char* engine : {"chisq", "poisson"}) {
    const RunResult r =
        testsupport::run({program("specfit"), "-spectrum", "cs", "-bgtype", "slopelin",
                          "-weighting", "count", "-peaktype", "skewgaus", "-engine", engine,
                          "-limit", "1025", "1046", "1000", "1020", "1050", "1070"},
                         env);
    ASSERT_EQ(r.status, 0) << engine;
    EXPECT_EQ(read_file(dir / "cc"), "0\n") << engine;
    const std::string fort8 = read_file(dir / "fort.8");
    EXPECT_EQ(fort8.find("WARNING"), std::string::npos) << engine << "\n" << fort8;
    EXPECT_NE(fort8.find("Channels:   1035.4"), std::string::npos) << engine << "\n" << fort8;
  }
}

}  // namespace
