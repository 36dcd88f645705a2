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
      nuclide("U-235", {gamma(143.767, 0.1096), gamma(163.356, 0.0508), gamma(185.715, 0.572),
                        gamma(205.316, 0.0501)}, "U-235 series"),
      nuclide("Ra-226", {gamma(186.211, 0.0364)}, "U-238 series"),
      nuclide("Pb-214", {gamma(241.997, 0.0727), gamma(295.224, 0.1842), gamma(351.932, 0.357)},
              "U-238 series"),
      nuclide("Tl-208", {gamma(583.187, 0.85), gamma(2614.511, 0.99754)}, "Th-232 series"),
  };
}

const std::vector<ShieldXRay> kXRays = {{"Pb Ka1", 74.969}, {"Bi Ka1", 77.107}};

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
  const std::vector<Peak> peaks = {
      peak(74.97, 5000),   peak(510.95, 8000),   peak(583.2, 85000),  peak(1000.0, 3000),
      peak(1173.25, 1e6),  peak(1332.5, 1e6),    peak(1592.5, 20000), peak(2103.5, 30000),
      peak(2505.7, 2000),  peak(2614.5, 100000)};
  const Result r = run(peaks);
  const std::vector<std::vector<std::string>> want = {
      {"x-ray: Pb Ka1"},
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
      {{peak(1332.5, 1e6)}, "Co-60", false,
       "only its key line is found, not its other lines of comparable strength"},
      // Pb-214 with 242 keV missing: one of two required lines is more than a fifth.
      {{peak(295.224, 1.842e5), peak(351.932, 3.57e5)}, "Pb-214", false,
       "lines expected above the detection limit are missing (1 of 2)"},
      // A weak Tl-208: 583 keV is expected at 0.85/0.99754 of 20 counts, below the limit;
      // one line of a series member, and no other member: not enough.
      {{peak(2614.5, 20)}, "Tl-208", false, "one line alone, and no other member of its series found"},
      // Cs-137 belongs to no series: one line is enough when nothing else is expected.
      {{peak(661.657, 20)}, "Cs-137", true, ""},
      // Stronger, 583 keV would be seen without being required (below 3 limits x 10).
      {{peak(2614.5, 100)}, "Tl-208", false,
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

TEST(Identify, MatchWindowIsKStandardDeviations) {
  // 661.657 keV line, peak sigma 0.1 keV, line 0.003 keV: 3 sigma is 0.30015 keV.
  struct Case { double e; bool found; };
  for (const Case c : {Case{661.657 + 0.30, true}, Case{661.657 - 0.30, true},
                       Case{661.657 + 0.31, false}}) {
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
  const std::vector<Peak> peaks = {
      peak(143.767, aU * 0.1096), peak(163.356, aU * 0.0508),
      peak(185.95, aU * 0.572 + aRa * 0.0364), peak(205.316, aU * 0.0501),
      peak(241.997, aRa * 0.0727), peak(295.224, aRa * 0.1842), peak(351.932, aRa * 0.357)};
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
  // other, one line of a series without a partner, goes too.
  const std::vector<Peak> with_pb = {peak(186.0, 100), peak(241.997, 7270),
                                     peak(295.224, 18420), peak(351.932, 35700)};
  Result r = run(with_pb);
  EXPECT_TRUE(find(r, "Ra-226")->accepted);
  EXPECT_FALSE(find(r, "U-235")->accepted);
  EXPECT_EQ(find(r, "U-235")->reason, "cannot be separated from another nuclide sharing its lines");
  r = run({peak(186.0, 100)});
  EXPECT_EQ(find(r, "Ra-226")->reason, "cannot be separated from another nuclide sharing its lines");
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
  const Result r = identify::identify({peak(1173.2, 998.5)}, library(), kXRays, Settings{}, eff,
                            [](double) { return 20.0; });
  const NuclideResult* co = find(r, "Co-60");
  ASSERT_TRUE(co && co->accepted);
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
  std::vector<Nuclide> lib = {nuclide("Th-234", {gamma(63.29, 0.0367), gamma(92.38, 0.0213), gamma(92.8, 0.021)})};
  Settings s;
  s.k = 2.0;
  s.width_fraction = 0.0;
  const Result r = identify::identify({key, doublet}, lib, kXRays, s, nullptr, [](double) { return 20.0; });
  ASSERT_EQ(r.nuclides.size(), 1u);
  EXPECT_TRUE(r.nuclides[0].accepted) << r.nuclides[0].reason;
  EXPECT_EQ(r.nuclides[0].lines_found, 2);
  EXPECT_EQ(texts(r.labels[1]), (std::vector<std::string>{"nuclide: Th-234 92.4 keV", "nuclide: Th-234 92.8 keV"}));
}

TEST(Identify, SeriesFromCategory) {
  EXPECT_EQ(series_of(nuclide("Pb-214", {}, "U-238 series")), "U-238 series");
  EXPECT_EQ(series_of(nuclide("Cs-137", {}, "fission product")), "");
}

}  // namespace
