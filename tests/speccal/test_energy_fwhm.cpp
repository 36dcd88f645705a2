// speccal energy and speccal fwhm end to end: the built programs against a real temporary
// store, on hand-checked line files, on the real mixed-source spectrum, and on bad command
// lines and files.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

class Speccal : public ::testing::Test {
 protected:
  RunResult run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program(program));
    testsupport::RunOptions o = testsupport::store_env(dir);
    o.env["SPECSTORE_CC"] = (dir / "cc").string();
    return testsupport::run(args, o);
  }
  RunResult speccal(std::vector<std::string> args) { return run("speccal", std::move(args)); }
  std::string ok(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = run(program, args);
    EXPECT_EQ(r.status, 0) << program << " " << args[0] << ": " << r.err;
    return r.out;
  }
  void write(const std::string& name, const std::string& text) {
    testsupport::write_file(dir / name, text);
  }
  std::string read(const std::string& name) { return testsupport::read_file(dir / name); }
  // A store with an uncalibrated spectrum "s" and a calibrated one "cal".
  void small_store() {
    ok("specstore", {"create"});
    ok("specstore", {"synth", "s", "--channels", "64", "--noiseless"});
    ok("specstore", {"synth", "cal", "--channels", "64", "--noiseless"});
    ok("specstore", {"calibrate", "cal", "1", "0.5", "--units", "keV"});
  }
  // Imports the mixed-source spectrum (.Chn copy); false when the file is missing.
  bool mixed_store() {
    const fs::path file = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge" / "QCDBIG20.Chn";
    if (!fs::exists(file)) return false;
    ok("specstore", {"create"});
    ok("specstore", {"import", file.string(), "--name", "qcd"});
    return true;
  }

  TempDir dir;
};

// The numbers of every JSON member named key (each a number, an array of numbers, or the
// first row of a matrix), in order of appearance.
std::vector<double> json_values(const std::string& json, const std::string& key) {
  std::vector<double> out;
  const std::string tag = "\"" + key + "\": ";
  for (std::size_t p = json.find(tag); p != std::string::npos; p = json.find(tag, p + 1)) {
    const char* c = json.c_str() + p + tag.size();
    const bool array = *c == '[';
    while (*c == '[') ++c;  // a matrix: its first row
    while (true) {
      char* end = nullptr;
      const double v = std::strtod(c, &end);
      if (end == c) break;
      out.push_back(v);
      c = end;
      if (!array || *c != ',') break;
      c += 2;
    }
  }
  return out;
}

