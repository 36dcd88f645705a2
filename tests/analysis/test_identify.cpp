#include "analysis/identify.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace analysis;
using namespace analysis::identify;

NuclideLine gamma(double e, double i) {
  NuclideLine l;
  l.energy_keV = e;
  l.energy_unc_keV = 0.003;
  l.intensity = i;
  l.intensity_unc = i * 0.01;
  return l;
}

Nuclide nuclide(const std::string& name, std::vector<NuclideLine> lines,
                const std::string& category = "calibration") {
  Nuclide n;
  n.name = name;
  n.category = category;
  n.lines = std::move(lines);
  return n;
}

// A small library with lines as the evaluation gives them (keV, photons per decay).
std::vector<Nuclide> library() {
  return {
      nuclide("Co-60", {gamma(1173.228, 0.9985), gamma(1332.492, 0.999826)}),
      nuclide("Cs-137", {gamma(661.657, 0.851)}),
      nuclide("U-235",
              {gamma(143.767, 0.1096), gamma(163.356, 0.0508), gamma(185.715, 0.572),
               gamma(205.316, 0.0501)},
              "U-235 series"),
      nuclide("Ra-226", {gamma(186.211, 0.0364)}, "U-238 series"),
      nuclide("Pb-214", {gamma(241.997, 0.0727), gamma(295.224, 0.1842), gamma(351.932, 0.357)},
              "U-238 series"),
      nuclide("Tl-208", {gamma(583.187, 0.85), gamma(2614.511, 0.99754)}, "Th-232 series"),
  };
}

const std::vector<ShieldXRay> kXRays = {{"Pb Ka1", 74.969, "Pb K", 0.462},
                                        {"Bi Ka1", 77.107, "Bi K", 0.462}};

// A peak at energy e (sigma 0.1 keV) with the given area and Poisson uncertainty.
Peak peak(double e, double area) {
  Peak p;
  p.energy_keV = e;
  p.energy_var_keV2 = 0.01;
  p.area = area;
  p.area_unc = std::sqrt(area);
  return p;
}

Result run(const std::vector<Peak>& peaks, Settings s = {}) {
  return identify::identify(peaks, library(), kXRays, s, nullptr, [](double) { return 20.0; });
}

const NuclideResult* find(const Result& r, const std::string& name) {
  for (const auto& n : r.nuclides)
    if (n.name == name) return &n;
  return nullptr;
}

std::vector<std::string> texts(const std::vector<Label>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(std::string(explanation_name(l.kind)) + ": " + l.text);
  return out;
}

TEST(Identify, LabelsEveryPeakOrListsItUnidentified) {
  // Co-60 with its cascade sum, Tl-208 with its escapes and the annihilation line, a lead
  // X-ray, and a peak that nothing explains.
  const std::vector<Peak> peaks = {peak(74.97, 5000),   peak(510.95, 8000),  peak(583.2, 85000),
                                   peak(1000.0, 3000),  peak(1173.25, 1e6),  peak(1332.5, 1e6),
                                   peak(1592.5, 20000), peak(2103.5, 30000), peak(2505.7, 2000),
                                   peak(2614.5, 100000)};
  const Result r = run(peaks);
  const std::vector<std::vector<std::string>> want = {{"x-ray: Pb Ka1"},
                                                      {"annihilation: annihilation"},
                                                      {"nuclide: Tl-208 583.2 keV"},
                                                      {},
                                                      {"nuclide: Co-60 1173.2 keV"},
                                                      {"nuclide: Co-60 1332.5 keV"},
                                                      {"double-escape: DE of 2614.5 keV"},
                                                      {"single-escape: SE of 2614.5 keV"},
                                                      {"sum: sum 1173.2 + 1332.5 keV"},
                                                      {"nuclide: Tl-208 2614.5 keV"}};
  ASSERT_EQ(r.labels.size(), peaks.size());
  for (std::size_t p = 0; p < peaks.size(); ++p) EXPECT_EQ(texts(r.labels[p]), want[p]) << p;
  EXPECT_EQ(r.labels[7][0].nuclide, "Tl-208");
  EXPECT_EQ(r.labels[7][0].parents, std::vector<std::size_t>{9});
  EXPECT_EQ(r.labels[8][0].parents, (std::vector<std::size_t>{4, 5}));
  ASSERT_NE(find(r, "Co-60"), nullptr);
  EXPECT_TRUE(find(r, "Co-60")->accepted);
  EXPECT_TRUE(find(r, "Tl-208")->accepted);
  EXPECT_EQ(find(r, "Tl-208")->series, "Th-232 series");
  EXPECT_EQ(find(r, "Cs-137"), nullptr);  // key line not found: not even a candidate
}

