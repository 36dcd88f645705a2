// specstore on the real detector files of the shared data folder: every file imports,
// files that hold the same spectrum give the same counts, a multi-spectrum file gives
// NAME-1, NAME-2, ..., and export as spe then import again keeps the counts, the
// calibration coefficients and the units.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

using testsupport::RunResult;

struct FileCase {
  std::string path;               // inside the shared data folder
  std::vector<std::string> args;  // extra import arguments
  std::string name;
  int spectra;  // spectra the file holds
};

class SharedData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::shared_data() / "INDEX.md"))
      FAIL() << "the project's detector files are missing: " << testsupport::shared_data();
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::program("specstore"));
    return testsupport::run(args, testsupport::store_env(dir));
  }
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    return r.out;
  }
  // The "calibration:" item of show (the numbered calibrations after it are not part of
  // the spe form).
  static std::string calibration_part(const std::string& show) {
    const size_t p = show.find("calibration:");
    if (p == std::string::npos) return show;
    const size_t e = show.find("\ncalibration ", p);
    return show.substr(p, e == std::string::npos ? std::string::npos : e + 1 - p);
  }

  testsupport::TempDir dir;
};

TEST_F(SharedData, EveryFileImportsAndRoundTripsThroughSpe) {
  const std::vector<FileCase> files = {
      {"iaea2002-cs137-hpge/Cs137BIG.Chn", {}, "cs_chn", 1},
      {"iaea2002-cs137-hpge/Cs137BIG.spe", {}, "cs_spe", 1},
      {"iaea2002-cs137-hpge/Cs137BIG.asc", {"--format", "text", "--skip", "2"}, "cs_asc", 1},
      {"iaea2002-qcd-mixed-hpge/QCDBIG20.Chn", {}, "qcd_chn", 1},
      {"iaea2002-qcd-mixed-hpge/QCDBIG20.spe", {}, "qcd_spe", 1},
      {"iaea2002-mix2-cnf/MIX2NEQ6.CNF", {}, "mix_cnf", 1},
      {"iaea2002-mix2-cnf/mix2neq6.spe", {}, "mix_spe", 1},
      {"curie-eu152-hpge/eu_calib_7cm.Spe", {}, "eu", 1},
      {"becquerel-pottery-hpge/1110C NAA cave pottery.Spe", {}, "pottery", 1},
      {"becquerel-kelp-hpge/Mendocino_07-10-13_Acq-10-10-13.Spe", {}, "kelp", 1},
      {"becquerel-falcon-cnf/01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
       {},
       "falcon",
       1},
      {"becquerel-d3s-csi/SGM102432.spe", {}, "d3s", 1},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", {}, "portal", 8},
      {"interspec-trinitite-n42/trinitite_sample_b.n42", {}, "trinitite", 1},
      {"radiacode-csi-n42/data_am241.n42", {}, "radiacode", 1},
  };
  ok({"create"});
  std::vector<std::string> names, round_trip;
  for (const FileCase& f : files) {
    std::vector<std::string> a = {"import", (testsupport::shared_data() / f.path).string(),
                                  "--name", f.name};
    a.insert(a.end(), f.args.begin(), f.args.end());
    const std::string out = ok(a);
    EXPECT_EQ(static_cast<int>(testsupport::lines(out).size()), f.spectra) << out;
    round_trip.push_back(f.spectra == 1 ? f.name : f.name + "-1");
    if (f.spectra == 1) names.push_back(f.name);
    for (int k = 1; f.spectra > 1 && k <= f.spectra; ++k)
      names.push_back(f.name + "-" + std::to_string(k));
  }
  std::string listed;
  for (const std::string& line : testsupport::lines(ok({"list"})))
    listed += line.substr(0, line.find('\t')) + " ";
  std::string want;
  for (const std::string& n : names) want += n + " ";
  EXPECT_EQ(listed, want);

  // The same measurement in two formats.
  EXPECT_EQ(ok({"export", "cs_chn"}), ok({"export", "cs_spe"}));
  EXPECT_EQ(ok({"export", "qcd_chn"}), ok({"export", "qcd_spe"}));

  for (const std::string& n : round_trip) {
    ok({"export", n, "--format", "spe", "-o", "rt.spe"});
    ok({"import", "rt.spe", "--name", "rt"});
    EXPECT_EQ(ok({"export", "rt"}), ok({"export", n})) << n;
    EXPECT_EQ(calibration_part(ok({"show", "rt"})), calibration_part(ok({"show", n}))) << n;
    ok({"remove", "rt"});
  }
}

}  // namespace
