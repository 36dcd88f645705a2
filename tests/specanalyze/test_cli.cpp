// The command line of specanalyze: strict options, help, exit statuses, the outputs asked
// for, and records that are the same bytes whatever the number of worker processes.
#include "fixture.h"

#include "../specplot/schema_check.h"

namespace specanalyze_test {
namespace {

// Each Cli test starts from a fresh store holding three spectra. With E = 0 + 0.5 ch keV, the peak
// at channel 1323.314 lands on 661.657 keV. The Co-60 peaks at 2346.456 and 2664.984 land on
// 1173.228 and 1332.492 keV. The peak at 5011.44 lands on 2505.72 keV, their sum.
class Cli : public Store {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it points the environment at the temporary folder and creates
    // the store that every specstore call below writes into.
    Store::SetUp();
    // Two small calibrated spectra: Cs-137 alone, and Co-60 with its cascade sum.
    for (const auto& [name, peaks] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"cs", {"1323.314:40000:3"}},
             {"co", {"2346.456:30000:4", "2664.984:27000:4", "5011.44:300:5"}}}) {
      // The fixed seed makes cs and co the same counts on every run, so the exact-text checks in
      // later tests can hold.
      std::vector<std::string> args = {"synth",        name, "--channels", "6000",
                                       "--background", "30", "--seed",     "5"};
      for (const auto& p : peaks) args.insert(args.end(), {"--peak", p});
      ASSERT_EQ(specstore(args).status, 0);
      // The two coefficients are c0 and c1 of E = c0 + c1 ch, in keV.
      ASSERT_EQ(specstore({"calibrate", name, "0", "0.5", "--units", "keV"}).status, 0);
    }
    // raw is left uncalibrated on purpose; the exit-status test relies on it drawing a warning.
    ASSERT_EQ(specstore({"synth", "raw", "--channels", "1024", "--peak", "500:5000:3",
                         "--background", "10"})
                  .status,
              0);
  }
};

