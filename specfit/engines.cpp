// The "chisq" and "poisson" fit engines: a Levenberg-Marquardt iteration in double
// precision with analytic derivatives of the peak shape, that accepts only steps that lower
// its objective. See engines.h for what each engine minimises.
#include "specfit/engines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "specfit/fittrace.h"
#include "specfit/limits.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {

EngineStats engine_stats;

namespace {

// An exponent below this gives a peak value of 0, as in the historical model.
constexpr double kLowestExponent = -150.0;
// Iteration limit: every linear solve counts. A sound fit of 40 parameters needs a few
// dozen; more means the problem is ill-posed.
constexpr int32_t kMaxIterations = 200;
// Relative change of the objective below which an accepted step ends the fit.
constexpr double kRelTolerance = 1e-9;
// Relative change of every parameter below which the fit has stopped moving.
constexpr double kStepTolerance = 1e-9;
// Damping range of the iteration; above the largest no step can lower the objective.
// The damping follows the gain ratio of each step (actual over predicted decrease of the
// objective): raised where the quadratic model overshoots, lowered where it holds. A fixed
// factor of 10 each way lets the iteration zig-zag for hundreds of steps across a valley
// where the curvature of the linearised model is about half the true one (the width of a
// weak peak on a high background, where the residual term of the curvature is large).
constexpr double kLambdaStart = 1e-3;
constexpr double kLambdaMin = 1e-12;
constexpr double kLambdaMax = 1e12;

// Positions (0-based; -1 when the value is fixed) of one peak's parameters in par.
struct Slots {
  int h, c, w, s, t;
  double wfix, sfix, tfix;  // shape values used when not fitted
};

Slots slots[kMaxPeaks];
int32_t npeaks_fit = 0;

// Per point work arrays of the engines (no allocation during a fit).
double model[kMaxPoints];
double trial_model[kMaxPoints];

// Reads the parameter layout of the current options once, through getprm.
void layout(const float* par) {
  npeaks_fit = bgcom1.npeaks;
  const bool fitted_shape = bgcom1.shapeopt == shape::kDifferen || bgcom1.shapeopt == shape::kSame;
  const bool skewed = bgcom1.pktype == pk::kSkewgaus;
  for (int k = 1; k <= npeaks_fit; ++k) {
    float h, c, w, s, t;
    getprm(par, k, h, c, w, s, t);
    Slots& sl = slots[k - 1];
    sl.h = index.ixhgt - 1;
    sl.c = index.ixcen - 1;
    sl.w = fitted_shape ? index.ixwid - 1 : -1;
    sl.s = fitted_shape && skewed ? index.ixsk1 - 1 : -1;
    sl.t = fitted_shape && skewed ? index.ixsk2 - 1 : -1;
    sl.wfix = w;
    sl.sfix = s;
    sl.tfix = t;
  }
}

struct Shape {
  double h, c, w, s, t;
};

// True when every fitted width of p is positive.
bool widths_positive(const double* p) {
  for (int k = 0; k < npeaks_fit; ++k)
    if (slots[k].w >= 0 && !(p[slots[k].w] > 0.0)) return false;
  return true;
}

Shape shape_of(int k, const double* p) {
  const Slots& sl = slots[k];
  return {p[sl.h], p[sl.c], sl.w >= 0 ? p[sl.w] : sl.wfix, sl.s >= 0 ? p[sl.s] : sl.sfix,
          sl.t >= 0 ? p[sl.t] : sl.tfix};
}

// The abscissa interval outside which a peak is exactly 0 (exponent below -150 or
// denominator not positive): d^2 <= 150 (W + S d + T d^2), a quadratic in d = C - x.
// Returns [lo, hi) as point indices of a sorted abscissa.
void support(const Shape& sh, const float* x, int32_t npts, bool sorted, int32_t& lo, int32_t& hi) {
  lo = 0;
  hi = npts;
  if (!sorted) return;
  const double a = 1.0 + kLowestExponent * sh.t;  // 1 - 150 T
  const double b = kLowestExponent * sh.s;        // -150 S
  const double c = kLowestExponent * sh.w;        // -150 W
  if (!(a > 0.0)) return;                         // a tail that never falls below the cut
  const double disc = b * b - 4.0 * a * c;
  if (!(disc >= 0.0)) {
    hi = 0;
    return;
  }
  const double r = std::sqrt(disc);
  const double d1 = (-b - r) / (2.0 * a);
  const double d2 = (-b + r) / (2.0 * a);
  // x = C - d; one point of margin on each side against rounding.
  const double xlo = sh.c - d2 - 1.0;
  const double xhi = sh.c - d1 + 1.0;
  if (!std::isfinite(xlo) || !std::isfinite(xhi)) return;
  lo = static_cast<int32_t>(std::lower_bound(x, x + npts, static_cast<float>(xlo)) - x);
  hi = static_cast<int32_t>(std::upper_bound(x, x + npts, static_cast<float>(xhi)) - x);
}

// Value of one peak at x and, when grad is given, its derivatives with respect to
// H, C, W, S, T in that order.
double peak(const Shape& sh, double x, double* grad) {
  const double d = sh.c - x;
  const double q = sh.w + sh.s * d + sh.t * d * d;
  if (!(q > 0.0)) return 0.0;
  const double e = -d * d / q;
  if (e < kLowestExponent) return 0.0;
  const double ex = std::exp(e);
  const double v = sh.h * ex;
  if (grad) {
    const double q2 = q * q;
    grad[0] = ex;
    grad[1] = -v * (2.0 * d * q - d * d * (sh.s + 2.0 * sh.t * d)) / q2;
    grad[2] = v * d * d / q2;
    grad[3] = v * d * d * d / q2;
    grad[4] = v * d * d * d * d / q2;
  }
  return v;
}

struct Problem {
  int32_t npts;
  const float* x;
  const double* obs;   // what is fitted: net counts (chisq) or raw counts (poisson)
  const double* base;  // expected counts without the peaks: 0 (chisq) or the background
  const double* w;     // chisq: 1 / sigma^2 (poisson: unused)
  bool poisson;
  bool sorted;
  int32_t npar;
};

double obs_buf[kMaxPoints];
double base_buf[kMaxPoints];
double w_buf[kMaxPoints];

// Objective of the model values m (peaks only): chi-squared, or the Poisson deviance
// (infinite when an expected count is not positive where a count was observed, or negative).
double objective(const Problem& pb, const double* m) {
  double sum = 0.0;
  for (int32_t i = 0; i < pb.npts; ++i) {
    if (pb.poisson) {
      const double f = pb.base[i] + m[i];
      const double y = pb.obs[i];
      if (!(f > 0.0)) return std::numeric_limits<double>::infinity();
      sum += y > 0.0 ? 2.0 * (f - y + y * std::log(y / f)) : 2.0 * f;
    } else {
      const double r = pb.obs[i] - m[i];
      sum += pb.w[i] * r * r;
    }
  }
  return sum;
}

int32_t lo_of[kMaxPeaks], hi_of[kMaxPeaks];

// Model values of the peaks at every point into m.
void evaluate(const Problem& pb, const double* p, double* m) {
  std::fill(m, m + pb.npts, 0.0);
  for (int k = 0; k < npeaks_fit; ++k) {
    const Shape sh = shape_of(k, p);
    int32_t lo, hi;
    support(sh, pb.x, pb.npts, pb.sorted, lo, hi);
    for (int32_t i = lo; i < hi; ++i) m[i] += peak(sh, pb.x[i], nullptr);
  }
  ++engine_stats.evaluations;
}

// Model values into m, and the normal equations A (npar x npar, full) and gradient g of
// the weighted residuals at p: A = sum w J J^T, g = sum w (obs - f) J.
void linearise(const Problem& pb, const double* p, double* m, double* A, double* g) {
  const int n = pb.npar;
  std::fill(A, A + n * n, 0.0);
  std::fill(g, g + n, 0.0);
  Shape sh[kMaxPeaks];
  for (int k = 0; k < npeaks_fit; ++k) {
    sh[k] = shape_of(k, p);
    support(sh[k], pb.x, pb.npts, pb.sorted, lo_of[k], hi_of[k]);
  }
  int idx[5 * kMaxPeaks];
  double val[5 * kMaxPeaks];
  for (int32_t i = 0; i < pb.npts; ++i) {
    int ne = 0;
    double f = 0.0;
    for (int k = 0; k < npeaks_fit; ++k) {
      if (i < lo_of[k] || i >= hi_of[k]) continue;
      double d[5];
      const double v = peak(sh[k], pb.x[i], d);
      if (v == 0.0) continue;
      f += v;
      const Slots& sl = slots[k];
      const int pos[5] = {sl.h, sl.c, sl.w, sl.s, sl.t};
      for (int j = 0; j < 5; ++j)
        if (pos[j] >= 0) {
          idx[ne] = pos[j];
          val[ne] = d[j];
          ++ne;
        }
    }
    m[i] = f;
    double w, r;
    if (pb.poisson) {
      const double fe = pb.base[i] + f;
      w = fe > 0.0 ? 1.0 / fe : 0.0;
      r = pb.obs[i] - fe;
    } else {
      w = pb.w[i];
      r = pb.obs[i] - f;
    }
    for (int a = 0; a < ne; ++a) {
      const double wa = w * val[a];
      g[idx[a]] += wa * r;
      for (int b = 0; b < ne; ++b) A[idx[a] + n * idx[b]] += wa * val[b];
    }
  }
  ++engine_stats.evaluations;
}

// Cholesky factorisation of the symmetric n x n matrix M (full storage) into L (lower,
// full storage). False when M is not positive definite.
bool cholesky(const double* M, double* L, int n) {
  for (int j = 0; j < n; ++j) {
    double s = M[j + n * j];
    for (int k = 0; k < j; ++k) s -= L[j + n * k] * L[j + n * k];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double r = std::sqrt(s);
    L[j + n * j] = r;
    for (int i = j + 1; i < n; ++i) {
      double t = M[i + n * j];
      for (int k = 0; k < j; ++k) t -= L[i + n * k] * L[j + n * k];
      L[i + n * j] = t / r;
    }
    for (int i = 0; i < j; ++i) L[i + n * j] = 0.0;
  }
  return true;
}

void solve(const double* L, const double* b, double* x, int n) {
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= L[i + n * k] * x[k];
    x[i] = s / L[i + n * i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k < n; ++k) s -= L[k + n * i] * x[k];
    x[i] = s / L[i + n * i];
  }
}