TEST(Identify, MissingOrLoneLinesReject) {
  struct Case {
    std::vector<Peak> peaks;
    std::string nuclide;
    bool accepted;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // 1332 keV alone: Co-60's 1173 keV line would be seen.
      {{peak(1332.5, 1e6)},
       "Co-60",
       false,
       "only its key line is found, not its other lines of comparable strength"},
      // Pb-214 with 242 keV missing: one of two required lines is more than a fifth.
      {{peak(295.224, 1.842e5), peak(351.932, 3.57e5)},
       "Pb-214",
       false,
       "lines expected above the detection limit are missing (1 of 2)"},
      // A weak Tl-208: 583 keV is expected at 0.85/0.99754 of 20 counts, below the limit;
      // one line of a series member, and no other member: not enough.
      {{peak(2614.5, 20)},
       "Tl-208",
       false,
       "one line alone, and no other member of its series found"},
      // Cs-137 belongs to no series and has one line: enough on a peak five standard
      // uncertainties above zero (30 counts: 5.5), not on a weaker one (20: 4.5).
      {{peak(661.657, 30)}, "Cs-137", true, ""},
      {{peak(661.657, 20)},
       "Cs-137",
       false,
       "it has a single line, and its peak is not 5 standard uncertainties above zero"},
      // Stronger, 583 keV would be seen without being required (below 3 limits x 10).
      {{peak(2614.5, 100)},
       "Tl-208",
       false,
       "only its key line is found, not its other lines of comparable strength"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.peaks);
    const NuclideResult* n = find(r, c.nuclide);
    ASSERT_NE(n, nullptr) << c.nuclide;
    EXPECT_EQ(n->accepted, c.accepted) << c.nuclide;
    EXPECT_EQ(n->reason, c.reason) << c.nuclide;
    if (!c.accepted) {
      for (const auto& labels : r.labels) EXPECT_TRUE(labels.empty());
    }
  }
}

TEST(Identify, OneLineIsNotEnoughWhenOtherLinesCouldConfirmOrAnotherNuclideClaimsIt) {
  NuclideLine eu154_key = gamma(1274.429, 0.349);
  const std::vector<Nuclide> lib = {
      nuclide("Na-22", {gamma(1274.537, 0.9994)}),
      nuclide("Eu-154", {gamma(723.301, 0.2005), gamma(873.183, 0.1217), eu154_key}),
      // Ba-140: 537 keV with lines at a sixth and a fifth of it.
      nuclide("Ba-140", {gamma(162.66, 0.0622), gamma(304.849, 0.0429), gamma(537.261, 0.2439)}),
      // Eu-152's key line, its 344 keV line of comparable strength, and a weak line.
      nuclide("Eu-152",
              {gamma(121.7817, 0.2853), gamma(344.2785, 0.2659), gamma(563.986, 0.00494)}),
  };
  struct Case {
    std::vector<Peak> peaks;
    std::string nuclide;
    bool accepted;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // 1274.5 keV beside 723 and 873 keV: Eu-154's, not Na-22's.
      {{peak(723.3, 2005), peak(873.2, 1217), peak(1274.5, 3490)},
       "Na-22",
       false,
       "its only line is a line of Eu-154 too, whose other lines are found"},
      {{peak(723.3, 2005), peak(873.2, 1217), peak(1274.5, 3490)}, "Eu-154", true, ""},
      // 1274.5 keV alone: Na-22 is the one nuclide of one line there.
      {{peak(1274.5, 3490)}, "Na-22", true, ""},
      // Ba-140's 537 keV alone, too weak for its other lines to be expected: "0 of 0" is
      // no confirmation for a nuclide of several lines.
      {{peak(537.3, 60)},
       "Ba-140",
       false,
       "only its key line is found, and none of its other lines is expected above the "
       "detection limit to confirm it"},
      // 121.8 keV and a peak at 564 keV of another source: a line at a sixtieth of the key
      // line confirms nothing, and 344 keV, as strong as the key line, is not there.
      {{peak(121.8, 2853), peak(564.0, 500)},
       "Eu-152",
       false,
       "only its key line is found, not its other lines of comparable strength"},
  };
  for (const Case& c : cases) {
    const Result r =
        identify::identify(c.peaks, lib, kXRays, Settings{}, nullptr, [](double) { return 20.0; });
    const NuclideResult* n = find(r, c.nuclide);
    ASSERT_NE(n, nullptr) << c.nuclide;
    EXPECT_EQ(n->accepted, c.accepted) << c.nuclide;
    EXPECT_EQ(n->reason, c.reason) << c.nuclide;
    EXPECT_EQ(n->single_line, c.nuclide == "Na-22") << c.nuclide;
  }
}

