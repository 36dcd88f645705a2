// Synthetic mixtures for specanalyze's confusion benchmark and its short test: the gamma
// lines of chosen nuclides from the library, through a known detector (calibration, width,
// efficiency), as the arguments of `specstore synth`.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "analysis/nuclides.h"

namespace mixture {

// The detector: E = 0.5 keV per channel over 4096 channels, FWHM^2 = 1 + 0.002 E (keV),
// full-energy efficiency 0.02 (E / 200 keV)^-0.9 above 60 keV, falling as E^3 below.
inline constexpr double kGain = 0.5;
inline constexpr int kChannels = 4096;
inline double efficiency(double e) {
  const double high = 0.02 * std::pow(e / 200.0, -0.9);
  return e >= 60.0 ? high : 0.02 * std::pow(60.0 / 200.0, -0.9) * std::pow(e / 60.0, 3.0);
}
inline double fwhm_keV(double e) { return std::sqrt(1.0 + 0.002 * e); }

// Nuclides (name, decays during the count).
using Mixture = std::vector<std::pair<std::string, double>>;

// `specstore synth NAME` arguments: every gamma line between 20 and 2000 keV expected above
// 5 counts, on a falling continuum; false when a nuclide is not in the library.
inline bool synth_args(const std::string& name, const Mixture& mix,
                       const analysis::NuclideLibrary& lib, int seed,
                       std::vector<std::string>& args) {
  args = {"synth",        name,          "--channels", std::to_string(kChannels),
          "--background", "exp:200:900", "--seed",     std::to_string(seed),
          "--replace"};
  for (const auto& [nuclide, decays] : mix) {
    const analysis::Nuclide* n = lib.find(nuclide);
    if (!n) return false;
    for (const auto& l : n->lines) {
      if (l.kind != analysis::LineKind::gamma || l.energy_keV < 20.0 || l.energy_keV > 2000.0)
        continue;
      const double area = decays * l.intensity * efficiency(l.energy_keV);
      if (area < 5.0) continue;
      char peak[96];
      std::snprintf(peak, sizeof peak, "%.4f:%.1f:%.4f", l.energy_keV / kGain, area,
                    fwhm_keV(l.energy_keV) / kGain);
      args.insert(args.end(), {"--peak", peak});
    }
  }
  return true;
}

// Continuum counts of channel c (the --background of synth_args).
inline double continuum(double c) { return 200.0 * std::exp(-c / 900.0); }

// Decays that put a nuclide's key line (its strongest expected gamma line) at its Currie
// detection limit over the continuum under 2.5 FWHM.
inline double limit_decays(const analysis::Nuclide& n) {
  double best = 0.0, energy = 0.0;
  for (const auto& l : n.lines)
    if (l.kind == analysis::LineKind::gamma && l.energy_keV >= 20.0 && l.energy_keV <= 2000.0 &&
        l.intensity * efficiency(l.energy_keV) > best) {
      best = l.intensity * efficiency(l.energy_keV);
      energy = l.energy_keV;
    }
  if (!(best > 0.0)) return 0.0;
  const double ch = energy / kGain, half = 1.25 * fwhm_keV(energy) / kGain;
  double b = 0.0;
  for (long c = std::lround(ch - half); c <= std::lround(ch + half); ++c) b += continuum(c);
  return (2.71 + 4.65 * std::sqrt(b)) / best;
}

// The lead K X-rays of a shield, Ka1 with `ka1` counts and the others in proportion.
inline void lead_xrays(double ka1, std::vector<std::string>& args) {
  const double lines[][2] = {{72.805, 0.277}, {74.969, 0.462}, {84.450, 0.0558},
                             {84.938, 0.107}, {87.300, 0.0391}};
  for (const auto& l : lines) {
    char peak[96];
    std::snprintf(peak, sizeof peak, "%.4f:%.1f:%.4f", l[0] / kGain, ka1 * l[1] / 0.462,
                  fwhm_keV(l[0]) / kGain);
    args.insert(args.end(), {"--peak", peak});
  }
}

// A rise of counts at the low-energy discriminator: a broad hump on the first channels.
inline void threshold_rise(double counts, std::vector<std::string>& args) {
  char peak[96];
  std::snprintf(peak, sizeof peak, "6:%.1f:6", counts);
  args.insert(args.end(), {"--peak", peak});
}

}  // namespace mixture
