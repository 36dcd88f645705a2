#include "analysis/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "specstore/synth.h"

namespace {

using analysis::characteristic_limits;
using analysis::LimitsCode;
using analysis::LimitsInput;

// |a - b| within rel of |b|: the values below were worked by hand from the formulas
// (double precision calculator); the detection limit is an iteration's fixed point.
void expect_rel(double a, double b, double rel, const char* what) {
  EXPECT_LE(std::fabs(a - b), rel * std::fabs(b)) << what << ": " << a << " vs " << b;
}

TEST(Limits, WorkedByHand) {
  // n_g = 120 counts in 10 channels, n_0 = 200 in 20 side channels (kappa 0.5),
  // omega = 0.01 Bq per count known to 5 %, k = 1.645.
  //   n = 120 - 100 = 20, u(n) = sqrt(120 + 0.25 x 200) = sqrt(170)
  //   y = 0.2 Bq, u(y) = sqrt(1e-4 x 170 + 0.04 x 0.0025) = sqrt(0.0171)
  //   y* = 1.645 x 0.01 x sqrt(0.5 x 200 x 1.5) = 0.2014705... Bq: 0.2 is not above it.
  //   With k_alpha = k_beta = k the fixed point has the closed form
  //   y# = (2 y* + k^2 omega) / (1 - k^2 u_rel^2) = 0.4329301... Bq.
  //   w = Phi(y / u(y)); interval and best estimate from the closing formulas.
  struct Case {
    LimitsInput in;
    double net, net_unc, value, value_unc, threshold, limit, lower, upper, best, best_unc;
    bool detected;
  } cases[] = {
      {{120, 200, 0.5, 0.01, 0.05},
       20.0,
       13.038404810405298,
       0.2,
       0.1307669683062202,
       0.20147053134391638,
       0.43293011195332903,
       0.02181416593537619,
       0.459924055358927,
       0.21728852272691157,
       0.11551364610529245,
       false},
      // Far above the threshold the best estimate is the value and the interval symmetric.
      {{900, 400, 0.5, 0.02, 0.03},
       700.0,
       std::sqrt(1000.0),
       14.0,
       0.7592101158440923,
       1.645 * 0.02 * std::sqrt(300.0),
       (2 * 1.645 * 0.02 * std::sqrt(300.0) + 1.645 * 1.645 * 0.02) /
           (1 - 1.645 * 1.645 * 0.03 * 0.03),
       12.511975516247098,
       15.488024483752902,
       14.0,
       0.7592101158440923,
       true},
  };
  for (const Case& c : cases) {
    const analysis::Limits l = characteristic_limits(c.in);
    ASSERT_EQ(l.code, LimitsCode::kOk);
    expect_rel(l.net, c.net, 0, "net");
    expect_rel(l.net_unc, c.net_unc, 1e-15, "net_unc");
    expect_rel(l.value, c.value, 1e-15, "value");
    expect_rel(l.value_unc, c.value_unc, 1e-15, "value_unc");
    expect_rel(l.threshold, c.threshold, 1e-15, "threshold");
    expect_rel(l.detection_limit, c.limit, 1e-11, "detection limit");
    expect_rel(l.lower, c.lower, 1e-12, "lower");
    expect_rel(l.upper, c.upper, 1e-12, "upper");
    expect_rel(l.best, c.best, 1e-12, "best");
    expect_rel(l.best_unc, c.best_unc, 1e-9, "best_unc");
    EXPECT_EQ(l.detected, c.detected);
    EXPECT_GT(l.iterations, 1);
    EXPECT_LT(l.iterations, 60);
  }
}

TEST(Limits, RefusesWhatCannotBeComputed) {
  const double inf = INFINITY, nan = NAN;
  const LimitsInput bad[] = {
      {-1, 10, 1, 1, 0},  {10, -1, 1, 1, 0},    {10, 10, 0, 1, 0},
      {10, 10, 1, 0, 0},  {10, 10, 1, 1, -0.1}, {nan, 10, 1, 1, 0},
      {10, inf, 1, 1, 0}, {10, 10, 1, 1, 0, 0}, {10, 10, 1, 1, 0, 1.645, 1.645, 1.0},
  };
  for (const LimitsInput& in : bad)
    EXPECT_EQ(characteristic_limits(in).code, LimitsCode::kBadInput);
  // u_rel = 0.7: k_beta u_rel > 1, the threshold stands but no detection limit exists.
  const analysis::Limits l = characteristic_limits({100, 100, 1, 1, 0.7});
  EXPECT_EQ(l.code, LimitsCode::kNoDetectionLimit);
  EXPECT_TRUE(std::isnan(l.detection_limit));
  EXPECT_EQ(l.threshold, 1.645 * std::sqrt(200.0));
}

TEST(Limits, NormalQuantileInvertsTheDistribution) {
  // Values of the standard normal quantile (tables to 16 digits).
  const struct {
    double p, x;
  } table[] = {
      {0.5, 0.0},
      {0.95, 1.6448536269514715},
      {0.975, 1.9599639845400536},
      {0.025, -1.9599639845400536},
      {1e-10, -6.361340902404056},
      {0.999999, 4.753424308817089},
  };
  for (const auto& t : table) {
    const double x = analysis::normal_quantile(t.p);
    EXPECT_LE(std::fabs(x - t.x), 1e-13 * std::fmax(1.0, std::fabs(t.x))) << t.p;
  }
}

TEST(Limits, RegionSumsWithSideRegionsCutAtTheEnds) {
  //                          ch: 10 11 12 13 14 15 16 17 18 19
  const std::vector<double> counts{1, 2, 3, 4, 50, 60, 5, 6, 7, 8};
  analysis::RegionSums s;
  // Region 13.5..15.5 -> channels 14, 15; three side channels each side: 11..13, 16..18.
  ASSERT_TRUE(analysis::region_sums(counts, 10, 14.5, 1.0, 3, s));
  EXPECT_EQ(s.lo, 14);
  EXPECT_EQ(s.hi, 15);
  EXPECT_EQ(s.gross, 110.0);
  EXPECT_EQ(s.side_channels, 6);
  EXPECT_EQ(s.side, 2.0 + 3 + 4 + 5 + 6 + 7);
  EXPECT_EQ(s.kappa, 2.0 / 6.0);
  // Five side channels asked: four exist below (10..13), four above (16..19).
  ASSERT_TRUE(analysis::region_sums(counts, 10, 14.5, 1.0, 5, s));
  EXPECT_EQ(s.side_channels, 8);
  EXPECT_EQ(s.side, 1.0 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
  // Channels 12 and 17 belong to other peaks: the sides reach past them (11, 10 and 18, 19).
  const std::vector<char> exclude{0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  ASSERT_TRUE(analysis::region_sums(counts, 10, 14.5, 1.0, 3, s, exclude));
  EXPECT_EQ(s.side_channels, 6);
  EXPECT_EQ(s.side, 4.0 + 2 + 1 + 5 + 7 + 8);
  EXPECT_FALSE(analysis::region_sums(counts, 10, 14.5, 1.0, 3, s, std::vector<char>(9, 0)));
  // A region that leaves the spectrum, or no side channel at all: refused.
  EXPECT_FALSE(analysis::region_sums(counts, 10, 10.0, 1.0, 3, s));
  EXPECT_FALSE(analysis::region_sums(counts, 10, 14.5, 1.0, 0, s));
  EXPECT_FALSE(analysis::region_sums(counts, 10, 14.5, 0.0, 3, s));
}

// Simulation: over background-only measurements the fraction above the decision threshold
// is near alpha = 0.05; with a true value at the detection limit the fraction detected is
// near 1 - beta = 0.95. A short version of bench/limits (fixed seed, 4000 trials a case).
TEST(Limits, ErrorRatesBySimulation) {
  struct Case {
    double bg_per_channel, omega_rel_unc;
  } cases[] = {{20.0, 0.0}, {5.0, 0.1}};
  const int trials = 4000;
  for (const Case& c : cases) {
    specstore::synth::Random r(20261217);
    const double bg = 10 * c.bg_per_channel, side = 20 * c.bg_per_channel, omega = 0.5;
    // The detection limit for the expected background.
    const analysis::Limits ref = characteristic_limits({bg, side, 0.5, omega, c.omega_rel_unc});
    ASSERT_EQ(ref.code, LimitsCode::kOk);
    auto normal = [&r] {
      return std::sqrt(-2.0 * std::log(1.0 - r.uniform())) * std::cos(2.0 * M_PI * r.uniform());
    };
    int above = 0, detected = 0;
    for (int t = 0; t < trials; ++t) {
      const double w0 = omega * (1.0 + c.omega_rel_unc * normal());
      const double n0 = static_cast<double>(specstore::synth::poisson(r, side));
      const double ng_bg = static_cast<double>(specstore::synth::poisson(r, bg));
      if (characteristic_limits({ng_bg, n0, 0.5, w0, c.omega_rel_unc}).detected) ++above;
      // A true value at the detection limit: ref.detection_limit / omega net counts.
      const double w1 = omega * (1.0 + c.omega_rel_unc * normal());
      const double m0 = static_cast<double>(specstore::synth::poisson(r, side));
      const double ng =
          static_cast<double>(specstore::synth::poisson(r, bg + ref.detection_limit / omega));
      if (characteristic_limits({ng, m0, 0.5, w1, c.omega_rel_unc}).detected) ++detected;
    }
    const double alpha = static_cast<double>(above) / trials;
    const double power = static_cast<double>(detected) / trials;
    // Three standard deviations of a binomial fraction over 4000 trials: 0.011.
    EXPECT_NEAR(alpha, 0.05, 0.015) << c.bg_per_channel;
    EXPECT_NEAR(power, 0.95, 0.015) << c.bg_per_channel;
  }
}

}  // namespace
