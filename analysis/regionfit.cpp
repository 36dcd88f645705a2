// The sound fit engines and the region fit built on them. See regionfit.h.
#include "analysis/regionfit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace analysis {

std::string_view fit_code_text(FitCode code) {
  switch (code) {
    case FitCode::kConverged: return "Converged";
    case FitCode::kIterationLimit: return "Maximum number of (peak fit) iterations reached";
    case FitCode::kTooFewPoints: return "(Number of points) <= (Number of parameters)";
    case FitCode::kBadThreshold: return "Terminating condition (TERMPC) invalid (<0 or >100)";
    case FitCode::kNoImprovement: return "Unable to improve Chi-Squared";
    case FitCode::kSingular: return "Fit Unsuccessful: Failure in Matrix solution";
    case FitCode::kBadInput: return "Counts, variances or start values not usable";
  }
  return "No localised minimum found in the Chi-Squared surface";
}

std::string_view fit_code_meaning(FitCode code) {
  switch (code) {
    case FitCode::kConverged: return "the fit converged";
    case FitCode::kIterationLimit:
      return "the fit stopped at its iteration limit before the chi-squared settled; the results are those of the last iteration";
    case FitCode::kTooFewPoints:
      return "there are no more data points than fitted parameters, so the fit is undetermined";
    case FitCode::kBadThreshold:
      return "the termination threshold of the fit is outside 0 to 100 percent";
    case FitCode::kNoImprovement:
      return "no step could lower the chi-squared further; the results may not be at the minimum";
    case FitCode::kSingular:
      return "the curvature matrix could not be inverted; the parameter errors are not meaningful";
    case FitCode::kBadInput:
      return "the counts, variances or start values cannot be fitted; nothing was fitted";
  }
  return "the fit found no clear minimum of the chi-squared; treat the results with suspicion";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

struct Shape {
  double h, c, w, s, t;
};

Shape shape_of(const PeakSlots& sl, const double* p) {
  double v[5];
  for (int j = 0; j < 5; ++j) v[j] = sl.pos[j] >= 0 ? p[sl.pos[j]] : sl.fixed[j];
  return {v[0], v[1], v[2], v[3], v[4]};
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

bool ascending(std::span<const float> x) {
  for (std::size_t i = 1; i < x.size(); ++i)
    if (!(x[i - 1] <= x[i])) return false;
  return true;
}

// The state of one fit: the problem and the work arrays, all owned by the call.
class Engine {
 public:
  Engine(const EngineProblem& pb, int npar)
      : pb_(pb),
        npts_(static_cast<int32_t>(pb.x.size())),
        n_(npar),
        sorted_(ascending(pb.x)),
        npeaks_(static_cast<int>(pb.peaks.size())),
        shapes_(pb.peaks.size()),
        lo_(pb.peaks.size()),
        hi_(pb.peaks.size()),
        idx_(5 * pb.peaks.size() + pb.linear.size()),
        val_(5 * pb.peaks.size() + pb.linear.size()) {}

  int32_t evaluations = 0;

  // True when every fitted width of p is positive.
  bool widths_positive(const double* p) const {
    for (const PeakSlots& sl : pb_.peaks)
      if (sl.pos[PeakSlots::kW] >= 0 && !(p[sl.pos[PeakSlots::kW]] > 0.0)) return false;
    return true;
  }

  // Objective of the model values m: chi-squared, or the Poisson deviance (infinite when
  // an expected count is not positive where a count was observed, or negative).
  double objective(const double* m) const {
    double sum = 0.0;
    for (int32_t i = 0; i < npts_; ++i) {
      if (pb_.objective == Objective::kPoisson) {
        const double f = base(i) + m[i];
        const double y = pb_.y[i];
        if (!(f > 0.0)) return std::numeric_limits<double>::infinity();
        sum += y > 0.0 ? 2.0 * (f - y + y * std::log(y / f)) : 2.0 * f;
      } else {
        const double r = pb_.y[i] - m[i];
        sum += pb_.weight[i] * r * r;
      }
    }
    return sum;
  }

  // Model values at every point into m.
  void evaluate(const double* p, double* m) {
    std::fill(m, m + npts_, 0.0);
    for (const PeakSlots& sl : pb_.peaks) {
      const Shape sh = shape_of(sl, p);
      int32_t lo, hi;
      support(sh, pb_.x.data(), npts_, sorted_, lo, hi);
      for (int32_t i = lo; i < hi; ++i) m[i] += peak(sh, pb_.x[i], nullptr);
    }
    for (const LinearTerm& lt : pb_.linear)
      for (int32_t i = 0; i < npts_; ++i) m[i] += p[lt.pos] * lt.values[i];
    ++evaluations;
  }

  // Model values into m, and the normal equations A (n x n, full) and gradient g of the
  // weighted residuals at p: A = sum w J J^T, g = sum w (obs - f) J.
  void linearise(const double* p, double* m, double* A, double* g) {
    const int n = n_;
    std::fill(A, A + n * n, 0.0);
    std::fill(g, g + n, 0.0);
    for (int k = 0; k < npeaks_; ++k) {
      shapes_[k] = shape_of(pb_.peaks[k], p);
      support(shapes_[k], pb_.x.data(), npts_, sorted_, lo_[k], hi_[k]);
    }
    int* idx = idx_.data();
    double* val = val_.data();
    // The points where a peak's range begins or ends: between two of them the same peaks
    // cover every point, and only those are visited (in the order of the peaks, so that
    // every sum adds its terms as before).
    bounds_.assign({0, npts_});
    for (int k = 0; k < npeaks_; ++k) {
      bounds_.push_back(std::clamp(lo_[k], 0, npts_));
      bounds_.push_back(std::clamp(hi_[k], 0, npts_));
    }
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    int32_t segment = 0;  // bounds_[segment] <= i < bounds_[segment + 1]
    for (int32_t i = 0; i < npts_; ++i) {
      if (i == bounds_[static_cast<size_t>(segment)]) {
        active_.clear();
        for (int k = 0; k < npeaks_; ++k)
          if (lo_[k] <= i && i < hi_[k]) active_.push_back(k);
        ++segment;
      }
      int ne = 0;
      double f = 0.0;
      for (const int k : active_) {
        double d[5];
        const double v = peak(shapes_[k], pb_.x[i], d);
        if (v == 0.0) continue;
        f += v;
        const PeakSlots& sl = pb_.peaks[k];
        for (int j = 0; j < 5; ++j)
          if (sl.pos[j] >= 0) {
            idx[ne] = sl.pos[j];
            val[ne] = d[j];
            ++ne;
          }
      }
      for (const LinearTerm& lt : pb_.linear) {
        f += p[lt.pos] * lt.values[i];
        idx[ne] = lt.pos;
        val[ne] = lt.values[i];
        ++ne;
      }
      m[i] = f;
      double w, r;
      if (pb_.objective == Objective::kPoisson) {
        const double fe = base(i) + f;
        w = fe > 0.0 ? 1.0 / fe : 0.0;
        r = pb_.y[i] - fe;
      } else {
        w = pb_.weight[i];
        r = pb_.y[i] - f;
      }
      for (int a = 0; a < ne; ++a) {
        const double wa = w * val[a];
        g[idx[a]] += wa * r;
        for (int b = 0; b < ne; ++b) A[idx[a] + n * idx[b]] += wa * val[b];
      }
    }
    ++evaluations;
  }

 private:
  double base(int32_t i) const { return pb_.base.empty() ? 0.0 : pb_.base[i]; }

  const EngineProblem& pb_;
  int32_t npts_;
  int n_;
  bool sorted_;
  int npeaks_;
  std::vector<Shape> shapes_;
  std::vector<int32_t> lo_, hi_;
  std::vector<int32_t> bounds_;  // where the set of peaks covering a point changes
  std::vector<int> active_;      // the peaks covering the current point
  std::vector<int> idx_;
  std::vector<double> val_;
};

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

// The damping of the iteration, which follows the gain ratio of each step.
struct Damping {
  double lambda = kLambdaStart;
  double raise = 2.0;  // factor of the next raise of lambda after a rejected step
  // After a rejected step (or a damped matrix that is not positive definite): raised,
  // faster each time in a row; false when above the largest damping.
  bool raise_after_reject() {
    lambda *= raise;
    raise *= 2.0;
    return !(lambda > kLambdaMax);
  }
  // After an accepted step of gain ratio rho (actual over predicted decrease): lowered
  // where the quadratic model held, by at most a factor 3.
  void lower_after_accept(double rho) {
    const double r = 2.0 * rho - 1.0;
    lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - r * r * r), kLambdaMin);
    raise = 2.0;
  }
};

