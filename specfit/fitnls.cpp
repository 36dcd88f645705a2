// The nonlinear least-squares engine of the peak fit: a damped Gauss-Newton iteration in
// single precision whose exact path (and so every printed digit) is part of the system.
//
// Three features of its own: the curvature matrix and gradient are weighted by the current
// model value of each point, while the chi-squared that judges a step is weighted by the
// data errors; every iteration starts from an undamped step, then walks a logarithmic
// ladder of damping values and closes with a parabola through the last three changes; the
// ladder's step factor shrinks as the iteration count grows. All sums run in single
// precision in point order.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "specfit/arrays.h"
#include "specfit/engines.h"
#include "specfit/fittrace.h"
#include "specfit/fpmath.h"
#include "specfit/layout.h"
#include "specfit/limits.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

// Iterations begun before the fit gives up (code 2).
constexpr int32_t kMaxIterations = 32;
// Steps of one iteration before it gives up (code 5): the undamped step, 0.1, and five more.
constexpr int32_t kMaxSteps = 7;
// Starting ratio between successive damping values: the square root of 10.
constexpr float kStartFactor = 3.1622772f;
// Damping of the second step of every iteration.
constexpr float kFirstDamping = 0.1f;
// A final damping above this means no minimum was found (code 1).
constexpr float kDampingLimit = 10.0f;
// Model values below this get the fixed weight kSmallModelWeight in the curvature matrix.
constexpr float kSmallModel = 1.0E-5f;
constexpr float kSmallModelWeight = 1.0E5f;
// A chi-squared below this is a perfect fit: stop after the accepted step.
constexpr float kPerfectChi = 1.0E-6f;
// Base step of the forward differences: 2^-10, as written (0.000976562).
constexpr float kDerivStep = 0.000976562f;

}  // namespace

FitTrace fittrace;

// Weighted sum of squared residuals of the parameter vector p: fills yfit(1..npts) with
// the model and returns sum w(i) (y(i) - yfit(i))^2 in single precision, in point order.
float fitchi(int32_t npts, const float* x, const float* y, const float* w, float* yfit,
             int32_t npar, const float* p) {
  functn(npts, x, yfit, npar, p);
  float sum = 0.0f;
  for (int32_t i = 0; i < npts; ++i) {
    const float r = y[i] - yfit[i];
    sum += w[i] * (r * r);
  }
  return sum;
}

