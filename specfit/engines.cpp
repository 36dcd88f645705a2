// The "chisq" and "poisson" fit engines: an adapter from the fit records and float arrays
// of the peak-fit driver to the region fit's engine (analysis/regionfit.h), which does the
// iteration in double precision. See engines.h for what each engine minimises.
#include "specfit/engines.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "analysis/regionfit.h"

#include "specfit/fittrace.h"
#include "specfit/layout.h"
#include "specfit/limits.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {

EngineStats engine_stats;

namespace {

// The peak layout of the current options: the positions of H, C and the fitted shape
// values in par (0-based, -1 when not in par), and the shape values of getprm for those
// that are fixed ("keep", "type", and the skew and tail of a Gaussian).
std::vector<analysis::PeakSlots> layout(const float* par) {
  const ParamLayout l = ParamLayout::current();
  std::vector<analysis::PeakSlots> slots(l.npeaks);
  for (int k = 1; k <= l.npeaks; ++k) {
    float h, c, w, s, t;
    getprm(par, k, h, c, w, s, t);
    const PeakSlots p = l.peak(k);
    analysis::PeakSlots& sl = slots[k - 1];
    sl.pos = {p.h - 1, p.c - 1, p.w - 1, p.s - 1, p.t - 1};
    sl.fixed = {0.0, 0.0, w, s, t};
  }
  return slots;
}

// Runs the engine on y (and base) with the weights w and leaves its results where fitnls
// leaves its own: par, yfit, parerr, the covariances in the upper triangle and diagonal of
// cov and the correlations in its lower triangle, chisq and ierr.
void run(analysis::Objective objective, int32_t npts, const float* x, std::span<const double> y,
         std::span<const double> w, std::span<const double> base, float* yfit, int32_t npar,
         float* par, float* parerr, float* cov, int32_t ndim, float termpc, float& chisq,
         int32_t& ierr) {
  engine_stats = {};
  ierr = 0;
  if (!(termpc > 0.0f) || termpc > 100.0f) {
    ierr = code_of(FitCode::kBadThreshold);
    return;
  }
  const int n = std::min(npar, kMaxParams);
  if (npts - n <= 0) {
    ierr = code_of(FitCode::kTooFewPoints);
    return;
  }
  const std::vector<analysis::PeakSlots> slots = layout(par);
  analysis::EngineProblem pb;
  pb.objective = objective;
  pb.x = std::span<const float>(x, static_cast<std::size_t>(npts));
  pb.y = y;
  pb.weight = w;
  pb.base = base;
  pb.peaks = slots;
  std::vector<double> start(par, par + n);
  const analysis::EngineResult r = analysis::fit_engine(pb, start);
  engine_stats.iterations = r.iterations;
  engine_stats.evaluations = r.evaluations;
  ierr = code_of(r.code);
  for (int j = 0; j < n; ++j) par[j] = static_cast<float>(r.par[j]);
  for (int32_t i = 0; i < npts; ++i) yfit[i] = static_cast<float>(r.model[i]);
  chisq = static_cast<float>(r.reduced);
  if (r.cov.empty()) {
    for (int j = 0; j < n; ++j) parerr[j] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  const std::vector<double>& inv = r.cov;
  for (int j = 0; j < n; ++j) parerr[j] = static_cast<float>(r.err[j]);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double v;
      if (i <= j) v = inv[i + n * j];
      else v = inv[i + n * j] / (std::sqrt(inv[i + n * i]) * std::sqrt(inv[j + n * j]));
      cov[i + ndim * j] = static_cast<float>(v);
    }
}

}  // namespace

void fitlsq(int32_t npts, const float* x, const float* y, const float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr) {
  const int32_t n = std::clamp(npts, 0, kMaxPoints);
  std::vector<double> obs(n), w(n);
  for (int32_t i = 0; i < n; ++i) {
    obs[i] = y[i];
    const double s = sigma[i];
    w[i] = s != 0.0 ? 1.0 / (s * s) : 0.0;
  }
  run(analysis::Objective::kChisq, n, x, obs, w, {}, yfit, npar, par, parerr, cov, ndim, termpc,
      chisq, ierr);
}

void fitpml(int32_t npts, const float* x, const float* counts, const float* bg, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr) {
  const int32_t n = std::clamp(npts, 0, kMaxPoints);
  std::vector<double> obs(counts, counts + n), base(bg, bg + n);
  run(analysis::Objective::kPoisson, n, x, obs, {}, base, yfit, npar, par, parerr, cov, ndim,
      termpc, chisq, ierr);
}

namespace {
float point_counts[kMaxPoints];
float point_background[kMaxPoints];
}  // namespace

void fitsel(int32_t first, int32_t npts, const float* x, const float* y, float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float* grad,
            float* trial, float termpc, float& chisq, int32_t& ierr) {
  switch (engcom.engine) {
    case kEngineChisq:
      fitlsq(npts, x, y, sigma, yfit, npar, par, parerr, cov, ndim, termpc, chisq, ierr);
      return;
    case kEnginePoisson: {
      const int32_t n = std::clamp(npts, 0, kMaxPoints);
      for (int32_t i = 0; i < n; ++i) {
        const int32_t ch = first + i;
        point_counts[i] = spdata.counts(ch + spdata.choff + 1);
        point_background[i] = bgfunc(ch);
      }
      fitpml(npts, x, point_counts, point_background, yfit, npar, par, parerr, cov, ndim, termpc,
             chisq, ierr);
      return;
    }
    default:
      fitnls(npts, x, y, sigma, yfit, npar, par, parerr, cov, ndim, grad, trial, termpc, chisq,
             ierr);
  }
}

int32_t fit_iterations() {
  return engcom.engine == kEngineClassic ? fittrace.iterations : engine_stats.iterations;
}

}  // namespace specfit
