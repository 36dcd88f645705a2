/*
 * Fits FWHM^2 as a polynomial in energy to measured line widths by weighted least squares.
 * fit_width_calibration rejects any bad point outright, then leaves out lines near the
 * annihilation energy and, one per pass, lines far narrower than a line through the others
 * predicts, noting each. It then chooses how many coefficients the remaining lines and the
 * detector allow, solves them through polyfit and stores them at their places in a, b, c.
 */
#include "analysis/widthcal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analysis/numeric.h"

namespace analysis {

std::string_view width_cal_code_text(WidthCalCode code) {
  switch (code) {
    case WidthCalCode::kOk: return "fitted";
    case WidthCalCode::kTooFewPoints:
      return "fewer lines are left to fit than the model needs (three for a semiconductor "
             "detector, one for a scintillator)";
    case WidthCalCode::kBadPoint:
      return "a line has a value that is not a finite number, or a FWHM or FWHM uncertainty "
             "that is not positive";
    case WidthCalCode::kSingular:
      return "the energies of the lines do not determine the coefficients";
  }
  return "unknown code";
}

std::string_view width_model_text(WidthModel model) {
  switch (model) {
    case WidthModel::kQuadratic: return "FWHM^2 = a + b E + c E^2";
    case WidthModel::kLinear: return "FWHM^2 = a + b E";
    case WidthModel::kProportional: return "FWHM^2 = b E";
  }
  return "";
}

// A fitted polynomial can go non-positive at some energies; there the result is NaN instead of the
// root of a negative number.
double fwhm_at(const std::array<double, 3>& coef, double energy) {
  const double f2 = coef[0] + coef[1] * energy + coef[2] * energy * energy;
  return f2 > 0.0 ? std::sqrt(f2) : std::numeric_limits<double>::quiet_NaN();
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weighted least squares of y = sum_k p_k E^(first + k) (k < n) over the lines in `use`.
// Energies are scaled by `scale` inside the normal matrix (keV^4 next to 1 otherwise) and
// the result scaled back. False when the normal matrix is not positive definite.
bool polyfit(std::span<const WidthPoint> pts, const std::vector<std::size_t>& use,
             const std::vector<double>& y, const std::vector<double>& w, std::size_t n,
             std::vector<double>& coef, Matrix& cov, std::size_t first = 0) {
  // scale is the largest absolute energy but never below 1, so every power of E/scale stays at
  // most 1 and keV^4 terms do not swamp the constant ones in the normal matrix.
  double scale = 1.0;
  for (std::size_t i : use) scale = std::max(scale, std::fabs(pts[i].energy));
  Matrix a(n);
  std::vector<double> r(n, 0.0), p(n);
  for (std::size_t i : use) {
    const double x = pts[i].energy / scale;
    double v = std::pow(x, static_cast<double>(first));
    for (std::size_t k = 0; k < n; ++k, v *= x) p[k] = v;
    for (std::size_t j = 0; j < n; ++j) {
      r[j] += w[i] * p[j] * y[i];
      for (std::size_t k = 0; k < n; ++k) a(j, k) += w[i] * p[j] * p[k];
    }
  }
  Matrix inv;
  if (!invert_spd(a, inv)) return false;
  coef.assign(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) coef[j] += inv(j, k) * r[k];
  cov = Matrix(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Undoing the scaling: the coefficient of E^q is that of x^q divided by scale^q; e.g. with
    // scale 1332 a fitted c is divided by 1332^2 and its variance by 1332^4.
    coef[j] /= std::pow(scale, static_cast<double>(first + j));
    for (std::size_t k = 0; k < n; ++k)
      cov(j, k) = inv(j, k) / std::pow(scale, static_cast<double>(2 * first + j + k));
  }
  return true;
}

bool point_ok(const WidthPoint& p) {
  return std::isfinite(p.energy) && std::isfinite(p.fwhm) && std::isfinite(p.fwhm_err) &&
         p.fwhm > 0.0 && p.fwhm_err > 0.0;
}

std::string sentence(const char* format, double a, double b = 0.0, double c = 0.0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Distinct energies among the kept lines.
std::size_t distinct_energies(std::span<const WidthPoint> pts,
                              const std::vector<std::size_t>& use) {
  std::vector<double> e;
  for (std::size_t i : use) e.push_back(pts[i].energy);
  std::sort(e.begin(), e.end());
  // Energies count as distinct only when not exactly equal.
  return static_cast<std::size_t>(std::unique(e.begin(), e.end()) - e.begin());
}

}  // namespace

WidthCal fit_width_calibration(std::span<const WidthPoint> points, WidthDetector detector) {
  WidthCal out;
  const std::size_t m = points.size();
  // One bad point refuses the whole fit, before excluded and narrow_ratio are even sized.
  if (!std::all_of(points.begin(), points.end(), point_ok)) {
    out.code = WidthCalCode::kBadPoint;
    return out;
  }
  out.excluded.assign(m, WidthExclusion::kNone);
  out.narrow_ratio.assign(m, kNaN);
  std::vector<double> y(m), w(m), rel(m);
  for (std::size_t i = 0; i < m; ++i) {
    y[i] = points[i].fwhm * points[i].fwhm;
    // E.g. FWHM 2 keV with uncertainty 0.05 keV gives s = 0.2 keV^2 and weight 25.
    const double s = 2.0 * points[i].fwhm * points[i].fwhm_err;  // uncertainty of FWHM^2
    w[i] = 1.0 / (s * s);
    rel[i] = 1.0 / (y[i] * y[i]);  // equal relative weights for the narrow-peak test
  }

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < m; ++i) {
    // E.g. a line at 514 keV lies 3 keV from 510.999 and is left out; one at 500 keV is kept.
    if (std::fabs(points[i].energy - kAnnihilationEnergy) <= kAnnihilationDistance) {
      out.excluded[i] = WidthExclusion::kAnnihilation;
      out.note += sentence("%.2f keV left out: the annihilation line is Doppler broadened. ",
                           points[i].energy);
    } else {
      kept.push_back(i);
    }
  }

  // Narrow peaks, the narrowest first.
  while (kept.size() >= kMinLinesForNarrowTest) {
    // Starting at kNarrowFraction means only lines below 0.7 of their prediction become
    // candidates; worst stays m when no line is.
    double lowest = kNarrowFraction;
    std::size_t worst = m;
    double predicted_worst = 0.0;
    for (std::size_t i : kept) {
      std::vector<std::size_t> others;
      for (std::size_t j : kept)
        if (j != i) others.push_back(j);
      // A prediction needs two distinct energies among the others and a positive FWHM^2 at the
      // tested energy; a line lacking one is never judged narrow.
      if (distinct_energies(points, others) < 2) continue;
      std::vector<double> line;
      Matrix unused;
      if (!polyfit(points, others, y, rel, 2, line, unused)) continue;
      const double f2 = line[0] + line[1] * points[i].energy;
      if (!(f2 > 0.0)) continue;  // no prediction to compare with
      // E.g. FWHM 0.6 keV where the others predict 1.5 keV gives ratio 0.4, below 0.7.
      const double ratio = points[i].fwhm / std::sqrt(f2);
      if (ratio < lowest) {
        lowest = ratio;
        worst = i;
        predicted_worst = std::sqrt(f2);
      }
    }
    if (worst == m) break;
    out.excluded[worst] = WidthExclusion::kNarrow;
    out.narrow_ratio[worst] = lowest;
    out.note += sentence(
        "%.2f keV left out: its FWHM %.3f keV is much narrower than the %.3f keV its "
        "neighbours predict (a pulser?). ",
        points[worst].energy, points[worst].fwhm, predicted_worst);
    // Only the smallest ratio goes per pass, because removing it changes the predictions for the
    // rest; the loop stops once fewer than three lines remain.
    kept.erase(std::find(kept.begin(), kept.end(), worst));
  }
  if (!out.note.empty()) out.note.pop_back();

  // Coefficients the kept lines determine: three, or for a scintillator as many as it has
  // distinct energies (b alone from one line: the width of a scintillator goes through 0
  // at 0 keV far better than it stays constant).
  const std::size_t distinct = distinct_energies(points, kept);
  const std::size_t needed = detector == WidthDetector::kScintillator ? 1 : 3;
  // This counts lines, not distinct energies; repeated energies pass here and are refused as
  // singular below.
  if (kept.size() < needed) {
    out.code = WidthCalCode::kTooFewPoints;
    return out;
  }
  // E.g. a scintillator with lines at two distinct energies fits a and b; with one energy it fits
  // b alone.
  const std::size_t n = detector == WidthDetector::kScintillator ? std::min<std::size_t>(distinct, 3) : 3;
  // The fitted coefficients are a, b, c from index `first` on: b alone is index 1.
  const std::size_t first = n == 1 ? 1 : 0;
  out.model = n == 3 ? WidthModel::kQuadratic : n == 2 ? WidthModel::kLinear : WidthModel::kProportional;
  std::vector<double> coef;
  Matrix cov;
  // Fewer distinct energies than coefficients cannot fix them, and non-finite coefficients or
  // covariances count as singular too.
  if (distinct < n || n == 0 || !polyfit(points, kept, y, w, n, coef, cov, first) ||
      !std::all_of(coef.begin(), coef.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(cov.v.begin(), cov.v.end(), [](double v) { return std::isfinite(v); })) {
    out.code = WidthCalCode::kSingular;
    return out;
  }
  out.code = WidthCalCode::kOk;
  for (std::size_t j = 0; j < n; ++j) {
    // Values land at index first + j, so coefficients held keep zero value, error and covariance
    // rows.
    out.coef[first + j] = coef[j];
    out.err[first + j] = std::sqrt(cov(j, j));
    for (std::size_t k = 0; k < n; ++k) out.covariance[(first + j) * 3 + first + k] = cov(j, k);
  }
  out.fitted.resize(m);
  out.residual.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Excluded lines get values too; fitted and residual are NaN where FWHM^2 is not positive.
    out.fitted[i] = fwhm_at(out.coef, points[i].energy);
    out.residual[i] = points[i].fwhm - out.fitted[i];
  }
  for (std::size_t i : kept) {
    const double d = y[i] - (out.coef[0] + out.coef[1] * points[i].energy +
                             out.coef[2] * points[i].energy * points[i].energy);
    out.chisq += d * d * w[i];
  }
  out.dof = static_cast<int32_t>(kept.size()) - static_cast<int32_t>(n);
  // E.g. three lines with the three-coefficient model leave dof 0, so chisq_per_dof is NaN.
  out.chisq_per_dof = out.dof > 0 ? out.chisq / out.dof : kNaN;
  return out;
}

}  // namespace analysis