namespace {

// The model sum at one abscissa with the values of peaks first..last replaced by changed,
// added in peak order from +0: the unchanged nonzero peaks before them (base, listed in
// nonzero), the changed ones, the unchanged nonzero ones after. Zero values are passed
// over: adding a signed zero never changes a partial sum that starts from +0.
float resum(const float* base, const int32_t* nonzero, int32_t nnz, const float* changed,
            int32_t first, int32_t last) {
  float value = 0.0f;
  int32_t m = 0;
  for (; m < nnz && nonzero[m] < first; ++m) value += base[nonzero[m] - 1];
  for (int32_t k = first; k <= last; ++k)
    if (changed[k - 1] != 0.0f) value += changed[k - 1];
  for (; m < nnz; ++m)
    if (nonzero[m] > last) value += base[nonzero[m] - 1];
  return value;
}

// The derivative pass of one iteration over all points, bit for bit fitdrv at each point:
// every peak value that lies outside the peak's support (pksupp) is exactly 0 and is
// neither computed nor added, which changes no sum (see fitdrv).
struct DerivPass {
  float step[kMaxParams];  // the increment d of each parameter
  int32_t first[kMaxParams], last[kMaxParams];
  int32_t blo[kMaxPeaks], bhi[kMaxPeaks];  // support of each peak at p
  int32_t plo[kMaxParams][kMaxPeaks];      // support of a peak with parameter j moved
  int32_t phi[kMaxParams][kMaxPeaks];
};
DerivPass pass;

void prepare_pass(const float* x, int32_t npts, int32_t npar, float* p, int32_t iter) {
  const float h = kDerivStep / static_cast<float>(iter);
  // Bisection for the supports needs ascending abscissae without NaN (a NaN compares false
  // both ways and would pass for sorted).
  const bool sorted =
      std::adjacent_find(x, x + npts, [](float a, float b) { return !(a <= b); }) == x + npts;
  const int32_t npk = bgcom1.npeaks;
  for (int32_t k = 1; k <= npk; ++k) {
    pass.blo[k - 1] = 0;
    pass.bhi[k - 1] = npts;
    if (sorted) pksupp(k, p, x, npts, pass.blo[k - 1], pass.bhi[k - 1]);
  }
  const ParamLayout layout = ParamLayout::current();
  for (int32_t j = 1; j <= npar; ++j) {
    const float kept = p[j - 1];
    const float d = h * (std::fabs(kept) + h);
    pass.step[j - 1] = d;
    layout.peaks_of(j, pass.first[j - 1], pass.last[j - 1]);
    p[j - 1] = kept + d;
    for (int32_t k = pass.first[j - 1]; k <= pass.last[j - 1]; ++k) {
      pass.plo[j - 1][k - 1] = 0;
      pass.phi[j - 1][k - 1] = npts;
      if (sorted) pksupp(k, p, x, npts, pass.plo[j - 1][k - 1], pass.phi[j - 1][k - 1]);
    }
    p[j - 1] = kept;
  }
}

void derivs_at(int32_t i, const float* x, float yi, int32_t npar, float* p, float* deriv) {
  const float xi = x[i];
  const int32_t npk = bgcom1.npeaks;
  float base[kMaxPeaks];
  int32_t nonzero[kMaxPeaks];
  int32_t nnz = 0;
  for (int32_t k = 1; k <= npk; ++k) {
    base[k - 1] = 0.0f;
    if (i < pass.blo[k - 1] || i >= pass.bhi[k - 1]) continue;
    excalc(xi, k, p, base[k - 1]);
    if (base[k - 1] != 0.0f) nonzero[nnz++] = k;
  }
  fittrace.model_points += npar;
  float changed[kMaxPeaks];
  for (int32_t j = 1; j <= npar; ++j) {
    const int32_t first = pass.first[j - 1], last = pass.last[j - 1];
    const float kept = p[j - 1];
    const float d = pass.step[j - 1];
    p[j - 1] = kept + d;
    for (int32_t k = first; k <= last; ++k) {
      changed[k - 1] = 0.0f;
      if (i >= pass.plo[j - 1][k - 1] && i < pass.phi[j - 1][k - 1])
        excalc(xi, k, p, changed[k - 1]);
    }
    p[j - 1] = kept;
    deriv[j - 1] = (resum(base, nonzero, nnz, changed, first, last) - yi) / d;
  }
}

}  // namespace

// Forward-difference derivatives of the model at the abscissa xi (model value yi there):
// each parameter in turn is increased by h (|p| + h), h = 0.000976562 / iter, the model is
// evaluated at xi, and the parameter is put back bit for bit.
//
// The result is that of re-evaluating the whole model for every perturbed parameter, bit
// for bit, but cheaper: a parameter changes only its own peak (a shared shape changes every
// peak), so only the changed peak values are computed again and the peak sum is re-added
// in peak order with them in place. Peaks whose value is exactly 0 are passed over in the
// sum: adding a signed zero never changes a partial sum that starts from +0.
void fitdrv(float* deriv, float xi, float yi, int32_t npar, float* p, int32_t iter) {
  const float h = kDerivStep / static_cast<float>(iter);
  const int32_t npk = bgcom1.npeaks;
  float base[kMaxPeaks];
  int32_t nonzero[kMaxPeaks];
  int32_t nnz = 0;
  for (int32_t k = 1; k <= npk; ++k) {
    excalc(xi, k, p, base[k - 1]);
    if (base[k - 1] != 0.0f) nonzero[nnz++] = k;
  }
  fittrace.model_points += npar;
  float changed[kMaxPeaks];
  const ParamLayout layout = ParamLayout::current();
  for (int32_t j = 1; j <= npar; ++j) {
    const float kept = p[j - 1];
    const float d = h * (std::fabs(kept) + h);
    p[j - 1] = kept + d;
    int32_t first, last;
    layout.peaks_of(j, first, last);
    for (int32_t k = first; k <= last; ++k) excalc(xi, k, p, changed[k - 1]);
    p[j - 1] = kept;
    deriv[j - 1] = (resum(base, nonzero, nnz, changed, first, last) - yi) / d;
  }
}

