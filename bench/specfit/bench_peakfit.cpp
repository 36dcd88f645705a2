// The nonlinear peak fit on fixed problems: a typical one (200 points, 3 Gaussian peaks
// with one shared width: 7 parameters) and the largest the records allow (65536 points,
// 20 peaks with kept shapes: 40 parameters). Reports the time of one fit, the iterations
// and the single-point model evaluations as counters. The data are made here, without
// noise generators, so that every run fits the same numbers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "specfit/fittrace.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace {

using namespace specfit;

// Fills the fit records with npeaks Gaussians of width w (2 sigma^2, points) evenly spread
// over npts points, plus a small deterministic ripple so that the fit has work to do.
void make_problem(int32_t npts, int32_t npeaks, float w) {
  fit1.npts = npts;
  const float spacing = static_cast<float>(npts) / static_cast<float>(npeaks + 1);
  for (int32_t n = 1; n <= npts; ++n) {
    const float x = static_cast<float>(n);
    double y = 0.0;
    for (int32_t k = 1; k <= npeaks; ++k) {
      const double d = static_cast<double>(spacing * static_cast<float>(k) + 0.7f - x);
      y += 1000.0 * std::exp(-d * d / static_cast<double>(w));
    }
    y += static_cast<double>((n * 37) % 11) - 5.0;
    fit2.xpt(n) = x;
    fit2.ypt(n) = static_cast<float>(y);
    fit2.sigma(n) = std::sqrt(std::fabs(fit2.ypt(n)) > 1.0f ? std::fabs(fit2.ypt(n)) : 1.0f);
  }
}

// Starting values as the driver sets them for "compute" centroids.
int32_t start(int32_t npts, int32_t npeaks, int32_t shape_sets, float w0) {
  int32_t m = 0;
  for (int32_t k = 1; k <= shape_sets; ++k) parms.par(++m) = w0;
  const float b = static_cast<float>(npts / (npeaks + 1));
  for (int32_t k = 1; k <= npeaks; ++k) {
    parms.par(++m) = 900.0f;
    parms.par(++m) = static_cast<float>(k) * b;
  }
  return m;
}

void run_fit(benchmark::State& state, int32_t npts, int32_t npeaks, int32_t shapeopt,
             int32_t shape_sets) {
  reset_state();
  bgcom1.pktype = pk::kGauss;
  bgcom1.shapeopt = shapeopt;
  bgcom1.npeaks = npeaks;
  for (int32_t k = 1; k <= kMaxPeaks; ++k) shapes.shwid(k) = 10.0f;
  make_problem(npts, npeaks, 10.0f);
  int32_t ierr = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int32_t npar = start(npts, npeaks, shape_sets, 12.0f);
    state.ResumeTiming();
    fitnls(npts, fit2.xpt.data(), fit2.ypt.data(), fit2.sigma.data(), fit2.yfit.data(), npar,
           parms.par.data(), parms.parerr.data(), parms.cov.data(), kMaxParams, parms.pwrk1.data(),
           parms.pwrk2.data(), 0.005f, bgcom2.pkchi2, ierr);
    benchmark::DoNotOptimize(parms.par.data());
  }
  state.counters["iterations"] = fittrace.iterations;
  state.counters["model_points"] = static_cast<double>(fittrace.model_points);
  state.counters["ierr"] = ierr;
}

// About 200 channels, 3 peaks, one shared width.
void BM_TypicalFit(benchmark::State& state) { run_fit(state, 200, 3, shape::kSame, 1); }
BENCHMARK(BM_TypicalFit)->Unit(benchmark::kMillisecond);

// The largest region with as many peaks as 40 parameters allow ("keep": 20 peaks).
void BM_WorstCaseFit(benchmark::State& state) { run_fit(state, 65536, 20, shape::kKeep, 0); }
BENCHMARK(BM_WorstCaseFit)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
