// speccal energy --auto end to end: the uncalibrated binary copy of the real mixed-source
// spectrum calibrated from the lines of its nuclides alone, within 0.1 keV of the
// reference calibration of its provenance, with the peak taken for each line reported;
// and the refused command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::program;
using testsupport::run;

class SpeccalAuto : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::store_env(dir_);
    ASSERT_EQ(run({program("specstore"), "create"}, env_).status, 0);
  }
  testsupport::RunResult speccal(std::vector<std::string> args) {
    args.insert(args.begin(), program("speccal"));
    return run(args, env_);
  }
  testsupport::TempDir dir_;
  testsupport::RunOptions env_;
};

TEST_F(SpeccalAuto, MixedSourceChnCalibratedFromItsNuclides) {
  const fs::path chn = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge" / "QCDBIG20.Chn";
  if (!fs::exists(chn)) FAIL() << "the project's detector file is missing";
  ASSERT_EQ(run({program("specstore"), "import", chn.string(), "--name", "qcd"}, env_).status, 0);
  const auto r =
      speccal({"energy", "qcd", "--auto", "--nuclides", "Co-57,Ce-139,Sn-113,Cs-137,Y-88,Co-60",
               "--json", "auto.json", "--apply"});
  // The detector is slightly non-linear: the straight calibration leaves residuals beyond
  // the centroids' small uncertainties, which the fitted allowance for systematic residuals
  // takes up (it used to be a warning of a chi-squared too large).
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Allowance for systematic residuals: "), std::string::npos) << r.out;
  EXPECT_GT(nlohmann::json::parse(testsupport::read_file(dir_ / "auto.json"))["systematic_kev"]
                .get<double>(),
            0.0);
  for (const char* row :
       {"    122.061  Co-57 ", "    165.857  Ce-139", "    391.698  Sn-113", "    661.657  Cs-137",
        "    898.042  Y-88  ", "   1173.228  Co-60 ", "   1332.492  Co-60 ", "   1836.063  Y-88  "})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  const nlohmann::json j = nlohmann::json::parse(testsupport::read_file(dir_ / "auto.json"));
  const std::vector<double> c = j["coefficients"].get<std::vector<double>>();
  ASSERT_EQ(c.size(), 2u);
  // Reference: E = 10.602 + 0.628889 ch, residuals within 0.1 keV from 122 to 1836 keV.
  for (double ch : {177.4, 247.0, 605.9, 1035.2, 1411.0, 1848.7, 2102.0, 2902.7}) {
    const double ref = 10.602 + 0.628889 * ch;
    EXPECT_LT(std::fabs(c[0] + c[1] * ch - ref), 0.1) << ch;
  }
  for (const auto& line : j["lines"]) EXPECT_TRUE(line["search"].contains("nuclide"));
  EXPECT_TRUE(j["applied"].get<bool>());
}

TEST_F(SpeccalAuto, RefusedCommandLines) {
  ASSERT_EQ(
      run({program("specstore"), "synth", "s", "--channels", "512", "--background", "10"}, env_)
          .status,
      0);
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"energy", "s", "--auto"}, "speccal energy: --auto needs --nuclides N1,N2,...\n"},
      {{"energy", "s", "--lines", "x", "--nuclides", "Co-60"},
       "speccal energy: --nuclides belongs to --auto\n"},
      {{"energy", "s", "--auto", "--lines", "x", "--nuclides", "Co-60"},
       "speccal energy: give the lines either by --lines FILE, by --energies E1,E2,... or by --auto --nuclides "
       "N1,N2,...\n"},
      {{"energy", "s", "--auto", "--nuclides", "Co-60,,Cs-137"},
       "speccal energy: --nuclides: an empty name in 'Co-60,,Cs-137'\n"},
      {{"energy", "s", "--auto", "--nuclides", "Co-60,Qq-1"},
       "speccal energy: --nuclides: nuclide 'Qq-1' is not in the nuclide library\n"},
      {{"energy", "s", "--auto", "--nuclides", "Co-60,Cs-137"},
       "speccal energy: spectrum s: no isolated peak stands out enough to estimate the peak width from; is it a "
       "spectrum of the nuclides named?\n"},
  };
  for (const Case& c : cases) {
    const auto r = speccal(c.args);
    EXPECT_EQ(r.status, 2) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