TEST(Identify, JointFitLeavesOutXRaysAndTheAnnihilationPeakAndScalesForScatter) {
  // Tl-208 with its 510.77 keV line and a K X-ray: the 511 keV peak is mostly annihilation
  // and the 75 keV peak mostly lead fluorescence; the amount comes from 583 and 2614 keV.
  NuclideLine xray = gamma(74.97, 0.1);
  xray.kind = LineKind::xray;
  std::vector<Nuclide> lib = {nuclide(
      "Tl-208", {xray, gamma(510.77, 0.226), gamma(583.187, 0.85), gamma(2614.511, 0.99754)},
      "Th-232 series")};
  const double a = 1e5;
  std::vector<Peak> peaks = {peak(74.97, 50 * a * 0.1), peak(510.95, 20 * a * 0.226),
                             peak(583.2, a * 0.85), peak(2614.5, a * 0.99754)};
  Result r =
      identify::identify(peaks, lib, kXRays, Settings{}, nullptr, [](double) { return 20.0; });
  ASSERT_EQ(r.nuclides.size(), 1u);
  ASSERT_TRUE(r.nuclides[0].accepted) << r.nuclides[0].reason;
  EXPECT_NEAR(r.nuclides[0].amount / a, 1.0, 1e-12);
  EXPECT_TRUE(r.fitted);
  EXPECT_EQ(r.dof, 1);  // two peaks, one amount
  EXPECT_EQ(r.nuclides[0].scale, 1.0);
  // On the annihilation peak the line's share is its own part of the area.
  bool shared = false;
  for (const Label& l : r.labels[1])
    if (l.kind == Explanation::kNuclideLine) {
      shared = true;
      EXPECT_NEAR(l.share, 1.0 / 20.0, 1e-12);
    }
  EXPECT_TRUE(shared);
  // Lines that disagree beyond their uncertainties: with an efficiency curve (here flat),
  // chi2/dof above 1 scales the amount's uncertainty, and only that of the nuclides sharing
  // those peaks (Cs-137 beside it has one peak, no scatter of its own). Without a curve the
  // model lacks the efficiency's change with energy, and nothing is scaled.
  lib.push_back(nuclide("Cs-137", {gamma(661.657, 0.851)}));
  peaks[3].area *= 1.1;
  peaks.push_back(peak(661.657, 1e4));
  r = identify::identify(peaks, lib, kXRays, Settings{}, nullptr, [](double) { return 20.0; });
  ASSERT_TRUE(find(r, "Tl-208") && find(r, "Tl-208")->accepted);
  EXPECT_GT(r.chisq_per_dof, 1.0);
  EXPECT_EQ(find(r, "Tl-208")->scale, 1.0);
  const Efficiency flat = [](double, double& eff, double& var) {
    eff = 1.0;
    var = 0.0;
    return true;
  };
  r = identify::identify(peaks, lib, kXRays, Settings{}, flat, [](double) { return 20.0; });
  const NuclideResult* tl = find(r, "Tl-208");
  const NuclideResult* cs = find(r, "Cs-137");
  ASSERT_TRUE(tl && tl->accepted && cs && cs->accepted);
  EXPECT_EQ(r.dof, 1);
  ASSERT_GT(r.chisq_per_dof, 1.0);
  EXPECT_EQ(tl->scale, std::sqrt(r.chisq_per_dof));
  EXPECT_EQ(cs->scale, 1.0);
  EXPECT_EQ(tl->amount_unc, std::sqrt(r.covariance(tl->fit_index, tl->fit_index)));
  // Counting and the 1 % intensity uncertainty: sqrt(1e4 + 1e4) counts over 0.851.
  EXPECT_NEAR(cs->amount_unc, std::sqrt(2e4) / 0.851, 1e-9);
}