// Solves the damped system (A + lambda diag A) delta = g (M and L are work matrices);
// false when the damped matrix is not positive definite.
bool damped_step(const std::vector<double>& A, const std::vector<double>& g, double lambda, int n,
                 std::vector<double>& M, std::vector<double>& L, std::vector<double>& delta) {
  M = A;
  for (int j = 0; j < n; ++j) {
    const double dj = A[j + n * j];
    M[j + n * j] = dj + lambda * (dj > 0.0 ? dj : 1.0);
  }
  if (!cholesky(M.data(), L.data(), n)) return false;
  solve(L.data(), g.data(), delta.data(), n);
  return true;
}

// Decrease of the objective that the linearised model predicts for the step delta:
// 2 g.delta - delta.A.delta (both objectives are sums of squares or their analogue).
double predicted_decrease(const std::vector<double>& A, const std::vector<double>& g,
                          const std::vector<double>& delta, int n) {
  double predicted = 0.0;
  for (int j = 0; j < n; ++j) {
    double ad = 0.0;
    for (int k = 0; k < n; ++k) ad += A[j + n * k] * delta[k];
    predicted += delta[j] * (2.0 * g[j] - ad);
  }
  return predicted;
}

// The covariance of the result: the inverse of the undamped normal matrix A (n x n),
// column by column, and the errors; NaN errors and kSingular when A cannot be inverted.
void covariance(const std::vector<double>& A, int n, EngineResult& res) {
  std::vector<double> L(static_cast<std::size_t>(n) * n);
  if (!cholesky(A.data(), L.data(), n)) {
    if (res.code == FitCode::kConverged) res.code = FitCode::kSingular;
    res.err.assign(n, kNaN);
    return;
  }
  res.cov.resize(static_cast<std::size_t>(n) * n);
  std::vector<double> e(n);
  for (int j = 0; j < n; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[j] = 1.0;
    solve(L.data(), e.data(), res.cov.data() + static_cast<std::size_t>(n) * j, n);
  }
  res.err.resize(n);
  for (int j = 0; j < n; ++j) res.err[j] = std::sqrt(res.cov[j + n * j]);
}

}  // namespace

