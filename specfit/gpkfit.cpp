// The peak-fit driver: the fit data of the peak region, starting values, the nonlinear fit,
// and the per-peak results (area, centroid, their errors, FWHM and asymmetry).
//
// The fit works in point numbers: point n is channel first + n - 1 of the region.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "analysis/regionfit.h"
#include "specfit/channels.h"
#include "specfit/engines.h"
#include "specfit/fpmath.h"
#include "specfit/layout.h"
#include "specfit/limits.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"

namespace specfit {
namespace {

// Convergence threshold of the fit: the largest relative change of chi-squared, percent.
constexpr float kTermPercent = 0.005f;
// Natural logarithm of 2, as the half-maximum condition uses it.
constexpr float kLn2 = 0.6931472f;
// Relative step of the numerical derivatives of area and centroid.
constexpr float kRelativeStep = 0.0001f;
// Absolute step for a parameter that is exactly 0, where the relative step would vanish
// and the errors would come out undefined.
constexpr float kZeroStep = 0.0001f;
// The three fatal messages are written as the whole blank-padded text of this length.
constexpr size_t kMessageLength = 80;
// Positions of one peak's fitted parameters: height, centroid, width, skew, tail.
constexpr int32_t kPeakParams = 5;

// Writes a fatal message as a list write of the blank-padded text, then ends the run with
// completion code 2.
[[noreturn]] void fit_failure(std::string_view text) {
  std::string padded(text);
  padded.resize(kMessageLength, ' ');
  spectools::lstout(spectools::kStdErr, {std::string_view(padded)});
  endfail();
}

}  // namespace

namespace {

// The sums of gparms: area and centroid (points) of peak k over lo..hi, and the squared
// errors before scaling, u of the area and v of the centroid times the area squared.
void peak_sums(int32_t k, float* par, const float* cov, const float* parerr, int32_t lo, int32_t hi,
               float& area, float& cent, float& u, float& v) {
  for (int32_t j = 1; j <= kBgDim; ++j) {
    for (int32_t i = 1; i <= kBgDim; ++i) work.amat(i, j) = 0.0f;
    work.bvec(j) = 0.0f;
    work.xsol(j) = 0.0f;
  }
  float h, c, w, s, t;
  getprm(par, k, h, c, w, s, t);
  // The positions in par of the peak's fitted values: H, C, then W, S, T when in par.
  const PeakSlots slots = ParamLayout::current().peak(k);
  int32_t pos[kPeakParams];
  int32_t count = 0;
  for (const int32_t p : {slots.h, slots.c, slots.w, slots.s, slots.t})
    if (p > 0) pos[count++] = p;
  // Covariances of the listed parameters from the errors and the correlations that the
  // fit left in the lower triangle of cov (leading dimension kMaxParams).
  const auto correlation = [cov](int32_t row, int32_t col) {
    return cov[(row - 1) + (col - 1) * kMaxParams];
  };
  for (int32_t i = 1; i <= count; ++i) {
    for (int32_t j = 1; j <= count; ++j) {
      const int32_t pi = pos[i - 1], pj = pos[j - 1];
      const float r = i == j ? 1.0f : correlation(pi > pj ? pi : pj, pi > pj ? pj : pi);
      work.amat(i, j) = r * parerr[pi - 1] * parerr[pj - 1];
    }
  }
  float sum_a = 0.0f;
  float sum_m = 0.0f;
  // A 64-bit counter: hi may be the largest 32-bit integer (a very wide kept width).
  for (int64_t xi = lo; xi <= hi; ++xi) {
    const float x = static_cast<float>(xi);
    float y;
    excalc(x, k, par, y);
    sum_a += y;
    sum_m += x * y;
    for (int32_t j = 1; j <= count; ++j) {
      const int32_t p = pos[j - 1];
      const float kept = par[p - 1];
      const float d = kept == 0.0f ? kZeroStep : kRelativeStep * kept;
      par[p - 1] = kept + d;
      float y2;
      excalc(x, k, par, y2);
      par[p - 1] = kept;
      const float g = (y2 - y) / d;
      work.bvec(j) += g;
      work.xsol(j) += x * g;
    }
  }
  area = sum_a;
  cent = sum_m / sum_a;
  u = 0.0f;
  v = 0.0f;
  for (int32_t i = 1; i <= count; ++i) {
    for (int32_t j = 1; j <= count; ++j) {
      u += work.bvec(i) * work.bvec(j) * work.amat(i, j);
      v += (work.xsol(i) - cent * work.bvec(i)) * (work.xsol(j) - cent * work.bvec(j)) *
           work.amat(i, j);
    }
  }
}

// The errors of gparms from its sums, scaled by the reduced chi-squared when it is 1 or more.
void scaled_errors(float area, float u, float v, float chisq, float& areaerr, float& centerr) {
  const float scale = chisq >= 1.0f ? chisq : 1.0f;
  centerr = std::fabs(sqrt_f(scale * v) / area);
  areaerr = std::fabs(sqrt_f(scale * u));
}

}  // namespace

// Area and centroid (points) of peak k summed over the integer points lo..hi, and their
// errors from the fitted parameters' covariances by numerical derivatives, scaled by the
// reduced chi-squared when it is 1 or more. par is changed and restored bit for bit.
void gparms(int32_t k, float* par, const float* cov, const float* parerr, int32_t lo, int32_t hi,
            float& area, float& cent, float& areaerr, float& centerr, float chisq) {
  float u, v;
  peak_sums(k, par, cov, parerr, lo, hi, area, cent, u, v);
  scaled_errors(area, u, v, chisq, areaerr, centerr);
}

// Copies the warning text of a fit error code into warntext, blank-padded. The codes the
// engines report after a fit (2 to 6) have their own texts; any other code reads as no
// localised minimum.
void greprt(int32_t ierr) {
  const FitCode code = static_cast<FitCode>(ierr >= code_of(FitCode::kIterationLimit) &&
                                                    ierr <= code_of(FitCode::kSingular)
                                                ? ierr
                                                : kNoMinimumCode);
  const std::string_view text = analysis::fit_code_text(code);
  std::memset(outxt1.warntext, ' ', sizeof outxt1.warntext);
  std::memcpy(outxt1.warntext, text.data(), std::min(text.size(), sizeof outxt1.warntext));
}

// Fits the peaks of the region region(1)..region(2) (channels, ordered) and fills the
// per-peak results, the reduced chi-squared in chisq, the warning text of a fit that
// reported a code, and the shapes file. specid is not used. The three fatal cases (region
// too long, no points, not more points than parameters) end the run.
void gpkfit(const int32_t* /*specid*/, const int32_t* region, float& chisq) {
  const int32_t first = region[0];
  const int32_t last = region[1];
  fit1.npts = 0;
  float ymax = 0.0f;
  if (static_cast<int64_t>(last) - first + 1 > kMaxPoints) {
    fit_failure("***Too many points for GPKFITs Data Arrays");
  }
  for_channels(first, last, [&](int32_t ch) {
    const int32_t n = ++fit1.npts;
    fit2.xpt(n) = static_cast<float>(n);
    fit2.ypt(n) = spdata.counts(ch + spdata.choff + 1) - bgfunc(ch);
    if (fit2.ypt(n) > ymax) ymax = fit2.ypt(n);
    fit2.sigma(n) = sqrt_f(errval(ch));
  });
  if (fit1.npts == 0) fit_failure("***No Data Points");

  const int32_t npeaks = bgcom1.npeaks;
  float start[kMaxPeaks];
  if (bgcom1.cenmode == cen::kCompute) {
    const float b = static_cast<float>(fit1.npts / (npeaks + 1));
    for (int32_t k = 1; k <= npeaks; ++k) start[k - 1] = static_cast<float>(k) * b;
  } else {
    // Guesses are not checked against the region: the difference is taken in wrapping
    // 32-bit arithmetic, so that an extreme guess gives a far centroid, not an overflow.
    for (int32_t k = 1; k <= npeaks; ++k) {
      const uint32_t offset =
          static_cast<uint32_t>(guest.guess(k)) - static_cast<uint32_t>(first) + 1u;
      start[k - 1] = static_cast<float>(static_cast<int32_t>(offset));
    }
  }

  float w0, s0, t0;
  setprm(w0, s0, t0);

  const ParamLayout layout = ParamLayout::current();
  const bool skewed = layout.skewed;
  const int32_t sets = layout.sets;
  const int32_t npar = layout.count();
  if (npar > kMaxParams) {
    // The option check refuses these combinations before the window is read; kept here so
    // that the parameter vector can never be overrun.
    fit_failure("Too many Fit Parameters (more than 40)");
  }
  int32_t m = 0;
  for (int32_t k = 1; k <= sets; ++k) {
    parms.par(++m) = w0;
    if (skewed) {
      parms.par(++m) = s0;
      parms.par(++m) = t0;
    }
  }
  for (int32_t k = 1; k <= npeaks; ++k) {
    parms.par(++m) = ymax;
    parms.par(++m) = start[k - 1];
  }
  if (fit1.npts <= npar) fit_failure("***Too Few Points for Fit");

  int32_t ierr = 0;
  fitsel(first, fit1.npts, fit2.xpt.data(), fit2.ypt.data(), fit2.sigma.data(), fit2.yfit.data(),
         npar, parms.par.data(), parms.parerr.data(), parms.cov.data(), kMaxParams,
         parms.pwrk1.data(), parms.pwrk2.data(), kTermPercent, chisq, ierr);
  engcom.fitierr = ierr;
  engcom.fititer = fit_iterations();

  for (int32_t k = 1; k <= npeaks; ++k) {
    float h, c, w, s, t;
    getprm(parms.par.data(), k, h, c, w, s, t);
    const int32_t lo = trunc_i(c - 3.0f * w);
    const int32_t hi = trunc_i(c + 3.0f * w);
    // The errors scaled by the chi-squared for the report, and unscaled for the record.
    float u, v;
    peak_sums(k, parms.par.data(), parms.cov.data(), parms.parerr.data(), lo, hi, rsult1.area(k),
              rsult2.cent(k), u, v);
    scaled_errors(rsult1.area(k), u, v, chisq, rsult1.areaerr(k), rsult2.centerr(k));
    scaled_errors(rsult1.area(k), u, v, 1.0f, rsult5.areaerru(k), rsult5.centerru(k));
    // Half maximum where (x - C)^2 = ln2 (W + S d + T d^2): a quadratic in d.
    const float e = kLn2 * s;
    const float f = kLn2 * t - 1.0f;
    float disc = e * e - 4.0f * f * w * kLn2;
    if (disc < 0.0f) disc = 0.0f;
    const float root = sqrt_f(disc);
    const float r1 = (root - e) / (2.0f * f);
    const float r2 = (-e - root) / (2.0f * f);
    rsult4.skew(k) = r1 / r2 + 1.0f;
    rsult4.fwhm(k) = std::fabs(r2 - r1);
    rsult2.cent(k) = rsult2.cent(k) + static_cast<float>(first) - 1.0f;
  }

  putprm(first);
  if (ierr != 0) greprt(ierr);
}

}  // namespace specfit