namespace {

// Clears the trace of the iteration path.
void reset_trace() {
  fittrace.iterations = 0;
  fittrace.model_points = 0;
  for (int t = 0; t < kTraceIterations; ++t) {
    fittrace.steps[t] = 0;
    fittrace.closing[t] = std::nanf("");
  }
}

// The normal equations of iteration iter at par: the gradient g and the upper triangle of
// the curvature matrix c, both weighted by 1 / the model value of each point (the model of
// par is in yfit), from the forward-difference derivatives.
void normal_equations(int32_t npts, const float* x, const float* y, const float* yfit, int32_t npar,
                      float* par, int32_t iter, MatView& c, VecView& g) {
  std::array<float, kMaxParams> deriv{};
  std::array<int32_t, kMaxParams> active{};  // positions of the nonzero derivatives
  for (int32_t j = 1; j <= npar; ++j) {
    g(j) = 0.0f;
    for (int32_t k = 1; k <= npar; ++k) c(j, k) = 0.0f;
  }
  prepare_pass(x, npts, npar, par, iter);
  for (int32_t i = 0; i < npts; ++i) {
    derivs_at(i, x, yfit[i], npar, par, deriv.data());
    const float u = yfit[i] < kSmallModel ? kSmallModelWeight : 1.0f / yfit[i];
    const float r = y[i] - yfit[i];
    // A zero derivative adds only signed zeros to the sums, which changes none of them
    // (they start from +0), as long as every other factor is finite: then only the
    // nonzero derivatives need to be visited, in the same order.
    int32_t nz = 0;
    bool finite = std::isfinite(r * u);
    for (int32_t j = 1; j <= npar; ++j) {
      const float dj = deriv[static_cast<size_t>(j - 1)];
      if (!std::isfinite(u * dj)) finite = false;
      if (dj != 0.0f) active[static_cast<size_t>(nz++)] = j;
    }
    if (!finite) {
      for (int32_t j = 1; j <= npar; ++j) active[static_cast<size_t>(j - 1)] = j;
      nz = npar;
    }
    for (int32_t a = 0; a < nz; ++a) {
      const int32_t j = active[static_cast<size_t>(a)];
      const float dj = deriv[static_cast<size_t>(j - 1)];
      g(j) += r * u * dj;
      for (int32_t b = a; b < nz; ++b) {
        const int32_t k = active[static_cast<size_t>(b)];
        c(j, k) += u * dj * deriv[static_cast<size_t>(k - 1)];
      }
    }
  }
}

// The damping of the closing step, once the ladder has passed the best value at step
// `step`: 0 after two steps; else one rung back, and a second rung back when the change
// three steps before rose, or otherwise the vertex of the parabola through the last three
// changes (history, by step number) on the logarithmic ladder.
float closing_damping(const float* history, int32_t step, float damping, float factor) {
  if (step <= 3) return 0.0f;
  const float h1 = history[step - 3];
  const float h2 = history[step - 2];
  const float h3 = history[step - 1];
  damping = damping / factor;
  if (h1 > 0.0f) return damping / factor;
  const float s = (h3 - h2) / (h1 - 2.0f * h2 + h3) + 0.5f;
  return pow10_dr(log10_dr(damping) - s * log10_dr(factor));
}

// The state of one fitnls call across its iterations.
struct NlsState {
  // The problem (w: the weights 1 / sigma^2).
  int32_t npts;
  const float* x;
  const float* y;
  const float* w;
  float* yfit;
  int32_t npar;
  int32_t ndim;
  float* par;
  float* cov;
  float* grad;
  float* trial;
  float* parerr;  // the diagonal of the undamped curvature matrix during the iterations
  float termpc;
  // The iteration.
  int32_t iter = 0;
  int32_t failed = 0;
  float factor = kStartFactor;
  float damping = 0.0f;
  float chi = 0.0f;
  float chi0 = 0.0f;
  float change = 0.0f;
  bool failed_closing = false;
  std::array<float, kMaxParams> scratch{};     // the solver's reciprocal-pivot vector
  std::array<float, kMaxSteps + 1> history{};  // chi-squared change by step number, 1-based
};

// The damping ladder of iteration s.iter over the normal equations in cov and grad: steps
// of growing damping until the chi-squared has passed its lowest value, then the closing
// step at the damping the last changes point to, which moves par. True when the change of
// the closing step asks for another iteration; ierr is set when the ladder runs out.
bool damping_ladder(NlsState& s, int32_t& ierr) {
  const int32_t npts = s.npts, npar = s.npar, ndim = s.ndim;
  const float *x = s.x, *y = s.y, *w = s.w;
  float *yfit = s.yfit, *cov = s.cov, *grad = s.grad, *trial = s.trial;
  const float termpc = s.termpc;
  const int32_t iter = s.iter;
  int32_t& failed = s.failed;
  float& factor = s.factor;
  float& damping = s.damping;
  float& chi = s.chi;
  const float chi0 = s.chi0;
  float& change = s.change;
  bool& failed_closing = s.failed_closing;
  std::array<float, kMaxParams>& scratch = s.scratch;
  std::array<float, kMaxSteps + 1>& history = s.history;
  MatView c{cov, ndim};
  VecView diag{s.parerr}, tr{trial}, pv{s.par};
  int32_t step = 1;
  bool next_iteration = false;
  for (;;) {  // one step of the ladder, or the closing step (step number 0)
    if (iter > 2) factor = factor / static_cast<float>(iter / 3);
    const float previous = chi;
    failed = 0;
    for (int32_t j = 1; j <= npar; ++j) c(j, j) = (1.0f + damping) * diag(j);
    if (iter <= kTraceIterations) {
      if (step == 0) {
        fittrace.closing[iter - 1] = damping;
      } else {
        fittrace.steps[iter - 1] = step;
      }
    }
    int32_t status = 0;
    choleq(npar, ndim, cov, grad, trial, scratch.data(), cholmode::kSolve, status);
    if (status != 0) {
      failed = 1;
      chi = chi0;
      change = 1.0f;
      if (step == 0) {
        failed_closing = true;
        break;
      }
    } else {
      for (int32_t j = 1; j <= npar; ++j) tr(j) = tr(j) + pv(j);
      chi = fitchi(npts, x, y, w, yfit, npar, trial);
      change = chi - chi0;
      if (step == 0) {
        for (int32_t j = 1; j <= npar; ++j) pv(j) = tr(j);
        if (chi < kPerfectChi) break;
        next_iteration = 100.0f * std::fabs(change) / chi > termpc;
        break;
      }
    }
    damping = damping * factor;
    history[static_cast<size_t>(step)] = change;
    ++step;
    if (step >= kMaxSteps + 1) {
      ierr = code_of(FitCode::kNoImprovement);
      break;
    }
    if (damping == 0.0f) damping = kFirstDamping;
    if (step <= 2) continue;
    if (change > 0.0f) continue;
    if (chi < previous) continue;
    // The best damping lies behind: close the iteration.
    damping = closing_damping(history.data(), step, damping, factor);
    step = 0;
  }
  return next_iteration;
}

}  // namespace

