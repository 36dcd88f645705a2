// The nonlinear engine on small problems whose iteration path is known: error codes, the
// undamped first step, the 0.1 step, the closing parabola, iteration counts and the exact
// bit patterns of the results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bits.h"
#include "specfit/fittrace.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using testsupport::bits;

// One fitnls call on points 1..n with every output filled with NaN first.
struct Problem {
  std::vector<float> x, y, sigma, yfit;
  std::vector<float> par, parerr, grad, trial;
  std::vector<float> cov = std::vector<float>(40 * 40, kNaN);
  float chisq = kNaN;
  int32_t ierr = -1;

  Problem(std::vector<float> data, std::vector<float> errors, std::vector<float> start)
      : y(std::move(data)), sigma(std::move(errors)), par(std::move(start)) {
    for (size_t i = 0; i < y.size(); ++i) x.push_back(static_cast<float>(i + 1));
    yfit.assign(y.size(), kNaN);
    parerr.assign(par.size(), kNaN);
    grad.assign(par.size(), kNaN);
    trial.assign(par.size(), kNaN);
  }
  void fit(float termpc = 0.005f) {
    fitnls(static_cast<int32_t>(y.size()), x.data(), y.data(), sigma.data(), yfit.data(),
           static_cast<int32_t>(par.size()), par.data(), parerr.data(), cov.data(), 40, grad.data(),
           trial.data(), termpc, chisq, ierr);
  }
};

// One Gaussian peak of fixed width 8 (shape option "keep"): parameters H and C.
void one_kept_peak(float width) {
  reset_state();
  bgcom1.pktype = 2;
  bgcom1.shapeopt = 3;
  bgcom1.npeaks = 1;
  shapes.shwid(1) = width;
}

// Counts of a peak of height 100 at point 6, width 8, with a fixed pattern of noise.
std::vector<float> noisy_peak() {
  const float noise[12] = {3, -2, 5, -4, 1, 0, -6, 2, 3, -1, 2, -3};
  std::vector<float> y;
  for (int i = 0; i < 12; ++i) {
    const float d = 6.0f - static_cast<float>(i + 1);
    y.push_back(std::round(100.0f * std::exp(-(d * d) / 8.0f)) + noise[i]);
  }
  return y;
}

std::vector<float> count_errors(const std::vector<float>& y) {
  std::vector<float> s;
  for (float v : y) s.push_back(std::sqrt(std::fabs(v) > 0.0f ? std::fabs(v) : 1.0f));
  return s;
}

// Weights far from the model's own (huge or tiny by a fixed pseudo-random pattern), which
// make the model-weighted steps disagree with the data-weighted chi-squared.
std::vector<float> odd_errors(unsigned seed) {
  std::vector<float> s;
  unsigned r = seed * 2654435761u + 1u;
  for (int i = 0; i < 12; ++i) {
    r = r * 1103515245u + 12345u;
    s.push_back((r >> 16) % 3 == 0 ? 0.01f : 100.0f);
  }
  return s;
}

TEST(Fitnls, InvalidThresholdReturnsCode4AndTouchesNothing) {
  one_kept_peak(8.0f);
  for (float termpc : {0.0f, -1.0f, 100.5f, kNaN}) {
    Problem p(noisy_peak(), count_errors(noisy_peak()), {90.0f, 5.0f});
    const std::vector<float> sigma = p.sigma;
    p.fit(termpc);
    EXPECT_EQ(p.ierr, 4) << termpc;
    EXPECT_EQ(p.sigma, sigma);
    EXPECT_TRUE(std::isnan(p.chisq));
    EXPECT_TRUE(std::isnan(p.cov[0]));
    EXPECT_TRUE(std::isnan(p.yfit[0]));
  }
  Problem p(noisy_peak(), count_errors(noisy_peak()), {90.0f, 5.0f});
  p.fit(100.0f);
  EXPECT_NE(p.ierr, 4);
}

