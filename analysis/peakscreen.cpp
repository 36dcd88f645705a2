#include "analysis/peakscreen.h"

#include <algorithm>
#include <cstdio>

namespace analysis {

namespace {

// Channels over which the counts are summed to find the top of the threshold rise: one
// channel's Poisson scatter would stop the rise early.
constexpr std::size_t kRun = 3;

bool counted_run(std::span<const double> counts, std::size_t i) {
  for (std::size_t j = i; j < i + kRun; ++j)
    if (!(counts[j] > 0.0)) return false;
  return true;
}

}  // namespace

SpectrumEdges find_edges(std::span<const double> counts, int32_t first_channel,
                         double fwhm_channels) {
  SpectrumEdges e{first_channel - 1, first_channel - 1};
  if (counts.size() < kRun) return e;
  std::size_t start = 0;
  while (start + kRun <= counts.size() && !counted_run(counts, start)) ++start;
  if (start + kRun > counts.size()) return e;
  // Sums over `w` channels; the top is the first whose sum no sum of the next `w` channels
  // exceeds (the scatter of a few channels on a rise does not stop it).
  const std::size_t w = std::max<std::size_t>(kRun, static_cast<std::size_t>(fwhm_channels / 2.0));
  auto sum = [&](std::size_t i) {
    double t = 0.0;
    for (std::size_t j = i; j < i + w && j < counts.size(); ++j) t += counts[j];
    return t;
  };
  std::size_t top = start;
  for (; top + w < counts.size(); ++top) {
    bool highest = true;
    for (std::size_t j = top + 1; j <= top + w && j + w <= counts.size() && highest; ++j)
      highest = sum(top) >= sum(j);
    if (highest) break;
  }
  e.threshold_top = first_channel + static_cast<int32_t>(top + w / 2);  // middle of the sum
  std::size_t last = counts.size() - kRun;
  while (last > start && !counted_run(counts, last)) --last;
  e.last_counted = first_channel + static_cast<int32_t>(last + kRun - 1);
  return e;
}

std::string unfit_reason(const SpectrumEdges& edges, double channel, double fwhm_channels,
                         double energy_unc_keV, double fwhm_keV) {
  char text[160];
  if (channel - kEdgeFwhm * fwhm_channels <= edges.threshold_top) {
    std::snprintf(text, sizeof text, "edge: on the threshold rise (counts start at channel %d)",
                  static_cast<int>(edges.threshold_top));
    return text;
  }
  if (channel + kEdgeFwhm * fwhm_channels >= edges.last_counted) {
    std::snprintf(text, sizeof text, "edge: in the last counted channels (to %d)",
                  static_cast<int>(edges.last_counted));
    return text;
  }
  if (fwhm_keV > 0.0 && !(energy_unc_keV <= kMaxEnergyUncFwhm * fwhm_keV)) {
    std::snprintf(text, sizeof text,
                  "energy uncertainty %.3g keV is more than %.2g of its FWHM: not physical",
                  energy_unc_keV, kMaxEnergyUncFwhm);
    return text;
  }
  return {};
}

}  // namespace analysis