// Every bad command line must exit 2 and print nothing on stdout, only the one-line message on
// stderr.
TEST_F(Cli, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case has an empty expected message because the loader's reason varies; only its fixed
  // prefix is checked below.
  const std::vector<Case> cases = {
      {{}, "specanalyze: no spectrum named (usage: specanalyze NAME... [options]; see --help)\n"},
      {{"cs", "--frobnicate"},
       "specanalyze: unknown option '--frobnicate' (see specanalyze --help)\n"},
      {{"cs", "-j"}, "specanalyze: option -j needs a value (see specanalyze --help)\n"},
      {{"cs", "-j", "0"}, "specanalyze: -j: '0' is not a number of processes from 1 to 1024\n"},
      {{"cs", "-j", "2x"}, "specanalyze: -j: '2x' is not a number of processes from 1 to 1024\n"},
      {{"cs", "--engine", "classic"},
       "specanalyze: --engine: unknown engine 'classic' (chisq or poisson)\n"},
      {{"cs", "--match", "-1"},
       "specanalyze: --match: '-1' is not a number of standard deviations above 0 and at most 10\n"},
      {{"cs", "--nuclides", ","},
       "specanalyze: --nuclides: no nuclide named in ',' (e.g. --nuclides Cs-137,Co-60)\n"},
      {{"cs", "--nuclides", "Cs-137,Xx-999"},
       "specanalyze: --nuclides: 'Xx-999' is not in the nuclide library (names as Cs-137)\n"},
      {{"cs", "--library", path("nowhere")}, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = specanalyze(c.args);
    // The argument count is streamed so a failing case can be told apart in the output.
    EXPECT_EQ(r.status, 2) << c.args.size();
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find("specanalyze: nuclide library: "), std::string::npos) << r.err;
    }
  }
  const RunResult help = specanalyze({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 is a starts-with test: help must begin with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: specanalyze NAME...", 0), 0u);
}

// Statuses are 0 clean, 1 warnings, 2 failure, and the run takes the worst. For example, cs,
// nosuch, raw gives max(1, 2, 1) = 2.
TEST_F(Cli, ExitStatusIsTheWorstOfTheSpectra) {
  struct Case {
    std::vector<std::string> names;
    int status;
  };
  // cs: clean but for the unknown live time (a warning); raw: no calibration (warning);
  // nosuch: failure. Every spectrum named is still reported.
  for (const Case& c :
       {Case{{"cs"}, 1}, Case{{"cs", "raw"}, 1}, Case{{"cs", "nosuch", "raw"}, 2}}) {
    std::vector<std::string> args = c.names;
    // Two workers, so the spectra are analysed in separate processes yet each must still appear in
    // the report.
    args.insert(args.end(), {"-j", "2"});
    const RunResult r = specanalyze(args);
    EXPECT_EQ(r.status, c.status);
    for (const auto& n : c.names) EXPECT_NE(r.out.find("Spectrum " + n), std::string::npos) << n;
  }
  // A failed spectrum is reported twice: as a block in the stdout report and as a name-prefixed
  // line on stderr.
  const RunResult r = specanalyze({"nosuch", "-j", "1"});
  EXPECT_EQ(
      r.out,
      "Spectrum nosuch\n  failed: no such spectrum: 'nosuch' (specstore list shows the spectra)\n");
  EXPECT_EQ(r.err,
            "nosuch: failed: no such spectrum: 'nosuch' (specstore list shows the spectra)\n");
}

TEST_F(Cli, NoStoreIsAFailureThatSaysWhatToDo) {
  // The environment names a store file, absent.db, that SetUp never created, so opening it must
  // fail.
  testsupport::RunOptions env = testsupport::store_env(dir_, "absent.db");
  const RunResult r = testsupport::run({program("specanalyze"), "cs", "-j", "1"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open the store: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("make one with specstore create"), std::string::npos) << r.err;
}

TEST_F(Cli, RecordsAreTheSameBytesAtAnyNumberOfWorkers) {
  // Repeated names and a missing spectrum make the run end with status 2 and test that duplicates
  // and failures keep their place.
  const std::vector<std::string> names = {"co", "raw", "cs", "co", "nosuch", "cs"};
  // Reference outputs in order: stdout, the JSON record, peaks.csv, nuclides.csv and the HTML
  // page.
  std::string first[5];
  for (const char* jobs : {"1", "3", "6"}) {
    const std::string out = path(std::string("j") + jobs);
    std::vector<std::string> args = names;
    // --csv takes a directory; peaks.csv and nuclides.csv are read from inside it.
    args.insert(args.end(),
                {"-j", jobs, "--json", out + ".json", "--csv", out, "--html", out + ".html"});
    const RunResult r = specanalyze(args);
    ASSERT_EQ(r.status, 2) << r.err;
    const std::string got[5] = {
        r.out, testsupport::read_file(out + ".json"), testsupport::read_file(out + "/peaks.csv"),
        testsupport::read_file(out + "/nuclides.csv"), testsupport::read_file(out + ".html")};
    for (int i = 0; i < 5; ++i) {
      // The first worker count sets the reference; later counts must match it byte for byte.
      if (first[i].empty()) first[i] = got[i];
      EXPECT_EQ(got[i], first[i]) << "output " << i << " at -j " << jobs;
    }
  }
}

TEST_F(Cli, RecordFollowsItsSchemaAndNamesWhatItUsed) {
  // The non-default engine and match window are passed so the record's settings can be checked to
  // echo them.
  const json rec = record({"co", "raw"}, {"--engine", "poisson", "--match", "2.5"});
  const json schema = json::parse(testsupport::read_file(
      std::filesystem::path(SPECTOOLS_SOURCE_DIR) / "docs/specanalyze-record.schema.json"));
  schemacheck::Validator v(schema);
  EXPECT_EQ(v.validate(rec), std::vector<std::string>{});
  EXPECT_EQ(rec["settings"]["engine"], "poisson");
  EXPECT_EQ(rec["settings"]["match_window"]["value"], 2.5);
  // The library version string must carry the name of its data source.
  EXPECT_NE(rec["settings"]["library"]["version"].get<std::string>().find("ENSDF"),
            std::string::npos);
  const json& co = rec["spectra"][0];
  EXPECT_EQ(identified(co), std::set<std::string>{"Co-60"});
  // The cascade sum at 2505.7 keV is labelled as such, with both parents.
  ASSERT_EQ(co["peaks"].size(), 3u);
  // The sum line's energy must equal the two measured peak energies added, built with the same
  // JSON number formatting. parents holds the indices of those two peaks.
  EXPECT_EQ(
      co["peaks"][2]["assignments"],
      json::parse(R"([{"kind": "sum", "nuclide": "Co-60", "line_energy": {"value": )" +
                  json(co["peaks"][0]["energy"]["value"].get<double>() +
                       co["peaks"][1]["energy"]["value"].get<double>())
                      .dump() +
                  R"(, "unit": "keV"}, "text": "sum 1173.2 + 1332.5 keV", "parents": [0, 1]}])"));
  // raw's missing calibration gives a warnings status and a null calibration, not a failure.
  EXPECT_EQ(rec["spectra"][1]["status"], "warnings");
  EXPECT_EQ(rec["spectra"][1]["calibration"], nullptr);
}

TEST_F(Cli, CsvTablesHaveOneRowPerPeakAndNuclide) {
  const RunResult r = specanalyze({"cs", "--csv", path("tables"), "-j", "1"});
  // Status 1 because cs has no live time.
  ASSERT_EQ(r.status, 1) << r.err;
  const auto peaks = testsupport::lines(testsupport::read_file(dir_ / "tables/peaks.csv"));
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0],
            "spectrum,peak,channel,channel_unc,energy_keV,energy_unc_keV,fwhm,fwhm_unc,fwhm_unit,"
            "area_counts,area_unc_counts,rate_per_s,rate_unc_per_s,region,kind,nuclide,"
            "line_energy_keV,assignment");
  // The first row is for spectrum cs, peak 1: peaks are numbered from 1.
  EXPECT_EQ(peaks[1].rfind("cs,1,", 0), 0u);
  EXPECT_NE(peaks[1].find(",nuclide,Cs-137,661.657,Cs-137 661.7 keV"), std::string::npos)
      << peaks[1];
  const auto nuclides = testsupport::lines(testsupport::read_file(dir_ / "tables/nuclides.csv"));
  ASSERT_GE(nuclides.size(), 2u);
  EXPECT_EQ(nuclides[1].rfind("cs,Cs-137,,1,decays,", 0), 0u) << nuclides[1];
}

