// Real detector spectra, each first given an energy calibration fitted from its known
// lines: what specanalyze names in each of them.
#include <algorithm>

#include "fixture.h"

namespace specanalyze_test {
namespace {

class RealSpectra : public Store {
 protected:
  // Imports a file of the shared data (skips the test when it is not there).
  bool import(const std::string& relative) {
    const auto file = testsupport::shared_data() / relative;
    if (!std::filesystem::exists(file)) return false;
    const RunResult r = specstore({"import", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }

  static bool contains(const std::set<std::string>& have, const std::vector<std::string>& want,
                       std::string& missing) {
    for (const auto& w : want)
      if (!have.count(w)) missing += " " + w;
    return missing.empty();
  }
};

TEST_F(RealSpectra, MixedSourceNamesItsMeasurableNuclidesAndTheBackground) {
  if (!import("iaea2002-qcd-mixed-hpge/QCDBIG20.spe")) GTEST_SKIP() << "shared data absent";
  // The file's calibration is 0.7 % off; lines of the certificate recalibrate it.
  calibrate_from_lines("QCDBIG20", {88.0336, 122.06065, 661.657, 1173.228, 1332.492, 1836.063}, 1.007);
  const json spec = record({"QCDBIG20"})["spectra"][0];
  const std::set<std::string> ids = identified(spec);
  // The certificate's nuclides still there (Hg-203 and Sr-85, half-lives 47 and 65 days,
  // had decayed away), and the natural background of the room.
  std::string missing;
  EXPECT_TRUE(contains(ids, {"Cd-109", "Co-57", "Ce-139", "Sn-113", "Cs-137", "Y-88", "Co-60",
                             "K-40", "Pb-214", "Bi-214", "Ac-228", "Pb-212", "Tl-208"}, missing))
      << "missing:" << missing;
  EXPECT_FALSE(ids.count("Hg-203"));
  EXPECT_FALSE(ids.count("Sr-85"));
  // Every peak is explained or listed unidentified; the lead X-rays are labelled.
  bool lead = false;
  for (const auto& p : spec["peaks"]) {
    EXPECT_EQ(p["identified"].get<bool>(), !p["assignments"].empty());
    for (const auto& a : p["assignments"]) lead = lead || a["text"] == "Pb Ka1";
  }
  EXPECT_TRUE(lead);
}

TEST_F(RealSpectra, Eu152FileNamesEu152) {
  if (!import("curie-eu152-hpge/eu_calib_7cm.Spe")) GTEST_SKIP() << "shared data absent";
  calibrate_from_lines("eu_calib_7cm", {121.7817, 244.6974, 344.2785, 778.904, 964.079, 1408.013}, 1.001);
  const json spec = record({"eu_calib_7cm"})["spectra"][0];
  EXPECT_TRUE(identified(spec).count("Eu-152"));
  for (const auto& n : spec["nuclides"]) {
    if (n["name"] == "Eu-152") {
      EXPECT_GE(n["lines"]["found"].get<int>(), 15);
    }
  }
}

TEST_F(RealSpectra, LongMix2CountNamesBothSeriesAndLabelsTheEscapesOf2614) {
  if (!import("iaea2002-mix2-cnf/mix2neqlong.spe")) GTEST_SKIP() << "shared data absent";
  calibrate_from_lines("mix2neqlong", {238.632, 351.932, 609.312, 911.204, 1120.287, 1764.494}, 1.0086);
  const json spec = record({"mix2neqlong"})["spectra"][0];
  std::set<std::string> uranium, thorium;
  for (const auto& n : spec["nuclides"]) {
    if (!n["identified"].get<bool>()) continue;
    if (n["series"] == "U-238 series") uranium.insert(n["name"].get<std::string>());
    if (n["series"] == "Th-232 series") thorium.insert(n["name"].get<std::string>());
  }
  std::string missing;
  EXPECT_TRUE(contains(uranium, {"Pb-214", "Bi-214", "Ra-226"}, missing)) << missing;
  EXPECT_TRUE(contains(thorium, {"Ac-228", "Pb-212", "Tl-208"}, missing)) << missing;
  // The spectrum ends near 1780 keV: 2614.5 keV itself is beyond it, its double escape at
  // 1592.5 keV is not.
  bool double_escape = false;
  for (const auto& p : spec["peaks"])
    for (const auto& a : p["assignments"])
      if (a["kind"] == "double-escape" && a["nuclide"] == "Tl-208") {
        double_escape = true;
        EXPECT_NEAR(p["energy"]["value"].get<double>(), 2614.511 - 1021.998, 0.5);
      }
  EXPECT_TRUE(double_escape);
}

TEST_F(RealSpectra, Ba133PortalFileNamesBa133) {
  if (!import("interspec-ba133-portal-n42/ba133_source_640s_20100317.n42")) GTEST_SKIP() << "shared data absent";
  const std::string name = "ba133_source_640s_20100317-1";
  calibrate_from_lines(name, {80.9979, 276.3989, 302.8508, 356.0129, 383.8485}, 0.999);
  const json spec = record({name})["spectra"][0];
  EXPECT_EQ(identified(spec), std::set<std::string>{"Ba-133"});
}

}  // namespace
}  // namespace specanalyze_test
