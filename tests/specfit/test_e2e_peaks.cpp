// End-to-end peak fits: the built specfit on synthetic spectra made by specstore synth in a
// temporary store, and on real spectra of the project's data folder. The engine is
// judged on fidelity, so fits of noisy data are checked against the truth loosely
// (centroid within one FWHM, area within 30 %), and a few runs are pinned to the character.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

using testsupport::program;
using testsupport::RunResult;

// The values handed to specstore synth for one peak. Checks read centroid, area and fwhm. The
// real-spectrum cases give area 0, because their areas are never compared.
struct Truth {
  double centroid, area, fwhm;
  double tail = 0.0;  // fraction of the area in a low-side tail
};

// One row of the summary on standard output. The two error columns and the energy are read by
// summary but not kept.
struct Fitted {
  double centroid, area, fwhm;
};

// A temporary folder with its own store.
class Store {
 public:
  // Each Store owns its own temporary folder and store. SPECSTORE_CC points at dir/cc, so cc()
  // reads the completion code of whichever run finished last. env_ must be filled before the
  // create run, because run copies env_.
  Store() {
    env_ = testsupport::store_env(dir_);
    env_.env["SPECSTORE_CC"] = (dir_ / "cc").string();
    run_ok({program("specstore"), "create"});
  }
  // Each call starts from a copy of env_, so standard input given to one run never reaches a later
  // one.
  RunResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    testsupport::RunOptions o = env_;
    o.stdin_text = std::move(input);
    return testsupport::run(argv, o);
  }
  // A failed ASSERT_EQ here returns only from run_ok, and the calling test then goes on with its
  // remaining checks.
  void run_ok(std::vector<std::string> argv) {
    const RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  }
  // Puts the specfit program path in front of the arguments, so callers pass only the options.
  RunResult specfit(const std::vector<std::string>& args,
                    std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv{program("specfit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, std::move(input));
  }
  std::string cc() const { return testsupport::read_file(dir_ / "cc"); }
  std::string file(const std::string& name) const { return testsupport::read_file(dir_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  void write(const std::string& name, const std::string& text) {
    testsupport::write_file(dir_ / name, text);
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

// The per-peak lines of the summary on standard output.
std::vector<Fitted> summary(const std::string& out) {
  std::vector<Fitted> peaks;
  bool in = false;
  for (const std::string& line : testsupport::lines(out)) {
    // rfind with start position 0 is a starts-with test. Rows begin on the line after the
    // "centroid chan" header.
    if (line.rfind("centroid chan", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    // The closing brace of the summary ends the scan, so text after it is never parsed.
    if (line.rfind("}", 0) == 0) break;
    Fitted f{};
    double ce, e, ee, ae;
    // A row needs all seven numbers: centroid, (error), energy, (error), area, (error), FWHM. For
    // example, "1000.02 (0.02)    0.000 (0.000)    20113.81 (142.19)    6.11" gives centroid
    // 1000.02, area 20113.81 and fwhm 6.11. A shorter line is skipped silently.
    if (std::sscanf(line.c_str(), "%lf (%lf) %lf (%lf) %lf (%lf) %lf", &f.centroid, &ce, &e, &ee,
                    &f.area, &ae, &f.fwhm) == 7) {
      peaks.push_back(f);
    }
  }
  return peaks;
}

// The seed is fixed at 7, so each synth call makes the same counts and the pinned outputs below
// stay exact. For example, Truth{1000, 30000, 7, 0.2} becomes "--peak 1000:30000:7:0.2". The tail
// is appended only when it is nonzero.
std::vector<std::string> synth_args(const std::string& name, const std::vector<Truth>& truth,
                                    const std::string& background, int channels = 2048) {
  std::vector<std::string> a{
      program("specstore"), "synth",    name,     "--channels", std::to_string(channels),
      "--background",       background, "--seed", "7"};
  for (const Truth& t : truth) {
    a.push_back("--peak");
    std::ostringstream v;
    // ostringstream keeps its default six significant digits, so values with more digits reach
    // synth rounded.
    v << t.centroid << ":" << t.area << ":" << t.fwhm;
    if (t.tail != 0.0) v << ":" << t.tail;
    a.push_back(v.str());
  }
  return a;
}

// Every true peak has a fitted one within one FWHM, with an area within 30 %.
void expect_found(const std::vector<Fitted>& fitted, const std::vector<Truth>& truth) {
  // The size is asserted first, so the loop never indexes past fitted. Peaks are paired by
  // position, so the fit must list them in the same order as truth.
  ASSERT_EQ(fitted.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    // For truth 1000 with fwhm 6, any fitted centroid from 994 to 1006 passes. The area check
    // allows 30 % either way.
    EXPECT_LE(std::fabs(fitted[i].centroid - truth[i].centroid), truth[i].fwhm) << "peak " << i + 1;
    EXPECT_LE(std::fabs(fitted[i].area - truth[i].area), 0.3 * truth[i].area) << "peak " << i + 1;
  }
}

struct FitCase {
  const char* name;
  std::vector<Truth> truth;
  // These come after "-spectrum s", which FindsThePeaks puts first.
  std::vector<std::string> args;  // after -spectrum s
};

// Centroids step evenly. Areas cycle through 1.0, 1.1 and 1.2 times area by i % 3. For example,
// spaced(5, 1009, 20, 10000, 6) gives centroids 1009 to 1089 and areas 10000, 11000, 12000, 10000,
// 11000.
std::vector<Truth> spaced(int n, double first, double step, double area, double fwhm) {
  std::vector<Truth> t;
  for (int i = 0; i < n; ++i) t.push_back({first + step * i, area * (1.0 + 0.1 * (i % 3)), fwhm});
  return t;
}

class PeakFitSynth : public testing::TestWithParam<FitCase> {};

// Every case gets a fresh store with one spectrum on a flat background of 50 counts, so no case
// sees files left by another.
TEST_P(PeakFitSynth, FindsThePeaks) {
  const FitCase& c = GetParam();
  Store store;
  store.run_ok(synth_args("s", c.truth, "50"));
  std::vector<std::string> args{"-spectrum", "s"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = store.specfit(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The exit status and the completion code are checked separately, because a run can exit 0 and
  // still leave a nonzero code.
  EXPECT_EQ(store.cc(), "0\n") << r.err;
  expect_found(summary(r.out), c.truth);
}

// Each case's name becomes the test name suffix, so names must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(
    Synthetic, PeakFitSynth,
    testing::Values(FitCase{"OneGauss",
                            {{1000, 20000, 6}},
                            {"-bgtype", "slopelin", "-weighting", "count", "-peaktype", "gauss",
                             "-limit", "980", "1020", "940", "970", "1030", "1060"}},
                    FitCase{"TwoGauss",
                            {{997, 15000, 6}, {1015, 8000, 6}},
                            {"-bgtype", "flatline", "-peaktype", "gauss", "-peaks", "2", "-limit",
                             "980", "1035", "940", "970", "1045", "1075"}},
                    FitCase{"FiveGaussSame",
                            spaced(5, 1009, 20, 10000, 6),
                            {"-bgtype", "slopelin", "-peaktype", "gauss", "-peaks", "5", "-shape",
                             "same", "-limit", "990", "1109", "950", "980", "1120", "1150"}},
                    FitCase{"TwoSkewedGuessed",
                            {{1000, 30000, 7, 0.2}, {1030, 20000, 7, 0.2}},
                            {"-bgtype", "slopelin", "-peaktype", "skewgaus",  "-peaks",
                             "2",       "-shape",   "same",      "-centroid", "lightpen",
                             "-guess",  "998",      "1032",      "-limit",    "975",
                             "1060",    "930",      "965",       "1070",      "1100"}},
                    // 20 peaks at the fixed default width (W = 10: FWHM 5.27), 40 parameters.
                    FitCase{"TwentyKept",
                            spaced(20, 1025, 25, 8000, 5.27),
                            {"-bgtype", "slopelin", "-peaktype", "gauss", "-peaks", "20", "-shape",
                             "keep", "-limit", "1000", "1524", "960", "990", "1535", "1565"}}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// The whole standard output of a one-peak fit: the background and fit overlays and the
// summary, to the character.
TEST(PeakFitPinned, OneGaussWholeOutput) {
  // Pinned to the character: any change in the overlay layout, the summary format or the fitted
  // numbers fails this test.
  Store store;
  store.run_ok(synth_args("s", {{1000, 20000, 6}}, "50"));
  const RunResult r =
      store.specfit({"-spectrum", "s", "-bgtype", "slopelin", "-weighting", "count", "-peaktype",
                     "gauss", "-limit", "980", "1020", "940", "970", "1030", "1060"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"( {{ 940 121} { 51 51 51 51 51 51 51 51 51 51 51 51 51 50 50 50 50 50 50 50 50 50
 50 50 50 50 49 49 49 49 49 49 49 49 49 49 49 49 49 49 48 48 48 48 48 48 48 48
 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48
 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48
 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48}} 
 {{ 980 41} { 48 48 48 48 48 48 48 48 48 49 50 56 74 127 257 522 977 1616 2330
 2910 3142 2930 2363 1650 1004 540 266 131 76 56 50 48 48 48 48 48 48 48 48 48
 48}} 
{Background/Peak fit for spectrum s, limits [980,1020] [940,970] [1030,1060]
centroid chan     centroid         peak area            FWHM chan 
1000.02 (0.02)    0.000 (0.000)    20113.81 (142.19)    6.11      
}
)");
}

// "same" then "keep" with one shapes file: the kept run fixes the shapes that the first run
// fitted and rewrites the file with zero errors.
TEST(PeakFitPinned, KeepAfterSameWithOneShapesFile) {
  // Both runs share one store and one shapes file. The order matters: the "same" run writes shp,
  // and the "keep" run then reads the shapes from it.
  Store store;
  store.run_ok(synth_args("k", {{1000, 30000, 7, 0.2}, {1030, 20000, 7, 0.2}}, "50"));
  const std::vector<std::string> common{
      "-spectrum", "k",   "-bgtype",     "slopelin", "-peaktype", "skewgaus",
      "-peaks",    "2",   "-shapesfile", "shp",      "-limit",    "975",
      "1060",      "930", "965",         "1070",     "1100"};
  std::vector<std::string> same = common, keep = common;
  same.insert(same.end(), {"-shape", "same"});
  keep.insert(keep.end(), {"-shape", "keep"});
  const RunResult r1 = store.specfit(same);
  ASSERT_EQ(r1.status, 0) << r1.err;
  // Only the summary is compared, since the overlays come before "{Background". If that text is
  // missing, find gives npos and substr throws std::out_of_range.
  EXPECT_EQ(r1.out.substr(r1.out.find("{Background")),
            R"({Background/Peak fit for spectrum k, limits [975,1060] [930,965] [1070,1100]
centroid chan     centroid         peak area            FWHM chan 
998.76 (0.07)     0.000 (0.000)    29760.25 (465.81)    7.13      
1028.71 (0.08)    0.000 (0.000)    19677.29 (379.06)    7.13      
}
)");
  // Each peak takes two lines: its centroid, then shape values with their errors in alternate
  // columns.
  EXPECT_EQ(store.file("shp"),
            R"(  1000.00342  16.6884365  0.19167906  0.839072883  0.0210962407  0.119973898
  0.00164659449
  1029.95435  16.6884365  0.19167906  0.839072883  0.0210962407  0.119973898
  0.00164659449
)");
  const RunResult r2 = store.specfit(keep);
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out.substr(r2.out.find("{Background")),
            R"({Background/Peak fit for spectrum k, limits [975,1060] [930,965] [1070,1100]
centroid chan     centroid         peak area            FWHM chan 
998.77 (0.05)     0.000 (0.000)    29848.28 (458.55)    7.13      
1028.71 (0.06)    0.000 (0.000)    19785.38 (373.04)    7.13      
}
)");
  // The kept run leaves the shape values as the first run wrote them. It zeroes the third, fifth
  // and seventh values, and only the centroids move.
  EXPECT_EQ(store.file("shp"), R"(  1000.01178  16.6884365  0.  0.839072883  0.  0.119973898  0.
  1029.95898  16.6884365  0.  0.839072883  0.  0.119973898  0.
)");
  // The detailed and compact reports of the kept run: FWHM, skew and the lines of each peak.
  EXPECT_EQ(
      store.file("fort.8"),
      R"(Misc.:         Peak Type:  skewgaus     Bgrd Type:  slopelin  Units:          Y1:    55.6 Y2:    52.5
Markers:       Peak:        975 - 1060                        Bgrd:    930 -  965 1070 - 1100
Chi-Squared    Peakfit:       6.95      Bgrd:                 Lower:         0.95 Upper:          1.01
FWHM( 1) (C&E) Abs. (C):      7.13      (E):                  RMS (C):            (E):
Centroid( 1):  Channels:    998.77  +/-    0.05               Energy:                +/-
Peak( 1) Data: Av. Bgrd:          51.06 Skew:          0.163  Area:      29848.28    +/-        458.55
FWHM( 2) (C&E) Abs. (C):      7.13      (E):                  RMS (C):            (E):
Centroid( 2):  Channels:   1028.71  +/-    0.06               Energy:                +/-
Peak( 2) Data: Av. Bgrd:          51.06 Skew:          0.163  Area:      19785.38    +/-        373.04
***WARNING: No localised minimum found in the Chi-Squared surface                                  
)");
  // The compact report repeats the spectrum-name line before each peak and uses narrower columns
  // than fort.8.
  EXPECT_EQ(store.file("fort.12"), R"(Spectrum Name: k         Calibrated in units of     
Centroid( 1):  Channels:  998.77  +/-    0.05  Energy:             +/-
Peak( 1) Data: Av. Bgrd:        51.06 Skew:   0.163  Area:      29848.28  +/-      458.55
Spectrum Name: k         Calibrated in units of     
Centroid( 2):  Channels: 1028.71  +/-    0.06  Energy:             +/-
Peak( 2) Data: Av. Bgrd:        51.06 Skew:   0.163  Area:      19785.38  +/-      373.04
)");
}

// "type": the values come from fort.1 when it exists, else from standard input; a read
// that fails ends the run with a diagnostic and a nonzero status.
struct TypedCase {
  const char* name;
  // When fort.1 is present it wins. In FromFort1, the "99" on standard input is never used.
  const char* fort1;  // nullptr: no fort.1
  const char* input;  // standard input
  int status;
  // This is appended to the three fixed prompt lines. It is empty when the read succeeds.
  const char* err_tail;  // the last line of standard error
};

class PeakFitTyped : public testing::TestWithParam<TypedCase> {};

TEST_P(PeakFitTyped, ReadsTheWidth) {
  const TypedCase& c = GetParam();
  Store store;
  store.run_ok(synth_args("s", {{1000, 20000, 6}}, "50"));
  // fort.1 is written before the run starts, so specfit finds it when it reads the width.
  if (c.fort1 != nullptr) store.write("fort.1", c.fort1);
  const RunResult r = store.specfit(
      {"-spectrum", "s", "-bgtype", "slopelin", "-peaktype", "gauss", "-shape", "type",
       "-shapesfile", "ts", "-limit", "980", "1020", "940", "970", "1030", "1060"},
      std::string(c.input));
  EXPECT_EQ(r.status, c.status);
  const std::string prompts =
      "Option to type Shape Parameters has been selected\n"
      "Please Enter 1 sets of Shape Parameters:\n"
      " Enter the WIDTH Parameters:\n";
  EXPECT_EQ(r.err, prompts + c.err_tail);
  // The typed width 17.3 is written back as 17.2999992, its single-precision value. After a failed
  // read, the shapes file is never created.
  if (c.status == 0) {
    EXPECT_EQ(store.file("ts"), "  1000.02197  17.2999992  0.  0.  0.  0.  0.\n");
  } else {
    EXPECT_FALSE(store.exists("ts"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PeakFitTyped,
    testing::Values(
        TypedCase{"FromFort1", "17.3\n", "99\n", 0, ""},
        TypedCase{"FromStandardInput", nullptr, " 17.3 , rest of the line\n", 0, ""},
        TypedCase{"StandardInputEmpty", nullptr, "", 1,
                  "specfit: read of the shape parameters from standard input failed: end of input "
                  "before all values\n"},
        TypedCase{"NotANumber", "w=17\n", "", 1,
                  "specfit: read of the shape parameters from fort.1 failed: a value is not a "
                  "number\n"}),
    [](const testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

// With 12 skewed peaks the prompt shows "*" for the set count. The three values given are too few
// for the skew-Gaussian shapes, so the run exits 1.
TEST(PeakFitTypedPrompt, TwelvePeaksShowAStar) {
  Store store;
  store.run_ok(synth_args("s", {{1000, 20000, 6}}, "50"));
  const RunResult r = store.specfit({"-spectrum", "s", "-peaktype", "skewgaus", "-peaks", "12",
                                     "-shape", "type", "-limit", "900", "1100"},
                                    std::string("1 2 3\n"));
  EXPECT_EQ(r.status, 1);
  // Only the prompts before the first "specfit:" diagnostic are compared. If the diagnostic were
  // absent, find would give npos and the whole of standard error would be compared.
  EXPECT_EQ(r.err.substr(0, r.err.find("specfit:")),
            "Option to type Shape Parameters has been selected\n"
            "Please Enter * sets of Shape Parameters:\n"
            " Enter the WIDTH, SKEW and TAIL Parameters:\n");
}

// A peak region of channels 1000 to 1002 has too few points. The exit status stays 0 while the
// completion code is 2.
TEST(PeakFitFatal, TooFewPointsEndsTheRunWithCompletionCode2) {
  Store store;
  store.run_ok(synth_args("s", {{1000, 20000, 6}}, "50"));
  store.write("shp", "kept\n");
  const RunResult r =
      store.specfit({"-spectrum", "s", "-bgtype", "slopelin", "-peaktype", "gauss", "-shapesfile",
                     "shp", "-limit", "1000", "1002", "940", "970", "1030", "1060"});
  EXPECT_EQ(r.status, 0);
  // The message is padded with 55 blanks before its newline.
  EXPECT_EQ(r.err, " ***Too Few Points for Fit" + std::string(55, ' ') + "\n");
  EXPECT_EQ(store.cc(), "2\n");
  // No detailed report is made, and shp keeps its "kept" content, so the shapes file is left
  // untouched when no fit runs.
  EXPECT_FALSE(store.exists("fort.8"));
  EXPECT_EQ(store.file("shp"), "kept\n");
}

// Strong lines of real spectra: the fit runs and finds each centroid within one FWHM of the
// position measured in the data's provenance notes.
struct RealCase {
  const char* name;
  const char* file;  // under the shared data folder
  std::vector<std::string> args;
  std::vector<Truth> lines;  // centroid and FWHM from the notes (area unchecked)
};

class PeakFitReal : public testing::TestWithParam<RealCase> {};

TEST_P(PeakFitReal, FindsTheLines) {
  const RealCase& c = GetParam();
  // A missing data file fails the test rather than skipping it.
  const std::filesystem::path file = testsupport::shared_data() / c.file;
  if (!std::filesystem::exists(file)) FAIL() << "the project's detector file is missing: " << file;
  Store store;
  // The file is imported under the name r, so every case fits the same spectrum name.
  store.run_ok({program("specstore"), "import", file.string(), "--name", "r"});
  std::vector<std::string> args{"-spectrum", "r"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = store.specfit(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The completion code must be 0 for real data too, not just the exit status.
  EXPECT_EQ(store.cc(), "0\n");
  const std::vector<Fitted> fitted = summary(r.out);
  ASSERT_EQ(fitted.size(), c.lines.size());
  for (size_t i = 0; i < fitted.size(); ++i) {
    // Only centroids are compared, each within the FWHM taken from the notes. Areas are not
    // checked.
    EXPECT_LE(std::fabs(fitted[i].centroid - c.lines[i].centroid), c.lines[i].fwhm) << i;
  }
}

// The two Eu152 cases read the same file over different regions. The close pair shares one shape
// through "-shape same".
INSTANTIATE_TEST_SUITE_P(
    Shared, PeakFitReal,
    testing::Values(RealCase{"Cs137",
                             "iaea2002-cs137-hpge/Cs137BIG.spe",
                             {"-bgtype", "slopelin", "-peaktype", "gauss", "-limit", "1026", "1045",
                              "1005", "1020", "1052", "1067"},
                             {{1035.4, 0, 2.8}}},
                    RealCase{"Eu152Skewed",
                             "curie-eu152-hpge/eu_calib_7cm.Spe",
                             {"-bgtype", "slopelin", "-peaktype", "skewgaus", "-limit", "4242",
                              "4277", "4210", "4235", "4285", "4310"},
                             {{4259.3, 0, 8.9}}},
                    RealCase{"Eu152ClosePair",
                             "curie-eu152-hpge/eu_calib_7cm.Spe",
                             {"-bgtype", "slopelin", "-peaktype", "gauss", "-peaks", "2", "-shape",
                              "same", "-limit", "5915", "5980", "5880", "5905", "5990", "6020"},
                             {{5935.9, 0, 9.8}, {5958, 0, 9.8}}}),
    [](const testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

}  // namespace