// Degenerate spectra and calibrations must never kill specanalyze by a signal. Each must still get
// its report block.
TEST_F(Cli, NoSpectrumCrashesIt) {
  struct Case {
    std::vector<std::string> synth;      // after "synth NAME"
    std::vector<std::string> calibrate;  // after "calibrate NAME", empty for none
  };
  const std::vector<Case> cases = {
      {{"--channels", "4096"}, {"0", "0.5"}},                               // all zero
      {{"--channels", "16"}, {"0", "0.5"}},                                 // tiny
      {{"--channels", "2048", "--peak", "1000:1e9:0.01"}, {"0", "0.5"}},    // one huge spike
      {{"--channels", "2048", "--peak", "1000:50000:3"}, {"100", "-0.5"}},  // falling calibration
      {{"--channels", "2048", "--peak", "1000:50000:3"}, {"0", "0"}},       // flat calibration
      {{"--channels", "2048", "--peak", "1000:50000:3"}, {"0", "1e-9"}},    // all at 0 keV
      {{"--channels", "2048", "--peak", "10:50000:300"}, {"0", "0.5"}},     // wider than a tenth
      {{"--channels", "4096", "--background", "1e6"}, {"0", "0.5"}},        // continuum only
  };
  // Every case writes to the same odd.json and odd.html, so each run overwrites the last.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "odd" + std::to_string(i);
    std::vector<std::string> args = {"synth", name};
    args.insert(args.end(), cases[i].synth.begin(), cases[i].synth.end());
    ASSERT_EQ(specstore(args).status, 0) << i;
    args = {"calibrate", name};
    args.insert(args.end(), cases[i].calibrate.begin(), cases[i].calibrate.end());
    args.insert(args.end(), {"--units", "keV"});
    ASSERT_EQ(specstore(args).status, 0) << i;
    const RunResult r =
        specanalyze({name, "-j", "1", "--json", path("odd.json"), "--html", path("odd.html")});
    EXPECT_EQ(r.signal, 0) << i;
    // No case sets a live time, so even a clean analysis ends with at least a warning.
    EXPECT_GE(r.status, 1) << i << r.out;  // each is at least a warning (no live time)
    EXPECT_LE(r.status, 2) << i;
    EXPECT_NE(r.out.find("Spectrum " + name), std::string::npos) << i;
  }
}

