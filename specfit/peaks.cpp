// The peak model: a sum of Gaussian or skewed-Gaussian peaks in point numbers, and the
// layout of the fit parameters inside par. Point n of the fit is channel pklo + n - 1.
//
// par holds a block of shape parameters (per peak for "differen", one set for "same", none
// for "keep" and "type", whose shapes are fixed in the shapes record), then H1, C1, ...,
// Hn, Cn. The parameter count is checked against the 40 places of par by the option check
// before any peak is fitted.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "specfit/fittrace.h"
#include "specfit/fpmath.h"
#include "specfit/layout.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

// An exponent below this gives a peak value of 0: the exponential is not taken.
constexpr float kLowestExponent = -150.0f;
// Distances from the centroid below twice this cannot overflow d^2 in single precision
// (d^2 < 4E36 < 3.4E38). Beyond it d^2 may be infinite and the peak value not-a-number
// (infinity over infinity for a positive tail), so no support is derived there.
constexpr double kFarAbscissa = 1e18;

}  // namespace

// Returns height h, centroid c (points), width w, skew s and tail t of peak k from par (or
// the fixed shapes of "keep" and "type") and leaves their positions in index. The skew
// positions are set only for skewed peaks; fixed shapes set no shape position. s and t are
// 0 unless the peak type is "skewgaus".
void getprm(const float* par, int32_t k, float& h, float& c, float& w, float& s, float& t) {
  const ParamLayout layout = ParamLayout::current();
  const PeakSlots p = layout.peak(k);
  index.ixhgt = p.h;
  index.ixcen = p.c;
  h = par[p.h - 1];
  c = par[p.c - 1];
  const bool skewed = layout.skewed;
  // The index record names the shared set's skew and tail positions even for Gaussian
  // peaks, and keeps whatever it held for the positions that are not in par.
  if (layout.sets == 1) {
    index.ixwid = 1;
    index.ixsk1 = 2;
    index.ixsk2 = 3;
  } else if (layout.shapes_fitted()) {
    index.ixwid = p.w;
    if (skewed) {
      index.ixsk1 = p.s;
      index.ixsk2 = p.t;
    }
  }
  if (layout.shapes_fitted()) {
    w = par[p.w - 1];
    s = skewed ? par[p.s - 1] : 0.0f;
    t = skewed ? par[p.t - 1] : 0.0f;
  } else {
    w = shapes.shwid(k);
    s = skewed ? shapes.shsk1(k) : 0.0f;
    t = skewed ? shapes.shsk2(k) : 0.0f;
  }
}

// Value of peak k at abscissa x (points): H exp(-d^2 / (W + S d + T d^2)) with d = C - x,
// 0 where the denominator is not positive or the exponent is below -150. The product is
// formed in double and rounded once.
void excalc(float x, int32_t k, const float* par, float& value) {
  float h, c, w, s, t;
  getprm(par, k, h, c, w, s, t);
  const float d = c - x;
  const float q = w + s * d + t * (d * d);
  if (!(q > 0.0f)) {
    value = 0.0f;
    return;
  }
  const float e = -(d * d) / q;
  value = e < kLowestExponent ? 0.0f : scaled_exp_dr(h, e);
}

// Points of a sorted abscissa outside which peak k is exactly 0, as [lo, hi) indices: the
// value is 0 where W + S d + T d^2 <= 0 or d^2 / (W + S d + T d^2) > 150 (d = C - x), that is
// outside the roots of d^2 (1 - 150 T) - 150 S d - 150 W = 0. The interval is widened by a
// wide margin (two points and 0.1 %) against rounding, so that no point with a nonzero value
// is ever left out; when the shape has no such bound (a tail T of 1/150 or more, values
// that are not finite, a centroid or abscissa so far out that d^2 may overflow) it is the
// whole abscissa.
void pksupp(int32_t k, const float* par, const float* x, int32_t count, int32_t& lo, int32_t& hi) {
  lo = 0;
  hi = count;
  if (count <= 0) return;
  float h, c, w, s, t;
  getprm(par, k, h, c, w, s, t);
  if (!std::isfinite(h) || !std::isfinite(c) || !std::isfinite(w) || !std::isfinite(s) ||
      !std::isfinite(t))
    return;
  if (!(std::fabs(static_cast<double>(c)) < kFarAbscissa &&
        static_cast<double>(x[0]) > -kFarAbscissa &&
        static_cast<double>(x[count - 1]) < kFarAbscissa))
    return;
  const double a = 1.0 + static_cast<double>(kLowestExponent) * static_cast<double>(t);
  const double b = static_cast<double>(kLowestExponent) * static_cast<double>(s);
  const double q = static_cast<double>(kLowestExponent) * static_cast<double>(w);
  if (!(a > 1e-3)) return;
  const double disc = b * b - 4.0 * a * q;
  // Without real roots the peak is 0 everywhere in exact arithmetic; rounding can leave a
  // value only near the vertex, where the quadratic comes closest to 0.
  double d1 = -b / (2.0 * a), d2 = d1;
  if (disc >= 0.0) {
    const double r = std::sqrt(disc);
    d1 = (-b - r) / (2.0 * a);
    d2 = (-b + r) / (2.0 * a);
  }
  const double margin =
      2.0 + 1e-3 * (std::fabs(d1) + std::fabs(d2) + std::fabs(static_cast<double>(c)));
  const double xlo = static_cast<double>(c) - d2 - margin;
  const double xhi = static_cast<double>(c) - d1 + margin;
  if (!(xlo > -1e30 && xhi < 1e30)) return;
  lo = static_cast<int32_t>(
      std::lower_bound(x, x + count, xlo,
                       [](float v, double bound) { return static_cast<double>(v) < bound; }) -
      x);
  hi = static_cast<int32_t>(
      std::upper_bound(x, x + count, xhi,
                       [](double bound, float v) { return bound < static_cast<double>(v); }) -
      x);
}

namespace {

// The range of each peak for one evaluation over many points.
int32_t peak_lo[kMaxPeaks];
int32_t peak_hi[kMaxPeaks];

// True when x(1..count) never decreases and holds no NaN: only then can the support of a
// peak be found by bisection (a NaN compares false both ways and would pass for sorted).
bool ascending(const float* x, int32_t count) {
  return std::adjacent_find(x, x + count, [](float a, float b) { return !(a <= b); }) == x + count;
}

}  // namespace

// values(i) = sum over the peaks, in peak order from 0 in single precision, of the peak
// values at x(i), for i = 1..count. npar is not used.
//
// On a sorted abscissa each peak is evaluated only inside the range where it can be
// nonzero: the other values are exactly 0, and adding a zero never changes a partial sum
// that starts from +0, so the sums are bit for bit those of evaluating every peak.
void functn(int32_t count, const float* x, float* values, int32_t /*npar*/, const float* par) {
  fittrace.model_points += count;
  const int32_t npk = bgcom1.npeaks;
  const bool sorted = count > 1 && ascending(x, count);
  for (int32_t k = 1; k <= npk; ++k) {
    if (sorted) {
      pksupp(k, par, x, count, peak_lo[k - 1], peak_hi[k - 1]);
    } else {
      peak_lo[k - 1] = 0;
      peak_hi[k - 1] = count;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (int32_t k = 1; k <= npk; ++k) {
      if (i < peak_lo[k - 1] || i >= peak_hi[k - 1]) continue;
      float v;
      excalc(x[i], k, par, v);
      sum += v;
    }
    values[i] = sum;
  }
}

}  // namespace specfit
