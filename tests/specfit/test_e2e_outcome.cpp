// How a run of the built specfit ends, told three ways: the completion code left in
// SPECSTORE_CC, the exit status, and the fit record's completion, peak-fit error code and
// `ok`. One table of runs on a temporary store: a clean fit, a fit that warned (code 0,
// not ok), a centroid that warned (code 0, not ok), a fit whose results are not numbers
// (code 1), the spectrum names that are no
// spectrum (empty, blank, longer than a name may be), and a compact report that cannot be
// created after a warned fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::program;

// 80 bytes: the longest name the store holds.
const std::string kLongest(80, 'n');

class Outcome : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    env_ = testsupport::store_env(*dir_);
    auto ok = [](const std::vector<std::string>& argv) {
      const auto r = testsupport::run(argv, env_);
      ASSERT_EQ(r.status, 0) << argv[1] << ": " << r.err;
    };
    ok({program("specstore"), "create"});
    // A doublet on a sloping continuum; an empty spectrum (a peak fit of nothing cannot
    // invert its curvature and leaves not-a-number errors); a spectrum whose name takes
    // all 80 bytes.
    ok({program("specstore"), "synth", "ge1", "--channels", "1200", "--peak", "1000.4:20000:4.5",
        "--peak", "1012:8000:4.5", "--background", "200:-0.03", "--seed", "7"});
    ok({program("specstore"), "synth", "zero", "--channels", "200", "--background", "0"});
    ok({program("specstore"), "synth", kLongest, "--channels", "200", "--background", "50",
        "--seed", "1"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  struct Ran {
    testsupport::RunResult result;
    std::string cc, fort8;
    json record;
  };

  // Runs specfit with `args` and a record in a fresh subfolder; with `compact_blocked`, a
  // folder named fort.12 stands where the compact report would be created.
  static Ran fit(const std::string& sub, std::vector<std::string> args,
                 bool compact_blocked = false) {
    const fs::path here = dir_->path() / sub;
    fs::create_directory(here);
    if (compact_blocked) fs::create_directory(here / "fort.12");  // cannot be created as a file
    testsupport::RunOptions o = env_;
    o.cwd = here.string();
    o.env["SPECSTORE_CC"] = (here / "cc").string();
    args.insert(args.begin(), program("specfit"));
    args.insert(args.end(), {"-json", "fit.json"});
    Ran r;
    r.result = testsupport::run(args, o);
    auto slurp = [&](const char* name) {
      return fs::is_regular_file(here / name) ? testsupport::read_file(here / name)
                                              : std::string("(absent)");
    };
    r.cc = slurp("cc");
    r.fort8 = slurp("fort.8");
    r.record = json::parse(slurp("fit.json"));
    return r;
  }

  static testsupport::TempDir* dir_;
  static testsupport::RunOptions env_;
};

testsupport::TempDir* Outcome::dir_ = nullptr;
testsupport::RunOptions Outcome::env_;

const std::vector<std::string> kDoublet = {
    "-spectrum", "ge1",   "-bgtype", "slopelin", "-weighting", "count",
    "-peaktype", "gauss", "-peaks",  "2",        "-limit",     "985",
    "1025",      "950",   "975",     "1035",     "1060"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST_F(Outcome, CompletionCodeExitStatusAndRecordOfEachKindOfRun) {
  struct Case {
    const char* tag;
    std::vector<std::string> args;
    int status;       // exit status
    const char* cc;   // completion code file
    std::string err;  // standard error, exactly
    json completion;  // the record's completion
    json fit_code;    // peak_fit.error_code, or null when there is no peak fit
    bool ok;
  };
  const std::string warnings_zero =
      "***WARNING: Zero Area: Unable to calculate CP, CPERR, & ARERR properly.\n"
      "***WARNING: Squared Centroid, and Area Errors\n";
  const Case cases[] = {
      {"clean", with(kDoublet, {"-engine", "chisq"}), 0, "0\n", "",
       json::parse(R"({"code": 0, "failure": null})"), 0, true},
      // The historical engine stops with "Unable to improve Chi-Squared": the code stays
      // 0, the record is not ok.
      {"warned", kDoublet, 0, "0\n", "", json::parse(R"({"code": 0, "failure": null})"), 5, false},
      // The centroid of nothing warns on standard error and leaves code 0.
      {"warned-centroid",
       {"-spectrum", "zero", "-limit", "50", "80"},
       0,
       "0\n",
       warnings_zero,
       json::parse(R"({"code": 0, "failure": null})"),
       nullptr,
       false},
      {"not-a-number",
       {"-spectrum", "zero", "-peaktype", "gauss", "-limit", "50", "80"},
       0,
       "1\n",
       warnings_zero,
       json::parse(R"({"code": 1, "failure": null})"),
       6,
       false},
      {"empty-name",
       {"-spectrum", "", "-limit", "50", "80"},
       0,
       "2\n",
       " bad SPECTRUM argument:\n",
       json::parse(
           R"({"code": 2, "failure": {"stage": "options", "message": " bad SPECTRUM argument:"}})"),
       nullptr,
       false},
      {"blank-name",
       {"-spectrum", "   ", "-limit", "50", "80"},
       0,
       "2\n",
       " bad SPECTRUM argument:\n",
       json::parse(
           R"({"code": 2, "failure": {"stage": "options", "message": " bad SPECTRUM argument:"}})"),
       nullptr,
       false},
      // 81 bytes whose first 80 name a spectrum: refused, never fitted as that spectrum.
      // The message field holds 80 bytes, so the name shows cut.
      {"too-long-name",
       {"-spectrum", kLongest + "x", "-limit", "50", "80"},
       0,
       "2\n",
       " bad SPECTRUM argument:" + kLongest.substr(0, 58) + "\n",
       {{"code", 2},
        {"failure",
         {{"stage", "options"}, {"message", " bad SPECTRUM argument:" + kLongest.substr(0, 58)}}}},
       nullptr,
       false},
      // Past the lookup's 128-byte window, after blanks: still longer than a name may be.
      {"too-long-behind-blanks",
       {"-spectrum", kLongest + std::string(60, ' ') + "x", "-limit", "50", "80"},
       0,
       "2\n",
       " bad SPECTRUM argument:" + kLongest.substr(0, 58) + "\n",
       {{"code", 2},
        {"failure",
         {{"stage", "options"}, {"message", " bad SPECTRUM argument:" + kLongest.substr(0, 58)}}}},
       nullptr,
       false},
      {"longest-name",
       {"-spectrum", kLongest, "-bgtype", "polynomi", "-limit", "50", "80", "20", "40"},
       0,
       "0\n",
       "",
       json::parse(R"({"code": 0, "failure": null})"),
       nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const Ran r = fit(c.tag, c.args);
    EXPECT_EQ(r.result.status, c.status);
    EXPECT_EQ(r.cc, c.cc);
    EXPECT_EQ(r.result.err, c.err);
    EXPECT_EQ(r.record["completion"], c.completion);
    EXPECT_EQ(r.record["ok"], c.ok);
    if (c.fit_code.is_null()) {
      EXPECT_TRUE(r.record["peak_fit"].is_null());
    } else {
      EXPECT_EQ(r.record["peak_fit"]["error_code"], c.fit_code);
    }
    // A name that is no spectrum ends right after the look-up: no report, no spectrum.
    if (c.completion["code"] == 2) {
      EXPECT_EQ(r.fort8, "(absent)");
      EXPECT_EQ(r.result.out, "");
      EXPECT_TRUE(r.record["spectrum"]["id"].is_null());
    }
  }
}

// The words the option lookups pass over: listed in the record, which is then not ok,
// while everything the run prints and leaves is that of the run without those words.
TEST_F(Outcome, WordsTheParserPassedOverAreListedAndTheRunIsNotOk) {
  const std::vector<std::string> lim = {"-limit", "985", "1025", "950", "975", "1035", "1060"};
  const std::vector<std::string> base = with({"-spectrum", "ge1", "-weighting", "count",
                                              "-peaktype", "gauss", "-engine", "chisq"},
                                             lim);
  struct Case {
    const char* tag;
    std::vector<std::string> args;
    std::vector<std::string> same_as;  // the run that prints the same, without those words
    json ignored;
  };
  const Case cases[] = {
      {"all-used", base, base, json::array()},
      {"misspelt", with(with({"-bgtyp", "slopelin"}, base), {"-peak", "2"}), base,
       {"-bgtyp", "slopelin", "-peak", "2"}},
      // A value that is no integer leaves the option at its default.
      {"not-an-integer", with(base, {"-peaks", "two"}), base, {"-peaks", "two"}},
      // The first of a repeated keyword counts.
      {"repeated", with(base, {"-engine", "poisson"}), base, {"-engine", "poisson"}},
      // The markers end at the first word that is no integer; a guess beyond the peaks
      // and guesses of a computed centroid are not looked at.
      {"stray", with(with(base, {"10a", "-guess", "1000"}), {"extra"}), base,
       {"10a", "-guess", "1000", "extra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const Ran r = fit(c.tag, c.args);
    const Ran same = fit(std::string(c.tag) + "-same", c.same_as);
    EXPECT_EQ(r.record["ignored_words"], c.ignored);
    EXPECT_EQ(r.record["ok"], c.ignored.empty());
    EXPECT_EQ(r.record["completion"], same.record["completion"]);
    EXPECT_EQ(r.result.status, same.result.status);
    EXPECT_EQ(r.result.out, same.result.out);
    EXPECT_EQ(r.result.err, same.result.err);
    EXPECT_EQ(r.cc, same.cc);
    EXPECT_EQ(r.fort8, same.fort8);
  }
  // A run that ended before every option was looked up cannot tell.
  const Ran early = fit("early", {"-spectrum", "nosuch", "-bgtyp", "x", "-limit", "1", "2"});
  EXPECT_TRUE(early.record["ignored_words"].is_null());
  EXPECT_EQ(early.record["ok"], false);
}

TEST_F(Outcome, NonFiniteResultsAreReportedAsTheyAreWithTheWarningCode) {
  const Ran r =
      fit("nan-report", {"-spectrum", "zero", "-peaktype", "gauss", "-limit", "50", "80"});
  EXPECT_EQ(
      r.fort8,
      "Misc.:         Peak Type:  gauss        Bgrd Type:  none      Units:          Y1:     0.0 Y2:     0.0\n"
      "Chi-Squared    Peakfit:       0.00      Bgrd:                 Lower:              Upper:\n"
      "FWHM( 1) (C&E) Abs. (C):      5.27      (E):                  RMS (C):            (E):\n"
      "Centroid( 1):  Channels:       nan  +/-     nan               Energy:                +/-\n"
      "Peak( 1) Data: Av. Bgrd:           0.00 Skew:          0.000  Area:          0.00    +/-           nan\n"
      "***WARNING: Fit Unsuccessful: Failure in Matrix solution" +
          std::string(43, ' ') + "\n");
  EXPECT_EQ(r.record["peaks"][0]["centroid_channel"]["value_nonfinite"], "nan");
  EXPECT_EQ(r.record["peak_fit"]["warning"]["text"],
            "Fit Unsuccessful: Failure in Matrix solution");
}

TEST_F(Outcome, AnUncreatableCompactReportEndsTheRunBeforeTheWarningReachesTheDetailedOne) {
  const Ran plain = fit("warned-plain", kDoublet);
  const Ran blocked = fit("warned-blocked", kDoublet, true);
  // The detailed report of the blocked run is that of the plain run without its last
  // line, the warning.
  const std::string& full = plain.fort8;
  ASSERT_EQ(full.rfind("***WARNING: Unable to improve Chi-Squared",
                       full.rfind('\n', full.size() - 2) + 1),
            full.rfind('\n', full.size() - 2) + 1);
  EXPECT_EQ(blocked.fort8, full.substr(0, full.rfind('\n', full.size() - 2) + 1));
  EXPECT_NE(blocked.result.status, 0);
  EXPECT_NE(blocked.result.err.find("fort.12"), std::string::npos) << blocked.result.err;
  EXPECT_EQ(blocked.record["completion"]["failure"]["stage"], "report");
  EXPECT_EQ(blocked.record["ok"], false);
}

}  // namespace