TEST(Identify, CalibrationAllowanceWidensTheWindowByAShareOfTheWidth) {
  // 661.657 keV, peak sigma 0.1 keV, FWHM 1.5 keV: 0.6 keV off is outside 3 sqrt(0.1^2 +
  // 0.15^2) = 0.54 keV only without the allowance of 0.15 FWHM (then 3 sqrt(0.01 +
  // 0.0225 + 0.050625) = 0.865 keV).
  Peak p = peak(661.657 + 0.6, 1e4);
  p.fwhm_keV = 1.5;
  Settings s;
  EXPECT_EQ(find(run({p}, s), "Cs-137"), nullptr);
  s.calibration_fraction = s.calibration_allowance;
  EXPECT_NE(find(run({p}, s), "Cs-137"), nullptr);
}

TEST(Identify, MatchWindowIsKStandardDeviations) {
  // 661.657 keV line, peak sigma 0.1 keV, line 0.003 keV: 3 sigma is 0.30015 keV.
  struct Case {
    double e;
    bool found;
  };
  for (const Case c :
       {Case{661.657 + 0.30, true}, Case{661.657 - 0.30, true}, Case{661.657 + 0.31, false}}) {
    const Result r = run({peak(c.e, 1e4)});
    EXPECT_EQ(find(r, "Cs-137") != nullptr, c.found) << c.e;
  }
  Settings wide;
  wide.k = 4.0;
  EXPECT_NE(find(run({peak(661.657 + 0.39, 1e4)}, wide), "Cs-137"), nullptr);
}

TEST(Identify, SharedPeakSplitByJointFit) {
  // U-235 with amount 1e5 decays and Ra-226 with 2e6: 186 keV holds both.
  const double aU = 1e5, aRa = 2e6;
  const std::vector<Peak> peaks = {peak(143.767, aU * 0.1096),
                                   peak(163.356, aU * 0.0508),
                                   peak(185.95, aU * 0.572 + aRa * 0.0364),
                                   peak(205.316, aU * 0.0501),
                                   peak(241.997, aRa * 0.0727),
                                   peak(295.224, aRa * 0.1842),
                                   peak(351.932, aRa * 0.357)};
  const Result r = run(peaks);
  const NuclideResult* u = find(r, "U-235");
  const NuclideResult* ra = find(r, "Ra-226");
  ASSERT_TRUE(u && ra);
  ASSERT_TRUE(u->accepted);
  ASSERT_TRUE(ra->accepted);
  EXPECT_NEAR(u->amount / aU, 1.0, 1e-9);
  EXPECT_NEAR(ra->amount / aRa, 1.0, 1e-9);
  // The interference shows as a negative correlation of the two amounts.
  EXPECT_LT(r.covariance(u->fit_index, ra->fit_index), 0.0);
  // Both lines label the shared peak, each with its share of the area.
  ASSERT_EQ(r.labels[2].size(), 2u);
  EXPECT_EQ(r.labels[2][0].nuclide, "U-235");
  EXPECT_NEAR(r.labels[2][0].share, aU * 0.572 / (aU * 0.572 + aRa * 0.0364), 1e-9);
  EXPECT_EQ(r.labels[2][1].nuclide, "Ra-226");
}