// The case of analysis/energycal worked by hand, through the program: the same report from
// a blank-separated file with a comment and from a CSV file with a header.
TEST_F(Speccal, EnergyFromALinesFilePrintsTheWholeReport) {
  small_store();
  write("hand.txt", "# channel, u, energy, u\n0 2 1 0\n1 2 3 0\n\n2\t2   4 0\n");
  write("hand.csv", "channel,u_channel,energy_keV,u_energy\n0,2,1,0\n1, 2, 3, 0\n2,2,4,0\n");
  const std::string want =
      "Energy calibration of s: order 1 from 3 lines, E = c0 + c1 ch (keV)\n"
      "  c0 =  1.166666667e+00 +- 2.739e+00 keV\n"
      "  c1 =  1.500000000e+00 +- 2.121e+00 keV/ch\n"
      "Correlation matrix:\n"
      "             c0       c1\n"
      "  c0     1.0000  -0.7746\n"
      "  c1    -0.7746   1.0000\n"
      "Lines:\n"
      "      channel        +-   energy keV        +-  fitted keV  residual keV      sd keV  residual/sd\n"
      "       0.0000    2.0000       1.0000    0.0000      1.1667       -0.1667      3.0000        -0.06\n"
      "       1.0000    2.0000       3.0000    0.0000      2.6667        0.3333      3.0000         0.11\n"
      "       2.0000    2.0000       4.0000    0.0000      4.1667       -0.1667      3.0000        -0.06\n"
      "Chi-squared per degree of freedom: 0.019 (chi-squared 0.019, 1 degree of freedom)\n";
  for (const char* file : {"hand.txt", "hand.csv"}) {
    RunResult r = speccal({"energy", "s", "--lines", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want) << file;
  }
}

// Lines that scatter more than their uncertainties: (0, 0), (1, 2), (2, 2) keV, each
// +-0.5 keV, give c0 = 1/3, c1 = 1, chi-squared 8/3 for 1 degree of freedom; the fitted
// variances 0.25 (5/6) and 0.25 (1/2) are scaled by 8/3 to 5/9 and 1/3, and so stored
// (without an allowance for systematic residuals: --systematic 0).
TEST_F(Speccal, EnergyUncertaintiesAreScaledByTheScatterOfTheLines) {
  small_store();
  write("scatter.txt", "0 0 0 0.5\n1 0 2 0.5\n2 0 2 0.5\n");
  RunResult r = speccal({"energy", "s", "--lines", "scatter.txt", "--systematic", "0", "--apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Energy calibration of s: order 1 from 3 lines, E = c0 + c1 ch (keV)\n"
      "  c0 =  3.333333333e-01 +- 7.454e-01 keV\n"
      "  c1 =  1.000000000e+00 +- 5.774e-01 keV/ch\n"
      "Correlation matrix:\n"
      "             c0       c1\n"
      "  c0     1.0000  -0.7746\n"
      "  c1    -0.7746   1.0000\n"
      "Lines:\n"
      "      channel        +-   energy keV        +-  fitted keV  residual keV      sd keV  residual/sd\n"
      "       0.0000    0.0000       0.0000    0.5000      0.3333       -0.3333      0.5000        -0.67\n"
      "       1.0000    0.0000       2.0000    0.5000      1.3333        0.6667      0.5000         1.33\n"
      "       2.0000    0.0000       2.0000    0.5000      2.3333       -0.3333      0.5000        -0.67\n"
      "Chi-squared per degree of freedom: 2.667 (chi-squared 2.667, 1 degree of freedom)\n"
      "The uncertainties above are scaled by sqrt(chi-squared per degree of freedom) = 1.633\n"
      "Stored as the calibration of s\n");
  const auto shortest = [](double v) {
    char b[32];
    return std::string(b, std::to_chars(b, b + sizeof b, static_cast<float>(v)).ptr);
  };
  const std::string show = ok("specstore", {"show", "s"});
  EXPECT_NE(show.find("  errors: " + shortest(std::sqrt(5.0 / 9.0)) + " " +
                      shortest(std::sqrt(1.0 / 3.0)) + " 0 0\n"),
            std::string::npos)
      << show;
}

// --apply stores the calibration with its errors and correlations, keeps the old one as the
// lowest free numbered calibration, and specint then carries the calibration's
// uncertainty into the energy.
TEST_F(Speccal, EnergyApplyKeepsTheOldCalibrationAndFeedsSpecint) {
  ok("specstore", {"create"});
  ok("specstore", {"synth", "p", "--channels", "400", "--peak", "200:50000:4", "--background", "10",
                   "--noiseless"});
  ok("specstore", {"calibrate", "p", "0", "1", "--units", "keV"});
  write("lines.csv", "channel,u,energy,u\n100,0.1,60,0.01\n200,0.1,110,0.01\n300,0.1,160,0.02\n");
  RunResult r = speccal({"energy", "p", "--lines", "lines.csv", "--apply", "--json", "p.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "Stored as the calibration of p; the previous one is kept as calibration 1\n"))
      << r.out;
  const std::string json = read("p.json");
  EXPECT_NE(json.find("\"applied\": true,\n  \"previous_calibration_number\": 1,"),
            std::string::npos)
      << json;
  const std::vector<double> c = json_values(json, "coefficients");
  const std::vector<double> u = json_values(json, "uncertainties");
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(u.size(), 2u);
  const std::string show = ok("specstore", {"show", "p"});
  EXPECT_NE(show.find("calibration 1: 2 coefficients, units 'keV'\n  coefficients: 0 1 0 0\n"),
            std::string::npos)
      << show;
  // The new calibration: its coefficients, errors and correlation r01 as single-precision
  // reals in their shortest form.
  const auto shortest = [](double v) {
    char b[32];
    return std::string(b, std::to_chars(b, b + sizeof b, static_cast<float>(v)).ptr);
  };
  const std::vector<double> r01 = json_values(json, "correlation");
  ASSERT_EQ(r01.size(), 2u);  // the first row
  EXPECT_NE(
      show.find("calibration: 2 coefficients, units 'keV'\n  coefficients: " + shortest(c[0]) +
                " " + shortest(c[1]) + " 0 0\n  errors: " + shortest(u[0]) + " " + shortest(u[1]) +
                " 0 0\n  correlations: " + shortest(r01[1]) + " 0 0 0 0 0\n"),
      std::string::npos)
      << show;
  // A second apply keeps this calibration as number 2.
  r = speccal({"energy", "p", "--lines", "lines.csv", "--apply"});
  EXPECT_TRUE(r.out.ends_with("the previous one is kept as calibration 2\n")) << r.out;
  // specint now prints an energy error (the peak is at channel 200, E = 110 keV).
  const std::string integ = ok("specint", {"p", "190", "210"});
  EXPECT_NE(integ.find("Energy =   110.00+/-"), std::string::npos) << integ;
  EXPECT_EQ(integ.find("+/-0.0000 keV"), std::string::npos) << integ;
}

// The mixed-source spectrum (.Chn copy, calibration 0 + 1 ch): the lines of Co-57, Cs-137,
// Y-88 and Co-60 found from the file's approximate calibration recover the reference
// calibration E = 10.602 + 0.628889 ch within 0.1 keV from 122 to 1836 keV; the reference's
// own centroids give residuals of at most 0.1 keV.
TEST_F(Speccal, EnergyOnTheMixedSourceSpectrumRecoversTheReference) {
  if (!mixed_store()) FAIL() << "the project's detector files are missing";
  const double energies[] = {122.061, 661.657, 898.042, 1173.228, 1332.492, 1836.063};
  const double reference_channels[] = {177.4, 1035.2, 1411.0, 1848.7, 2102.0, 2902.7};
  RunResult r =
      speccal({"energy", "qcd", "--energies", "122.061,661.657,898.042,1173.228,1332.492,1836.063",
               "--approx", "10.087029", "0.63404907", "--json", "found.json"});
  // A straight line does not follow this detector within the tiny uncertainties of the
  // strong peaks: the fitted allowance for systematic residuals says by how much (without
  // it, --systematic 0, the program warns of the scatter, status 1).
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Allowance for systematic residuals: "), std::string::npos) << r.out;
  EXPECT_EQ(read("cc"), "0\n");
  const std::vector<double> allowance = json_values(read("found.json"), "systematic_kev");
  ASSERT_EQ(allowance.size(), 1u);
  EXPECT_GT(allowance[0], 0.0);
  EXPECT_LT(allowance[0], 0.1);
  const RunResult plain = speccal({"energy", "qcd", "--energies",
                                   "122.061,661.657,898.042,1173.228,1332.492,1836.063", "--approx",
                                   "10.087029", "0.63404907", "--systematic", "0"});
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_NE(plain.err.find("the lines scatter more than their uncertainties allow"),
            std::string::npos)
      << plain.err;
  const std::string json = read("found.json");
  const std::vector<double> c = json_values(json, "coefficients");
  const std::vector<double> centroids = json_values(json, "centroid");
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(centroids.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(centroids[i], reference_channels[i], 0.15) << energies[i];
  for (double e = 122.0; e <= 1837.0; e += 1.0) {
    const double ch = (e - 10.602) / 0.628889;
    EXPECT_NEAR(c[0] + c[1] * ch, e, 0.1) << e;
  }

  std::string lines = "channel,u,energy,u\n";
  for (int i = 0; i < 6; ++i)
    lines += std::to_string(reference_channels[i]) + ",0.1," + std::to_string(energies[i]) + ",0\n";
  write("reference.csv", lines);
  r = speccal({"energy", "qcd", "--lines", "reference.csv", "--json", "ref.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<double> residuals = json_values(read("ref.json"), "residual");
  ASSERT_EQ(residuals.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_LE(std::fabs(residuals[i]), 0.1) << energies[i];
}

// The peak taken for a line is the one at its place: on the 23-hour MIX2 count, with a
// calibration that puts 1764.494 keV nearest the pulser (channel 4022.8, 2 million counts,
// half the width of its neighbours), the pulser is passed over and named, and the line at
// channel 4055.5 is taken; in a synthetic window holding a bigger neighbour 7 channels off,
// the two are fitted together and only the member at the line's place is used.
TEST_F(Speccal, EnergyTakesTheLineNotThePulserNorTheBiggerNeighbour) {
  const fs::path file = testsupport::shared_data() / "iaea2002-mix2-cnf" / "MIX2NEQLONG.CNF";
  if (!fs::exists(file)) GTEST_SKIP() << "real detector files not found";
  ok("specstore", {"create"});
  ok("specstore", {"import", file.string(), "--name", "long"});
  RunResult r = speccal({"energy", "long", "--energies", "609.312,1120.287,1764.494", "--approx",
                         "22", "0.4331", "--window", "3", "5", "--json", "long.json"});
  EXPECT_NE(r.out.find("  Note on 1764.494 keV: the peak at channel 4022.82 (FWHM 2.098 channels, "
                       "0.38 times the width the other lines predict) is a pulser, not the line: "
                       "passed over\n"),
            std::string::npos)
      << r.out;
  const std::vector<double> centroids = json_values(read("long.json"), "centroid");
  ASSERT_EQ(centroids.size(), 3u);
  EXPECT_NEAR(centroids[2], 4055.47, 0.05);

  ok("specstore", {"synth", "m", "--channels", "400", "--peak", "150:40000:4", "--peak",
                   "205:60000:4", "--peak", "212:20000:4", "--peak", "300:30000:4",
                   "--background", "20"});
  ok("specstore", {"calibrate", "m", "0", "1", "--units", "keV"});
  r = speccal({"energy", "m", "--energies", "150,212,300", "--window", "5", "5", "--json", "m.json"});
  EXPECT_NE(r.out.find("  Note on 212.000 keV: fitted with 1 neighbouring peak at channel 205.00; "
                       "only the member at the line's place is used\n"),
            std::string::npos)
      << r.out;
  const std::vector<double> m = json_values(read("m.json"), "centroid");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_NEAR(m[1], 212.0, 0.05);
}

// A calibration beyond the bounds (a line more than 1 keV off) is printed with its warning
// (exit 1), refused by --apply (exit 2, nothing stored, the worst lines named with their
// residuals in keV and in standard deviations), and stored by --apply --force.
TEST_F(Speccal, EnergyApplyRefusesACalibrationBeyondTheBoundsUnlessForced) {
  small_store();
  write("bad.txt", "100 0.01 100 0\n200 0.01 200 0\n300 0.01 300 0\n400 0.01 412 0\n");
  RunResult r = speccal({"energy", "s", "--lines", "bad.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("speccal energy: warning: the calibration is beyond the bounds of a sound "
                       "one: line 300.000 keV off by -4.800 keV (-1.0 standard deviations; bound "
                       "1.000 keV), line 412.000 keV off by 3.600 keV (0.8 standard deviations; "
                       "bound 1.000 keV)"),
            std::string::npos)
      << r.err;
  r = speccal({"energy", "s", "--lines", "bad.txt", "--apply"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("speccal energy: nothing stored: the calibration is beyond the bounds of a "
                       "sound one: line 300.000 keV off by -4.800 keV"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("; check the lines taken (or store it all the same with --force)\n"))
      << r.err;
  EXPECT_EQ(read("cc"), "2\n");
  EXPECT_NE(ok("specstore", {"show", "s"}).find("calibration: none\n"), std::string::npos);
  EXPECT_EQ(speccal({"energy", "s", "--lines", "bad.txt", "--force"}).err,
            "speccal energy: --force belongs to --apply\n");
  r = speccal({"energy", "s", "--lines", "bad.txt", "--apply", "--force"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("Stored as the calibration of s\n"), std::string::npos) << r.out;
}

// --auto on the Eu-152 file uses every strong line of Eu-152 from 121.8 to 1408.0 keV (those
// whose region fit found a second member too), each within 0.3 keV of its library energy.
TEST_F(Speccal, EnergyAutoOnEu152UsesEveryStrongLine) {
  const fs::path file = testsupport::shared_data() / "curie-eu152-hpge" / "eu_calib_7cm.Spe";
  if (!fs::exists(file)) GTEST_SKIP() << "real detector files not found";
  ok("specstore", {"create"});
  ok("specstore", {"import", file.string(), "--name", "eu"});
  RunResult r = speccal(
      {"energy", "eu", "--auto", "--nuclides", "Eu-152", "--order", "2", "--json", "eu.json"});
  // The straight-line matching finds a rival as good as the one taken (it says so); the
  // calibration through every line is what counts: no line off, nothing else to warn of.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "speccal energy: warning: another calibration explains as many lines as the one taken: "
            "check the matches below\n");
  const std::string json = read("eu.json");
  const std::vector<double> energies = json_values(json, "energy");
  const std::vector<double> residuals = json_values(json, "residual");
  const std::vector<double> want = {121.7817, 244.6974, 344.2785, 778.9045,
                                    964.057,  1085.837, 1112.076, 1408.013};
  ASSERT_EQ(energies.size(), want.size()) << r.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(energies[i], want[i], 0.001);
    EXPECT_LE(std::fabs(residuals[i]), 0.3) << want[i];
  }
}

// speccal fwhm on the mixed-source spectrum: the annihilation doublet and the pulser are
// found, fitted and left out with a note; the rest follow the curve.
TEST_F(Speccal, FwhmOnTheMixedSourceSpectrumLeavesOutAnnihilationAndPulser) {
  if (!mixed_store()) FAIL() << "the project's detector files are missing";
  RunResult r =
      speccal({"fwhm", "qcd", "--energies",
               "122.061,165.857,391.698,511,661.657,898.042,1173.228,1332.492,1836.063,2563.2",
               "--approx", "10.602", "0.628889", "--apply", "--json", "w.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("from 8 of 10 lines\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "Note: 511.00 keV left out: the annihilation line is Doppler broadened. 2563.20 keV "
          "left out: its FWHM 1.085 keV is much narrower than the 2.711 keV its neighbours "
          "predict (a pulser?).\n"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Stored as the width calibration of qcd\n")) << r.out;
  const std::string json = read("w.json");
  const std::vector<double> fwhm = json_values(json, "fwhm");
  const std::vector<double> fitted = json_values(json, "fitted_fwhm");
  ASSERT_EQ(fwhm.size(), 10u);
  ASSERT_EQ(fitted.size(), 10u);
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8}) EXPECT_NEAR(fwhm[i], fitted[i], 0.03) << i;
  // The detector's widths (the channel's share taken out): 1.16 keV at 122 keV to 2.46 keV
  // at 1836 keV.
  EXPECT_NEAR(fitted[0], 1.16, 0.01);
  EXPECT_NEAR(fitted[8], 2.46, 0.01);
  // The store keeps the coefficients as fitted (doubles, shortest form) with the note.
  const std::size_t at = json.find("\"coefficients\": [") + 17;
  std::string coefficients = json.substr(at, json.find(']', at) - at);
  for (std::size_t p; (p = coefficients.find(", ")) != std::string::npos;)
    coefficients.replace(p, 2, " ");
  const std::string show = ok("specstore", {"show", "qcd"});
  EXPECT_NE(show.find("width calibration: FWHM^2 = a + b E + c E^2 (keV)\n  coefficients: " +
                      coefficients + "\n"),
            std::string::npos)
      << show << coefficients;
  EXPECT_NE(
      show.find(
          "  note: 511.00 keV left out: the annihilation line is Doppler broadened. 2563.20 keV"),
      std::string::npos)
      << show;
}

// Lines that cannot be used are named with the reason; what is left is fitted (status 1)
// unless it is too little (status 2).
TEST_F(Speccal, EnergiesNotFoundOrAtTheSamePeakAreNamed) {
  ok("specstore", {"create"});
  ok("specstore", {"synth", "p", "--channels", "400", "--peak", "200:50000:4", "--peak",
                   "300:50000:4", "--background", "10", "--noiseless"});
  ok("specstore", {"calibrate", "p", "10", "0.5", "--units", "keV"});
  // 135 keV has no peak in its window: its row gives the reason and no fitted numbers.
  RunResult r = speccal({"energy", "p", "--energies", "110,135,160"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.out.find(
          "\n     135.000    243.3..256.7    -                      -                   -              "
          "              -  not found: no significant peak in its window\n"),
      std::string::npos)
      << r.out;
  r = speccal({"energy", "p", "--energies", "110,160,500", "--json", "p.json"});
  EXPECT_EQ(r.status, 1) << r.err;
  // The record keeps the line not used, and what its search never reached is null.
  const std::string json = read("p.json");
  EXPECT_NE(
      json.find(
          "\"lines_not_used\": [\n    {\"energy\": 500, \"energy_uncertainty\": 0, \"result\": \"its "
          "expected channel lies outside the spectrum\", \"found\": false, \"used\": false, "
          "\"shared_peak\": false, \"window_channels\": [966, 994], \"window_half_width_kev\": 7, "
          "\"maximum_channel\": null, \"fwhm_start_channels\": null, \"region_channels\": null, "
          "\"fit_code\": null, \"centroid\": null,"),
      std::string::npos)
      << json;
  EXPECT_EQ(
      r.err,
      "speccal energy: warning: line 500.000 keV not used: its expected channel lies outside the "
      "spectrum (channels 966.0 to 994.0)\n");
  EXPECT_NE(r.out.find("Energy calibration of p: order 1 from 2 lines, E = c0 + c1 ch (keV)\n"),
            std::string::npos)
      << r.out;
  r = speccal({"energy", "p", "--energies", "110,111,160"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "speccal energy: warning: lines 110.000 and 111.000 keV were both found at channel 200.0; neither "
      "is used (a narrower --window or a better --approx separates them)\n"
      "speccal energy: no calibration of order 1 from 1 line: fewer lines than coefficients\n");
  EXPECT_NE(r.out.find("  found, but at the same peak as another line\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read("cc"), "2\n");
}

TEST_F(Speccal, BadCommandLinesAndFilesAreRefusedWithTheirReason) {
  small_store();
  write("good.csv", "channel,u,energy,u\n10,0.1,6,0\n20,0.1,11,0\n");
  write("short.txt", "10 0.1 6 0\n# comment\n20 0.1 11\n");
  write("word.csv", "channel,u,energy,u\n10,0.1,6,0\n20,0.1,eleven,0\n");
  write("empty.csv", "channel,u,energy,u\n");
  write("typo.txt", "10 0.1 6O 0\n20 0.1 11 0\n");
  write("nou.txt", "10 0.1 6 0\n20 0 11 0\n");
  write("width.txt", "100 1.1 0.01\n200 0 0.01\n");
  fs::create_directory(dir / "folder");
  ok("specstore", {"synth", "mev", "--channels", "64", "--noiseless"});
  ok("specstore", {"calibrate", "mev", "0", "0.001", "--units", "MeV"});
  const std::string help = "; run 'speccal energy --help' for the options\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"energy"}, "speccal energy: no spectrum name" + help},
      {{"energy", "s", "--bogus"}, "speccal energy: unknown option '--bogus'" + help},
      {{"energy", "s", "--order"}, "speccal energy: '--order' needs a value (1|2|3)" + help},
      {{"energy", "s", "--approx", "1"},
       "speccal energy: '--approx' needs 2 values (OFFSET SLOPE)" + help},
      {{"energy", "s", "t", "--lines", "good.csv"},
       "speccal energy: unexpected argument 't' (one spectrum name only)" + help},
      {{"energy", "s", "--apply", "--apply", "--lines", "good.csv"},
       "speccal energy: '--apply' given twice" + help},
      {{"energy", "s"},
       "speccal energy: give the lines either by --lines FILE, by --energies E1,E2,... or by --auto --nuclides N1,N2,...\n"},
      {{"energy", "s", "--lines", "good.csv", "--energies", "100"},
       "speccal energy: give the lines either by --lines FILE, by --energies E1,E2,... or by --auto --nuclides N1,N2,...\n"},
      {{"energy", "s", "--lines", "good.csv", "--fwhm", "2"},
       "speccal energy: --fwhm belongs to --energies\n"},
      {{"energy", "s", "--lines", "good.csv", "--order", "4"},
       "speccal energy: --order: '4' is not 1, 2 or 3\n"},
      {{"energy", "s", "--lines", "good.csv", "--order", "2"},
       "speccal energy: no calibration of order 2 from 2 lines: fewer lines than coefficients\n"},
      {{"energy", "s", "--lines", "missing.csv"},
       "speccal energy: missing.csv: cannot be opened: No such file or directory\n"},
      {{"energy", "s", "--lines", "folder"},
       "speccal energy: folder: is a folder, not a lines file\n"},
      {{"energy", "s", "--lines", "short.txt"},
       "speccal energy: short.txt line 3: expected 4 numbers (channel, its uncertainty, energy keV, its "
       "uncertainty), found 3 numbers\n"},
      {{"energy", "s", "--lines", "word.csv"},
       "speccal energy: word.csv line 3: expected 4 numbers (channel, its uncertainty, energy keV, its "
       "uncertainty), found text that is not a number\n"},
      {{"energy", "s", "--lines", "empty.csv"},
       "speccal energy: empty.csv: holds no lines (channel, its uncertainty, energy keV, its uncertainty)\n"},
      {{"energy", "s", "--lines", "typo.txt"},
       "speccal energy: typo.txt line 1: expected 4 numbers (channel, its uncertainty, energy keV, its "
       "uncertainty), found text that is not a number\n"},
      {{"energy", "s", "--lines", "nou.txt"},
       "speccal energy: nou.txt line 2: the uncertainties must not be below 0, nor both 0\n"},
      {{"fwhm", "s", "--lines", "width.txt"},
       "speccal fwhm: width.txt line 2: the FWHM and its uncertainty must be above 0\n"},
      {{"energy", "nosuch", "--lines", "good.csv"},
       "speccal energy: no such spectrum: 'nosuch' ('specstore list' shows the spectra of the store)\n"},
      {{"energy", "s", "--energies", "100,abc"},
       "speccal energy: --energies: 'abc' is not a number (or NUMBER:UNCERTAINTY with an uncertainty not "
       "below 0)\n"},
      {{"energy", "s", "--energies", "100,-5"},
       "speccal energy: --energies: -5 keV is not an energy above 0 and up to 1e+07 keV\n"},
      {{"energy", "s", "--energies", "100"},
       "speccal energy: spectrum 's' has no energy calibration to look for the lines with; give --approx "
       "OFFSET SLOPE\n"},
      {{"energy", "mev", "--energies", "100"},
       "speccal energy: the calibration of spectrum 'mev' is in 'MeV', not keV; give --approx OFFSET SLOPE in "
       "keV\n"},
      {{"energy", "cal", "--energies", "10", "--approx", "1", "0"},
       "speccal energy: --approx: '1 0' is not an offset (keV) and a slope (keV per channel, not 0)\n"},
      {{"energy", "cal", "--energies", "10", "--fwhm", "0"},
       "speccal energy: --fwhm: '0' is not a positive width in channels\n"},
      {{"energy", "cal", "--energies", "10", "--window", "1", "-2"},
       "speccal energy: --window: '1 -2' is not a percentage and keV (not below 0, not both 0)\n"},
      {{"energy", "s", "--lines", "good.csv", "--json", "folder"},
       "speccal energy: folder: cannot be written: "},
      {{"fwhm", "s", "--lines", "good.csv"},
       "speccal fwhm: good.csv line 2: expected 3 numbers (energy keV, FWHM keV, its uncertainty keV), found "
       "4 numbers\n"},
      {{"fwhm", "s", "--bogus"},
       "speccal fwhm: unknown option '--bogus'; run 'speccal fwhm --help' for the options\n"},
  };
  for (const Case& c : cases) {
    RunResult r = speccal(c.args);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line;
    if (c.err.ends_with("\n")) EXPECT_EQ(r.err, c.err) << line;
    else EXPECT_TRUE(r.err.starts_with(c.err)) << line << "\n" << r.err;
  }
  EXPECT_EQ(read("cc"), "2\n");
  // Nothing was stored by any of them.
  EXPECT_EQ(
      ok("specstore", {"list"}),
      "s\t0..63\tuncalibrated\tsynthetic spectrum\ncal\t0..63\tcalibrated\tsynthetic spectrum\n"
      "mev\t0..63\tcalibrated\tsynthetic spectrum\n");
}

TEST_F(Speccal, HelpOfEachCommand) {
  for (const char* c : {"energy", "fwhm"}) {
    RunResult r = speccal({c, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with(std::string("usage: speccal ") + c + " NAME (--lines FILE | --energies"))
        << r.out;
    EXPECT_NE(r.out.find("\n  --json FILE             write the whole result as JSON to FILE\n"),
              std::string::npos);
  }
}

}  // namespace