// The shared iteration of both engines. On return par, yfit, parerr, cov, chisq and ierr
// are filled as engines.h says.
void iterate(const Problem& pb, float* yfit, float* par, float* parerr, float* cov, int32_t ndim,
             float termpc, float& chisq, int32_t& ierr) {
  engine_stats = {};
  ierr = 0;
  if (!(termpc > 0.0f) || termpc > 100.0f) {
    ierr = 4;
    return;
  }
  const int n = pb.npar;
  if (pb.npts - n <= 0) {
    ierr = 3;
    return;
  }
  layout(par);

  double p[kMaxParams], trial[kMaxParams], g[kMaxParams], delta[kMaxParams];
  double A[kMaxParams * kMaxParams], M[kMaxParams * kMaxParams], L[kMaxParams * kMaxParams];
  for (int j = 0; j < n; ++j) p[j] = par[j];

  linearise(pb, p, model, A, g);
  double obj = objective(pb, model);
  double lambda = kLambdaStart;
  double raise = 2.0;  // factor of the next raise of lambda after a rejected step
  bool fresh = true;  // A and g belong to p
  bool converged = false;
  int32_t iter = 0;
  while (!converged) {
    if (iter >= kMaxIterations) {
      ierr = 2;
      break;
    }
    ++iter;
    if (!fresh) {
      linearise(pb, p, model, A, g);
      fresh = true;
    }
    // Damped system (A + lambda diag A) delta = g.
    std::memcpy(M, A, sizeof(double) * n * n);
    for (int j = 0; j < n; ++j) {
      const double dj = A[j + n * j];
      M[j + n * j] = dj + lambda * (dj > 0.0 ? dj : 1.0);
    }
    if (!cholesky(M, L, n)) {
      lambda *= raise;
      raise *= 2.0;
      if (lambda > kLambdaMax) {
        ierr = 6;
        break;
      }
      continue;
    }
    solve(L, g, delta, n);
    double moved = 0.0;
    for (int j = 0; j < n; ++j) {
      trial[j] = p[j] + delta[j];
      moved = std::max(moved, std::fabs(delta[j]) / (std::fabs(p[j]) + 1e-10));
    }
    // Decrease of the objective that the linearised model predicts for this step:
    // 2 g.delta - delta.A.delta (both objectives are sums of squares or their analogue).
    double predicted = 0.0;
    for (int j = 0; j < n; ++j) {
      double ad = 0.0;
      for (int k = 0; k < n; ++k) ad += A[j + n * k] * delta[k];
      predicted += delta[j] * (2.0 * g[j] - ad);
    }
    // A step that makes a width zero or negative leaves the family of peaks (the shape
    // then vanishes near its centroid and may grow away from it): it is rejected like a
    // step that raises the objective.
    double tobj = std::numeric_limits<double>::infinity();
    if (widths_positive(trial)) {
      evaluate(pb, trial, trial_model);
      tobj = objective(pb, trial_model);
    }
    if (tobj < obj) {
      const double change = obj - tobj;
      std::memcpy(p, trial, sizeof(double) * n);
      std::memcpy(model, trial_model, sizeof(double) * pb.npts);
      obj = tobj;
      fresh = false;
      const double rho = predicted > 0.0 ? change / predicted : 0.0;
      const double r = 2.0 * rho - 1.0;
      lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - r * r * r), kLambdaMin);
      raise = 2.0;
      if (change <= kRelTolerance * obj || moved <= kStepTolerance) converged = true;
    } else {
      // No step lowers the objective any more: at the minimum within rounding, or stuck.
      // A start where the objective is infinite (a Poisson expectation not positive, as
      // under a background that dips below 0) is no minimum: it ends as no improvement.
      if (moved <= kStepTolerance && std::isfinite(obj)) {
        converged = true;
        break;
      }
      lambda *= raise;
      raise *= 2.0;
      if (lambda > kLambdaMax) {
        ierr = 5;
        break;
      }
    }
  }
  engine_stats.iterations = iter;

  // Covariance: the inverse of the undamped normal matrix at the final parameters.
  if (!fresh) linearise(pb, p, model, A, g);
  for (int j = 0; j < n; ++j) par[j] = static_cast<float>(p[j]);
  for (int32_t i = 0; i < pb.npts; ++i) yfit[i] = static_cast<float>(model[i]);
  chisq = static_cast<float>(obj / (pb.npts - n));
  if (!cholesky(A, L, n)) {
    if (ierr == 0) ierr = 6;
    for (int j = 0; j < n; ++j) parerr[j] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  double col[kMaxParams], e[kMaxParams], inv[kMaxParams * kMaxParams];
  for (int j = 0; j < n; ++j) {
    std::fill(e, e + n, 0.0);
    e[j] = 1.0;
    solve(L, e, col, n);
    for (int i = 0; i < n; ++i) inv[i + n * j] = col[i];
  }
  for (int j = 0; j < n; ++j) parerr[j] = static_cast<float>(std::sqrt(inv[j + n * j]));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double v;
      if (i <= j) v = inv[i + n * j];
      else v = inv[i + n * j] / (std::sqrt(inv[i + n * i]) * std::sqrt(inv[j + n * j]));
      cov[i + ndim * j] = static_cast<float>(v);
    }
}

