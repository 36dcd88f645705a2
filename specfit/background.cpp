// The background model: the value of the fitted background at a channel, the background
// regions, the variance estimate of a count and the normalised abscissa. The routines
// keep no state; they read the shared records (bgfunc also records the two line values
// at the ends of the peak region, reported as Y1 and Y2).
#include "specfit/background.h"

#include "specfit/fpmath.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {

namespace {

// The right background line b0 + b1 x.
float right_line(float x) {
  return bgcom2.bgpar(bgslot::kRight + bgslot::kB0) +
         bgcom2.bgpar(bgslot::kRight + bgslot::kB1) * x;
}

}  // namespace

const BackgroundType& bgrow() { return background_type(bgcom1.bgtype); }

int32_t bgcoefs() {
  const int32_t n = bgrow().ncoef;
  return n == kFromOrder ? bgcom1.ncoef : n;
}

// Sets xscale and xorig from the window width N: the sloped lines run over about -5..5,
// the polynomial over about -1..1, every other type over 0..10.
void cpnorm() {
  const float n = static_cast<float>(chnmk2.winhi - chnmk2.winlo + 1);
  switch (bgrow().abscissa) {
    case Abscissa::kCentred10:
      nrmfac.xscale = 10.0f / n;
      nrmfac.xorig = static_cast<float>(chnmk2.winlo) + n * 0.5f;
      break;
    case Abscissa::kCentred2:
      nrmfac.xscale = 2.0f / n;
      nrmfac.xorig = static_cast<float>(chnmk2.winlo) + n * 0.5f;
      break;
    case Abscissa::kFromStart:
      nrmfac.xscale = 10.0f / n;
      nrmfac.xorig = static_cast<float>(chnmk2.winlo);
      break;
  }
}

// The normalised abscissa of a channel.
float xval(int32_t ch) { return (static_cast<float>(ch) - nrmfac.xorig) * nrmfac.xscale; }

// Variance estimate of the count of a window channel: its magnitude, 1 for an empty one.
float errval(int32_t ch) {
  const float y = count(ch);
  if (y != 0.0f) return y < 0.0f ? -y : y;
  return 1.0f;
}

// 1 when ch lies in one of the background regions (marker pairs 2 onwards), else 0.
int32_t ibgdef(int32_t ch) {
  const int32_t nreg = (chnmk1.nmarks - 1) / 2;
  for (int32_t k = 1; k <= nreg; ++k) {
    if (chnmk1.marks(2 * k + 1) <= ch && ch <= chnmk1.marks(2 * k + 2)) return 1;
  }
  return 0;
}

// The fitted background at a channel. For every type but "none" it also stores the left
// line at pklo in ybglo and the right line at pkhi in ybghi. Inside the peak region the
// two-line types are joined by a straight line (types 2, 3) or by a step that follows the
// share of the peak's counts to the right of the channel (types 4, 5). Two cases have no
// formula and are settled so that no value is ever not a number: a one-channel peak
// region under the straight join stands at the left line's value, and a step whose
// denominator (all peak counts above the right line) is 0 stands at the right line.
float bgfunc(int32_t ch) {
  const BackgroundType& t = bgrow();
  if (t.curve == Curve::kNone) return 0.0f;
  const Vec<float, 14>& p = bgcom2.bgpar;
  const int32_t lo = chnmk2.pklo;
  const int32_t hi = chnmk2.pkhi;
  const float x = xval(ch);
  const float xl = xval(lo);
  const float xu = xval(hi);
  chnmk2.ybglo = p(1) + p(2) * xl;
  chnmk2.ybghi = p(8) + p(9) * xu;
  if (t.curve == Curve::kPolynomial) return p(1) + x * (p(2) + x * (p(3) + x * p(4)));
  if (t.curve == Curve::kExponential) return p(1) * exp_dr(p(2) * x);
  if (ch < lo) return p(1) + p(2) * x;
  if (ch > hi) return p(8) + p(9) * x;
  const float yl = chnmk2.ybglo;
  const float yu = chnmk2.ybghi;
  if (t.join == Join::kStraight) {
    if (lo == hi) return yl;
    return yl + (x - xl) * (yl - yu) / (xl - xu);
  }
  // The step: counts above the right line to the right of ch, over all of them.
  float sumy = 0.0f;
  for (int32_t k = ch + 1; k <= hi; ++k) sumy += count(k);
  const float r =
      sumy - static_cast<float>(hi - ch) * (right_line(xval(ch + 1)) + right_line(xu)) / 2.0f;
  const float n = static_cast<float>(hi - lo + 1);
  const float d = bgcom2.pktotal - n * (right_line(xl) + right_line(xu)) / 2.0f;
  if (d == 0.0f) return yu;
  return yu + (yl - yu) * r / d;
}

// The background at a channel rounded to the nearest integer, halves away from zero: the
// value routine that draws the background.
int32_t ibgfun(int32_t ch) { return round_half_away(bgfunc(ch)); }

}  // namespace specfit
