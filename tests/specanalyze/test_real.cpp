// Real detector spectra, each first given an energy calibration fitted from its known
// lines: what specanalyze names in each of them.
#include <algorithm>
#include <cmath>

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

TEST_F(RealSpectra, MixedSourceActivitiesAgreeWithTheCertificate) {
  if (!import("iaea2002-qcd-mixed-hpge/QCDBIG20.spe")) GTEST_SKIP() << "shared data absent";
  calibrate_from_lines("QCDBIG20", {88.0336, 122.06065, 661.657, 1173.228, 1332.492, 1836.063}, 1.007);
  const auto certificate = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge/certificate.csv";
  const RunResult cal = testsupport::run({program("speccal"), "efficiency", "QCDBIG20", "--certificate",
                                          certificate.string(), "--save", "qcd", "--timezone", "UTC"}, env_);
  ASSERT_EQ(cal.status, 0) << cal.err;
  const json rec = record({"QCDBIG20"}, {"--efficiency", "qcd"});
  EXPECT_EQ(rec["settings"]["efficiency_curve"], "qcd");
  // Certified photon rates (2001-05-01) over the emission probabilities, decayed to the
  // count's start 560 days later (the count's own decay is below 0.1 % for these).
  struct Want {
    const char* nuclide;
    double bq;
  };
  const double days = 560.0;
  auto decayed = [&](double rate, double intensity, double half_life_days) {
    return rate / intensity * std::exp2(-days / half_life_days);
  };
  for (const Want w : {Want{"Cs-137", decayed(2819, 0.851, 30.08 * 365.2422)},
                       Want{"Co-60", decayed(3794, 0.9985, 1925.28)},
                       Want{"Y-88", decayed(7144, 0.9368, 106.627)},
                       Want{"Co-57", decayed(663, 0.856, 271.74)}}) {
    bool seen = false;
    for (const auto& n : rec["spectra"][0]["nuclides"]) {
      if (n["name"] != w.nuclide) continue;
      seen = true;
      ASSERT_TRUE(n["identified"].get<bool>()) << w.nuclide;
      EXPECT_EQ(n["value"]["unit"], "Bq");
      const double a = n["value"]["value"].get<double>(), u = n["value"]["uncertainty"].get<double>();
      // Within three combined standard uncertainties (the certificate's about 1 %).
      EXPECT_NEAR(a, w.bq, 3.0 * std::hypot(u, 0.01 * w.bq)) << w.nuclide;
    }
    EXPECT_TRUE(seen) << w.nuclide;
  }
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
  EXPECT_TRUE(contains(uranium, {"Th-234", "Pb-214", "Bi-214", "Ra-226"}, missing)) << missing;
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