TEST_F(Cli, NuclidesAskedForGetLimitsWhenNotFound) {
  // The lowercase co60 is accepted and reported under its library name, Co-60.
  const json spec = record({"cs"}, {"--nuclides", "co60,Cs-137"})["spectra"][0];
  EXPECT_EQ(identified(spec), std::set<std::string>{"Cs-137"});
  ASSERT_EQ(spec["nuclides"].size(), 2u);
  const json& co = spec["nuclides"][1];
  EXPECT_EQ(co["name"], "Co-60");
  // A nuclide asked for but not found is listed with its key line and a decision threshold and
  // detection limit. The limit must exceed the threshold, and the threshold must be above zero.
  EXPECT_EQ(co["reason"], "key line not found");
  EXPECT_EQ(co["key_line"]["value"], 1332.492);
  EXPECT_EQ(co["detection_limit"]["unit"], "1");
  EXPECT_GT(co["detection_limit"]["value"].get<double>(),
            co["decision_threshold"]["value"].get<double>());
  EXPECT_GT(co["decision_threshold"]["value"].get<double>(), 0.0);
}

TEST_F(Cli, NarrowPeakIsAPulserWidthsArePositiveAndTheRecordIsDated) {
  // Photon peaks 3 channels wide and one of 1.2 channels at 2900 keV, where no line is.
  ASSERT_EQ(specstore({"synth", "pulse", "--channels", "6000", "--background", "30", "--seed", "5",
                       "--peak", "800:20000:3", "--peak", "1600:20000:3", "--peak",
                       "1323.314:40000:3", "--peak", "3200:20000:3", "--peak", "5800:20000:1.2"})
                .status,
            0);
  // At 0.5 keV per channel the narrow peak at channel 5800 sits at 2900 keV, and the others at
  // 400, 800, 661.657 and 1600 keV.
  ASSERT_EQ(specstore({"calibrate", "pulse", "0", "0.5", "--units", "keV"}).status, 0);
  ASSERT_EQ(specstore({"acquisition", "pulse", "--live", "1000", "--real", "1010", "--start",
                       "2019-07-04T10:11:12Z"})
                .status,
            0);
  // A falling calibration: widths are |dE/dch| times the width in channels, or channels.
  ASSERT_EQ(specstore({"synth", "neg", "--channels", "2048", "--peak", "1000:50000:3"}).status, 0);
  // E = 2000 - 1.5 ch puts the channel-1000 peak at 500 keV with energy falling as channels rise.
  // The FWHM check below must still see a positive width.
  ASSERT_EQ(specstore({"calibrate", "neg", "2000", "-1.5", "--units", "keV"}).status, 0);
  const json rec = record({"pulse", "neg"});
  const json& pulse = rec["spectra"][0];
  // A start time ending in Z is stored as UTC, so start_is_local is false.
  EXPECT_EQ(pulse["start"], "2019-07-04T10:11:12Z");
  EXPECT_EQ(pulse["start_is_local"], false);
  EXPECT_EQ(pulse["live_time"]["value"], 1000.0);
  EXPECT_EQ(pulse["real_time"]["value"], 1010.0);
  std::vector<std::string> pulsers;
  for (const auto& p : pulse["peaks"])
    for (const auto& a : p["assignments"])
      if (a["kind"] == "pulser") {
        EXPECT_EQ(a["text"], "pulser?");
        // Energies are rounded to whole keV so the check does not depend on the fitted decimals.
        pulsers.push_back(std::to_string(std::lround(p["energy"]["value"].get<double>())));
      }
  // Only the 1.2-channel peak may be taken for a pulser; the 3-channel peaks must not.
  EXPECT_EQ(pulsers, std::vector<std::string>{"2900"});
  for (const auto& spectrum : rec["spectra"])
    for (const auto& p : spectrum["peaks"])
      EXPECT_GT(p["fwhm"]["value"].get<double>(), 0.0) << p.dump();
  // neg was given no acquisition data, so its start is null.
  EXPECT_EQ(rec["spectra"][1]["start"], nullptr);
}

TEST_F(Cli, AnOutputThatCannotBeWrittenIsAFailure) {
  // The directory does not exist, so writing the record fails. The run still prints the report,
  // then exits 2.
  const RunResult r = specanalyze({"cs", "-j", "1", "--json", path("no/such/dir/r.json")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Spectrum cs"), std::string::npos);
  EXPECT_NE(r.err.find("specanalyze: cannot write " + path("no/such/dir/r.json") + ": "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace specanalyze_test