EngineResult fit_engine(const EngineProblem& pb, std::span<const double> start) {
  EngineResult res;
  res.par.assign(start.begin(), start.end());
  const int n = static_cast<int>(start.size());
  const int32_t npts = static_cast<int32_t>(pb.x.size());
  if (npts - n <= 0) {
    res.code = FitCode::kTooFewPoints;
    return res;
  }
  res.fitted = true;
  Engine eng(pb, n);

  std::vector<double> p(res.par), trial(n), g(n), delta(n);
  std::vector<double> A(n * n), M(n * n), L(n * n);
  std::vector<double> model(npts), trial_model(npts);

  eng.linearise(p.data(), model.data(), A.data(), g.data());
  double obj = eng.objective(model.data());
  Damping damping;
  bool fresh = true;  // A and g belong to p
  bool converged = false;
  int32_t iter = 0;
  while (!converged) {
    if (iter >= kMaxIterations) {
      res.code = FitCode::kIterationLimit;
      break;
    }
    ++iter;
    if (!fresh) {
      eng.linearise(p.data(), model.data(), A.data(), g.data());
      fresh = true;
    }
    if (!damped_step(A, g, damping.lambda, n, M, L, delta)) {
      if (!damping.raise_after_reject()) {
        res.code = FitCode::kSingular;
        break;
      }
      continue;
    }
    double moved = 0.0;
    for (int j = 0; j < n; ++j) {
      trial[j] = p[j] + delta[j];
      moved = std::max(moved, std::fabs(delta[j]) / (std::fabs(p[j]) + 1e-10));
    }
    const double predicted = predicted_decrease(A, g, delta, n);
    // A step that makes a width zero or negative leaves the family of peaks (the shape
    // then vanishes near its centroid and may grow away from it): it is rejected like a
    // step that raises the objective.
    double tobj = std::numeric_limits<double>::infinity();
    if (eng.widths_positive(trial.data())) {
      eng.evaluate(trial.data(), trial_model.data());
      tobj = eng.objective(trial_model.data());
    }
    if (tobj < obj) {
      const double change = obj - tobj;
      p.swap(trial);
      model.swap(trial_model);
      obj = tobj;
      fresh = false;
      damping.lower_after_accept(predicted > 0.0 ? change / predicted : 0.0);
      if (change <= kRelTolerance * obj || moved <= kStepTolerance) converged = true;
    } else {
      // No step lowers the objective any more: at the minimum within rounding, or stuck.
      // A start where the objective is infinite (a Poisson expectation not positive, as
      // under a background that dips below 0) is no minimum: it ends as no improvement.
      if (moved <= kStepTolerance && std::isfinite(obj)) {
        converged = true;
        break;
      }
      if (!damping.raise_after_reject()) {
        res.code = FitCode::kNoImprovement;
        break;
      }
    }
  }
  res.iterations = iter;

  // Covariance: the inverse of the undamped normal matrix at the final parameters.
  if (!fresh) eng.linearise(p.data(), model.data(), A.data(), g.data());
  res.evaluations = eng.evaluations;
  res.par = p;
  res.model = model;
  res.objective = obj;
  res.reduced = obj / (npts - n);
  covariance(A, n, res);
  return res;
}

