// Energy calibration from lines: cases worked by hand (both axes), refusals, and the
// coverage of the stated uncertainties over many synthetic line sets.
#include "analysis/energycal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using analysis::CalPoint;
using analysis::EnergyCalCode;

// Relative closeness for values worked by hand: the fit goes through a scaled abscissa and
// a matrix inverse, so its last bits are not fixed.
void expect_close(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// Equal channel uncertainties and no energy uncertainties: every effective variance is
// slope^2 u^2, the same for all points, so the coefficients are those of the unweighted fit
// and the covariance is slope^2 u^2 (A^T A)^-1.
// Points (0, 1), (1, 3), (2, 4), u_ch = 2: slope 1.5, intercept 7/6, variance 9 per point;
// (A^T A)^-1 = [[5, -3], [-3, 3]] / 6; residuals -1/6, 1/3, -1/6 keV.
TEST(EnergyCal, ChannelUncertaintiesOnlyWorkedByHand) {
  const std::vector<CalPoint> pts = {{0, 2, 1, 0}, {1, 2, 3, 0}, {2, 2, 4, 0}};
  const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, 1);
  ASSERT_EQ(c.code, EnergyCalCode::kOk);
  expect_close(c.coef[0], 7.0 / 6.0, "c0");
  expect_close(c.coef[1], 1.5, "c1");
  expect_close(c.covariance[0], 7.5, "var c0");
  expect_close(c.covariance[1], -4.5, "cov c0 c1");
  expect_close(c.covariance[2], -4.5, "cov c1 c0");
  expect_close(c.covariance[3], 4.5, "var c1");
  expect_close(c.correlation[1], -4.5 / std::sqrt(7.5 * 4.5), "r01");
  const double res[] = {-1.0 / 6.0, 1.0 / 3.0, -1.0 / 6.0};
  for (int i = 0; i < 3; ++i) {
    expect_close(c.residual[i], res[i], "residual");
    expect_close(c.sigma[i], 3.0, "sigma");
    expect_close(c.normalised[i], res[i] / 3.0, "normalised");
  }
  expect_close(c.chisq, 1.0 / 54.0, "chisq");
  EXPECT_EQ(c.dof, 1);
  expect_close(c.chisq_per_dof, 1.0 / 54.0, "chisq/dof");
}

// Two points, both axes: the line goes through them (slope 5, intercept 50) and the
// effective variances are 1 + 25 (0.2)^2 = 2 and 4 + 25 (0.1)^2 = 4.25. With c1 = (E2 -
// E1) / 10 and c0 = 2 E1 - E2: var c1 = 6.25 / 100, var c0 = 4 (2) + 4.25 = 12.25,
// cov = (-2 (2) - 4.25) / 10 = -0.825.
TEST(EnergyCal, BothAxesExactlyDeterminedWorkedByHand) {
  const std::vector<CalPoint> pts = {{10, 0.2, 100, 1}, {20, 0.1, 150, 2}};
  const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, 1);
  ASSERT_EQ(c.code, EnergyCalCode::kOk);
  expect_close(c.coef[0], 50.0, "c0");
  expect_close(c.coef[1], 5.0, "c1");
  expect_close(c.covariance[0], 12.25, "var c0");
  expect_close(c.covariance[1], -0.825, "cov");
  expect_close(c.covariance[3], 0.0625, "var c1");
  expect_close(c.sigma[0], std::sqrt(2.0), "sigma 1");
  expect_close(c.sigma[1], std::sqrt(4.25), "sigma 2");
  EXPECT_EQ(c.dof, 0);
  EXPECT_TRUE(std::isnan(c.chisq_per_dof));
}

// With channel uncertainties on a curved calibration the weights depend on the slope, so
// the fit is iterated: at its end the coefficients must be the weighted fit with the
// variances of those same coefficients (the fixed point), which a single pass is not.
TEST(EnergyCal, IteratesToTheFixedPointOfTheEffectiveVariances) {
  const std::vector<CalPoint> pts = {{100, 0.05, 60.1, 0.01},
                                     {500, 0.30, 305.2, 0.02},
                                     {1000, 0.02, 640.0, 0.05},
                                     {2000, 0.40, 1395.3, 0.01},
                                     {3000, 0.10, 2230.7, 0.02}};
  const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, 2);
  ASSERT_EQ(c.code, EnergyCalCode::kOk);
  EXPECT_GT(c.passes, 2);
  std::vector<CalPoint> fixed = pts;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    fixed[i].channel_err = 0.0;
    fixed[i].energy_err = c.sigma[i];
  }
  const analysis::EnergyCal f = analysis::fit_energy_calibration(fixed, 2);
  ASSERT_EQ(f.code, EnergyCalCode::kOk);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.coef[k], f.coef[k], 1e-9 * c.err[k]) << k;
}

