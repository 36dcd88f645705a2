#include "analysis/activity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/decay.h"
#include "specstore/synth.h"

namespace {

using namespace analysis;

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// eps = 0.01 at every energy (order 2, a0 = ln 0.01), known to u_rel on a0 only.
EfficiencyCurve flat_curve(double u_rel) {
  EfficiencyCurve c;
  c.order = 2;
  c.coefficients = {std::log(0.01), 0.0, 0.0};
  c.covariance = Matrix(3);
  c.covariance(0, 0) = u_rel * u_rel;
  c.energy_min_keV = 50;
  c.energy_max_keV = 2000;
  return c;
}

TEST(Activity, OneLineWorkedByHand) {
  // 10000 +- 100 counts, p = 0.5 +- 0.005, eps = 0.01 +- 2 %, 1000 s live, no decay to
  // speak of: A = 10000 / (0.01 x 0.5 x 1000) = 2000 Bq; the relative variances 1e-4
  // (counting), 4e-4 (efficiency), 1e-4 (emission) give shares 1/6, 4/6, 1/6.
  ActivityInput in;
  in.half_life_s = 1e30;
  in.live_s = in.real_s = 1000;
  in.lines.push_back({1000, 0.5, 0.005, 10000, 100});
  const NuclideActivity a = nuclide_activity(in, flat_curve(0.02));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_LT(rel(a.activity, 2000.0), 1e-14);
  EXPECT_LT(rel(a.unc, 2000.0 * std::sqrt(6e-4)), 1e-12);
  EXPECT_LT(rel(a.budget.share(a.budget.counting), 1.0 / 6), 1e-12);
  EXPECT_LT(rel(a.budget.share(a.budget.efficiency), 4.0 / 6), 1e-12);
  EXPECT_LT(rel(a.budget.share(a.budget.emission), 1.0 / 6), 1e-12);
  EXPECT_EQ(a.budget.half_life, 0.0);
  EXPECT_EQ(a.dof, 0);
  EXPECT_EQ(a.lines[0].weight, 1.0);
  EXPECT_FALSE(a.lines[0].extrapolated);
}

TEST(Activity, DecayCorrectionsAndFactors) {
  // Half-life 1000 s; reference one half-life before the start; counting for one
  // half-life: D = 1/2 x (1/2) / ln 2. Coincidence factor 1.1 and self-absorption 1.2.
  ActivityInput in;
  in.half_life_s = 1000;
  in.half_life_unc_s = 10;
  in.reference_time = 0;
  in.start = 1000;
  in.live_s = 900;
  in.real_s = 1000;
  in.lines.push_back({3000, 0.5, 0, 10000, 100, 1.1, 1.2});
  const NuclideActivity a = nuclide_activity(in, flat_curve(0));
  ASSERT_TRUE(a.ok) << a.error;
  const double d = 0.25 / std::log(2.0);
  EXPECT_LT(rel(a.decay_factor, d), 1e-14);
  EXPECT_LT(rel(a.activity, 10000 * 1.1 * 1.2 / (0.01 * 0.5 * 900 * d)), 1e-14);
  EXPECT_TRUE(a.lines[0].extrapolated);
  // Half-life part: A ~ 1 / D; d ln D / d T from the decay factor itself.
  const double s = decay_factor(1000, 1000, 1000).ln_slope * 10;
  EXPECT_LT(rel(a.budget.half_life, a.activity * a.activity * s * s), 1e-12);
}

TEST(Activity, CombinedByGeneralisedLeastSquares) {
  ActivityInput in;
  in.half_life_s = 1e30;
  in.live_s = in.real_s = 1000;
  // Two lines, 1 % counting each, no other uncertainty: values 2000 and 2200 Bq, equal
  // weights, mean 2100, variance 2100^2 x 1e-4 / 2, chi2 = (100/21)^2 x 2 = 45.35... The
  // lines disagree: the variance is scaled by chi2 / dof, which makes the uncertainty the
  // lines' own spread, 100 Bq.
  const double chi2 = 2.0 * (100.0 / 21.0) * (100.0 / 21.0);
  in.lines.push_back({500, 0.5, 0, 10000, 100});
  in.lines.push_back({1500, 0.5, 0, 11000, 110});
  NuclideActivity a = nuclide_activity(in, flat_curve(0));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_LT(rel(a.activity, 2100.0), 1e-14);
  EXPECT_LT(rel(a.chi2, chi2), 1e-12);
  EXPECT_EQ(a.dof, 1);
  EXPECT_LT(rel(a.scale, std::sqrt(chi2)), 1e-12);
  EXPECT_LT(rel(a.unc, 100.0), 1e-12);
  EXPECT_LT(rel(a.budget.counting, 100.0 * 100.0), 1e-12);
  // A shared efficiency of 3 % does not average away: it adds 3 % of the mean in full
  // (scaled with the rest; the lines' difference, and so chi2, does not change).
  a = nuclide_activity(in, flat_curve(0.03));
  ASSERT_TRUE(a.ok);
  EXPECT_LT(rel(a.activity, 2100.0), 1e-14);
  EXPECT_LT(rel(a.chi2, chi2), 1e-12);
  EXPECT_LT(rel(a.budget.efficiency, 2100.0 * 2100.0 * 9e-4 * chi2), 1e-12);
  EXPECT_LT(rel(a.unc, 2100.0 * std::sqrt((0.5e-4 + 9e-4) * chi2)), 1e-12);
  // Lines that agree (chi2 below its degrees of freedom) keep their uncertainty.
  in.lines[1].area = 10100;
  in.lines[1].area_unc = 101;
  a = nuclide_activity(in, flat_curve(0));
  EXPECT_LT(a.chi2, 1.0);
  EXPECT_EQ(a.scale, 1.0);
  EXPECT_LT(rel(a.unc, a.activity * std::sqrt(0.5e-4)), 1e-12);
  in.lines[1].area = 11000;
  in.lines[1].area_unc = 110;
  // A more precise line weighs more: 0.5 % against 1 % gives weights 4/5 and 1/5.
  in.lines[1].area_unc = 55;
  a = nuclide_activity(in, flat_curve(0));
  EXPECT_LT(rel(a.lines[0].weight, 0.2), 1e-12);
  EXPECT_LT(rel(a.lines[1].weight, 0.8), 1e-12);
}

TEST(Activity, Refusals) {
  ActivityInput in;
  in.half_life_s = 1000;
  in.live_s = in.real_s = 10;
  EXPECT_EQ(nuclide_activity(in, flat_curve(0)).error, "no line to compute an activity from");
  in.lines.push_back({1000, 0.5, 0, 0, 0});
  EXPECT_FALSE(nuclide_activity(in, flat_curve(0)).ok);
  in.lines[0] = {1000, 0.5, 0, 100, 10, -1};
  EXPECT_FALSE(nuclide_activity(in, flat_curve(0)).ok);
  in.lines[0] = {1000, 0.5, 0, 100, 10};
  in.real_s = 5;  // real time shorter than live time
  EXPECT_EQ(nuclide_activity(in, flat_curve(0)).error,
            "half-life, live and real time must be positive (real at least live) and times finite");
  in.real_s = 10;
  in.lines[0].area_unc = 0;  // nothing uncertain at all: no weights
  EXPECT_EQ(nuclide_activity(in, flat_curve(0)).error,
            "the covariance of the line activities is not positive definite");
}

// Activities recovered over seeds with every input drawn from its uncertainty: the counts
// (Poisson), the efficiency curve (coefficients from their covariance), the emission
// probabilities and the half-life. The pulls have mean near 0 and spread near 1.
TEST(Activity, PullsOverSeeds) {
  // A curve of order 3 with a realistic covariance (2 % at 1 MeV, correlated terms).
  EfficiencyCurve truth;
  truth.order = 3;
  truth.coefficients = {-5.6, -0.9, -0.35, 0.25};
  truth.covariance = Matrix(4);
  const double sd[] = {0.02, 0.03, 0.04, 0.05};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) truth.covariance(i, j) = sd[i] * sd[j] * (i == j ? 1.0 : 0.3);
  truth.energy_min_keV = 50;
  truth.energy_max_keV = 2000;
  // Cholesky factor of the covariance, to draw coefficients.
  double l[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = truth.covariance(i, j);
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = i == j ? std::sqrt(s) : s / l[j][j];
    }
  struct Line {
    double e, p, up;
  } lines[] = {{121.78, 0.2853, 0.0016},
               {344.28, 0.2659, 0.0020},
               {778.9, 0.1293, 0.0008},
               {964.1, 0.1451, 0.0007},
               {1408.0, 0.2087, 0.0009}};
  const double a_true = 3000, t_half = 4.27e8, u_half = 4.4e5;
  const int seeds = 400;
  double sum = 0, sum2 = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    specstore::synth::Random r(static_cast<uint64_t>(seed) * 7919);
    auto normal = [&r] {
      return std::sqrt(-2.0 * std::log(1.0 - r.uniform())) * std::cos(2.0 * M_PI * r.uniform());
    };
    EfficiencyCurve fitted = truth;
    double z[4];
    for (double& v : z) v = normal();
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k <= i; ++k) fitted.coefficients[i] += l[i][k] * z[k];
    ActivityInput in;
    in.half_life_s = t_half + u_half * normal();
    in.half_life_unc_s = u_half;
    in.reference_time = 0;
    in.start = 3e8;
    in.live_s = 3000;
    in.real_s = 3100;
    const double d_true = decay_factor(t_half, in.start, in.real_s).factor;
    for (const Line& ln : lines) {
      const double mean =
          a_true * ln.p * evaluate_efficiency(truth, ln.e).efficiency * in.live_s * d_true;
      const double n = static_cast<double>(specstore::synth::poisson(r, mean));
      in.lines.push_back({ln.e, ln.p + ln.up * normal(), ln.up, n, std::sqrt(n)});
    }
    const NuclideActivity a = nuclide_activity(in, fitted);
    ASSERT_TRUE(a.ok) << a.error;
    const double pull = (a.activity - a_true) / a.unc;
    sum += pull;
    sum2 += pull * pull;
  }
  const double mean = sum / seeds, spread = std::sqrt(sum2 / seeds - mean * mean);
  EXPECT_LT(std::fabs(mean), 0.15);
  EXPECT_NEAR(spread, 1.0, 0.11);
}

}  // namespace