bool is_sorted(const float* x, int32_t n) {
  for (int32_t i = 1; i < n; ++i)
    if (!(x[i - 1] <= x[i])) return false;
  return true;
}

}  // namespace

void fitlsq(int32_t npts, const float* x, const float* y, const float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr) {
  const int32_t n = std::clamp(npts, 0, kMaxPoints);
  for (int32_t i = 0; i < n; ++i) {
    obs_buf[i] = y[i];
    base_buf[i] = 0.0;
    const double s = sigma[i];
    w_buf[i] = s != 0.0 ? 1.0 / (s * s) : 0.0;
  }
  const Problem pb{n, x, obs_buf, base_buf, w_buf, false, is_sorted(x, n), std::min(npar, kMaxParams)};
  iterate(pb, yfit, par, parerr, cov, ndim, termpc, chisq, ierr);
}

void fitpml(int32_t npts, const float* x, const float* counts, const float* bg, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr) {
  const int32_t n = std::clamp(npts, 0, kMaxPoints);
  for (int32_t i = 0; i < n; ++i) {
    obs_buf[i] = counts[i];
    base_buf[i] = bg[i];
    w_buf[i] = 0.0;
  }
  const Problem pb{n, x, obs_buf, base_buf, w_buf, true, is_sorted(x, n), std::min(npar, kMaxParams)};
  iterate(pb, yfit, par, parerr, cov, ndim, termpc, chisq, ierr);
}

namespace {
float point_counts[kMaxPoints];
float point_background[kMaxPoints];
}  // namespace

void fitsel(int32_t first, int32_t npts, const float* x, const float* y, float* sigma,
            float* yfit, int32_t npar, float* par, float* parerr, float* cov, int32_t ndim,
            float* grad, float* trial, float termpc, float& chisq, int32_t& ierr) {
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
