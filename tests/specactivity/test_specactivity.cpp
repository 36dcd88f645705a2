// End-to-end runs of speccal efficiency, speccal show and specactivity against a real
// temporary store: a synthetic calibration source and sample rendered from the nuclide
// library and a known efficiency curve, the mixed-source spectrum with its certificate, and
// the error paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "analysis/efficiency.h"
#include "analysis/nuclides.h"
#include "tests/support/run.h"

namespace {

using testsupport::lines;
using testsupport::program;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;
using testsupport::store_env;
using testsupport::TempDir;
using testsupport::write_file;

// The known curve of the synthetic detector: ln eps = sum a_i (ln(E / 1 MeV))^i.
constexpr double kCurve[] = {-6.2, -0.6, -0.07};
constexpr double kKeVPerChannel = 0.5;
constexpr double kFwhmChannels = 3.0;
constexpr double kLive = 20000, kReal = 20000;

double true_efficiency(double e) {
  const double x = std::log(e / 1000.0);
  return std::exp(kCurve[0] + kCurve[1] * x + kCurve[2] * x * x);
}

const analysis::NuclideLibrary& library() {
  static const analysis::NuclideLibrary lib = [] {
    analysis::NuclideLibrary l;
    std::string error;
    EXPECT_TRUE(l.load_dir(std::string(SPECTOOLS_SOURCE_DIR) + "/data/nuclides", error)) << error;
    return l;
  }();
  return lib;
}

class Store {
 public:
  Store() : env_(store_env(dir_)) { EXPECT_EQ(sh({"specstore", "create"}).status, 0); }
  RunResult sh(std::vector<std::string> argv) const {
    argv[0] = program(argv[0]);
    return run(argv, env_);
  }
  const TempDir& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A spectrum of 8192 channels, E = 0.5 keV x channel, with every gamma line of at least
  // 1 % per decay of each (nuclide, becquerel) rendered as counts A p eps t_live (the
  // decay over the count is negligible for these half-lives and is left out of the
  // rendering, as it is far below the counting uncertainty), on a flat continuum.
  void synthetic(const std::string& name,
                 const std::vector<std::pair<std::string, double>>& sources, uint64_t seed) const {
    std::vector<std::string> argv = {"specstore",    "synth", name,     "--channels",        "8192",
                                     "--background", "30",    "--seed", std::to_string(seed)};
    for (const auto& [nuclide, bq] : sources)
      for (const analysis::NuclideLine& l : library().find(nuclide)->lines) {
        if (l.kind != analysis::LineKind::gamma || l.intensity < 0.01) continue;
        char peak[96];
        std::snprintf(peak, sizeof peak, "%.6f:%.6f:%g", l.energy_keV / kKeVPerChannel,
                      bq * l.intensity * true_efficiency(l.energy_keV) * kLive, kFwhmChannels);
        argv.push_back("--peak");
        argv.push_back(peak);
      }
    ASSERT_EQ(sh(argv).status, 0);
    ASSERT_EQ(sh({"specstore", "calibrate", name, "0", "0.5", "--units", "keV"}).status, 0);
    ASSERT_EQ(sh({"specstore", "acquisition", name, "--live", "20000", "--real", "20000", "--start",
                  "2020-01-01T00:00:00Z"})
                  .status,
              0)
        << sh({"specstore", "acquisition", "--help"}).out;
  }

 private:
  TempDir dir_;
  testsupport::RunOptions env_;
};

// CSV text -> rows of fields (no quoting in these records).
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines(text)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, ',')) f.push_back(item);
    if (!line.empty() && line.back() == ',') f.push_back("");
    rows.push_back(f);
  }
  return rows;
}