TEST(Fitnls, AsManyParametersAsPointsReturnsCode3AndTouchesNothing) {
  one_kept_peak(8.0f);
  Problem p({5.0f, 9.0f}, {1.0f, 2.0f}, {9.0f, 1.5f});
  p.fit();
  EXPECT_EQ(p.ierr, 3);
  EXPECT_EQ(p.sigma, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(p.par, (std::vector<float>{9.0f, 1.5f}));
  EXPECT_TRUE(std::isnan(p.chisq));
  EXPECT_TRUE(std::isnan(p.cov[0]));
  EXPECT_TRUE(std::isnan(p.yfit[0]));
}

TEST(Fitnls, PerfectStartStopsAfterOneIterationWithTheUndampedStep) {
  one_kept_peak(8.0f);
  std::vector<float> y;
  std::vector<float> x;
  for (int i = 1; i <= 10; ++i) x.push_back(static_cast<float>(i));
  std::vector<float> par = {50.0f, 5.0f};
  y.resize(10);
  functn(10, x.data(), y.data(), 2, par.data());
  Problem p(y, count_errors(y), par);
  p.fit();
  EXPECT_EQ(p.ierr, 0);
  EXPECT_EQ(fittrace.iterations, 1);
  // Undamped step, the 0.1 step (no better), then the undamped step again to close.
  EXPECT_EQ(fittrace.steps[0], 2);
  EXPECT_EQ(fittrace.closing[0], 0.0f);
  EXPECT_EQ(p.par, par);
  EXPECT_EQ(p.chisq, 0.0f);
  EXPECT_EQ(p.yfit, y);
  EXPECT_EQ(p.sigma, count_errors(y));
}

struct PathCase {
  const char* name;
  bool odd_weights;
  unsigned seed;
  int32_t ierr;
  int32_t iterations;
  int64_t model_points;
  std::vector<int32_t> steps;     // ladder steps per iteration
  std::vector<uint32_t> closing;  // damping of each closing step
  uint32_t chisq;
  uint32_t h, c;    // fitted parameters
  uint32_t eh, ec;  // their errors
};

class FitnlsPath : public testing::TestWithParam<PathCase> {};

TEST_P(FitnlsPath, FollowsItsExactPath) {
  const PathCase& k = GetParam();
  one_kept_peak(8.0f);
  const std::vector<float> y = noisy_peak();
  const std::vector<float> s = k.odd_weights ? odd_errors(k.seed) : count_errors(y);
  Problem p(y, s,
            k.odd_weights ? std::vector<float>{60.0f, 4.0f + static_cast<float>(k.seed % 5)}
                          : std::vector<float>{90.0f, 5.0f});
  p.fit();
  EXPECT_EQ(p.ierr, k.ierr);
  EXPECT_EQ(fittrace.iterations, k.iterations);
  EXPECT_EQ(fittrace.model_points, k.model_points);
  for (int32_t i = 0; i < k.iterations; ++i) {
    EXPECT_EQ(fittrace.steps[i], k.steps[static_cast<size_t>(i)]) << "iteration " << i + 1;
    EXPECT_EQ(bits(fittrace.closing[i]), k.closing[static_cast<size_t>(i)])
        << "iteration " << i + 1;
  }
  EXPECT_EQ(bits(p.chisq), k.chisq);
  EXPECT_EQ(bits(p.par[0]), k.h);
  EXPECT_EQ(bits(p.par[1]), k.c);
  EXPECT_EQ(bits(p.parerr[0]), k.eh);
  EXPECT_EQ(bits(p.parerr[1]), k.ec);
  // The errors are given back as square roots of the reciprocal weights.
  for (size_t i = 0; i < s.size(); ++i)
    EXPECT_EQ(p.sigma[i], std::sqrt(1.0f / (1.0f / (s[i] * s[i]))));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FitnlsPath,
    testing::Values(
        // Count weights: closes by the parabola twice, then finds no better damping.
        PathCase{"CountWeightsEndWithoutMinimum",
                 false,
                 0,
                 1,
                 3,
                 288,
                 {3, 5, 7},
                 {0x3db17c31u, 0x3f36f0e0u, 0x7fc00000u},
                 0x3f4ba7beu,
                 0x42c6a807u,
                 0x40bf5b7eu,
                 0x408eacedu,
                 0x3dbab2c5u},
        // Parabola closings, then the undamped step again; converged in iteration 7.
        PathCase{"ParabolaClosesAndConverges",
                 true,
                 24,
                 0,
                 7,
                 612,
                 {5, 5, 5, 4, 4, 4, 2},
                 {0x3f9dddeau, 0x3f4efdefu, 0x3f166beeu, 0x3edd7a06u, 0x3e9171beu, 0x3e2847e5u,
                  0x00000000u},
                 0x46fc3b50u,
                 0x42c7bfe8u,
                 0x40bea243u,
                 0x408f04a1u,
                 0x3dba4e41u},
        // In iteration 8 the step factor has dropped below 1: seven steps end at a small
        // damping, so code 5 stands.
        PathCase{"SevenStepsInALaterIteration",
                 true,
                 4,
                 5,
                 8,
                 648,
                 {6, 5, 4, 2, 2, 2, 2, 7},
                 {0x4058bab5u, 0x3f7ffffcu, 0x3ea11e20u, 0, 0, 0, 0, 0x7fc00000u},
                 0x46e00e16u,
                 0x42c7c05au,
                 0x40bea22fu,
                 0x408f1173u,
                 0x3dba46c9u}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Flat data: the best "peak" is ever wider, so every iteration still gains and the fit
// runs out of iterations (the 33rd is begun and stops at once).
TEST(Fitnls, EverWiderPeakRunsOutOfIterationsWithCode2) {
  reset_state();
  bgcom1.pktype = 2;
  bgcom1.shapeopt = 2;
  bgcom1.npeaks = 1;
  Problem p(std::vector<float>(100, 10.0f), std::vector<float>(100, 1.0f), {20.0f, 10.0f, 50.5f});
  p.fit();
  EXPECT_EQ(p.ierr, 2);
  EXPECT_EQ(fittrace.iterations, 33);
  EXPECT_EQ(fittrace.model_points, 21800);
  const int32_t steps[33] = {6, 6, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2,
                             2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0};
  for (int i = 0; i < 33; ++i) EXPECT_EQ(fittrace.steps[i], steps[i]) << "iteration " << i + 1;
  EXPECT_EQ(bits(p.chisq), 0x35b7cfbdu);
  EXPECT_EQ(bits(p.par[0]), 0x4ac615b4u);
  EXPECT_EQ(bits(p.par[1]), 0x4120053eu);
  EXPECT_EQ(bits(p.par[2]), 0x424568dcu);
}

TEST(Fitnls, ModelZeroEverywhereFailsInTheSolverWithCode6) {
  one_kept_peak(-1.0f);  // a width that is not positive gives 0 everywhere
  const std::vector<float> y = noisy_peak();
  Problem p(y, count_errors(y), {90.0f, 5.0f});
  p.fit();
  EXPECT_EQ(p.ierr, 6);
  EXPECT_EQ(fittrace.iterations, 1);
  EXPECT_EQ(fittrace.steps[0], 7);
  EXPECT_EQ(p.par, (std::vector<float>{90.0f, 5.0f}));
  float chi = 0.0f;
  for (size_t i = 0; i < y.size(); ++i) {
    const float w = 1.0f / (p.sigma[i] * p.sigma[i]);
    chi += w * (y[i] * y[i]);
  }
  EXPECT_EQ(bits(p.chisq), bits(chi / 10.0f));
}

TEST(Fitdrv, StepShrinksWithTheIterationAndParametersComeBackExactly) {
  one_kept_peak(8.0f);
  float p[2] = {100.0f, 6.3f};
  const float x = 4.0f;
  float y;
  functn(1, &x, &y, 2, p);
  float d1[2], d4[2];
  fitdrv(d1, x, y, 2, p, 1);
  EXPECT_EQ(p[0], 100.0f);
  EXPECT_EQ(p[1], 6.3f);
  fitdrv(d4, x, y, 2, p, 4);
  EXPECT_EQ(p[1], 6.3f);
  // Forward differences with the step h (|p| + h), h = 2^-10 / iter.
  const float h1 = 0.000976562f, h4 = 0.000976562f / 4.0f;
  for (int j = 0; j < 2; ++j) {
    for (auto [h, d] : {std::pair{h1, d1[j]}, std::pair{h4, d4[j]}}) {
      float q[2] = {p[0], p[1]};
      const float step = h * (std::fabs(q[j]) + h);
      q[j] = q[j] + step;
      float v;
      functn(1, &x, &v, 2, q);
      EXPECT_EQ(bits(d), bits((v - y) / step)) << j;
    }
  }
}

}  // namespace
}  // namespace specfit
