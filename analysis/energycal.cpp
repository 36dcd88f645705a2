#include "analysis/energycal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/numeric.h"

namespace analysis {

std::string_view energy_cal_code_text(EnergyCalCode code) {
  switch (code) {
    case EnergyCalCode::kOk: return "converged";
    case EnergyCalCode::kBadOrder: return "the order must be 1, 2 or 3";
    case EnergyCalCode::kTooFewPoints: return "fewer lines than coefficients";
    case EnergyCalCode::kBadPoint:
      return "a line has a value that is not a finite number, a negative uncertainty, or no "
             "uncertainty on either axis";
    case EnergyCalCode::kSingular:
      return "the lines do not determine the coefficients (too few different channels, or a "
             "line whose effective variance is zero)";
    case EnergyCalCode::kNotConverged:
      return "the effective-variance iteration did not settle; the result is its last pass";
  }
  return "unknown code";
}

double energy_at(std::span<const double> coef, double channel) {
  double e = 0.0;
  for (std::size_t k = coef.size(); k-- > 0;) e = e * channel + coef[k];
  return e;
}

double energy_slope_at(std::span<const double> coef, double channel) {
  double s = 0.0;
  for (std::size_t k = coef.size(); k-- > 1;) s = s * channel + static_cast<double>(k) * coef[k];
  return s;
}

double energy_variance_at(std::span<const double> coef, std::span<const double> covariance,
                          double channel) {
  const std::size_t n = coef.size();
  std::vector<double> g(n);
  double p = 1.0;
  for (std::size_t k = 0; k < n; ++k, p *= channel) g[k] = p;
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) v += g[i] * covariance[i * n + j] * g[j];
  return v;
}