TEST(Identify, InseparableNuclidesKeepTheBetterSupported) {
  // Only 186 keV: U-235 and Ra-226 explain it in the same way. Ra-226's series member
  // Pb-214 is present, so Ra-226 stays. Without it (and a peak weak enough that U-235's
  // other lines are not expected) the two tie, the later in the library goes, and the
  // other, one line of a series without a partner, goes too. The pair is named.
  const std::vector<Peak> with_pb = {peak(186.0, 100), peak(241.997, 7270), peak(295.224, 18420),
                                     peak(351.932, 35700)};
  Result r = run(with_pb);
  EXPECT_TRUE(find(r, "Ra-226")->accepted);
  EXPECT_FALSE(find(r, "U-235")->accepted);
  EXPECT_EQ(find(r, "U-235")->reason,
            "cannot be separated from Ra-226, which explains the same peaks: their combined "
            "amount is given as Ra-226's");
  r = run({peak(186.0, 100)});
  EXPECT_EQ(find(r, "Ra-226")->reason,
            "cannot be separated from U-235, which explains the same peaks: their combined "
            "amount is given as U-235's");
  EXPECT_EQ(find(r, "U-235")->reason, "one line alone, and no other member of its series found");
}

TEST(Identify, EfficiencyEntersExpectedAreasAndAmounts) {
  // Efficiency 0.1 at 1173 keV and 0.001 at 1332 keV: 1173 is then the key line, and
  // 1332 keV is expected at 1e4 x 0.999826 x 0.001 = 10 counts, below the limit.
  const Efficiency eff = [](double e, double& v, double& var) {
    v = e < 1200 ? 0.1 : 0.001;
    var = 0.0;
    return true;
  };
  // 1332 keV's peak, too weak to be required, still confirms Co-60 (its key line alone
  // would not: a nuclide of two lines needs both).
  const Result r = identify::identify({peak(1173.2, 998.5), peak(1332.5, 9.99826)}, library(),
                                      kXRays, Settings{}, eff, [](double) { return 20.0; });
  const NuclideResult* co = find(r, "Co-60");
  ASSERT_TRUE(co && co->accepted) << (co ? co->reason : "");
  EXPECT_EQ(co->key_energy_keV, 1173.228);
  EXPECT_EQ(co->lines_required, 0);
  EXPECT_NEAR(co->amount, 1e4, 1e-6);
}

TEST(Identify, UnresolvedLinesOfOneNuclideShareTheirPeak) {
  // Th-234's 92.38 and 92.80 keV lines make one peak at 92.6 keV (FWHM 1.1 keV): 92.38 is
  // 2.2 standard deviations away at sigma 0.1 keV, beyond a window of k = 2.
  Peak doublet = peak(92.6, 2e4);
  doublet.fwhm_keV = 1.1;
  Peak key = peak(63.29, 3.5e4);
  key.fwhm_keV = 1.05;
  std::vector<Nuclide> lib = {
      nuclide("Th-234", {gamma(63.29, 0.0367), gamma(92.38, 0.0213), gamma(92.8, 0.021)})};
  Settings s;
  s.k = 2.0;
  s.width_fraction = 0.0;
  const Result r =
      identify::identify({key, doublet}, lib, kXRays, s, nullptr, [](double) { return 20.0; });
  ASSERT_EQ(r.nuclides.size(), 1u);
  EXPECT_TRUE(r.nuclides[0].accepted) << r.nuclides[0].reason;
  EXPECT_EQ(r.nuclides[0].lines_found, 2);
  EXPECT_EQ(texts(r.labels[1]),
            (std::vector<std::string>{"nuclide: Th-234 92.4 keV", "nuclide: Th-234 92.8 keV"}));
}

TEST(Identify, SeriesFromCategory) {
  EXPECT_EQ(series_of(nuclide("Pb-214", {}, "U-238 series")), "U-238 series");
  EXPECT_EQ(series_of(nuclide("Cs-137", {}, "fission product")), "");
}

}  // namespace
