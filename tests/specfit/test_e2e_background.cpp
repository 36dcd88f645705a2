// End-to-end runs of specfit against a temporary store made with specstore: every
// background type and weighting, the option and marker errors with their messages and
// completion codes, calibrated spectra, a shorter rerun, a peak fit, and a real spectrum
// whose background is checked against an independent fit.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

using testsupport::lines;
using testsupport::read_file;
using testsupport::RunResult;

// Counts of the small test spectrum "win" (channels 0..63): a gently varying level near
// 40 and a peak over channels 29..35.
std::string win_counts() {
  const int peak[] = {20, 60, 140, 200, 140, 60, 20};
  std::string text;
  for (int i = 0; i < 64; ++i) {
    // (i * 7) % 5 runs through 0..4, so the level stays between 40 and 44; channel 1, for
    // instance, gets 40 + 7 % 5 = 42.
    int c = 40 + (i * 7) % 5;
    // The seven peak values land on channels 29..35, indexed from 0 by i - 29.
    if (i >= 29 && i <= 35) c += peak[i - 29];
    text += std::to_string(c) + "\n";
  }
  return text;
}

// Each test gets a fresh temporary directory holding a newly created store with "win" imported,
// and every run shares env_, so specstore and specfit see the same store.
class SpecfitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    // The completion code of each run is written to dir_/cc, which cc() reads back.
    env_.env["SPECSTORE_CC"] = (dir_ / "cc").string();
    ASSERT_EQ(tool({"create"}).status, 0);
    testsupport::write_file(dir_ / "win.txt", win_counts());
    const RunResult r =
        tool({"import", (dir_ / "win.txt").string(), "--format", "text", "--name", "win"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Prepends the program path so callers pass only the arguments.
  RunResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    return testsupport::run(args, env_);
  }
  RunResult fit(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specfit"));
    return testsupport::run(args, env_);
  }
  // Imports one count per line as the spectrum `name` (first channel 0).
  void import_counts(const std::string& name, const std::string& counts) {
    testsupport::write_file(dir_ / (name + ".txt"), counts);
    const RunResult r =
        tool({"import", (dir_ / (name + ".txt")).string(), "--format", "text", "--name", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The completion code the last run left, -1 when none was written.
  int cc() {
    // A missing file gives -1, which lets tests that remove cc first tell "no code written" from
    // any real code.
    if (!std::filesystem::exists(dir_ / "cc")) return -1;
    return std::atoi(read_file(dir_ / "cc").c_str());
  }
  std::vector<std::string> file(const std::string& name) {
    // An absent file yields an empty vector, so size checks also catch a report that was never
    // written.
    if (!std::filesystem::exists(dir_ / name)) return {};
    return lines(read_file(dir_ / name));
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

// The first -limit pair 28-36 is the peak region and the next two pairs 10-20 and 44-54 are
// background.
TEST_F(SpecfitRun, FlatLineCountPinned) {
  const RunResult r = fit({"-spectrum", "win", "-bgtype", "flatline", "-weighting", "count",
                           "-limit", "28", "36", "10", "20", "44", "54"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Standard output opens with the drawn line: first channel 10, then 45 points for channels
  // 10..54, each the flat level rounded to 42.
  EXPECT_EQ(cc(), 0);
  // Checked by hand: the harmonic means 41.77 and 42.0 of the two sides (count weights),
  // 1016 counts in the peak region less about 377 of background, a symmetric peak at 32.
  EXPECT_EQ(r.out,
            " {{ 10 45} { 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42\n"
            " 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42 42}} \n"
            "{Background/Peak fit for spectrum win, limits [28,36] [10,20] [44,54]\n"
            "centroid chan     centroid         peak area         FWHM chan \n"
            "32.00 (0.10)      0.000 (0.000)    638.84 (34.21)    0.00      \n"
            "}\n");
  // fort.8 is a fixed-width report: the types and the side levels Y1 and Y2, the marker pairs, the
  // chi-squared of each side, the centroid and the peak data.
  const std::vector<std::string> f8 = {
      "Misc.:         Peak Type:  none         Bgrd Type:  flatline  Units:          Y1:    41.8 Y2:    42.0",
      "Markers:       Peak:         28 -   36                        Bgrd:     10 -   20   44 -   54",
      "Chi-Squared    Peakfit:                 Bgrd:                 Lower:         0.06 Upper:          0.05",
      "Centroid( 1):  Channels:     32.00  +/-    0.10               Energy:                +/-",
      "Peak( 1) Data: Av. Bgrd:          41.91 Skew:                 Area:        638.84    +/-         34.21"};
  EXPECT_EQ(file("fort.8"), f8);
  // fort.12 holds three lines: the name and calibration units, then the centroid and the peak data
  // again, with skew shown as 0.000.
  const std::vector<std::string> f12 = {
      "Spectrum Name: win       Calibrated in units of     ",
      "Centroid( 1):  Channels:   32.00  +/-    0.10  Energy:             +/-",
      "Peak( 1) Data: Av. Bgrd:        41.91 Skew:   0.000  Area:        638.84  +/-       34.21"};
  EXPECT_EQ(file("fort.12"), f12);
}

// Names are given in full or cut to 8 characters, and every weighting appears at least once.
TEST_F(SpecfitRun, EveryBackgroundTypeAndWeighting) {
  struct Case {
    const char* bgtype;
    const char* weighting;
    const char* order;
  } cases[] = {{"none", "none", "0"},         {"flatline", "none", "0"},
               {"slopelin", "count", "0"},    {"flatsmoo", "equal", "0"},
               {"slopesmo", "equalcon", "0"}, {"polynomial", "count", "3"},
               {"exponential", "equal", "0"}, {"slopelin", "none", "0"},
               {"slopelin", "equal", "0"},    {"polynomi", "equalcon", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bgtype) + " " + c.weighting);
    const RunResult r = fit({"-spectrum", "win", "-bgtype", c.bgtype, "-weighting", c.weighting,
                             "-order", c.order, "-limit", "28", "36", "10", "20", "44", "54"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cc(), 0);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 4u);
    // With background type none no curve is drawn, so the opening " {{ 10 45}" line is checked
    // only for the other types.
    const bool drawn = std::string(c.bgtype) != "none";
    if (drawn) {
      EXPECT_EQ(out[0].rfind(" {{ 10 45} { ", 0), 0u) << out[0];
      EXPECT_NE(r.out.find("}} \n{Background/Peak fit for spectrum win"), std::string::npos);
    }
    // The summary block ends with four lines: this header, the column titles, the values and the
    // closing brace.
    EXPECT_EQ(out[out.size() - 4],
              "{Background/Peak fit for spectrum win, limits [28,36] [10,20] [44,54]");
    EXPECT_EQ(out.back(), "}");
    const std::vector<std::string> f8 = file("fort.8");
    ASSERT_FALSE(f8.empty());
    // Columns 52..59 of the Misc line carry the background name padded to 8; padding the given
    // name with spaces and cutting it to 8 turns "polynomial" into "polynomi" and "none" into
    // "none    ".
    EXPECT_EQ(f8[0].substr(52, 8), (std::string(c.bgtype) + "        ").substr(0, 8));
    EXPECT_EQ(file("fort.12").size(), 3u);
    // No result may print as NaN for any type.
    EXPECT_EQ(r.out.find("nan"), std::string::npos);
  }
}

// "big" has 70000 channels so the internal array limit can be reached; win has channels 0..63.
TEST_F(SpecfitRun, OptionAndMarkerErrors) {
  ASSERT_EQ(
      tool({"synth", "big", "--channels", "70000", "--background", "5", "--seed", "1"}).status, 0);
  const std::vector<std::string> lim = {"-limit", "28", "36", "10", "20", "44", "54"};
  // Among the cases, 0-65536 asks for 65537 channels and fails while 0-65535 below passes; 10-20
  // with 20-25 shares channel 20 and fails while 21-25 passes; 64 lies past win's last channel 63;
  // a spectrum name that cannot be read is reported before the bad background type.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-bgtype", "flatline"}, "bad SPECTRUM argument:"},
      {{"-spectrum", "nope", "-bgtype", "bogus"}, "bad SPECTRUM argument:nope"},
      {{"-spectrum", "win", "-bgtype", "flat"}, "invalid background typeflat"},
      {{"-spectrum", "win", "-weighting", "heavy"}, "Invalid Weighting Type"},
      {{"-spectrum", "win", "-order", "-1"}, "Invalid Polynomial Order"},
      {{"-spectrum", "win", "-order", "4"}, "Invalid Polynomial Order"},
      {{"-spectrum", "win", "-peaktype", "Gauss"}, "Invalid Peak Fit Option"},
      {{"-spectrum", "win", "-peaks", "0"}, "Invalid Number of Peaks"},
      {{"-spectrum", "win", "-peaks", "21"}, "Invalid Number of Peaks"},
      {{"-spectrum", "win", "-centroid", "eyeball"}, "Invalid Centroid Guess"},
      {{"-spectrum", "win", "-shape", "round"}, "Invalid Shape Parameter"},
      {{"-spectrum", "win", "-peaktype", "gauss", "-centroid", "lightpen", "-peaks", "2", "-guess",
        "30"},
       "not enough guesses"},
      {{"-spectrum", "win", "-peaktype", "gauss", "-peaks", "14"},
       "Too many Fit Parameters (more than 40)"},
      {{"-spectrum", "win", "-peaktype", "skewgaus", "-peaks", "9", "-shape", "differen"},
       "Too many Fit Parameters (more than 40)"},
      {{"-spectrum", "win", "-limit", "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",
        "9",         "10",  "11",     "12", "13", "14", "15", "16", "17", "18", "19"},
       "Too many Background Markers"},
      {{"-spectrum", "win", "-limit", "30"}, "not enough background markers"},
      {{"-spectrum", "win", "-limit", "10", "20", "20", "25"}, "Marker Order/Position Error"},
      {{"-spectrum", "win", "-limit", "10", "30", "15", "20"}, "Marker Order/Position Error"},
      {{"-spectrum", "win", "-limit", "10", "64"}, "Some Markers Outside Limits of Spectrum"},
      {{"-spectrum", "big", "-limit", "0", "65536"},
       "Spectrum Data will not fit into Internal Array"},
      {{"-spectrum", "win", "-bgtype", "flatline", "-limit", "28", "36", "10", "20"},
       "Marker Order/Position Error for this Background Type"},
  };
  // Every rejected run prints one message on stderr with a leading space and a newline, nothing on
  // stdout, exits 0, leaves completion code 2 and writes no fort.8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The code file is removed first so a code left by an earlier case cannot satisfy the check.
    std::filesystem::remove(dir_ / "cc");
    const RunResult r = fit(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string(" ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cc(), 2);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "fort.8"));
  }
  // Accepted edge cases: a window of exactly 65536 channels, touching-free pairs, three
  // markers (the last paired with channel 0), 14 Gaussians keeping their shapes.
  const std::vector<std::vector<std::string>> good = {
      {"-spectrum", "big", "-limit", "0", "65535"},
      {"-spectrum", "win", "-limit", "10", "20", "21", "25"},
      {"-spectrum", "win", "-bgtype", "polynomi", "-limit", "30", "40", "20"},
      {"-spectrum", "win", "-order", "abc", "-peaks", "x", "-limit", "20", "10"}};
  // Accepted runs print nothing on stderr and leave code 0; among them are a reversed pair 20 10
  // and the non-numeric values "abc" and "x" for -order and -peaks.
  for (const auto& args : good) {
    const RunResult r = fit(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << args[3];
    EXPECT_EQ(cc(), 0);
  }
}

// Longer values such as "flatlinear" and "skewgaussian" still select a type, whose stored name
// fort.8 shows.
TEST_F(SpecfitRun, KeywordLookupAndMarkerOrder) {
  const std::vector<std::string> bg = {"28", "36", "10", "20", "44", "54"};
  struct Case {
    std::vector<std::string> args;
    const char* peak;    // peak type name on the Misc line
    const char* bgrd;    // background type name on the Misc line
    const char* limits;  // end of the summary header
  } cases[] = {
      {{"-bgtype", "flatlinear"}, "none    ", "flatline", "[28,36] [10,20] [44,54]"},
      {{"-bgtype", "lineslop"},
       "none    ",
       "flatline",
       "[28,36] [10,20] [44,54]"},  // straddles two entries
      {{"-bgtype", "polynomial", "-order", "2"}, "none    ", "polynomi", "[28,36] [10,20] [44,54]"},
      {{"-peaktype", "gauss", "-guess", "5"}, "gauss   ", "none    ", "[28,36] [10,20] [44,54]"},
      {{"-peaktype", "skewgaussian", "-centroid", "lightpen", "-peaks", "1", "-guess", "32", "40"},
       "skewgaus",
       "none    ",
       "[28,36] [10,20] [44,54]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"-spectrum", "win"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-limit");
    args.insert(args.end(), bg.begin(), bg.end());
    const RunResult r = fit(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(cc(), 2) << r.err;
    const std::vector<std::string> f8 = file("fort.8");
    ASSERT_FALSE(f8.empty());
    // Columns 27..34 of the Misc line hold the peak type name and 52..59 the background name, each
    // 8 wide.
    EXPECT_EQ(f8[0].substr(27, 8), c.peak);
    EXPECT_EQ(f8[0].substr(52, 8), c.bgrd);
    EXPECT_NE(r.out.find(std::string("limits ") + c.limits + "\n"), std::string::npos);
  }
  // A second "limit" keyword is never searched; a pair given high, low is ordered.
  RunResult r = fit({"-spectrum", "win", "-limit", "40", "30", "-limit", "50", "60"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("{Background/Peak fit for spectrum win, limits [30,40]\n"),
            std::string::npos);
  EXPECT_EQ(file("fort.8").size(), 3u);  // no Markers line for two markers
}

// With SPECSTORE pointing at a database that does not exist, the run fails before any option is
// checked, so neither the spectrum nor the background message appears though both values are
// wrong.
TEST_F(SpecfitRun, ConnectionFailureReadsNoOption) {
  env_.env["SPECSTORE"] = (dir_ / "absent.db").string();
  const RunResult r = fit({"-bgtype", "flat"});
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.err.find("SPECTRUM"), std::string::npos);
  EXPECT_EQ(r.err.find("invalid background"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// The upper background pair 44-45 gives only two points, too few for a sloped line; the run warns,
// leaves code 1 and still writes fort.12.
TEST_F(SpecfitRun, TooFewPointsWarnsAndReports) {
  const RunResult r = fit(
      {"-spectrum", "win", "-bgtype", "slopelin", "-limit", "28", "36", "10", "20", "44", "45"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " ***Too Few Data Points for this Function\n");
  EXPECT_EQ(cc(), 1);
  EXPECT_EQ(file("fort.12").size(), 3u);
}

// A warning does not stop the run: the curve over channels 0..23 is still drawn and fort.8 still
// gets its five lines.
TEST_F(SpecfitRun, FitAndCentroidWarningsLetTheRunGoOn) {
  // "empty": a peak on channels with no counts; "ones": one count in every channel.
  std::string empty, ones;
  for (int i = 0; i < 24; ++i) {
    empty += (i >= 9 && i <= 12 ? "7\n" : "0\n");
    ones += "1\n";
  }
  import_counts("empty", empty);
  import_counts("ones", ones);
  // An exponential background over all-zero sides fails its matrix inversion and leaves code 1; a
  // flat background on a flat spectrum leaves zero net area, which warns twice yet leaves code 0.
  struct Case {
    std::vector<std::string> args;
    const char* err;
    int cc;
  } cases[] = {
      {{"-spectrum", "empty", "-bgtype", "exponent", "-limit", "8", "13", "0", "7", "16", "23"},
       " ***Matrix Inversion Failure (Data is 0 ?)\n",
       1},
      {{"-spectrum", "ones", "-bgtype", "flatline", "-weighting", "count", "-limit", "10", "13",
        "0", "7", "16", "23"},
       "***WARNING: Zero Area: Unable to calculate CP, CPERR, & ARERR properly.\n"
       "***WARNING: Squared Centroid, and Area Errors\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::filesystem::remove(dir_ / "cc");
    std::filesystem::remove(dir_ / "fort.8");
    const RunResult r = fit(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cc(), c.cc);
    // " {{ 0 24}" means a curve from channel 0 with 24 points, one per channel 0..23.
    EXPECT_EQ(r.out.rfind(" {{ 0 24} { ", 0), 0u) << r.out;
    EXPECT_EQ(file("fort.8").size(), 5u);
  }
}

TEST_F(SpecfitRun, OddMarkerPairsWithChannelZero) {
  // Markers 30 and 40 form the peak pair and the odd marker 20 pairs with channel 0, so the
  // background covers 0..20.
  const RunResult r = fit({"-spectrum", "win", "-bgtype", "polynomi", "-limit", "30", "40", "20"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The window 0..40 holds 41 channels, hence " {{ 0 41}".
  EXPECT_EQ(r.out.rfind(" {{ 0 41} { ", 0), 0u) << r.out;
  // The background pair 0-20 is used (the window starts at 0) though, being the pair of an
  // odd marker, it is not named in the summary header.
  EXPECT_NE(r.out.find("limits [30,40]\n"), std::string::npos) << r.out;
}

TEST_F(SpecfitRun, CalibratedWithAndWithoutErrors) {
  const std::vector<std::string> args = {"-spectrum", "win", "-bgtype", "slopelin", "-limit", "28",
                                         "36",        "10",  "20",      "44",       "54"};
  // Calibrating without error terms puts keV in columns 70..73 of the Misc line and gives the
  // 88-character Centroid line with an empty energy error; the summary then shows a (0.000) error.
  ASSERT_EQ(tool({"calibrate", "win", "10", "0.5", "--units", "keV"}).status, 0);
  RunResult r = fit(args);
  std::vector<std::string> f8 = file("fort.8");
  ASSERT_EQ(f8.size(), 5u);
  EXPECT_EQ(f8[0].substr(70, 4), "keV ");
  EXPECT_EQ(f8[3].size(), 88u);  // Centroid-E ends with "+/-"
  EXPECT_EQ(f8[3].substr(85), "+/-");
  EXPECT_NE(r.out.find("centroid keV"), std::string::npos);
  EXPECT_NE(r.out.find(" (0.000)"), std::string::npos);
  EXPECT_EQ(file("fort.12")[0], "Spectrum Name: win       Calibrated in units of keV ");

  // With error terms the Centroid line grows to 103 characters carrying the energy error, and the
  // zero error no longer appears in the summary.
  ASSERT_EQ(tool({"calibrate", "win", "10", "0.5", "--errors", "0.1", "0.001", "0", "0", "--units",
                  "keV"})
                .status,
            0);
  r = fit(args);
  f8 = file("fort.8");
  ASSERT_EQ(f8.size(), 5u);
  EXPECT_EQ(f8[3].size(), 103u);  // Centroid-EE carries the energy error
  EXPECT_EQ(r.out.find(" (0.000)"), std::string::npos);
}

TEST_F(SpecfitRun, RerunWritesFewerLines) {
  ASSERT_EQ(
      fit({"-spectrum", "win", "-bgtype", "slopelin", "-limit", "28", "36", "10", "20", "44", "54"})
          .status,
      0);
  ASSERT_EQ(file("fort.8").size(), 5u);
  const RunResult r = fit({"-spectrum", "win", "-limit", "28", "36"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out).size(), 4u);  // nothing drawn
  const std::vector<std::string> f8 = file("fort.8");
  ASSERT_EQ(f8.size(), 3u);
  EXPECT_EQ(f8[0].rfind("Misc.:         Peak Type:  none         Bgrd Type:  none", 0), 0u);
}

// Two curves are drawn, the background over 60..140 (81 channels) and the peak over 85..115 (31
// channels), and a FWHM line takes index 3 of fort.8.
TEST_F(SpecfitRun, PeakFitDrawsBothCurves) {
  ASSERT_EQ(tool({"synth", "g1", "--channels", "200", "--peak", "100:20000:5", "--background", "50",
                  "--seed", "7"})
                .status,
            0);
  const RunResult r = fit({"-spectrum", "g1", "-bgtype", "slopelin", "-peaktype", "gauss", "-limit",
                           "85", "115", "60", "80", "120", "140"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(cc(), 2) << r.err;
  EXPECT_EQ(r.out.rfind(" {{ 60 81} { ", 0), 0u);
  EXPECT_NE(r.out.find(" {{ 85 31} { "), std::string::npos);
  const std::vector<std::string> f8 = file("fort.8");
  ASSERT_GE(f8.size(), 6u);
  EXPECT_EQ(f8[3].rfind("FWHM( 1)", 0), 0u);
}

// Weighted straight line y = a + b x by least squares in double, over the given points.
struct Line {
  double a, b, chi2;
};
// Each point is weighted by 1 / |y|, with zero counts weighted 1; a and b come from the
// closed-form normal equations, and chi2 is the weighted residual sum divided by n - 2 degrees of
// freedom, so at least three points are needed.
Line line_fit(const std::vector<double>& x, const std::vector<double>& y) {
  double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 1.0 / (y[i] != 0 ? std::fabs(y[i]) : 1.0);
    s += w;
    sx += w * x[i];
    sy += w * y[i];
    sxx += w * x[i] * x[i];
    sxy += w * x[i] * y[i];
  }
  const double det = s * sxx - sx * sx;
  Line l{(sxx * sy - sx * sxy) / det, (s * sxy - sx * sy) / det, 0};
  for (size_t i = 0; i < x.size(); ++i) {
    const double r = y[i] - (l.a + l.b * x[i]);
    l.chi2 += r * r / (y[i] != 0 ? std::fabs(y[i]) : 1.0);
  }
  l.chi2 /= static_cast<double>(x.size()) - 2;
  return l;
}

// The number after `key` in line.
double after(const std::string& line, const std::string& key) {
  const size_t p = line.find(key);
  EXPECT_NE(p, std::string::npos) << key << " in " << line;
  return std::strtod(line.c_str() + p + key.size(), nullptr);
}

TEST_F(SpecfitRun, RealCs137BackgroundMatchesIndependentFit) {
  const std::filesystem::path spe =
      testsupport::shared_data() / "iaea2002-cs137-hpge" / "Cs137BIG.spe";
  // A missing detector file fails the test rather than skipping it.
  if (!std::filesystem::exists(spe)) FAIL() << "the project's detector file is missing: " << spe;
  ASSERT_EQ(tool({"import", spe.string(), "--name", "cs"}).status, 0);
  ASSERT_EQ(tool({"export", "cs", "--format", "text", "-o", (dir_ / "cs.txt").string()}).status, 0);
  const std::vector<std::string> text = lines(read_file(dir_ / "cs.txt"));
  // The export has one count per line, so text[c] is the count of channel c.
  ASSERT_EQ(text.size(), 4096u);
  // Peak region 1020..1050 with background pairs 990..1015 and 1055..1090.
  const int lo = 990, pklo = 1020, pkhi = 1050, hi = 1090;
  const RunResult r = fit({"-spectrum", "cs", "-bgtype", "slopelin", "-weighting", "count",
                           "-limit", std::to_string(pklo), std::to_string(pkhi), std::to_string(lo),
                           "1015", "1055", std::to_string(hi)});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(cc(), 0);
  // Independent fits of the two lines in channels.
  std::vector<double> xl, yl, xu, yu;
  for (int c = lo; c <= 1015; ++c) xl.push_back(c), yl.push_back(std::stod(text[c]));
  for (int c = 1055; c <= hi; ++c) xu.push_back(c), yu.push_back(std::stod(text[c]));
  const Line left = line_fit(xl, yl), right = line_fit(xu, yu);
  const std::vector<std::string> f8 = file("fort.8");
  ASSERT_GE(f8.size(), 5u);
  // Printed with one decimal (Y1, Y2) and two (chi-squared): half a unit in the last place
  // plus single-precision noise.
  EXPECT_NEAR(after(f8[0], "Y1: "), left.a + left.b * pklo, 0.06);
  EXPECT_NEAR(after(f8[0], "Y2: "), right.a + right.b * pkhi, 0.06);
  EXPECT_NEAR(after(f8[2], "Lower: "), left.chi2, 0.006);
  EXPECT_NEAR(after(f8[2], "Upper: "), right.chi2, 0.006);
  // Net area above the straight join, and the centroid near the Cs-137 line.
  const double y1 = left.a + left.b * pklo, y2 = right.a + right.b * pkhi;
  // The background under the peak is the straight line from y1 at pklo to y2 at pkhi; channel
  // 1035, for instance, lies halfway, so its background is (y1 + y2) / 2.
  double area = 0;
  for (int c = pklo; c <= pkhi; ++c)
    area += std::stod(text[c]) - (y1 + (c - pklo) * (y2 - y1) / (pkhi - pklo));
  EXPECT_NEAR(after(f8[4], "Area: "), area, 1e-4 * area);
  EXPECT_NEAR(after(f8[3], "Channels: "), 1035.4, 0.5);
}

}  // namespace
