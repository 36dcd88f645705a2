// specsearch end to end against a real temporary store: the real mixed-source spectrum
// (its documented lines found, the 511/514 keV pair a multiplet, the pulser too narrow),
// with and without confirmation by fitting; the exact report of a small spectrum; the
// width calibration read from the store; the records; and every failure, one line on
// standard error with exit status 2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run.h"
#include "specsearch/report.h"
#include "store/client.h"
#include "store/records.h"

namespace {

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::run;

// Each test gets a fresh temporary store; the helpers run the real programs against it through
// env_, so nothing is shared between tests.
class Specsearch : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(run({program("specstore"), "create"}, env_).status, 0);
  }

  // Puts the program path in front, so callers pass only the arguments that follow it.
  testsupport::RunResult store(std::vector<std::string> args) {
    args.insert(args.begin(), program("specstore"));
    return run(args, env_);
  }

  testsupport::RunResult search(std::vector<std::string> args) {
    args.insert(args.begin(), program("specsearch"));
    return run(args, env_);
  }

  // Imports the real mixed-source spectrum as "qcd" with the reference calibration of its
  // provenance; false when the file is missing.
  bool import_mixed() {
    const fs::path spe = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge" / "QCDBIG20.spe";
    if (!fs::exists(spe)) return false;
    EXPECT_EQ(store({"import", spe.string(), "--name", "qcd"}).status, 0);
    // Offset 10.602 keV and slope 0.628889 keV a channel, the reference calibration; energies in
    // the records below rest on it.
    EXPECT_EQ(store({"calibrate", "qcd", "10.602", "0.628889"}).status, 0);
    return true;
  }

  // Parses a record that specsearch wrote into the store's directory under --json.
  nlohmann::json record(const std::string& name) {
    return nlohmann::json::parse(testsupport::read_file(dir_ / name));
  }

  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

struct Line {
  double energy;  // keV
  const char* what;
};

// The lines of the provenance's peak table (the pulser separately).
const Line kMixedLines[] = {
    {122.061, "Co-57"}, {165.857, "Ce-139"}, {391.698, "Sn-113"}, {661.657, "Cs-137"},
    {898.042, "Y-88"},  {1173.228, "Co-60"}, {1332.492, "Co-60"}, {1836.063, "Y-88"},
};

// Shared by the plain search and the fitted search, so both must find the same lines and flags.
void expect_mixed_source(const nlohmann::json& j) {
  const auto& peaks = j["peaks"];
  for (const Line& l : kMixedLines) {
    bool found = false;
    for (const auto& p : peaks)
      if (std::fabs(p["energy"]["value"].get<double>() - l.energy) < 0.3) {
        found = true;
        EXPECT_FALSE(p["flags"]["multiplet"].get<bool>()) << l.what << " " << l.energy;
        EXPECT_FALSE(p["flags"]["too_narrow"].get<bool>()) << l.what << " " << l.energy;
      }
    EXPECT_TRUE(found) << l.what << " " << l.energy << " keV not found";
  }
  // The 511 keV annihilation line and Sr-85 at 514 keV: one broadened peak or two close
  // ones, flagged a multiplet either way, and at 511 keV.
  int pair = 0;
  for (const auto& p : peaks) {
    const double e = p["energy"]["value"].get<double>();
    // The window 508 to 517 keV takes in both 511 and 514 keV, so one broadened peak or two close
    // ones are counted alike.
    if (e > 508.0 && e < 517.0) {
      ++pair;
      EXPECT_TRUE(p["flags"]["multiplet"].get<bool>()) << e;
      // Only a peak below 513 keV, the 511 keV one, must carry the annihilation flag; a separate
      // Sr-85 peak need not.
      if (e < 513.0) {
        EXPECT_TRUE(p["flags"]["annihilation"].get<bool>()) << e;
      }
    }
  }
  EXPECT_GE(pair, 1);
  // The pulser at channel 4058.9.
  bool pulser = false;
  // The pulser is found by channel instead of energy; if several peaks lie within 0.5 channel, the
  // last one decides.
  for (const auto& p : peaks)
    if (std::fabs(p["channel"]["value"].get<double>() - 4058.9) < 0.5)
      pulser = p["flags"]["too_narrow"].get<bool>();
  EXPECT_TRUE(pulser);
}