void fitnls(int32_t npts, const float* x, const float* y, float* sigma, float* yfit, int32_t npar,
            float* par, float* parerr, float* cov, int32_t ndim, float* grad, float* trial,
            float termpc, float& chisq, int32_t& ierr) {
  reset_trace();
  ierr = 0;
  if (!(termpc > 0.0f) || termpc > 100.0f) {
    ierr = code_of(FitCode::kBadThreshold);
    return;
  }
  const int32_t freedom = npts - npar;
  if (freedom <= 0) {
    ierr = code_of(FitCode::kTooFewPoints);
    return;
  }

  MatView c{cov, ndim};
  VecView g{grad}, diag{parerr};
  for (int32_t i = 0; i < npts; ++i) sigma[i] = 1.0f / (sigma[i] * sigma[i]);
  NlsState s{npts, x, y, sigma, yfit, npar, ndim, par, cov, grad, trial, parerr, termpc};
  s.chi = fitchi(npts, x, y, s.w, yfit, npar, par);
  s.chi0 = s.chi;

  for (;;) {  // one iteration
    ++s.iter;
    fittrace.iterations = s.iter;
    s.chi0 = s.chi;
    if (s.iter > kMaxIterations) {
      ierr = code_of(FitCode::kIterationLimit);
      break;
    }
    normal_equations(npts, x, y, yfit, npar, par, s.iter, c, g);
    for (int32_t j = 1; j <= npar; ++j) diag(j) = c(j, j);
    s.damping = 0.0f;
    if (!damping_ladder(s, ierr)) break;
  }

  if (!s.failed_closing && s.damping > kDampingLimit) {
    ierr = kNoMinimumCode;
    for (int32_t j = 1; j <= npar; ++j) c(j, j) = diag(j);
  }
  if (s.failed != 0) ierr = code_of(FitCode::kSingular);
  for (int32_t i = 0; i < npts; ++i) sigma[i] = sqrt_f(1.0f / sigma[i]);
  chisq = s.chi / static_cast<float>(freedom);
  int32_t status = 0;
  choleq(npar, ndim, cov, grad, trial, parerr, cholmode::kInvert, status);
}

}  // namespace specfit
