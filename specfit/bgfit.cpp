// The background least-squares fit: weighted linear least squares of the chosen model on
// the background channels, two independent line fits for the two-line types, one fit over
// both sides for the polynomial and the exponential (a line fitted to ln y).
#include "specfit/background.h"
#include "specfit/channels.h"
#include "specfit/fpmath.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"
#include "store/client.h"

namespace specfit {

namespace {

// Weighting indexes of cpwgst and cpwght: the weighting code less one.
constexpr int32_t kWNone = wgt::kNone - 1;
constexpr int32_t kWCount = wgt::kCount - 1;
constexpr int32_t kWEqual = wgt::kEqual - 1;
constexpr int32_t kWEqualcon = wgt::kEqualcon - 1;

// True when the chosen type fits ln y (the exponential).
bool log_fit() { return bgrow().curve == Curve::kExponential; }
// Completion code of a run whose background fit failed.
constexpr int32_t kWarningCode = 1;

// Writes a warning of the fit and sets the completion code.
void warn(const char* text) {
  spectools::lstout(spectools::kStdErr, {text});
  store::setcc(kWarningCode);
}

// Clears the leading 4 x 4 block of amat and the first four elements of bvec and xsol.
void clear_equations() {
  for (int l = 1; l <= 4; ++l) {
    for (int m = 1; m <= 4; ++m) work.amat(l, m) = 0.0f;
    work.bvec(l) = 0.0f;
    work.xsol(l) = 0.0f;
  }
}

// Adds the background channels of lo..hi to the normal equations; returns their number.
int32_t accumulate(int32_t lo, int32_t hi, int32_t npar) {
  int32_t used = 0;
  for_background_channels(lo, hi, [&](int32_t ch) {
    ++used;
    const float w = cpwght(bgcom1.wgttype - 1, ch, 1);
    const float x = xval(ch);
    float t = count(ch);
    if (log_fit()) t = t > 0.0f ? log_dr(t) : 0.0f;
    for (int l = 1; l <= npar; ++l) {
      work.bvec(l) += w * t * ipow(x, l - 1);
      for (int m = 1; m <= npar; ++m) work.amat(l, m) += w * ipow(x, l + m - 2);
    }
  });
  return used;
}

// Number of background channels in lo..hi.
int32_t background_channels(int32_t lo, int32_t hi) {
  int32_t n = 0;
  for_background_channels(lo, hi, [&](int32_t) { ++n; });
  return n;
}

// Solves the normal equations of order npar; false (after the warning) when they cannot be.
bool solve(int32_t npar) {
  int32_t ierr = 0;
  choleq(npar, kBgDim, work.amat.data(), work.bvec.data(), work.xsol.data(), work.wvec.data(),
         cholmode::kSolveInvert, ierr);
  if (ierr != 0) {
    warn("***Matrix Inversion Failure (Data is 0 ?)");
    return false;
  }
  return true;
}

}  // namespace

// Prepares the weighting constants for weighting index w (0 none, 1 count, 2 equal,
// 3 equalcon); e non-zero asks for the y-squared factor of the exponential fit.
void cpwgst(int32_t w, int32_t e) {
  if (w == kWCount) return;
  if (w == kWNone || w == kWEqual) {
    float sum = 0.0f;
    int32_t n = 0;
    for_background_channels(chnmk2.winlo, chnmk2.winhi, [&](int32_t ch) {
      sum += errval(ch);
      ++n;
    });
    wgtcom.wgtavg = sum / static_cast<float>(n);
    if (w == kWNone) return;
  }
  if (w != kWEqual && w != kWEqualcon) return;
  const int32_t nreg = (chnmk1.nmarks - 1) / 2;
  float total = 0.0f;
  for (int32_t k = 1; k <= nreg; ++k) {
    float t = 0.0f;
    for_channels(chnmk1.marks(2 * k + 1), chnmk1.marks(2 * k + 2), [&](int32_t ch) {
      const float base = w == kWEqual ? wgtcom.wgtavg : errval(ch);
      float term = base == 0.0f ? 0.0f : 1.0f / base;
      if (log_fit() && e != 0) {
        const float y = count(ch);
        term = term * ipow(y, 2);
      }
      t += term;
    });
    wgtcom.wgtreg(1 + k) = t;
    total += t;
  }
  if (total != 0.0f) wgtcom.wgtreg(1) = total / static_cast<float>(nreg);
}

// The weight of background channel ch under weighting index w (see cpwgst).
float cpwght(int32_t w, int32_t ch, int32_t e) {
  const float base = (w == kWCount || w == kWEqualcon) ? errval(ch) : wgtcom.wgtavg;
  float weight = base == 0.0f ? 0.0f : 1.0f / base;
  if (log_fit() && e != 0) weight = weight * ipow(count(ch), 2);
  if (w == kWNone || w == kWCount) return weight;
  const int32_t nreg = (chnmk1.nmarks - 1) / 2;
  for (int32_t k = 1; k <= nreg; ++k) {
    if (chnmk1.marks(2 * k + 1) <= ch && ch <= chnmk1.marks(2 * k + 2))
      return weight * wgtcom.wgtreg(1) / wgtcom.wgtreg(1 + k);
  }
  return 0.0f;
}

// Fits the background model and leaves coefficients, errors, correlations and reduced
// chi-squared values in bgcom2. A solver failure or too few channels writes a warning,
// sets completion code 1 and returns with what was stored so far.
void bgprms() {
  for (int i = 1; i <= 14; ++i) bgcom2.bgpar(i) = 0.0f;
  const BackgroundType& t = bgrow();
  if (t.curve == Curve::kNone) return;
  cpwgst(bgcom1.wgttype - 1, 1);
  const int32_t npar = bgcoefs();

  if (two_sided(t)) {
    for (int pass = 1; pass <= 2; ++pass) {
      const int32_t lo = pass == 1 ? chnmk2.winlo : chnmk2.pkhi;
      const int32_t hi = pass == 1 ? chnmk2.pklo : chnmk2.winhi;
      clear_equations();
      const int32_t used = accumulate(lo, hi, npar);
      if (!solve(npar)) return;
      const int32_t nfree = used - npar;
      float s = 0.0f;
      for_background_channels(lo, hi, [&](int32_t ch) {
        const float r = count(ch) - (work.xsol(1) + work.xsol(2) * xval(ch));
        s += r * r / errval(ch);
      });
      if (nfree <= 0) {
        warn("***Too Few Data Points for this Function");
        return;
      }
      const float chi = s / static_cast<float>(nfree);
      if (pass == 1) {
        bgcom2.bgchi2 = chi;
      } else {
        bgcom2.bgchi2u = chi;
      }
      const int p = pass == 1 ? bgslot::kLeft : bgslot::kRight;
      bgcom2.bgpar(p + bgslot::kB0) = work.xsol(1);
      bgcom2.bgpar(p + bgslot::kB1) = work.xsol(2);
      bgcom2.bgpar(p + bgslot::kErrB0) = work.wvec(1);
      bgcom2.bgpar(p + bgslot::kErrB1) = npar == 2 ? work.wvec(2) : 0.0f;
      bgcom2.bgpar(p + bgslot::kCorr) = work.amat(2, 1);
    }
    return;
  }

  clear_equations();
  accumulate(chnmk2.winlo, chnmk2.pklo, npar);
  accumulate(chnmk2.pkhi, chnmk2.winhi, npar);
  if (!solve(npar)) return;
  if (t.curve == Curve::kPolynomial) {
    for (int i = 1; i <= 4; ++i) {
      bgcom2.bgpar(bgslot::kCoef + i - 1) = work.xsol(i);
      // The solver writes npar errors.
      bgcom2.bgpar(bgslot::kErr + i - 1) = i <= npar ? work.wvec(i) : 0.0f;
    }
    // The inverse's strict lower triangle holds the correlations.
    for (int j = 1; j <= 3; ++j)
      for (int k = j + 1; k <= 4; ++k) bgcom2.bgpar(bgslot::corr(j, k)) = work.amat(k, j);
  } else {
    const float a = exp_dr(work.xsol(1));
    bgcom2.bgpar(bgslot::kCoef) = a;
    bgcom2.bgpar(bgslot::kCoef + 1) = work.xsol(2);
    bgcom2.bgpar(bgslot::kErr) = a * work.wvec(1);
    bgcom2.bgpar(bgslot::kErr + 1) = work.wvec(2);
    bgcom2.bgpar(bgslot::kCorr12) = work.amat(2, 1);
  }
  const int32_t nfree = background_channels(chnmk2.winlo, chnmk2.winhi) - npar;
  float s = 0.0f;
  for_background_channels(chnmk2.winlo, chnmk2.winhi, [&](int32_t ch) {
    const float r = count(ch) - bgfunc(ch);
    s += r * r / errval(ch);
  });
  if (nfree <= 0) {
    warn("***Too Few Data Points for this Function");
    return;
  }
  bgcom2.bgchi2 = s / static_cast<float>(nfree);
}

}  // namespace specfit
