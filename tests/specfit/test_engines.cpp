// The "chisq" and "poisson" engines on small synthetic problems whose truth is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "specfit/engines.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "test_rng.h"

namespace specfit {
namespace {

using fixture::Rng;

struct Truth {
  double h, c, w;
};

double gauss(const Truth& t, double x) { return t.h * std::exp(-(t.c - x) * (t.c - x) / t.w); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    bgcom1.pktype = 2;
    bgcom1.shapeopt = 1;
  }
  // Fills x, net counts, raw counts, background and errors for the given peaks on a flat
  // background of b counts per point.
  void make(const std::vector<Truth>& peaks, int npts, double b, uint64_t seed) {
    Rng rng{seed};
    x.resize(npts);
    y.resize(npts);
    raw.resize(npts);
    bg.assign(npts, static_cast<float>(b));
    sigma.resize(npts);
    for (int i = 0; i < npts; ++i) {
      x[i] = static_cast<float>(i + 1);
      double mean = b;
      for (const auto& t : peaks) mean += gauss(t, i + 1);
      const int n = static_cast<int>(rng.poisson(mean));
      raw[i] = static_cast<float>(n);
      y[i] = static_cast<float>(n - b);
      sigma[i] = std::sqrt(static_cast<float>(n > 0 ? n : 1));
    }
  }
  std::vector<float> x, y, raw, bg, sigma;
};

TEST_F(EngineTest, LeastSquaresRecoversTwoPeaksAndConverges) {
  const std::vector<Truth> truth = {{400.0, 30.3, 8.0}, {150.0, 41.7, 8.0}};
  make(truth, 70, 20.0, 7);
  bgcom1.npeaks = 2;
  // W1 W2 H1 C1 H2 C2, started off the truth as the driver would.
  float par[6] = {10.0f, 10.0f, 400.0f, 28.0f, 400.0f, 44.0f};
  float yfit[70], parerr[6], cov[40 * 40];
  float chisq = 0.0f;
  int32_t ierr = -1;
  fitlsq(70, x.data(), y.data(), sigma.data(), yfit, 6, par, parerr, cov, 40, 0.005f, chisq, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_GT(engine_stats.iterations, 0);
  EXPECT_LT(chisq, 1.6f);
  EXPECT_GT(chisq, 0.5f);
  EXPECT_NEAR(par[3], 30.3f, 4.0f * parerr[3]);
  EXPECT_NEAR(par[5], 41.7f, 4.0f * parerr[5]);
  EXPECT_NEAR(par[2], 400.0f, 4.0f * parerr[2]);
  // Correlations in the lower triangle lie in [-1, 1]; the diagonal holds variances.
  for (int j = 0; j < 6; ++j) {
    EXPECT_FLOAT_EQ(cov[j + 40 * j], parerr[j] * parerr[j]);
    for (int i = j + 1; i < 6; ++i) EXPECT_LE(std::fabs(cov[i + 40 * j]), 1.0f);
  }
}

TEST_F(EngineTest, PoissonFitsLowCountsWithoutBias) {
  // Mean over seeds of the fitted area of a 60-count peak on a 0.5-count background.
  double sum = 0.0;
  const int runs = 20;
  for (int r = 0; r < runs; ++r) {
    const Truth t{60.0 / std::sqrt(3.14159265 * 8.0), 25.0, 8.0};
    make({t}, 50, 0.5, 100 + r);
    bgcom1.npeaks = 1;
    float par[3] = {10.0f, 5.0f, 24.0f};
    float yfit[50], parerr[3], cov[40 * 40];
    float chisq = 0.0f;
    int32_t ierr = -1;
    fitpml(50, x.data(), raw.data(), bg.data(), yfit, 3, par, parerr, cov, 40, 0.005f, chisq, ierr);
    ASSERT_EQ(ierr, 0) << "run " << r;
    sum += static_cast<double>(par[1]) * std::sqrt(3.14159265 * static_cast<double>(par[0]));
  }
  EXPECT_NEAR(sum / runs, 60.0, 4.0);
}

TEST_F(EngineTest, SkewedPeaksWithSharedShapeConverge) {
  bgcom1.pktype = 3;
  bgcom1.shapeopt = 2;
  bgcom1.npeaks = 2;
  // Data from the skewed model itself: W 9, S 0.3, T 0.02.
  const int npts = 80;
  Rng rng{11};
  x.resize(npts);
  y.resize(npts);
  sigma.resize(npts);
  for (int i = 0; i < npts; ++i) {
    const double xi = i + 1;
    double m = 10.0;
    for (const double c : {30.0, 50.0}) {
      const double d = c - xi, q = 9.0 + 0.3 * d + 0.02 * d * d;
      m += q > 0 ? 500.0 * std::exp(-d * d / q) : 0.0;
    }
    const int n = static_cast<int>(rng.poisson(m));
    x[i] = static_cast<float>(xi);
    y[i] = static_cast<float>(n - 10.0);
    sigma[i] = std::sqrt(static_cast<float>(n > 0 ? n : 1));
  }
  float par[7] = {10.0f, 0.1f, 0.1f, 400.0f, 29.0f, 400.0f, 52.0f};
  float yfit[80], parerr[7], cov[40 * 40];
  float chisq = 0.0f;
  int32_t ierr = -1;
  fitlsq(npts, x.data(), y.data(), sigma.data(), yfit, 7, par, parerr, cov, 40, 0.005f, chisq,
         ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_LT(chisq, 2.0f);
  EXPECT_NEAR(par[4], 30.0f, 0.3f);
  EXPECT_NEAR(par[6], 50.0f, 0.3f);
  EXPECT_NEAR(par[0], 9.0f, 1.0f);
}

TEST_F(EngineTest, RefusesTooFewPointsAndBadThreshold) {
  bgcom1.npeaks = 1;
  make({{100.0, 2.0, 4.0}}, 3, 0.0, 1);
  float par[3] = {4.0f, 100.0f, 2.0f};
  float yfit[3], parerr[3], cov[40 * 40];
  float chisq = -1.0f;
  int32_t ierr = -1;
  fitlsq(3, x.data(), y.data(), sigma.data(), yfit, 3, par, parerr, cov, 40, 0.005f, chisq, ierr);
  EXPECT_EQ(ierr, 3);
  fitlsq(3, x.data(), y.data(), sigma.data(), yfit, 2, par, parerr, cov, 40, 0.0f, chisq, ierr);
  EXPECT_EQ(ierr, 4);
  EXPECT_EQ(chisq, -1.0f);
}

}  // namespace
}  // namespace specfit