// ---------------------------------------------------------------------------------------
// The region fit.

namespace {

// FWHM = 2 sqrt(ln 2 W) of the peak shape, and back.
double width_of_fwhm(double fwhm) { return fwhm * fwhm / (4.0 * std::numbers::ln2); }
double fwhm_of_width(double w) { return 2.0 * std::sqrt(std::numbers::ln2 * w); }

// Means of the first and last (up to) three values of v and the mean point index of each.
struct EdgeLine {
  double left = 0.0, right = 0.0, xl = 0.0, xr = 0.0;
  double at(double i) const {
    if (!(xr > xl)) return 0.5 * (left + right);
    return left + (right - left) * (i - xl) / (xr - xl);
  }
};

EdgeLine edge_line(std::span<const double> v) {
  EdgeLine e;
  const std::size_t n = v.size();
  if (n == 0) return e;
  const std::size_t m = std::min<std::size_t>(3, n);
  for (std::size_t i = 0; i < m; ++i) {
    e.left += v[i];
    e.xl += static_cast<double>(i);
    e.right += v[n - 1 - i];
    e.xr += static_cast<double>(n - 1 - i);
  }
  e.left /= static_cast<double>(m);
  e.xl /= static_cast<double>(m);
  e.right /= static_cast<double>(m);
  e.xr /= static_cast<double>(m);
  return e;
}

bool finite(double v) { return std::isfinite(v); }

// g^T C g over the positions pos (C n x n row-major).
double quad(const std::vector<double>& C, std::size_t n, const std::vector<int>& pos,
            const std::vector<double>& gv) {
  double s = 0.0;
  for (std::size_t a = 0; a < pos.size(); ++a)
    for (std::size_t b = 0; b < pos.size(); ++b)
      s += gv[a] * C[static_cast<std::size_t>(pos[a]) * n + static_cast<std::size_t>(pos[b])] *
           gv[b];
  return s;
}

bool valid_input(const RegionFitInput& in) {
  const std::size_t n = in.counts.size();
  const RegionFitOptions& o = in.options;
  if (n == 0 || n > static_cast<std::size_t>(1) << 24) return false;
  if (o.background_order < -1 || o.background_order > 2) return false;
  if (!in.variance.empty() && in.variance.size() != n) return false;
  if (!in.fixed_background.empty() && in.fixed_background.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(in.counts[i])) return false;
    if (o.engine == Objective::kPoisson && in.counts[i] < 0.0) return false;
    if (!in.variance.empty() && !(finite(in.variance[i]) && in.variance[i] > 0.0)) return false;
    if (!in.fixed_background.empty() && !finite(in.fixed_background[i])) return false;
  }
  const double lo = static_cast<double>(in.first_channel);
  const double hi = lo + static_cast<double>(n - 1);
  for (const PeakStart& s : in.peaks) {
    if (!finite(s.centroid) || !finite(s.fwhm) || !finite(s.height) || !finite(s.skew) ||
        !finite(s.tail))
      return false;
    if (s.centroid < lo || s.centroid > hi || !(s.fwhm > 0.0)) return false;
  }
  return true;
}

}  // namespace

double background_at(const RegionFitResult& fit, double channel) {
  const double u = (channel - fit.bg_centre) / fit.bg_half;
  double v = 0.0, uk = 1.0;
  for (double b : fit.background) {
    v += b * uk;
    uk *= u;
  }
  return v;
}