TEST_F(Specsearch, RealMixedSourceLinesFoundAndFlagged) {
  if (!import_mixed()) FAIL() << "the project's detector file is missing";
  const auto r = search({"qcd", "--json", "qcd.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const nlohmann::json j = record("qcd.json");
  // Neither --fwhm nor a stored width calibration is given, so the width has to be estimated from
  // the spectrum itself.
  EXPECT_EQ(j["expected_width"]["source"], "estimate");
  EXPECT_NE(r.out.find("Width: expected FWHM^2 = "), std::string::npos);
  EXPECT_NE(r.out.find("estimated from "), std::string::npos);
  expect_mixed_source(j);
}

TEST_F(Specsearch, RealMixedSourceConfirmedByFitting) {
  if (!import_mixed()) FAIL() << "the project's detector file is missing";
  const auto r = search({"qcd", "--fit", "--json", "qcd.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = record("qcd.json");
  expect_mixed_source(j);
  for (const auto& p : j["peaks"]) {
    // With --fit every peak must report that it was fitted, and its net area must stand at least
    // three uncertainties above zero.
    EXPECT_TRUE(p["fitted"].get<bool>());
    EXPECT_GE(p["net_area"]["value"].get<double>(),
              3.0 * p["net_area"]["uncertainty"].get<double>());
  }
  for (const auto& g : j["regions"]) EXPECT_TRUE(g["fit"].is_object());
}

TEST_F(Specsearch, ReportOfASmallSpectrum) {
  // Noiseless peaks at channels 80, 150 and 155; the report reads back area 3000 and FWHM 3 at
  // channel 80, so the report is exact and can be pinned whole.
  ASSERT_EQ(store({"synth", "small", "--channels", "256", "--peak", "80:3000:3", "--peak",
                   "150:1500:3", "--peak", "155:1500:3", "--background", "20", "--noiseless"})
                .status,
            0);
  const auto r = search({"small", "--fwhm", "3", "--csv", "small.csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The peaks at 150 and 155 share region 2 and are both flagged multiplet. Each region spans 7
  // channels beyond its outer peaks, with 6 background channels on either side: 80 gives 73 to 87
  // with 67 to 72 and 88 to 93, and 150 and 155 give 143 to 162.
  EXPECT_EQ(
      r.out,
      "Peak search of spectrum small (synthetic spectrum), channels 0 to 255\n"
      "Width: expected FWHM 3 channels (given)\n"
      "Energy: no energy calibration; energies not given\n"
      "Significance threshold 4.3; 3 peaks in 2 regions\n"
      "\n"
      "peak  channel                 energy keV                FWHM ch (expected)          net area               signif  flags\n"
      "   1  80.000 +/- 0.026        -                         3.001 +/- 0.051 (3.00)      3000 +/- 57              30.6\n"
      "   2  149.970 +/- 0.037       -                         2.923 +/- 0.071 (3.00)      1499 +/- 41              17.6  multiplet\n"
      "   3  155.030 +/- 0.037       -                         2.923 +/- 0.071 (3.00)      1499 +/- 41              17.6  multiplet\n"
      "\n"
      "Ready regions (specfit markers: peak region, then background regions):\n"
      "     1  peaks 1          -peaks 1 -limit 73 87 67 72 88 93\n"
      "     2  peaks 2,3        -peaks 2 -limit 143 162 137 142 163 168\n");
  const std::vector<std::string> csv =
      testsupport::lines(testsupport::read_file(dir_ / "small.csv"));
  // A header line and one line for each of the three peaks.
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(
      csv[0],
      "peak,channel,channel_unc,energy_keV,energy_unc_keV,fwhm_ch,fwhm_unc_ch,fwhm_expected_ch,net_area,"
      "net_area_unc,continuum,significance,multiplet,too_narrow,annihilation,fitted,region");
  // The CSV's third line is peak 2, which the report flags as a multiplet.
  EXPECT_EQ(csv[2].substr(0, 2), "2,");
  EXPECT_TRUE(csv[2].ends_with(",1,0,0,0,2"))
      << csv[2];  // multiplet, not narrow, not 511, not fitted, region 2
}

TEST_F(Specsearch, RangeInChannelsAndInEnergy) {
  ASSERT_EQ(store({"synth", "s", "--channels", "1024", "--peak", "200:3000:3", "--peak",
                   "600:3000:3", "--background", "20", "--seed", "4"})
                .status,
            0);
  // The range 400 to 900 leaves out the peak at channel 200, so only the one at 600 remains.
  auto r = search({"s", "--fwhm", "3", "--from", "400", "--to", "900", "--json", "a.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = record("a.json");
  EXPECT_EQ(j["range"]["low"], 400);
  EXPECT_EQ(j["range"]["high"], 900);
  ASSERT_EQ(j["peaks"].size(), 1u);
  EXPECT_NEAR(j["peaks"][0]["channel"]["value"].get<double>(), 600.0, 0.3);
  // At 2 keV a channel, 100 to 600 keV is channels 50 to 300 and --fwhm 6keV is 3 channels; the
  // peak at channel 200 appears at 400 keV, and the one at channel 600 (1200 keV) falls outside.
  ASSERT_EQ(store({"calibrate", "s", "0", "2"}).status, 0);  // 2 keV a channel
  r = search(
      {"s", "--fwhm", "6keV", "--from-energy", "100", "--to-energy", "600", "--json", "b.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = record("b.json");
  EXPECT_EQ(j["range"]["low"], 50);
  EXPECT_EQ(j["range"]["high"], 300);
  EXPECT_EQ(j["expected_width"]["source"], "given-keV");
  ASSERT_EQ(j["peaks"].size(), 1u);
  EXPECT_NEAR(j["peaks"][0]["energy"]["value"].get<double>(), 400.0, 0.6);
}

TEST_F(Specsearch, WidthCalibrationOfTheStore) {
  FILE_STORE_ONLY();
  ASSERT_EQ(store({"synth", "w", "--channels", "1024", "--peak", "300:3000:2", "--background", "20",
                   "--seed", "2"})
                .status,
            0);
  ASSERT_EQ(store({"calibrate", "w", "0", "0.5"}).status, 0);
  {
    // FWHM 1 keV everywhere: 2 channels.
    ::setenv("SPECSTORE", env_.env["SPECSTORE"].c_str(), 1);
    int32_t status = 0;
    // Each store call reports through status, which must stay 0 before the next call is made.
    store::sexpt(status);
    ASSERT_EQ(status, 0);
    store::Ident id;
    store::sname(id, "w", 1, status);
    ASSERT_EQ(status, 0);
    store::WidthCalibration wc;
    wc.present = true;
    wc.a = 1.0;
    ASSERT_EQ(store::write_width_calibration(id, wc), 0);
    store::sweep();
  }
  const auto r = search({"w", "--json", "w.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = record("w.json");
  EXPECT_EQ(j["expected_width"]["source"], "width-calibration");
  ASSERT_EQ(j["peaks"].size(), 1u);
  // Expected exactly: FWHM 1 keV at 0.5 keV a channel is 2 channels, with no estimate involved.
  EXPECT_EQ(j["peaks"][0]["fwhm_expected"]["value"].get<double>(), 2.0);
}

TEST_F(Specsearch, HelpAndUsage) {
  const auto r = search({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind at position 0 tests only that the output starts with the usage line.
  EXPECT_EQ(r.out.rfind("usage: specsearch NAME", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// A command line after the program name, and the first line of standard error it must produce.
struct Bad {
  std::vector<std::string> args;
  const char* message;  // first line of standard error
};

// Spectrum "s" is never created in these cases, so each message shows the option is refused before
// any spectrum is looked up.
const Bad kBadOptions[] = {
    {{}, "specsearch: the spectrum NAME is missing"},
    {{"s", "--frm", "3"}, "specsearch: unknown option \"--frm\""},
    {{"s", "t"}, "specsearch: one spectrum at a time: \"s\" and \"t\" given"},
    {{"s", "--from", "10"}, "specsearch: --from and --to go together"},
    {{"s", "--from", "x1", "--to", "20"}, "specsearch: --from \"x1\" is not a channel number"},
    {{"s", "--from", "30", "--to", "20"}, "specsearch: --from 30 is above --to 20"},
    {{"s", "--from", "1", "--to", "20", "--from-energy", "1", "--to-energy", "5"},
     "specsearch: give the range in channels (--from, --to) or in energy (--from-energy, --to-energy), not both"},
    {{"s", "--from-energy", "9", "--to-energy", "5"},
     "specsearch: --from-energy must be below --to-energy"},
    {{"s", "--significance", "-1"},
     "specsearch: --significance \"-1\" is not a positive number of standard deviations"},
    {{"s", "--significance"}, "specsearch: --significance needs a number of standard deviations"},
    {{"s", "--fwhm", "2MeV"},
     "specsearch: --fwhm \"2MeV\" is not a positive width in channels, or in keV as 1.6keV"},
    {{"s", "--fwhm", "nan"},
     "specsearch: --fwhm \"nan\" is not a positive width in channels, or in keV as 1.6keV"},
    {{"s", "--fit", "--fit"}, "specsearch: --fit given twice"},
    {{"s", "--json"}, "specsearch: --json needs a file name"},
    {{"s", "--json", "a", "--csv", "a"}, "specsearch: --json and --csv name the same file"},
};

// Inherits the store fixture, so each bad command line runs against a fresh, empty store.
class SpecsearchOptions : public Specsearch, public testing::WithParamInterface<Bad> {};

TEST_P(SpecsearchOptions, FailWithAMessageNamingTheOption) {
  const auto r = search(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = testsupport::lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;  // the message and the two usage lines
  EXPECT_EQ(lines[0], GetParam().message);
  EXPECT_EQ(lines[1].rfind("usage: specsearch NAME", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecsearchOptions, testing::ValuesIn(kBadOptions),
                         [](const testing::TestParamInfo<Bad>& i) {
                           // Cases are named by index, because the arguments themselves would not
                           // make valid test names.
                           return "case" + std::to_string(i.index);
                         });

// flat holds 10 counts in every channel, zero holds none, and noise is a background of 10 with
// noise, since --noiseless is absent.
TEST_F(Specsearch, UnusableSpectraAndStoresFailClearly) {
  ASSERT_EQ(
      store({"synth", "flat", "--channels", "512", "--background", "10", "--noiseless"}).status, 0);
  ASSERT_EQ(store({"synth", "zero", "--channels", "512"}).status, 0);
  ASSERT_EQ(store({"synth", "noise", "--channels", "512", "--background", "10"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"flat"},
       "specsearch: spectrum flat: channels 0 to 511 all hold 10 counts: a flat spectrum has no peaks\n"},
      {{"zero", "--fwhm", "3"},
       "specsearch: spectrum zero: channels 0 to 511 hold no counts: there is nothing to search\n"},
      {{"noise"},
       "specsearch: spectrum noise: no isolated peak stands out enough to estimate the peak width from; give --fwhm\n"},
      {{"noise", "--from", "500", "--to", "600", "--fwhm", "3"},
       "specsearch: spectrum noise: channels 500 to 600 are not all in the spectrum (channels 0 to 511)\n"},
      {{"noise", "--fwhm", "2keV"},
       "specsearch: spectrum noise: a FWHM in keV needs an energy calibration; calibrate the spectrum or give the FWHM "
       "in channels\n"},
      {{"noise", "--from-energy", "1", "--to-energy", "5"},
       "specsearch: spectrum noise has no energy calibration; give the range in channels (--from, --to)\n"},
  };
  for (const Case& c : cases) {
    const auto r = search(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Only the start of the message and its pointer to 'specstore list' are fixed; the rest of the
  // line is free.
  const auto none = search({"nosuch"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("specsearch: spectrum nosuch: ", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("'specstore list' shows the spectra"), std::string::npos) << none.err;
  testsupport::RunOptions elsewhere = env_;
  // Points a copy of the environment at a store file that was never created, so opening the store
  // itself fails.
  elsewhere.env["SPECSTORE"] = (dir_ / "missing.db").string();
  const auto nostore = run({program("specsearch"), "flat"}, elsewhere);
  EXPECT_EQ(nostore.status, 2);
  EXPECT_EQ(nostore.err.rfind("specsearch: cannot open the spectrum store: ", 0), 0u)
      << nostore.err;
}

// A width the fit held at the expected one is said to be fixed, not given "+/- 0.00"; a
// fitted width keeps its uncertainty, in the report, the record and the table.
TEST(SpecsearchReport, AFixedWidthIsSaidToBeFixed) {
  // Builds a search result by hand, with no store or program involved; the report holds pointers
  // to s, o and r, so these must outlive rep.
  specsearch::Spectrum s;
  s.name = "w";
  specsearch::Options o;
  o.fit = true;
  analysis::search::SearchResult r;
  r.ok = true;
  r.lo = 0;
  r.hi = 99;
  r.width.text = "expected FWHM 3 channels (given)";
  analysis::search::Peak p;
  p.channel = 40.0;
  p.channel_unc = 0.05;
  p.fwhm = 3.0;
  p.fwhm_expected = 3.0;
  p.area = 1000.0;
  p.area_unc = 40.0;
  p.significance = 25.0;
  p.fitted = true;
  p.region = 0;
  // Two copies of one peak: the first has its width fixed with uncertainty 0, the second is moved
  // to channel 60 and given a fitted width uncertainty of 0.004.
  r.peaks = {p, p};
  r.peaks[0].fwhm_unc = 0.0;
  r.peaks[0].fwhm_fixed = true;
  r.peaks[1].channel = 60.0;
  r.peaks[1].fwhm_unc = 0.004;
  specsearch::Report rep;
  rep.spectrum = &s;
  rep.options = &o;
  rep.result = &r;
  const std::string text = specsearch::human_report(rep);
  // The fixed width is printed with two decimals and "fixed", while the fitted width below gets
  // four decimals and its uncertainty.
  EXPECT_NE(
      text.find(
          "   1  40.000 +/- 0.050        -                         3.00 fixed (3.00)           1000 +/- 40"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "   2  60.000 +/- 0.050        -                         3.0000 +/- 0.0040 (3.00)    1000 +/- 40"),
      std::string::npos)
      << text;
  const nlohmann::json j = nlohmann::json::parse(specsearch::json_record(rep));
  // In the record a fixed width has a null uncertainty and "fixed": true; a fitted width has no
  // "fixed" key at all.
  EXPECT_EQ(j["peaks"][0]["fwhm"].dump(),
            R"({"fixed":true,"uncertainty":null,"unit":"channel","value":3.0})");
  EXPECT_EQ(j["peaks"][1]["fwhm"].dump(), R"({"uncertainty":0.004,"unit":"channel","value":3.0})");
  const std::string csv = specsearch::csv_table(rep);
  // The energy columns are empty because there is no calibration; fwhm_unc is empty for the fixed
  // width and 0.004 for the fitted one.
  EXPECT_NE(csv.find("\n1,40,0.05,,,3,,3,1000,40,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2,60,0.05,,,3,0.004,3,1000,40,"), std::string::npos) << csv;
}

}  // namespace
