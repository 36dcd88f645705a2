#include "analysis/multiplet.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

// Expected counts of Gaussians (centroid, area, FWHM in channels) on a flat 50 per channel,
// channels 0..n-1, rounded (add 0.5, truncate).
std::vector<double> counts(int n, std::vector<std::array<double, 3>> peaks) {
  std::vector<double> c(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double v = 50.0;
    for (const auto& [x0, area, fwhm] : peaks) {
      const double s = fwhm / 2.3548200450309493;
      v += area / (s * std::sqrt(2.0 * M_PI)) * std::exp(-0.5 * (i - x0) * (i - x0) / (s * s));
    }
    c[static_cast<std::size_t>(i)] = std::floor(v + 0.5);
  }
  return c;
}

TEST(Multiplet, AWideLineIsOneUnlessTwoFitSignificantlyBetter) {
  // A 13 000-count line 1.4 times wider than the width estimate (3 channels): one peak.
  const std::vector<double> one = counts(40, {{{20.0, 13000.0, 4.2}}});
  analysis::OneOrTwo t = analysis::one_or_two(one, 0, 20.0, 3.0);
  ASSERT_TRUE(t.fitted);
  EXPECT_FALSE(t.two);
  EXPECT_NEAR(t.area, 13000.0, 150.0);
  // Two lines of that width 0.8 FWHM apart: two.
  const std::vector<double> two = counts(40, {{{18.8, 8000.0, 3.0}}, {{21.2, 5000.0, 3.0}}});
  t = analysis::one_or_two(two, 0, 19.9, 3.0);
  ASSERT_TRUE(t.fitted);
  EXPECT_TRUE(t.two);
}

}  // namespace