double background_variance_at(const RegionFitResult& fit, double channel) {
  const std::size_t m = fit.background.size();
  if (fit.background_cov.size() != m * m) return kNaN;
  const double u = (channel - fit.bg_centre) / fit.bg_half;
  std::vector<double> gv(m);
  double uk = 1.0;
  for (std::size_t k = 0; k < m; ++k) {
    gv[k] = uk;
    uk *= u;
  }
  double s = 0.0;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) s += gv[a] * fit.background_cov[a * m + b] * gv[b];
  return s;
}

std::vector<PeakStart> make_starts(int32_t first_channel, std::span<const double> counts,
                                   std::span<const double> centroids, double fwhm) {
  const EdgeLine line = edge_line(counts);
  std::vector<PeakStart> out;
  out.reserve(centroids.size());
  for (double c : centroids) {
    PeakStart s;
    s.centroid = c;
    s.fwhm = fwhm;
    s.height = 1.0;
    const double i = std::round(c - static_cast<double>(first_channel));
    if (i >= 0.0 && i < static_cast<double>(counts.size()))
      s.height = std::max(1.0, counts[static_cast<std::size_t>(i)] - line.at(i));
    out.push_back(s);
  }
  return out;
}

namespace {

// What the region fit hands the engine, and the roles of its parameters.
struct RegionProblem {
  std::vector<float> x;                    // point index 0..n-1 (exact in single precision)
  std::vector<double> y;                   // chisq: counts - fixed background; poisson: counts
  std::vector<double> weight;              // chisq: 1 / variance
  std::vector<double> fixed;               // the fixed background, 0 where none
  std::vector<double> net;                 // counts - fixed background
  std::vector<std::vector<double>> basis;  // u^k at each point, k = 0..order
  std::vector<LinearTerm> linear;
  std::vector<PeakSlots> slots;
  std::vector<double> start;
  std::vector<ParamRole> roles;
  bool fit_skew = false;
  int nb = 0;  // background coefficients
};

// The points, what is fitted and its weights; the normalised abscissa of the background.
void set_data(const RegionFitInput& in, RegionProblem& rp, RegionFitResult& res) {
  const std::size_t npts = in.counts.size();
  rp.x.resize(npts);
  for (std::size_t i = 0; i < npts; ++i) rp.x[i] = static_cast<float>(i);
  const double centre = 0.5 * static_cast<double>(npts - 1);
  res.bg_centre = static_cast<double>(in.first_channel) + centre;
  res.bg_half = std::max(centre, 1.0);
  rp.fixed.assign(npts, 0.0);
  if (!in.fixed_background.empty())
    std::copy(in.fixed_background.begin(), in.fixed_background.end(), rp.fixed.begin());
  const bool poisson = in.options.engine == Objective::kPoisson;
  rp.y.resize(npts);
  rp.net.resize(npts);
  rp.weight.assign(npts, 0.0);
  for (std::size_t i = 0; i < npts; ++i) {
    rp.net[i] = in.counts[i] - rp.fixed[i];
    rp.y[i] = poisson ? in.counts[i] : rp.net[i];
    if (!poisson) {
      const double var = in.variance.empty() ? (in.counts[i] != 0.0 ? std::fabs(in.counts[i]) : 1.0)
                                             : in.variance[i];
      rp.weight[i] = 1.0 / var;
    }
  }
}

// The background coefficients, first in the parameter vector. Start: the straight line
// through the edges (its value at the centre and its rise over half the region), no
// curvature; for order 0 the mean of both edges.
void set_background(const RegionFitInput& in, const RegionFitResult& res, RegionProblem& rp) {
  const std::size_t npts = in.counts.size();
  const double centre = res.bg_centre - static_cast<double>(in.first_channel);
  const double half = res.bg_half;
  rp.nb = in.options.background_order + 1;
  rp.basis.assign(rp.nb, std::vector<double>(npts));
  const EdgeLine line = edge_line(rp.net);
  const double b0 = rp.nb == 1 ? 0.5 * (line.left + line.right) : line.at(centre);
  const double b1 = line.at(centre + half) - line.at(centre);
  for (int k = 0; k < rp.nb; ++k) {
    for (std::size_t i = 0; i < npts; ++i)
      rp.basis[k][i] = std::pow((static_cast<double>(i) - centre) / half, k);
    rp.linear.push_back({static_cast<int>(rp.start.size()), rp.basis[k]});
    rp.roles.push_back({ParamRole::kBackground, -1, k});
    rp.start.push_back(k == 0 ? b0 : k == 1 ? b1 : 0.0);
  }
}

// Appends a parameter of the given role and start; returns its position.
int add_param(RegionProblem& rp, ParamRole role, double start) {
  rp.roles.push_back(role);
  rp.start.push_back(start);
  return static_cast<int>(rp.start.size()) - 1;
}

// The shared shape (for kShared), then each peak's height, centroid and own shape.
void set_peaks(const RegionFitInput& in, RegionProblem& rp) {
  const RegionFitOptions& o = in.options;
  const int npk = static_cast<int>(in.peaks.size());
  const double first = static_cast<double>(in.first_channel);
  rp.slots.assign(npk, PeakSlots{});
  rp.fit_skew = o.skewed && o.widths != WidthMode::kFixed;
  int shared_w = -1, shared_s = -1, shared_t = -1;
  if (o.widths == WidthMode::kShared && npk > 0) {
    double wsum = 0.0, ssum = 0.0, tsum = 0.0;
    for (const PeakStart& s : in.peaks) {
      wsum += width_of_fwhm(s.fwhm);
      ssum += s.skew;
      tsum += s.tail;
    }
    shared_w = add_param(rp, {ParamRole::kWidth, -1, 0}, wsum / npk);
    if (rp.fit_skew) {
      shared_s = add_param(rp, {ParamRole::kSkew, -1, 0}, ssum / npk);
      shared_t = add_param(rp, {ParamRole::kTail, -1, 0}, tsum / npk);
    }
  }
  for (int k = 0; k < npk; ++k) {
    const PeakStart& s = in.peaks[k];
    PeakSlots& sl = rp.slots[k];
    const double cpt = s.centroid - first;
    double h = s.height;
    if (h == 0.0) {
      // The count at the centroid above the start background.
      const std::size_t i = static_cast<std::size_t>(std::round(cpt));
      double bg = 0.0;
      for (int j = 0; j < rp.nb; ++j) bg += rp.start[j] * rp.basis[j][i];
      h = std::max(1.0, rp.net[i] - bg);
    }
    sl.fixed = {h, cpt, width_of_fwhm(s.fwhm), o.skewed ? s.skew : 0.0, o.skewed ? s.tail : 0.0};
    sl.pos[PeakSlots::kH] = add_param(rp, {ParamRole::kHeight, k, 0}, h);
    sl.pos[PeakSlots::kC] = add_param(rp, {ParamRole::kCentroid, k, 0}, cpt);
    if (o.widths == WidthMode::kShared) {
      sl.pos[PeakSlots::kW] = shared_w;
      sl.pos[PeakSlots::kS] = shared_s;
      sl.pos[PeakSlots::kT] = shared_t;
    } else if (o.widths == WidthMode::kFree) {
      sl.pos[PeakSlots::kW] = add_param(rp, {ParamRole::kWidth, k, 0}, sl.fixed[PeakSlots::kW]);
      if (rp.fit_skew) {
        sl.pos[PeakSlots::kS] = add_param(rp, {ParamRole::kSkew, k, 0}, sl.fixed[PeakSlots::kS]);
        sl.pos[PeakSlots::kT] = add_param(rp, {ParamRole::kTail, k, 0}, sl.fixed[PeakSlots::kT]);
      }
    }
  }
}

// The results of one peak from the fitted parameters p and their covariance C (n x n,
// row-major): values, errors, area and its covariance with the centroid.
PeakResult peak_result(const PeakSlots& sl, const std::vector<double>& p,
                       const std::vector<double>& C, std::size_t n, double first, std::size_t npts,
                       bool fit_skew) {
  auto var = [&](int pos) { return pos >= 0 ? C[static_cast<std::size_t>(pos) * (n + 1)] : 0.0; };
  auto err = [&](int pos) { return std::sqrt(var(pos)); };
  const Shape sh = shape_of(sl, p.data());
  PeakResult r;
  r.centroid = first + sh.c;
  r.centroid_err = err(sl.pos[PeakSlots::kC]);
  r.height = sh.h;
  r.height_err = err(sl.pos[PeakSlots::kH]);
  r.width = sh.w;
  r.width_err = err(sl.pos[PeakSlots::kW]);
  r.skew = sh.s;
  r.tail = sh.t;
  r.fwhm = fwhm_of_width(sh.w);
  // dFWHM/dW = FWHM / (2 W).
  r.fwhm_err = r.fwhm / (2.0 * sh.w) * r.width_err;
  // Area and its gradient with respect to H, C, W, S, T.
  double area = 0.0;
  double gsum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  if (sh.s == 0.0 && sh.t == 0.0 && !fit_skew) {
    area = sh.h * std::sqrt(std::numbers::pi * sh.w);
    gsum[PeakSlots::kH] = std::sqrt(std::numbers::pi * sh.w);
    gsum[PeakSlots::kW] = sh.h * std::sqrt(std::numbers::pi) / (2.0 * std::sqrt(sh.w));
  } else {
    for (std::size_t i = 0; i < npts; ++i) {
      double d[5];
      const double v = peak(sh, static_cast<double>(i), d);
      if (v == 0.0) continue;
      area += v;
      for (int j = 0; j < 5; ++j) gsum[j] += d[j];
    }
  }
  // The gradient over the positions of the peak's fitted values; a position may repeat
  // (a shared width counts once per peak), so its gradients add.
  std::vector<int> pos;
  std::vector<double> grad;
  for (int j = 0; j < 5; ++j) {
    const int q = sl.pos[j];
    if (q < 0) continue;
    auto it = std::find(pos.begin(), pos.end(), q);
    if (it == pos.end()) {
      pos.push_back(q);
      grad.push_back(gsum[j]);
    } else {
      grad[it - pos.begin()] += gsum[j];
    }
  }
  r.area = area;
  r.area_err = std::sqrt(quad(C, n, pos, grad));
  const std::size_t cpos = static_cast<std::size_t>(sl.pos[PeakSlots::kC]);
  double cov_ca = 0.0;
  for (std::size_t a = 0; a < pos.size(); ++a) cov_ca += C[cpos * n + pos[a]] * grad[a];
  r.centroid_area_cov = cov_ca;
  return r;
}

}  // namespace

