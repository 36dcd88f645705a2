// Accuracy of the "chisq" and "poisson" engines over many noise realisations of spectra
// like the small and medium benchmark windows, fitted the way the program fits them (the
// background first on its regions, then the peaks started at the guesses with widths from
// a shapes file). Their reported errors must describe the true scatter:
//  - (fit - truth) / error of every centroid and area, pooled, has a spread in [0.8, 1.2];
//  - the mean absolute area error is at most 1.3 times the mean reported area error;
//  - every fitted centroid lies within one FWHM of its truth (no peak lost);
//  - no fit sets a warning.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "bench/engines/window.h"
#include "run.h"
#include "test_rng.h"

namespace {

using enginebench::TruePeak;
using enginebench::Window;

// Realisations per window and engine.
constexpr int kRealisations = 30;

using specfit::fixture::Rng;

// How a window was generated: the background formula of the benchmark windows (an
// exponential, a line and a smoothed step, at the channel centre) and Gaussian peaks
// integrated over each channel.
struct Preset {
  const char* name;
  int32_t nchan;
  double exp_amp, exp_decay, lin_a, lin_b, step_height, step_pos, step_width;
  int32_t winlo, winhi, pklo, pkhi;
  std::vector<std::array<int32_t, 2>> bg_regions;
  std::vector<int32_t> guesses;
  std::vector<double> fwhm_guess;
  std::vector<std::array<double, 3>> peaks;  // centroid, area, sigma
  // Background coefficients. The medium window takes a straight line: a quadratic fitted
  // on two short regions 550 channels apart has an ill-determined curvature, and its
  // error in the middle of the window (often 50 to 120 counts per channel against a
  // weak peak's height of 130) makes the weak peak vanish or spread into a broad hump
  // whatever the engine.
  int32_t ncoef;
};

const Preset kSmall{"small",
                    2048,
                    2000.0,
                    400.0,
                    20.0,
                    -10.0,
                    40.0,
                    1400.0,
                    15.0,
                    942,
                    1061,
                    975,
                    1030,
                    {{942, 969}, {1036, 1061}},
                    {999, 1007},
                    {4.5, 4.5},
                    {{1000.37, 8000.0, 2.0}, {1005.91, 3000.0, 2.0}},
                    2};
const Preset kMedium{"medium",
                     4096,
                     2000.0,
                     2500.0,
                     40.0,
                     -20.0,
                     120.0,
                     2300.0,
                     20.0,
                     1500,
                     2099,
                     1530,
                     2070,
                     {{1500, 1525}, {2075, 2099}},
                     {1561, 1650, 1663, 1799, 1931, 2041},
                     {5.0, 5.5, 5.5, 5.5, 6.0, 6.0},
                     {{1560.3, 20000.0, 2.2},
                      {1650.7, 5000.0, 2.3},
                      {1662.2, 2500.0, 2.3},
                      {1800.45, 800.0, 2.4},
                      {1930.8, 12000.0, 2.5},
                      {2040.15, 3500.0, 2.6}},
                     2};

// One noise realisation of preset p.
Window realise(const Preset& p, uint64_t seed) {
  Window w;
  w.name = p.name;
  w.winlo = p.winlo;
  w.winhi = p.winhi;
  w.pklo = p.pklo;
  w.pkhi = p.pkhi;
  w.bg_regions = p.bg_regions;
  w.guesses = p.guesses;
  w.ncoef = p.ncoef;
  w.shapeopt = specfit::shape::kDifferen;
  for (const double f : p.fwhm_guess) w.start_w.push_back(f * f / enginebench::kFourLn2);
  for (const auto& pk : p.peaks) w.truth.push_back(TruePeak{pk[0], pk[1], 2.0 * pk[2] * pk[2]});
  w.counts.assign(static_cast<size_t>(p.winhi) + 1, 0.0f);
  Rng rng{seed};
  const double root2 = std::sqrt(2.0);
  for (int32_t ch = p.winlo; ch <= p.winhi; ++ch) {
    const double c = ch;
    double mean = p.exp_amp * std::exp(-c / p.exp_decay) + p.lin_a + p.lin_b * c / p.nchan +
                  p.step_height * 0.5 * std::erfc((c - p.step_pos) / (root2 * p.step_width));
    for (const auto& pk : p.peaks) {
      const double s = root2 * pk[2];
      mean += pk[1] * 0.5 * (std::erfc((c - 0.5 - pk[0]) / s) - std::erfc((c + 0.5 - pk[0]) / s));
    }
    w.counts[static_cast<size_t>(ch)] = static_cast<float>(rng.poisson(mean));
  }
  return w;
}

struct Case {
  const Preset* preset;
  int32_t engine;
  const char* engine_name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.preset->name << "/" << c.engine_name; }

class EngineAccuracy : public ::testing::TestWithParam<Case> {};

TEST_P(EngineAccuracy, ErrorsDescribeTheScatter) {
  const Case& tc = GetParam();
  const testsupport::TempDir dir;
  const std::string shapes = (dir / "shapes").string();
  std::vector<double> pulls;
  double abs_area_error = 0.0, reported_area_error = 0.0;
  int fits = 0;
  for (int r = 0; r < kRealisations; ++r) {
    const Window w = realise(*tc.preset, 1000 + static_cast<uint64_t>(r));
    const enginebench::FitResult fit = enginebench::fit_window(w, tc.engine, shapes);
    if (!fit.engine_ran) GTEST_SKIP() << "the peak-fit driver does not call this engine yet";
    EXPECT_FALSE(fit.warned) << "realisation " << r;
    for (size_t k = 0; k < w.truth.size(); ++k) {
      const TruePeak& t = w.truth[k];
      const double fwhm = std::sqrt(t.w * enginebench::kFourLn2);
      EXPECT_LT(std::fabs(fit.cent[k] - t.centroid), fwhm)
          << "realisation " << r << " peak " << k + 1 << ": peak lost";
      pulls.push_back((fit.cent[k] - t.centroid) / fit.centerr[k]);
      pulls.push_back((fit.area[k] - t.area) / fit.areaerr[k]);
      abs_area_error += std::fabs(fit.area[k] - t.area);
      reported_area_error += fit.areaerr[k];
    }
    ++fits;
  }
  double mean = 0.0;
  for (const double p : pulls) mean += p;
  mean /= static_cast<double>(pulls.size());
  double var = 0.0;
  for (const double p : pulls) var += (p - mean) * (p - mean);
  const double spread = std::sqrt(var / static_cast<double>(pulls.size() - 1));
  EXPECT_GE(spread, 0.8);
  EXPECT_LE(spread, 1.2);
  EXPECT_LE(abs_area_error, 1.3 * reported_area_error);
  RecordProperty("spread", std::to_string(spread));
  RecordProperty("area_error_ratio", std::to_string(abs_area_error / reported_area_error));
  std::printf(
      "%s/%s: %d fits, spread of (fit - truth) / error %.3f, mean pull %.3f, "
      "mean |area error| / mean reported %.3f\n",
      tc.preset->name, tc.engine_name, fits, spread, mean, abs_area_error / reported_area_error);
}

// A Poisson fit whose expected counts are negative from the start (a background below 0)
// cannot be improved and must say so rather than report the start as converged.
TEST(EnginePoissonStart, NegativeExpectationIsNoMinimum) {
  specfit::reset_state();
  specfit::bgcom1.pktype = specfit::pk::kGauss;
  specfit::bgcom1.shapeopt = specfit::shape::kDifferen;
  specfit::bgcom1.npeaks = 1;
  constexpr int kPoints = 30;
  float x[kPoints], counts[kPoints], bg[kPoints], yfit[kPoints];
  for (int i = 0; i < kPoints; ++i) {
    x[i] = static_cast<float>(i + 1);
    const float d = static_cast<float>(i + 1) - 15.0f;
    counts[i] = std::round(100.0f * std::exp(-d * d / 8.0f) + 5.0f);
    bg[i] = -50.0f;
  }
  float par[3] = {8.0f, 100.0f, 15.0f}, parerr[3], cov[specfit::kMaxParams * specfit::kMaxParams];
  float chisq = 0.0f;
  int32_t ierr = -1;
  specfit::fitpml(kPoints, x, counts, bg, yfit, 3, par, parerr, cov, specfit::kMaxParams, 0.005f,
                  chisq, ierr);
  EXPECT_EQ(ierr, 5);
}

INSTANTIATE_TEST_SUITE_P(Windows, EngineAccuracy,
                         ::testing::Values(Case{&kSmall, specfit::kEngineChisq, "chisq"},
                                           Case{&kSmall, specfit::kEnginePoisson, "poisson"},
                                           Case{&kMedium, specfit::kEngineChisq, "chisq"},
                                           Case{&kMedium, specfit::kEnginePoisson, "poisson"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.preset->name) + "_" +
                                  info.param.engine_name;
                         });

}  // namespace
