// Real detector spectra, each first given an energy calibration fitted from its known
// lines: what specanalyze names in each of them.
#include <algorithm>
#include <cmath>

#include "fixture.h"

namespace specanalyze_test {
namespace {

class RealSpectra : public Store {
 protected:
  // Imports a file of the project's detector files (false when it is missing: the test fails).
  bool import(const std::string& relative, const std::string& name = "") {
    const auto file = testsupport::shared_data() / relative;
    if (!std::filesystem::exists(file)) return false;
    std::vector<std::string> args = {"import", file.string()};
    if (!name.empty()) args.insert(args.end(), {"--name", name});
    const RunResult r = specstore(args);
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
  if (!import("iaea2002-qcd-mixed-hpge/QCDBIG20.spe")) FAIL() << "the project's detector file is missing";
  // The file's calibration is 0.7 % off; lines of the certificate recalibrate it.
  calibrate_from_lines("QCDBIG20", {88.0336, 122.06065, 661.657, 1173.228, 1332.492, 1836.063},
                       1.007);
  const json spec = record({"QCDBIG20"})["spectra"][0];
  const std::set<std::string> ids = identified(spec);
  // The certificate's nuclides still there (Hg-203 and Sr-85, half-lives 47 and 65 days,
  // had decayed away), and the natural background of the room.
  std::string missing;
  EXPECT_TRUE(contains(ids,
                       {"Cd-109", "Co-57", "Ce-139", "Sn-113", "Cs-137", "Y-88", "Co-60", "K-40",
                        "Pb-214", "Bi-214", "Ac-228", "Pb-212", "Tl-208"},
                       missing))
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
  if (!import("iaea2002-qcd-mixed-hpge/QCDBIG20.spe")) FAIL() << "the project's detector file is missing";
  calibrate_from_lines("QCDBIG20", {88.0336, 122.06065, 661.657, 1173.228, 1332.492, 1836.063},
                       1.007);
  const auto certificate = testsupport::shared_data() / "iaea2002-qcd-mixed-hpge/certificate.csv";
  const RunResult cal =
      testsupport::run({program("speccal"), "efficiency", "QCDBIG20", "--certificate",
                        certificate.string(), "--save", "qcd", "--timezone", "UTC"},
                       env_);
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
  for (const Want w :
       {Want{"Cs-137", decayed(2819, 0.851, 30.08 * 365.2422)},
        Want{"Co-60", decayed(3794, 0.9985, 1925.28)}, Want{"Y-88", decayed(7144, 0.9368, 106.627)},
        Want{"Co-57", decayed(663, 0.856, 271.74)}}) {
    bool seen = false;
    for (const auto& n : rec["spectra"][0]["nuclides"]) {
      if (n["name"] != w.nuclide) continue;
      seen = true;
      ASSERT_TRUE(n["identified"].get<bool>()) << w.nuclide;
      EXPECT_EQ(n["value"]["unit"], "Bq");
      const double a = n["value"]["value"].get<double>(),
                   u = n["value"]["uncertainty"].get<double>();
      // Within three combined standard uncertainties (the certificate's about 1 %).
      EXPECT_NEAR(a, w.bq, 3.0 * std::hypot(u, 0.01 * w.bq)) << w.nuclide;
    }
    EXPECT_TRUE(seen) << w.nuclide;
  }
  const json& spec = rec["spectra"][0];
  // Pb-212 and Tl-208 from their own gamma lines (by hand from 238.6 and 583.2 keV: 80.5
  // and 42.8 Bq): the 511 keV peak is mostly annihilation and the Bi K X-rays mostly lead
  // fluorescence, neither adds to them.
  for (const Want w : {Want{"Pb-212", 80.5}, Want{"Tl-208", 42.8}})
    for (const auto& n : spec["nuclides"])
      if (n["name"] == w.nuclide) {
        ASSERT_TRUE(n["identified"].get<bool>()) << w.nuclide;
        const double a = n["value"]["value"].get<double>(),
                     u = n["value"]["uncertainty"].get<double>();
        EXPECT_NEAR(a, w.bq, 3.0 * std::hypot(u, 0.03 * w.bq)) << w.nuclide;
      }
  for (const auto& p : spec["peaks"])
    for (const auto& a : p["assignments"]) {
      if (a["kind"] != "nuclide") continue;
      // No X-ray line carries a share of the fit; on the annihilation peak Tl-208's
      // 510.8 keV line has a part only.
      if (a["text"].get<std::string>().find(" K") != std::string::npos) {
        EXPECT_EQ(a["share"], 0.0) << a.dump();
      }
      if (a["nuclide"] == "Tl-208" &&
          std::fabs(a["line_energy"]["value"].get<double>() - 510.77) < 0.01) {
        EXPECT_LT(a["share"].get<double>(), 0.5);
      }
    }
  // The joint fit's goodness is reported. The activities come from the same computation
  // as specactivity's: where a nuclide's lines disagree its uncertainty is scaled, and a
  // warning names it when the disagreement is significant.
  const json& joint = spec["joint_fit"];
  ASSERT_TRUE(joint.is_object());
  EXPECT_GT(joint["dof"].get<int>(), 0);
  for (const auto& n : spec["nuclides"]) {
    if (!n["identified"].get<bool>()) continue;
    const double s = n["uncertainty_scale"].get<double>();
    EXPECT_GE(s, 1.0);
    char named[128];
    std::snprintf(named, sizeof named, "%s: the activities of its lines disagree",
                  n["name"].get<std::string>().c_str());
    bool warned = false;
    for (const auto& w : spec["warnings"])
      warned = warned || w.get<std::string>().rfind(named, 0) == 0;
    // (the warning comes when the disagreement is significant, at 1 %)
    if (warned) {
      EXPECT_GT(s, 1.0) << named;
    }
  }
  // Every area's uncertainty carries its region's excess chi-squared (Cd-109 at 88 keV
  // sits on the lead K-beta group): at least sqrt(chi2/dof) times the counting one.
  for (const auto& p : spec["peaks"]) {
    const double chi_region =
        spec["regions"][p["region"].get<std::size_t>()]["chisq_per_dof"].get<double>();
    const double area = p["area"]["value"].get<double>();
    if (!(chi_region > 1.0) || !(area > 0.0)) continue;
    EXPECT_GE(p["area"]["uncertainty"].get<double>(), 0.99 * std::sqrt(chi_region * area))
        << p["energy"]["value"].get<double>() << " keV, region chi2/dof " << chi_region;
  }
  // A line whose efficiency is extrapolated beyond the curve's points is named in a warning
  // (Pb-214's 53.2 keV line below the curve's 88.0 keV).
  bool named = false;
  for (const auto& w : spec["warnings"])
    named = named || w.get<std::string>() ==
                         "Pb-214 53.226 keV: the efficiency curve is extrapolated (it holds from "
                         "88.0 to 1836.1 keV)";
  EXPECT_TRUE(named);
}

TEST_F(RealSpectra, FileCalibrationsWithoutUncertaintyStillIdentify) {
  struct Case {
    const char* file;
    const char* name;  // imported as, spectrum analysed
    const char* spectrum;
    bool use_first;         // specstore calibrate NAME --use 1 (the file's own calibration)
    const char* nuclide;    // must be identified
    const char* not_there;  // must not be
  };
  const Case cases[] = {
      {"curie-eu152-hpge/eu_calib_7cm.Spe", "eu", "eu", true, "Eu-152", "Na-22"},
      {"becquerel-pottery-hpge/1110C NAA cave pottery.Spe", "pottery", "pottery", true, "Co-60",
       "Na-22"},
      {"interspec-ba133-portal-n42/ba133_source_640s_20100317.n42", "ba", "ba-1", false, "Ba-133",
       "Na-22"},
  };
  for (const Case& c : cases) {
    if (!import(c.file, c.name)) FAIL() << "the project's detector file is missing";
    if (c.use_first) {
      ASSERT_EQ(specstore({"calibrate", c.spectrum, "--use", "1"}).status, 0) << c.name;
    }
    const json spec = record({c.spectrum})["spectra"][0];
    const std::set<std::string> ids = identified(spec);
    EXPECT_TRUE(ids.count(c.nuclide)) << c.name;
    EXPECT_FALSE(ids.count(c.not_there)) << c.name;
    bool warned = false;
    for (const auto& w : spec["warnings"])
      warned = warned ||
               w.get<std::string>().rfind("the energy calibration carries no uncertainty", 0) == 0;
    EXPECT_TRUE(warned) << c.name;
  }
}

TEST_F(RealSpectra, Eu152FileNamesEu152) {
  if (!import("curie-eu152-hpge/eu_calib_7cm.Spe")) FAIL() << "the project's detector file is missing";
  calibrate_from_lines("eu_calib_7cm", {121.7817, 244.6974, 344.2785, 778.904, 964.079, 1408.013},
                       1.001);
  const json spec = record({"eu_calib_7cm"})["spectra"][0];
  EXPECT_TRUE(identified(spec).count("Eu-152"));
  for (const auto& n : spec["nuclides"]) {
    if (n["name"] == "Eu-152") {
      EXPECT_GE(n["lines"]["found"].get<int>(), 15);
    }
  }
}

TEST_F(RealSpectra, LongMix2CountNamesBothSeriesAndLabelsTheEscapesOf2614) {
  if (!import("iaea2002-mix2-cnf/mix2neqlong.spe")) FAIL() << "the project's detector file is missing";
  calibrate_from_lines("mix2neqlong", {238.632, 351.932, 609.312, 911.204, 1120.287, 1764.494},
                       1.0086);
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
  if (!import("interspec-ba133-portal-n42/ba133_source_640s_20100317.n42"))
    FAIL() << "the project's detector file is missing";
  const std::string name = "ba133_source_640s_20100317-1";
  calibrate_from_lines(name, {80.9979, 276.3989, 302.8508, 356.0129, 383.8485}, 0.999);
  const json spec = record({name})["spectra"][0];
  EXPECT_EQ(identified(spec), std::set<std::string>{"Ba-133"});
}

}  // namespace
}  // namespace specanalyze_test