RegionFitResult fit_region(const RegionFitInput& in) {
  RegionFitResult res;
  if (!valid_input(in)) {
    res.code = FitCode::kBadInput;
    return res;
  }
  RegionProblem rp;
  set_data(in, rp, res);
  set_background(in, res, rp);
  set_peaks(in, rp);
  res.roles = rp.roles;

  EngineProblem pb;
  pb.objective = in.options.engine;
  pb.x = rp.x;
  pb.y = rp.y;
  pb.weight = rp.weight;
  if (in.options.engine == Objective::kPoisson) pb.base = rp.fixed;
  pb.peaks = rp.slots;
  pb.linear = rp.linear;
  const EngineResult er = fit_engine(pb, rp.start);
  const std::size_t n = rp.start.size();
  const std::size_t npts = in.counts.size();
  res.code = er.code;
  res.dof = static_cast<int32_t>(npts) - static_cast<int32_t>(n);
  res.parameters = er.par;
  res.iterations = er.iterations;
  res.evaluations = er.evaluations;
  if (!er.fitted) return res;
  res.objective = er.objective;
  res.chisq_per_dof = er.reduced;

  // The covariance made exactly symmetric (the solved inverse is so only within rounding).
  res.covariance.assign(n * n, kNaN);
  if (!er.cov.empty())
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        res.covariance[i * n + j] = 0.5 * (er.cov[i + n * j] + er.cov[j + n * i]);

  const std::size_t nb = static_cast<std::size_t>(rp.nb);
  res.background.assign(er.par.begin(), er.par.begin() + rp.nb);
  res.background_cov.resize(nb * nb);
  for (std::size_t a = 0; a < nb; ++a)
    for (std::size_t b = 0; b < nb; ++b) res.background_cov[a * nb + b] = res.covariance[a * n + b];

  res.model.resize(npts);
  res.residuals.resize(npts);
  for (std::size_t i = 0; i < npts; ++i) {
    res.model[i] = er.model[i] + rp.fixed[i];
    res.residuals[i] = in.counts[i] - res.model[i];
  }
  for (const PeakSlots& sl : rp.slots)
    res.peaks.push_back(peak_result(sl, er.par, res.covariance, n,
                                    static_cast<double>(in.first_channel), npts, rp.fit_skew));
  return res;
}

}  // namespace analysis
