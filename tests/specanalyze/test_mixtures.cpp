// Synthetic mixtures rendered from the library's own lines through a known efficiency
// curve: the nuclides put in are identified and no other, over a few seeds.
#include "fixture.h"

namespace specanalyze_test {
namespace {

// Detector of the mixtures: E = 0.5 keV per channel over 4096 channels, FWHM^2 = 1 +
// 0.002 E (keV), full-energy efficiency 0.02 (E / 200 keV)^-0.9 above 60 keV and falling
// below it, a live time of 3600 s.
constexpr double kGain = 0.5;
constexpr int kChannels = 4096;
double efficiency(double e) {
  const double high = 0.02 * std::pow(e / 200.0, -0.9);
  return e >= 60.0 ? high : 0.02 * std::pow(60.0 / 200.0, -0.9) * std::pow(e / 60.0, 3.0);
}
double fwhm_keV(double e) { return std::sqrt(1.0 + 0.002 * e); }

// specstore synth arguments for a mixture: every gamma line expected above 5 counts,
// on a falling continuum.
std::vector<std::string> render(const std::vector<std::pair<std::string, double>>& mixture,
                                const analysis::NuclideLibrary& lib, int seed) {
  std::vector<std::string> args = {"synth", "mix", "--channels", std::to_string(kChannels),
                                   "--background", "exp:200:900", "--seed", std::to_string(seed)};
  for (const auto& [name, decays] : mixture) {
    const analysis::Nuclide* n = lib.find(name);
    EXPECT_NE(n, nullptr) << name;
    for (const auto& l : n->lines) {
      if (l.kind != analysis::LineKind::gamma || l.energy_keV < 20.0 || l.energy_keV > 2000.0) continue;
      const double area = decays * l.intensity * efficiency(l.energy_keV);
      if (area < 5.0) continue;
      char peak[96];
      std::snprintf(peak, sizeof peak, "%.4f:%.1f:%.4f", l.energy_keV / kGain, area,
                    fwhm_keV(l.energy_keV) / kGain);
      args.insert(args.end(), {"--peak", peak});
    }
  }
  return args;
}

class Mixtures : public Store {};

TEST_F(Mixtures, NuclidesPutInAreFoundAndNoOther) {
  analysis::NuclideLibrary lib;
  std::string error;
  ASSERT_TRUE(analysis::load_library("", lib, error)) << error;
  const std::vector<std::vector<std::pair<std::string, double>>> mixtures = {
      {{"Cs-137", 2e6}, {"Co-60", 1e6}},
      {{"Ba-133", 2e6}, {"Cs-137", 5e5}},
      {{"Eu-152", 3e6}},
      {{"Am-241", 3e6}, {"Mn-54", 1e6}, {"Y-88", 1e6}},
  };
  for (std::size_t m = 0; m < mixtures.size(); ++m) {
    std::set<std::string> put_in;
    for (const auto& [name, decays] : mixtures[m]) put_in.insert(name);
    for (int seed = 1; seed <= 2; ++seed) {
      std::vector<std::string> args = render(mixtures[m], lib, seed);
      args.push_back("--replace");
      ASSERT_EQ(specstore(args).status, 0);
      ASSERT_EQ(specstore({"calibrate", "mix", "0", num(kGain), "--units", "keV"}).status, 0);
      const json spec = record({"mix"})["spectra"][0];
      EXPECT_EQ(identified(spec), put_in) << "mixture " << m << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace specanalyze_test