// Points exactly on a polynomial over the whole range of a large spectrum give back its
// coefficients for every order: the fit in a scaled abscissa stays well conditioned where
// powers of 65535 channels reach 10^14.
TEST(EnergyCal, RecoversExactPolynomialsOfEveryOrder) {
  const std::vector<double> truth = {-3.5, 0.125, 2.0e-6, -1.5e-11};
  for (int order = 1; order <= 3; ++order) {
    const std::vector<double> coef(truth.begin(), truth.begin() + order + 1);
    std::vector<CalPoint> pts;
    for (double ch : {10.0, 5000.0, 12000.0, 30000.0, 47000.0, 65535.0})
      pts.push_back({ch, 0.05, analysis::energy_at(coef, ch), 0.01});
    const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, order);
    ASSERT_EQ(c.code, EnergyCalCode::kOk) << order;
    ASSERT_EQ(c.coef.size(), coef.size());
    for (std::size_t k = 0; k < coef.size(); ++k)
      EXPECT_NEAR(c.coef[k], coef[k], 1e-9 * std::fabs(coef[k]) + 1e-6 * c.err[k])
          << order << " c" << k;
    EXPECT_LT(c.chisq, 1e-12) << order;
  }
}

TEST(EnergyCal, RefusesWhatItCannotFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<CalPoint> pts;
    int order;
    EnergyCalCode code;
  } cases[] = {
      {"order 0", {{1, 1, 1, 1}, {2, 1, 2, 1}}, 0, EnergyCalCode::kBadOrder},
      {"order 4", {{1, 1, 1, 1}, {2, 1, 2, 1}}, 4, EnergyCalCode::kBadOrder},
      {"two points, order 2", {{1, 1, 1, 1}, {2, 1, 2, 1}}, 2, EnergyCalCode::kTooFewPoints},
      {"no uncertainty", {{1, 0, 1, 0}, {2, 1, 2, 1}}, 1, EnergyCalCode::kBadPoint},
      {"negative uncertainty", {{1, -1, 1, 1}, {2, 1, 2, 1}}, 1, EnergyCalCode::kBadPoint},
      {"not a number", {{nan, 1, 1, 1}, {2, 1, 2, 1}}, 1, EnergyCalCode::kBadPoint},
      {"one channel twice",
       {{5, 1, 1, 1}, {5, 1, 2, 1}, {5, 1, 3, 1}},
       1,
       EnergyCalCode::kSingular},
  };
  for (const Case& c : cases) {
    const analysis::EnergyCal r = analysis::fit_energy_calibration(c.pts, c.order);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_TRUE(r.coef.empty()) << c.what;
    EXPECT_FALSE(analysis::energy_cal_code_text(c.code).empty());
  }
}

TEST(EnergyCal, EvaluatesEnergySlopeVarianceAndInverse) {
  const std::vector<double> coef = {1.0, 0.5, 0.25, 0.125};
  EXPECT_EQ(analysis::energy_at(coef, 2.0), 1.0 + 1.0 + 1.0 + 1.0);
  EXPECT_EQ(analysis::energy_slope_at(coef, 2.0), 0.5 + 1.0 + 1.5);
  // g = (1, 2, 4, 8); C diagonal 1, 2, 3, 4 with C(0,1) = C(1,0) = 0.5: 1 + 8 + 48 + 256 + 2.
  std::vector<double> cov(16, 0.0);
  for (int i = 0; i < 4; ++i) cov[i * 4 + i] = i + 1;
  cov[1] = cov[4] = 0.5;
  EXPECT_EQ(analysis::energy_variance_at(coef, cov, 2.0), 315.0);
  EXPECT_NEAR(analysis::channel_at(coef, 4.0), 2.0, 1e-12);
  EXPECT_TRUE(std::isnan(analysis::channel_at(std::vector<double>{1.0, 0.0}, 4.0)));
}

// A small generator of its own, the same on every machine: splitmix64 and Box-Muller.
struct Rng {
  uint64_t s;
  double uniform() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
  }
  double normal() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }
};

// Synthetic lines on a known quadratic calibration, both axes scattered by their stated
// uncertainties: over many seeds the pulls (fitted - true) / uncertainty of each
// coefficient have mean near 0 and spread near 1, and chi-squared averages its dof.
TEST(EnergyCal, PullsOfTheCoefficientsHaveUnitSpread) {
  const double truth[] = {10.6, 0.6289, 2.0e-6};
  const double channels[] = {177, 247, 606, 1035, 1411, 1849, 2102, 2903};
  constexpr int kSeeds = 2000;
  double sum[3] = {}, sum2[3] = {}, chisq = 0.0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    Rng rng{static_cast<uint64_t>(seed)};
    std::vector<CalPoint> pts;
    for (int i = 0; i < 8; ++i) {
      const double ch = channels[i];
      const double uch = 0.02 + 0.08 * rng.uniform(), ue = 0.001 + 0.05 * rng.uniform();
      const double e = truth[0] + truth[1] * ch + truth[2] * ch * ch;
      pts.push_back({ch + uch * rng.normal(), uch, e + ue * rng.normal(), ue});
    }
    const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, 2);
    ASSERT_EQ(c.code, EnergyCalCode::kOk) << seed;
    for (int k = 0; k < 3; ++k) {
      const double pull = (c.coef[k] - truth[k]) / c.err[k];
      sum[k] += pull;
      sum2[k] += pull * pull;
    }
    chisq += c.chisq;
  }
  for (int k = 0; k < 3; ++k) {
    const double mean = sum[k] / kSeeds;
    const double spread = std::sqrt(sum2[k] / kSeeds - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.08) << "coefficient " << k;
    EXPECT_NEAR(spread, 1.0, 0.06) << "coefficient " << k;
  }
  EXPECT_NEAR(chisq / kSeeds, 5.0, 0.25);
}

}  // namespace