double channel_at(std::span<const double> coef, double energy) {
  if (coef.size() < 2 || !(coef[1] != 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double ch = (energy - coef[0]) / coef[1];
  for (int i = 0; i < 50; ++i) {
    const double slope = energy_slope_at(coef, ch);
    if (!(slope != 0.0) || !std::isfinite(slope)) break;
    const double step = (energy_at(coef, ch) - energy) / slope;
    ch -= step;
    if (std::fabs(step) <= 1e-12 * std::max(1.0, std::fabs(ch))) return ch;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The fit works in u = (ch - mid) / half, which keeps the normal matrix of a cubic over
// 65536 channels well conditioned; the coefficients in channels follow by the linear map
// c_j = sum_k b_k C(k, j) (-mid)^(k-j) / half^k.
struct Abscissa {
  double mid = 0.0, half = 1.0;
  double u(double ch) const { return (ch - mid) / half; }
};

// The map from coefficients in u to coefficients in channels, n x n row-major.
Matrix to_channel_map(const Abscissa& a, std::size_t n) {
  Matrix t(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double hk = std::pow(a.half, static_cast<double>(k));
    double binom = 1.0;  // C(k, j), built up from j = 0
    for (std::size_t j = 0; j <= k; ++j) {
      t(j, k) = binom * std::pow(-a.mid, static_cast<double>(k - j)) / hk;
      binom = binom * static_cast<double>(k - j) / static_cast<double>(j + 1);
    }
  }
  return t;
}

// Weighted least squares in u with weights w: coefficients b and their covariance. False
// when the normal matrix is not positive definite.
bool solve(std::span<const double> u, std::span<const double> e, std::span<const double> w,
           std::size_t n, std::vector<double>& b, Matrix& cov) {
  Matrix a(n);
  std::vector<double> r(n, 0.0), p(n);
  for (std::size_t i = 0; i < u.size(); ++i) {
    double x = 1.0;
    for (std::size_t k = 0; k < n; ++k, x *= u[i]) p[k] = x;
    for (std::size_t j = 0; j < n; ++j) {
      r[j] += w[i] * p[j] * e[i];
      for (std::size_t k = 0; k < n; ++k) a(j, k) += w[i] * p[j] * p[k];
    }
  }
  if (!invert_spd(a, cov)) return false;
  b.assign(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) b[j] += cov(j, k) * r[k];
  return true;
}

std::vector<double> apply(const Matrix& t, const std::vector<double>& b) {
  std::vector<double> c(t.n, 0.0);
  for (std::size_t j = 0; j < t.n; ++j)
    for (std::size_t k = 0; k < t.n; ++k) c[j] += t(j, k) * b[k];
  return c;
}

bool point_ok(const CalPoint& p) {
  return std::isfinite(p.channel) && std::isfinite(p.channel_err) && std::isfinite(p.energy) &&
         std::isfinite(p.energy_err) && p.channel_err >= 0.0 && p.energy_err >= 0.0 &&
         (p.channel_err > 0.0 || p.energy_err > 0.0);
}

// Effective variance of a point under coefficients coef (keV^2).
double effective_variance(const CalPoint& p, std::span<const double> coef,
                          double systematic = 0.0) {
  const double g = energy_slope_at(coef, p.channel);
  return p.energy_err * p.energy_err + g * g * p.channel_err * p.channel_err +
         systematic * systematic;
}

}  // namespace

EnergyCal fit_energy_calibration(std::span<const CalPoint> points, int order, double systematic) {
  EnergyCal out;
  if (order < 1 || order > kMaxEnergyOrder) return out;
  if (!(systematic >= 0.0) || !std::isfinite(systematic)) {
    out.code = EnergyCalCode::kBadPoint;
    return out;
  }
  out.systematic = systematic;
  out.order = order;
  const std::size_t n = static_cast<std::size_t>(order) + 1;
  const std::size_t m = points.size();
  out.code = EnergyCalCode::kTooFewPoints;
  if (m < n) return out;
  out.code = EnergyCalCode::kBadPoint;
  if (!std::all_of(points.begin(), points.end(), point_ok)) return out;
  out.code = EnergyCalCode::kSingular;
  std::vector<double> channels;
  for (const CalPoint& p : points) channels.push_back(p.channel);
  std::sort(channels.begin(), channels.end());
  if (static_cast<std::size_t>(std::unique(channels.begin(), channels.end()) - channels.begin()) <
      n)
    return out;

  Abscissa ax;
  ax.mid = 0.5 * (channels.front() + channels.back());
  ax.half = std::max(0.5 * (channels.back() - channels.front()), 1.0);
  const Matrix t = to_channel_map(ax, n);
  std::vector<double> u(m), e(m), w(m, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    u[i] = ax.u(points[i].channel);
    e[i] = points[i].energy;
  }

  std::vector<double> b;
  Matrix cov;
  if (!solve(u, e, w, n, b, cov)) return out;  // unweighted: the slope for the first variances
  std::vector<double> coef = apply(t, b);
  bool settled = false;
  int pass = 0;
  while (pass < kMaxEffectiveVariancePasses && !settled) {
    ++pass;
    for (std::size_t i = 0; i < m; ++i) {
      const double v = effective_variance(points[i], coef, systematic);
      if (!(v > 0.0) || !std::isfinite(v)) return out;
      w[i] = 1.0 / v;
    }
    std::vector<double> next;
    if (!solve(u, e, w, n, next, cov)) return out;
    // Settled when no coefficient moved by more than the tolerance times its standard
    // uncertainty; the first pass replaces the unweighted start and always counts as a move.
    settled = pass > 1;
    for (std::size_t k = 0; k < n; ++k)
      if (std::fabs(next[k] - b[k]) > kEffectiveVarianceTolerance * std::sqrt(cov(k, k)))
        settled = false;
    b = next;
    coef = apply(t, b);
  }
  // Values so extreme that the sums overflowed leave nothing to report.
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isfinite(coef[k]) || !std::isfinite(cov(k, k))) return out;
  out.passes = pass;
  out.code = settled ? EnergyCalCode::kOk : EnergyCalCode::kNotConverged;
  out.coef = coef;

  // Covariance in channels: T cov_u T^T.
  out.covariance.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l) s += t(i, k) * cov(k, l) * t(j, l);
      out.covariance[i * n + j] = s;
    }
  out.err.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.err[i] = std::sqrt(out.covariance[i * n + i]);
  out.correlation.assign(n * n, 1.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j)
        out.correlation[i * n + j] = out.covariance[i * n + j] / (out.err[i] * out.err[j]);

  // Residuals with the variances of the final coefficients.
  out.residual.resize(m);
  out.sigma.resize(m);
  out.normalised.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    out.residual[i] = points[i].energy - energy_at(coef, points[i].channel);
    out.sigma[i] = std::sqrt(effective_variance(points[i], coef, systematic));
    out.normalised[i] = out.residual[i] / out.sigma[i];
    out.chisq += out.normalised[i] * out.normalised[i];
    out.chisq_statistical += out.residual[i] * out.residual[i] / effective_variance(points[i], coef);
  }
  out.dof = static_cast<int32_t>(m - n);
  out.chisq_per_dof = out.dof > 0 ? out.chisq / out.dof : std::numeric_limits<double>::quiet_NaN();
  return out;
}

EnergyCal fit_energy_calibration_with_allowance(std::span<const CalPoint> points, int order) {
  EnergyCal fit = fit_energy_calibration(points, order);
  const bool fitted =
      fit.code == EnergyCalCode::kOk || fit.code == EnergyCalCode::kNotConverged;
  if (!fitted || fit.dof <= 0 || !(fit.chisq_per_dof > 1.0)) return fit;
  // chi-squared per degree of freedom falls as s grows: bracket the root, then bisect.
  // The largest residual bounds s from above: with s at it, no line is off by more than
  // one standard deviation.
  double lo = 0.0, hi = 0.0;
  for (double r : fit.residual) hi = std::max(hi, std::fabs(r));
  EnergyCal best = fit_energy_calibration(points, order, hi);
  for (int k = 0; k < 60 && best.chisq_per_dof > 1.0; ++k) {
    lo = hi;
    hi *= 2.0;
    best = fit_energy_calibration(points, order, hi);
  }
  for (int k = 0; k < 200 && hi - lo > 1e-6 * hi; ++k) {
    const double mid = 0.5 * (lo + hi);
    EnergyCal at = fit_energy_calibration(points, order, mid);
    if (at.chisq_per_dof > 1.0) {
      lo = mid;
    } else {
      hi = mid;
      best = std::move(at);
    }
  }
  return best;
}

}  // namespace analysis