// A synthetic Eu-152 source calibrates the curve; a synthetic sample's Cs-137 and Co-60
// come back within their uncertainties, Am-241 is not there and gets a detection limit.
TEST(SpecActivity, SyntheticCalibrationAndSample) {
  Store s;
  s.synthetic("cal", {{"Eu-152", 5000.0}}, 11);
  write_file(
      s.dir() / "cert.csv",
      "nuclide,activity_Bq,uncertainty_Bq,reference_time\nEu-152,5000,25,2020-01-01T00:00:00Z\n");
  RunResult r = s.sh({"speccal", "efficiency", "cal", "--certificate", s.path("cert.csv"), "--save",
                      "eff", "--json", s.path("eff.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json ej = nlohmann::json::parse(read_file(s.dir() / "eff.json"));
  EXPECT_EQ(ej["lines"].size(), 14u);
  for (const auto& l : ej["lines"]) EXPECT_EQ(l["used"], true) << l.dump();
  EXPECT_EQ(ej["curve"]["format"], "spectools efficiency curve 1");
  EXPECT_EQ(ej["curve"]["spectrum"], "cal");
  EXPECT_EQ(ej["saved_as"], "eff");
  // The true curve's coefficients within 4 standard uncertainties of the fitted ones.
  ASSERT_EQ(ej["curve"]["coefficients"].size(), 3u) << ej["curve"].dump();
  for (int i = 0; i < 3; ++i) {
    const double a = ej["curve"]["coefficients"][i].get<double>();
    const double u = std::sqrt(ej["curve"]["covariance"][i][i].get<double>());
    EXPECT_LT(std::fabs(a - kCurve[i]), 4 * u) << i << ": " << a << " +- " << u;
  }
  EXPECT_NE(r.out.find("Efficiency calibration of cal from " + s.path("cert.csv") +
                       " (14 certified lines, activities)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Acquisition: start 2020-01-01T00:00:00Z, live 20000 s, real 20000 s\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Saved as efficiency curve 'eff'\n"), std::string::npos);
  // A certificate that names one line twice: the second row is not a second point.
  write_file(
      s.dir() / "twice.csv",
      "nuclide,energy_keV,gamma_per_s,type_a_percent,type_b_percent,expanded_percent_k2,reference_time\n"
      "Eu-152,344.3,1329,0.1,1,2,2020-01-01T00:00:00Z\nEu-152,344.28,1329,0.1,1,2,2020-01-01T00:00:00Z\n"
      "Eu-152,121.8,1426,0.1,1,2,2020-01-01T00:00:00Z\nEu-152,778.9,646,0.1,1,2,2020-01-01T00:00:00Z\n"
      "Eu-152,1408.0,1043,0.1,1,2,2020-01-01T00:00:00Z\nEu-152,964.1,725,0.1,1,2,2020-01-01T00:00:00Z\n");
  r = s.sh({"speccal", "efficiency", "cal", "--certificate", s.path("twice.csv")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Lines used (5):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nEu-152       344.279 keV: the same peak as Eu-152 344.279 keV\n"),
            std::string::npos)
      << r.out;
  // Co-57's 122.061 keV line lies 0.28 keV from Eu-152's 121.782 keV peak: too far to be
  // its own, too near to be told from it. The peak is Eu-152's alone, and Co-57's line gives
  // neither an activity nor a limit. (The fixture renders lines of at least 1 % only.)
  r = s.sh({"specactivity", "cal", "--efficiency", "eff", "--nuclides", "Eu-152,Co-57",
            "--min-intensity", "0.01", "--json", s.path("eu.json")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const nlohmann::json euj = nlohmann::json::parse(read_file(s.dir() / "eu.json"));
  EXPECT_EQ(euj["nuclides"][0]["detected"], true) << r.out;
  EXPECT_EQ(euj["nuclides"][0]["lines"][0]["area_from_fit"], true) << r.out;
  const nlohmann::json& co57 = euj["nuclides"][1]["lines"][1];
  EXPECT_EQ(co57["energy_keV"].get<double>(), 122.06065);
  EXPECT_EQ(co57["interfered"], true);
  EXPECT_FALSE(co57.contains("activity_Bq"));
  EXPECT_FALSE(co57.contains("detection_limit_Bq"));
  EXPECT_EQ(co57["note"].get<std::string>().rfind("unresolved from the peak at 121.", 0), 0u)
      << co57.dump();
  EXPECT_EQ(co57["note"].get<std::string>().substr(co57["note"].get<std::string>().size() - 44),
            " keV (taken by Eu-152 121.782 keV): not used");
  // Saving again needs --replace.
  r = s.sh({"speccal", "efficiency", "cal", "--certificate", s.path("cert.csv"), "--save", "eff"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.err.find(
          "speccal efficiency: a curve 'eff' exists in the store; give --replace to replace it\n"),
      std::string::npos)
      << r.err;

  r = s.sh({"speccal", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(lines(r.out)[1].substr(0, 30), "eff                          2");
  // The efficiency at 662 keV within 3 standard uncertainties of the true curve.
  r = s.sh({"speccal", "show", "eff", "--energies", "661.657,1332.492"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  auto row = std::find_if(out.begin(), out.end(),
                          [](const std::string& l) { return l.rfind("     661.657", 0) == 0; });
  ASSERT_NE(row, out.end()) << r.out;
  double e = 0, eff = 0, u = 0;
  ASSERT_EQ(std::sscanf(row->c_str(), "%lf %lf %lf", &e, &eff, &u), 3);
  EXPECT_LT(std::fabs(eff - true_efficiency(661.657)), 3 * u) << eff << " +- " << u;
  EXPECT_NE(r.out.find("Correlations:\n"), std::string::npos);

  s.synthetic("sample", {{"Cs-137", 3000.0}, {"Co-60", 2000.0}}, 12);
  // Am-241's lines lie below the curve's range: each is flagged, and its limit holds.
  r = s.sh({"specactivity", "sample", "--efficiency", "eff", "--nuclides", "Cs-137,co60,Am-241",
            "--csv", s.path("a.csv"), "--json", s.path("a.json")});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(
      r.err,
      "specactivity: warning: Am-241 26.345 keV: the efficiency curve is extrapolated (it holds from 121.8 to "
      "1408.0 keV)\n"
      "specactivity: warning: Am-241 59.541 keV: the efficiency curve is extrapolated (it holds from 121.8 to "
      "1408.0 keV)\n");
  EXPECT_EQ(
      lines(r.out)[0],
      "Activities in sample (efficiency curve eff), at 2020-01-01T00:00:00Z (start of acquisition)");
  EXPECT_NE(r.out.find("\nAm-241 (half-life 432.6 y): not detected\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "\nNote: no coincidence-summing or self-absorption correction was applied (factors 1).\n"),
      std::string::npos);
  const auto rows = csv_rows(read_file(s.dir() / "a.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].size(), 18u);
  EXPECT_EQ(rows[0][0] + "," + rows[0][2] + "," + rows[0][5],
            "nuclide,activity_Bq,detection_limit_Bq");
  const struct {
    const char* nuclide;
    double bq;
  } truth[] = {{"Cs-137", 3000.0}, {"Co-60", 2000.0}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[1 + i][0], truth[i].nuclide);
    EXPECT_EQ(rows[1 + i][1], "1");
    const double a = std::stod(rows[1 + i][2]), ua = std::stod(rows[1 + i][3]);
    EXPECT_LT(std::fabs(a - truth[i].bq), 3 * ua) << truth[i].nuclide << " " << a << " +- " << ua;
    // The efficiency part does not average away between lines: it is in every budget.
    EXPECT_GT(std::stod(rows[1 + i][14]), 0.0);
  }
  EXPECT_EQ(rows[3][0], "Am-241");
  EXPECT_EQ(rows[3][1], "0");
  EXPECT_EQ(rows[3][2], "");  // never a bare zero or negative activity
  const double threshold = std::stod(rows[3][4]), limit = std::stod(rows[3][5]);
  EXPECT_GT(threshold, 0.0);
  EXPECT_GT(limit, 1.9 * threshold);
  // The record: a nuclide not detected has its limits and best estimate, and no activity.
  const nlohmann::json j = nlohmann::json::parse(read_file(s.dir() / "a.json"));
  ASSERT_EQ(j["nuclides"].size(), 3u);
  const nlohmann::json& am = j["nuclides"][2];
  EXPECT_EQ(am["nuclide"], "Am-241");
  EXPECT_EQ(am["detected"], false);
  EXPECT_FALSE(am.contains("activity_Bq"));
  EXPECT_EQ(am["detection_limit_Bq"].get<double>(), limit);
  EXPECT_GE(am["coverage_lower_Bq"].get<double>(), 0.0);
  const nlohmann::json& cs = j["nuclides"][0];
  EXPECT_EQ(cs["activity_Bq"].get<double>(), std::stod(rows[1][2]));
  double shares = 0;
  for (const char* k :
       {"share_counting", "share_efficiency", "share_emission_probability", "share_half_life"})
    shares += cs["budget"][k].get<double>();
  EXPECT_NEAR(shares, 1.0, 1e-12);
  EXPECT_EQ(cs["lines"][0]["energy_keV"].get<double>(), 661.657);
  EXPECT_EQ(cs["lines"][0]["area_from_fit"], true);
  EXPECT_EQ(j["corrections_applied"], false);

  // Cs-137's peak with a peak of the same size 2.5 channels (0.8 FWHM) above it: the joint
  // fit of the two gives Cs-137 its own area, not the region's, which holds both.
  {
    char cs_peak[64], other[64];
    const double counts = 3000.0 * 0.851 * true_efficiency(661.657) * kLive;
    std::snprintf(cs_peak, sizeof cs_peak, "%.6f:%.6f:%g", 661.657 / kKeVPerChannel, counts,
                  kFwhmChannels);
    std::snprintf(other, sizeof other, "%.6f:%.6f:%g", 661.657 / kKeVPerChannel + 2.5, counts,
                  kFwhmChannels);
    ASSERT_EQ(s.sh({"specstore", "synth", "pair", "--channels", "8192", "--background", "30",
                    "--seed", "13", "--peak", cs_peak, "--peak", other, "--peak", "800:30000:3",
                    "--peak", "2400:30000:3"})
                  .status,
              0);
    ASSERT_EQ(s.sh({"specstore", "calibrate", "pair", "0", "0.5", "--units", "keV"}).status, 0);
    ASSERT_EQ(s.sh({"specstore", "acquisition", "pair", "--live", "20000", "--real", "20000",
                    "--start", "2020-01-01T00:00:00Z"})
                  .status,
              0);
    r = s.sh({"specactivity", "pair", "--efficiency", "eff", "--nuclides", "Cs-137", "--json",
              s.path("pair.json")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json pj = nlohmann::json::parse(read_file(s.dir() / "pair.json"));
    const nlohmann::json& line = pj["nuclides"][0]["lines"][0];
    EXPECT_EQ(line["area_from_fit"], true) << line.dump();
    EXPECT_EQ(line["note"], "member of a multiplet: its area from the joint fit of the region");
    const double a = pj["nuclides"][0]["activity_Bq"].get<double>(),
                 ua = pj["nuclides"][0]["uncertainty_Bq"].get<double>();
    EXPECT_LT(std::fabs(a - 3000.0), 3 * ua) << a << " +- " << ua;
  }

  // A user library whose Cs-137 emits 0.4255 photons per decay at 661.657 keV (half the
  // library's 0.851): the same peak gives twice the activity. A coincidence factor of 1.25
  // on Co-60's 1332.492 keV line raises that line's activity by 1.25; a correction that
  // matches no line is a warning.
  write_file(s.dir() / "user.csv",
             "nuclide,half_life_s,half_life_unc_s,energy_keV,intensity_per_decay,intensity_unc\n"
             "Cs-137,949232336.5,2.84e+06,661.657,0.4255,0.001\n");
  write_file(
      s.dir() / "corr.csv",
      "nuclide,energy_keV,coincidence,self_absorption\nCo-60,1332.492,1.25,1\nCo-60,100,1.1,1\n");
  r = s.sh({"specactivity", "sample", "--efficiency", "eff", "--nuclides", "Cs-137,Co-60",
            "--library", s.path("user.csv"), "--corrections", s.path("corr.csv"), "--json",
            s.path("b.json")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.err.find("specactivity: warning: correction for Co-60 100.000 keV matches no line used\n"),
      std::string::npos)
      << r.err;
  // A quarter more on one line than the other: the lines disagree, and the run says so.
  EXPECT_EQ(
      r.err.rfind("specactivity: warning: Co-60: the activities of its lines disagree (chi2 = ", 0),
      0u)
      << r.err;
  EXPECT_EQ(r.out.find("Note: no coincidence-summing"), std::string::npos);
  const nlohmann::json b = nlohmann::json::parse(read_file(s.dir() / "b.json"));
  const double a_default = cs["activity_Bq"].get<double>(),
               a_user = b["nuclides"][0]["activity_Bq"].get<double>();
  EXPECT_LT(std::fabs(a_user / a_default - 2.0), 1e-12) << a_user << " " << a_default;
  EXPECT_NE(b["nuclide_library"].get<std::string>().find("; user file " + s.path("user.csv")),
            std::string::npos);
  const nlohmann::json& co_default = j["nuclides"][1]["lines"][1];
  const nlohmann::json& co_corrected = b["nuclides"][1]["lines"][1];
  EXPECT_EQ(co_corrected["energy_keV"].get<double>(), 1332.492);
  EXPECT_EQ(co_corrected["coincidence_factor"].get<double>(), 1.25);
  EXPECT_LT(std::fabs(co_corrected["activity_Bq"].get<double>() /
                          co_default["activity_Bq"].get<double>() -
                      1.25),
            1e-12);
}

TEST(SpecActivity, RefusalsSayWhatIsWrong) {
  Store s;
  s.synthetic("x", {{"Cs-137", 1000.0}}, 3);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;  // the whole standard error
  } cases[] = {
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Cs-137", "--bogus"},
       2,
       "specactivity: unknown option '--bogus' (see specactivity --help)\n"},
      {{"specactivity", "x", "--nuclides", "Cs-137"},
       2,
       "specactivity: no --efficiency CURVE given (see specactivity --help)\n"},
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Cs-137", "--k-alpha", "x1"},
       2,
       "specactivity: --k-alpha 'x1' is not a number (see specactivity --help)\n"},
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Cs-137", "--match", "11"},
       2,
       "specactivity: --match must be a number of standard deviations above 0 and at most 10 (see specactivity "
       "--help)\n"},
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Cs-137,,Co-60"},
       2,
       "specactivity: --nuclides 'Cs-137,,Co-60' has an empty name (see specactivity --help)\n"},
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Unobtainium-1"},
       2,
       "specactivity: nuclide 'Unobtainium-1' is not in the nuclide library\n"},
      {{"specactivity", "x", "--efficiency", "e", "--nuclides", "Cs-137"},
       2,
       "specactivity: no efficiency curve 'e' in the store (speccal show lists them)\n"},
      {{"specactivity", "y", "--efficiency", "e", "--nuclides", "Cs-137"}, 2, ""},
      {{"speccal", "efficiency", "x"},
       2,
       "speccal efficiency: no --certificate FILE given; run 'speccal efficiency --help' for the options\n"},
      {{"speccal", "efficiency", "x", "--certificate", "c.csv", "--order", "7"},
       2,
       "speccal efficiency: --order '7' is not an order from 2 to 5; run 'speccal efficiency --help' for the "
       "options\n"},
      {{"speccal", "show", "nothing"},
       2,
       "speccal show: no efficiency curve 'nothing' in the store (speccal show lists them)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = s.sh(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv[1] << " " << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_EQ(r.err.rfind("specactivity: no spectrum 'y' in the store: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char* p : {"specactivity", "speccal"}) {
    const RunResult r =
        p == std::string("speccal") ? s.sh({p, "efficiency", "--help"}) : s.sh({p, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u);
  }
}

// A program installed as PREFIX/bin/specactivity reads PREFIX/share/spectools/nuclides,
// not the source tree's library.
TEST(SpecActivity, ReadsTheLibraryInstalledBesideIt) {
  Store s;
  const auto prefix = s.dir() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "spectools" / "nuclides");
  std::filesystem::copy_file(program("specactivity"), prefix / "bin" / "specactivity");
  // On a server store the program reaches it through the store agent beside it.
  if (std::filesystem::exists(program("specstore-pg")))
    std::filesystem::copy_file(program("specstore-pg"), prefix / "bin" / "specstore-pg");
  write_file(prefix / "share" / "spectools" / "nuclides" / "nuclides.csv",
             "nuclide,half_life_s,half_life_unc_s\nZz-999,1000,1\n");
  write_file(prefix / "share" / "spectools" / "nuclides" / "lines.csv",
             "nuclide,energy_keV,intensity_per_decay,intensity_unc\nZz-999,500,0.5,0.01\n");
  testsupport::RunOptions env = store_env(s.dir());
  RunResult r = run({(prefix / "bin" / "specactivity").string(), "x", "--efficiency", "e",
                     "--nuclides", "Zz-999"},
                    env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("specactivity: no spectrum 'x' in the store: ", 0), 0u) << r.err;
  r = run({(prefix / "bin" / "specactivity").string(), "x", "--efficiency", "e", "--nuclides",
           "Cs-137"},
          env);
  EXPECT_EQ(r.err, "specactivity: nuclide 'Cs-137' is not in the nuclide library\n");
  r = s.sh({"specactivity", "x", "--efficiency", "e", "--nuclides", "Zz-999"});
  EXPECT_EQ(r.err, "specactivity: nuclide 'Zz-999' is not in the nuclide library\n");
}

// The mixed-source spectrum of the shared data with its certificate, after its energy
// calibration has been fitted from its own lines (the files' calibrations are approximate).
TEST(SpecActivity, MixedSourceWithItsCertificate) {
  const auto dir = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge";
  if (!std::filesystem::exists(dir / "QCDBIG20.spe")) FAIL() << "the project's detector file is missing";
  Store s;
  ASSERT_EQ(s.sh({"specstore", "import", (dir / "QCDBIG20.spe").string(), "--name", "qcd"}).status,
            0);
  RunResult r = s.sh({"speccal", "energy", "qcd", "--energies",
                      "122.06065,661.657,1173.228,1332.492,1836.063", "--apply"});
  ASSERT_LE(r.status, 1) << r.out << r.err;
  const std::string cert = (dir / "certificate.csv").string();

  // The start of acquisition has no zone: a warning (exit 1) unless --timezone.
  r = s.sh({"speccal", "efficiency", "qcd", "--certificate", cert});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(
      r.err,
      "speccal efficiency: warning: start of acquisition '2002-11-12T11:38:07' has no zone; taken "
      "as UTC (give --timezone to say otherwise)\n");

  r = s.sh({"speccal", "efficiency", "qcd", "--certificate", cert, "--timezone", "UTC", "--save",
            "qcd20", "--json", s.path("qcd.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json qj = nlohmann::json::parse(read_file(s.dir() / "qcd.json"));
  ASSERT_EQ(qj["lines"].size(), 11u);
  EXPECT_EQ(qj["lines"][3]["nuclide"], "Hg-203");
  EXPECT_EQ(qj["lines"][3]["used"], false);
  EXPECT_EQ(
      qj["lines"][3]["reason"].get<std::string>().rfind("below the decision threshold (net ", 0),
      0u);
  const auto out = lines(r.out);
  auto used = std::find_if(out.begin(), out.end(),
                           [](const std::string& l) { return l.rfind("Lines used (", 0) == 0; });
  auto unusable = std::find(out.begin(), out.end(), std::string("Lines not usable (2):"));
  ASSERT_NE(used, out.end()) << r.out;
  ASSERT_NE(unusable, out.end()) << r.out;
  // Every usable line within 2 standard deviations of the curve fitted without it; the
  // eight clean lines are among them (Cd-109 on the lead X-rays may or may not be).
  std::string names;
  for (auto l = used + 2; l != out.end() && !l->empty(); ++l) {
    names += l->substr(0, l->find(' ')) + " ";
    const double loo = std::stod(l->substr(l->find_last_of(' ') + 1));
    EXPECT_LE(std::fabs(loo), 2.0) << *l;
  }
  const std::string clean = "Co-57 Ce-139 Sn-113 Cs-137 Y-88 Co-60 Co-60 Y-88 ";
  EXPECT_EQ(names.substr(names.size() - clean.size()), clean) << r.out;
  EXPECT_EQ(unusable[1].rfind("Hg-203       279.195 keV: below the decision threshold (net ", 0),
            0u)
      << unusable[1];
  EXPECT_EQ(unusable[2].rfind("Sr-85        514.005 keV: on a multiplet with the peak at 51", 0),
            0u)
      << unusable[2];
  EXPECT_EQ(unusable[2].substr(unusable[2].size() - 19), " keV (annihilation)") << unusable[2];
  EXPECT_NE(r.out.find("(lowest order whose chi-squared test passes, P >= 0.05)\n"),
            std::string::npos);
  // Cd-109 sits on the lead K X-rays of the shielding: when it is used, a note says so.
  if (names.rfind("Cd-109 ", 0) == 0) {
    EXPECT_NE(
        r.out.find(
            "\nNotes:\nCd-109 88.034 keV: the Pb Kb2 X-ray (87.300 keV) lies under the peak, about "),
        std::string::npos)
        << r.out;
  }

  // The certified activities at the reference time come back (Cs-137: 2819 photons per
  // second over 0.851 per decay); Hg-203, decayed by 12 half-lives, is not detected.
  r = s.sh({"specactivity", "qcd", "--efficiency", "qcd20", "--nuclides", "Cs-137,Co-60,Hg-203",
            "--timezone", "UTC", "--reference-time", "2001-05-01T12:00:00Z", "--csv",
            s.path("a.csv")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto rows = csv_rows(read_file(s.dir() / "a.csv"));
  ASSERT_EQ(rows.size(), 4u);
  const double certified[] = {2819.0 / 0.851, (3794.0 / 0.9985 + 3797.0 / 0.999826) / 2};
  for (int i = 0; i < 2; ++i) {
    const double a = std::stod(rows[1 + i][2]), ua = std::stod(rows[1 + i][3]);
    EXPECT_LT(std::fabs(a - certified[i]), 2 * ua) << rows[1 + i][0] << " " << a << " +- " << ua;
  }
  EXPECT_EQ(rows[3][0] + rows[3][1], "Hg-2030");

  // QCD holds Co-57 but no Eu-152: Eu-152's 121.782 keV line lies 0.1 keV from Co-57's
  // peak, many standard deviations of the difference; its 244.697 keV line, which the
  // activity of its other lines would make plain, has nothing. Sr-85's only line sits on
  // the annihilation peak: no activity and no limit. Co-57's 14.413 keV line lies far below
  // the curve: flagged, and no limit from it.
  r = s.sh({"specactivity", "qcd", "--efficiency", "qcd20", "--nuclides",
            "Eu-152,Co-57,Sr-85,Cs-137", "--timezone", "UTC", "--json", s.path("b.json"), "--csv",
            s.path("b.csv")});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  const nlohmann::json b = nlohmann::json::parse(read_file(s.dir() / "b.json"));
  const nlohmann::json &eu = b["nuclides"][0], &co = b["nuclides"][1], &sr = b["nuclides"][2],
                       &cs = b["nuclides"][3];
  EXPECT_EQ(eu["detected"], false);
  EXPECT_EQ(
      eu["note"].get<std::string>().rfind("not there: its line at 244.697 keV would have ", 0), 0u)
      << eu.dump();
  EXPECT_EQ(eu["limit_line_keV"].get<double>(), 344.2785);
  EXPECT_EQ(eu["lines"][0]["energy_keV"].get<double>(), 121.7817);
  EXPECT_EQ(eu["lines"][0]["interfered"], true);
  EXPECT_NE(r.err.find("specactivity: warning: Eu-152: not there: its line at 244.697 keV"),
            std::string::npos);
  EXPECT_EQ(sr["detected"], false);
  EXPECT_EQ(sr["determined"], false);
  EXPECT_FALSE(sr.contains("detection_limit_Bq"));
  EXPECT_EQ(sr["note"],
            "cannot be determined: 514.005 keV unresolved from the peak at 510.97 keV (the 511 keV "
            "annihilation peak): not used");
  EXPECT_NE(r.out.find("\nSr-85 (half-life 64.849 d): cannot be determined\n"), std::string::npos)
      << r.out;
  // Co-57 alone gives the same activity, bit for bit: Eu-152 took none of its counts.
  EXPECT_EQ(co["detected"], true);
  EXPECT_EQ(co["lines"][0]["energy_keV"].get<double>(), 14.4129);
  EXPECT_EQ(co["lines"][0]["efficiency_extrapolated"], true);
  EXPECT_FALSE(co["lines"][0].contains("decision_threshold_Bq"));
  EXPECT_FALSE(co["lines"][0].contains("detection_limit_Bq"));
  EXPECT_NE(
      r.err.find(
          "specactivity: warning: Co-57 14.413 keV: the efficiency curve is extrapolated (it holds from "
          "88.0 to 1836.1 keV)\n"),
      std::string::npos)
      << r.err;
  const auto brows = csv_rows(read_file(s.dir() / "b.csv"));
  ASSERT_EQ(brows.size(), 5u);
  EXPECT_GT(std::stod(brows[2][4]), 0.0);  // Co-57's lowest decision threshold: a real line's
  r = s.sh({"specactivity", "qcd", "--efficiency", "qcd20", "--nuclides", "Co-57", "--timezone",
            "UTC", "--json", s.path("c.json")});
  const nlohmann::json c = nlohmann::json::parse(read_file(s.dir() / "c.json"));
  EXPECT_EQ(c["nuclides"][0]["activity_Bq"].get<double>(), co["activity_Bq"].get<double>());
  EXPECT_EQ(c["nuclides"][0]["uncertainty_Bq"].get<double>(), co["uncertainty_Bq"].get<double>());
  // Cs-137's peak fits badly (chi2 per degree of freedom near 4): its area carries the
  // scaled uncertainty, the same in specactivity as in the efficiency calibration.
  const nlohmann::json& cs_line = cs["lines"][0];
  EXPECT_EQ(cs_line["energy_keV"].get<double>(), 661.657);
  EXPECT_EQ(qj["lines"][6]["energy_keV"].get<double>(), 661.657) << qj["lines"][6].dump();
  EXPECT_EQ(cs_line["area_unc"].get<double>(), qj["lines"][6]["area_unc"].get<double>());
  EXPECT_GT(cs_line["area_unc"].get<double>(), 1.5 * std::sqrt(cs_line["area"].get<double>()));
}

}  // namespace
