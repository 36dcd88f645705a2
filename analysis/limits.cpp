/*
 * Computes the characteristic limits of a counting measurement. characteristic_limits checks its
 * input, then derives the net counts and the measurand with their uncertainties, the decision
 * threshold from u~(0) and the detection limit by fixed-point iteration. It then passes y and u(y)
 * to best_estimate, which rests on normal_cdf and normal_quantile. region_sums works on its own:
 * it turns a spectrum into the gross sum, the side sum and kappa, the same quantities that
 * LimitsInput takes.
 */
#include "analysis/limits.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace analysis {
namespace {

// The detection-limit iteration converges geometrically (its slope is at most
// k_beta u~'(y) < 1); 200 steps reach any attainable relative change of 1e-12.
constexpr int32_t kMaxIterations = 200;
constexpr double kRelTolerance = 1e-12;

// Returns false as soon as one value is NaN or infinite; an empty list gives true.
bool finite_all(std::initializer_list<double> v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

// Uses erfc rather than 1 + erf, so for large negative x the small result keeps its relative
// precision instead of cancelling against 1.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normal_quantile(double p) {
  // NaN fails both comparisons and falls through to the NaN return; exactly 0 and 1 map to the
  // infinite quantiles.
  if (!(p > 0.0 && p < 1.0)) {
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  // The upper half by symmetry: 1 - p is exact there, and the refinement below works on
  // the lower tail, where erfc keeps its relative precision.
  if (p > 0.5) return -normal_quantile(1.0 - p);
  // Rational approximation (relative error below 1.2e-9) as the start.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  // Below plow the tail formula in q = sqrt(-2 ln p) with c/d is used; from plow up to 0.5 the
  // central formula in p - 0.5 with a/b is used.
  const double plow = 0.02425;
  double x;
  if (p < plow) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // Two Halley steps on the distribution function bring it to full precision.
  for (int i = 0; i < 2; ++i) {
    const double e = normal_cdf(x) - p;
    // e divided by the normal density exp(-x^2/2)/sqrt(2 pi): this is the Newton correction.
    const double u = e * std::sqrt(2.0 * std::numbers::pi) * std::exp(x * x / 2.0);
    // Halley's update divides the Newton step by 1 + x u / 2, the second-order term that comes
    // from phi'(x) = -x phi(x).
    x = x - u / (1.0 + x * u / 2.0);
  }
  return x;
}

std::string limits_code_text(LimitsCode code) {
  switch (code) {
    case LimitsCode::kOk: return "ok";
    case LimitsCode::kBadInput: return "counts, widths or conversion factor not usable";
    case LimitsCode::kNoDetectionLimit:
      return "no detection limit: the relative uncertainty of the conversion factor is too "
             "large (k_beta x u_rel >= 1)";
  }
  return "unknown";
}

Limits characteristic_limits(const LimitsInput& in) {
  Limits out;
  // Tests written as !(x > 0) also reject NaN; on any failure out keeps its defaults, which are
  // kBadInput and zeros.
  if (!finite_all({in.gross, in.side, in.kappa, in.omega, in.omega_rel_unc, in.k_alpha, in.k_beta,
                   in.coverage}) ||
      in.gross < 0 || in.side < 0 || !(in.kappa > 0) || !(in.omega > 0) || in.omega_rel_unc < 0 ||
      !(in.k_alpha > 0) || !(in.k_beta > 0) || !(in.coverage > 0 && in.coverage < 1))
    return out;
  const double w = in.omega, ur2 = in.omega_rel_unc * in.omega_rel_unc;
  out.net = in.gross - in.kappa * in.side;
  out.net_unc = std::sqrt(in.gross + in.kappa * in.kappa * in.side);
  out.value = w * out.net;
  // u(y)^2 is omega^2 u^2(n) plus y^2 u_rel^2, so the uncertainty of omega scales with the
  // measured value itself.
  out.value_unc =
      std::sqrt(w * w * (in.gross + in.kappa * in.kappa * in.side) + out.value * out.value * ur2);
  // u~ as a function of the true value.
  const double b0 = in.kappa * in.side * (1.0 + in.kappa);
  auto u_true = [&](double y) { return std::sqrt(w * w * (y / w + b0) + y * y * ur2); };
  // Example: omega 1, kappa 1, side 100, u_rel 0 gives b0 = 200, u~(0) = 14.14 and a threshold of
  // 1.645 x 14.14 = 23.26.
  out.threshold = in.k_alpha * u_true(0.0);
  out.detected = out.value > out.threshold;
  out.code = LimitsCode::kOk;
  // For large y, u~(y) grows like y u_rel, so y# = y* + k_beta u~(y#) has no solution once
  // k_beta^2 u_rel^2 >= 1.
  if (in.k_beta * in.k_beta * ur2 >= 1.0) {
    out.code = LimitsCode::kNoDetectionLimit;
    out.detection_limit = std::numeric_limits<double>::quiet_NaN();
  } else {
    double y = 2.0 * out.threshold;
    if (!(y > 0)) y = in.k_beta * in.k_beta * w;  // no background: start from the counting term
    // Continuing the example: starting at 46.5, the next value is 23.26 + 1.645 x sqrt(246.5) =
    // 49.09, settling near 49.2. Without convergence the loop ends with iterations =
    // kMaxIterations + 1 and y at the last iterate.
    for (out.iterations = 1; out.iterations <= kMaxIterations; ++out.iterations) {
      const double next = out.threshold + in.k_beta * u_true(y);
      // The tolerance is relative to the new value, so it does not depend on the unit of the
      // measurand.
      const bool done = std::fabs(next - y) <= kRelTolerance * next;
      y = next;
      if (done) break;
    }
    out.detection_limit = y;
  }
  // This uses the measured y and u(y), not u~, and runs even when the detection limit is NaN.
  const BestEstimate b = best_estimate(out.value, out.value_unc, in.coverage);
  out.best = b.best;
  out.best_unc = b.best_unc;
  out.lower = b.lower;
  out.upper = b.upper;
  return out;
}

BestEstimate best_estimate(double y, double u, double coverage) {
  BestEstimate out;
  // With u = 0 (no counts at all and an exact omega) the value is known exactly: the
  // interval collapses onto max(y, 0).
  const double gamma = 1.0 - coverage;
  // This test also catches a negative or NaN u.
  if (!(u > 0)) {
    out.best = out.lower = out.upper = std::fmax(y, 0.0);
    return out;
  }
  // wphi is the mass the measured normal puts on non-negative values, and both tail probabilities
  // are scaled by it. Example: y = 0, u = 1, coverage 0.95 give wphi = 0.5, lower = 0.031, upper =
  // 2.24, best = 0.798 and best_unc = 0.603.
  const double wphi = normal_cdf(y / u);
  out.lower = y - u * normal_quantile(wphi * (1.0 - gamma / 2.0));
  out.upper = y + u * normal_quantile(1.0 - wphi * gamma / 2.0);
  out.best = y + u * std::exp(-y * y / (2.0 * u * u)) / (wphi * std::sqrt(2.0 * std::numbers::pi));
  // fmax keeps a slightly negative rounding result out of the square root.
  out.best_unc = std::sqrt(std::fmax(0.0, u * u - (out.best - y) * out.best));
  return out;
}

bool region_sums(std::span<const double> counts, int32_t first_channel, double centroid,
                 double half_width, int32_t side_width, RegionSums& out,
                 std::span<const char> exclude) {
  // out is reset first, so each false return leaves it zeroed.
  out = RegionSums{};
  const int64_t n = static_cast<int64_t>(counts.size());
  if (n == 0 || !std::isfinite(centroid) || !(half_width > 0) || side_width < 0 ||
      (!exclude.empty() && exclude.size() != counts.size()))
    return false;
  // Channel centres are integers, so ceil and floor pick the channels within half_width. Example:
  // centroid 100.4 with half_width 2 gives channels 99..102.
  const double lo_d = std::ceil(centroid - half_width), hi_d = std::floor(centroid + half_width);
  const double first = first_channel, last = first + static_cast<double>(n) - 1;
  if (lo_d > last || hi_d < first || lo_d > hi_d) return false;
  // Only a region wholly inside the spectrum is a line region; a cut one would miss counts.
  if (lo_d < first || hi_d > last) return false;
  out.lo = static_cast<int32_t>(lo_d);
  out.hi = static_cast<int32_t>(hi_d);
  // Maps a channel number to its index in counts.
  auto at = [&](int64_t ch) { return counts[static_cast<std::size_t>(ch - first_channel)]; };
  for (int64_t ch = out.lo; ch <= out.hi; ++ch) out.gross += at(ch);
  auto excluded = [&](int64_t ch) {
    return !exclude.empty() && exclude[static_cast<std::size_t>(ch - first_channel)] != 0;
  };
  // Each side: the nearest side_width channels not excluded, within 3 side widths.
  for (int dir = -1; dir <= 1; dir += 2) {
    int32_t taken = 0;
    // Each side examines at most 3 side_width channels, even if fewer than side_width were taken.
    for (int64_t k = 1; k <= 3 * static_cast<int64_t>(side_width) && taken < side_width; ++k) {
      const int64_t ch = dir < 0 ? out.lo - k : out.hi + k;
      if (ch < first_channel || ch > last || excluded(ch)) continue;
      out.side += at(ch);
      ++taken;
    }
    out.side_channels += taken;
  }
  // Also rejects side_width 0, and keeps the division below defined.
  if (out.side_channels == 0) return false;
  // Example: region 99..102 with two free sides of 4 channels each gives kappa = 4 / 8 = 0.5.
  out.kappa = static_cast<double>(out.hi - out.lo + 1) / out.side_channels;
  return true;
}

// A negative b is clamped to 0, giving a threshold of 0.
double currie_threshold(double b) { return 2.33 * std::sqrt(std::max(b, 0.0)); }

}  // namespace analysis
