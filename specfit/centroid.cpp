// Direct measurement of the peak region: net area above the fitted background, centroid
// of the net counts, and their errors, which combine the counting statistics of the peak
// region with the uncertainty of the background under it.
#include "specfit/background.h"
#include "specfit/channels.h"
#include "specfit/fpmath.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"

namespace specfit {

namespace {

// Coefficients that the background under the peak region can depend on.
constexpr int kMaxBgParams = 4;

// A warning of the centroid calculation: one formatted line on standard error.
void warn(const char* text) { spectools::fmtout(spectools::kStdErr, "(A)", {text}); }

// Chi-squared scale factor: a reduced chi-squared below 1 never shrinks an error.
float scale(float chi) { return chi >= 1.0f ? chi : 1.0f; }

// Variance of a line a0 + a1 x at x from its errors s0, s1 and their correlation r.
float line_variance(float x, float s0, float s1, float r) {
  return s0 * s0 + x * x * (s1 * s1) + 2.0f * x * s0 * s1 * r;
}

// The background terms of bgeror: the covariances C of the parameters the background
// under the peak region depends on (diagonal and upper triangle, off-diagonal entries
// doubled) and, summed over the region, their derivatives u and x times them w.
struct BgTerms {
  Mat<float, kBgDim, kBgDim>& cm;
  Vec<float, kBgDim>& u;
  Vec<float, kBgDim>& w;
  const Vec<float, 14>& p;
  int32_t lo, hi;
  float fl, fr;  // chi-squared scales of the left and right (or single) fit
  float xl, xu;  // normalised abscissa of pklo and pkhi
};

// The straight join between yL and yU.
void straight_terms(BgTerms& b) {
  Mat<float, kBgDim, kBgDim>& cm = b.cm;
  Vec<float, kBgDim>& u = b.u;
  Vec<float, kBgDim>& w = b.w;
  const Vec<float, 14>& p = b.p;
  const int32_t lo = b.lo, hi = b.hi;
  const float fl = b.fl, fr = b.fr, xl = b.xl, xu = b.xu;
  cm(1, 1) = fl * line_variance(xl, p(3), p(4), p(5));
  cm(2, 2) = fr * line_variance(xu, p(10), p(11), p(12));
  for_channels(lo, hi, [&](int32_t i) {
    const float xi = xval(i);
    float g1 = -1.0f;  // a one-channel region stands at yL alone
    float g2 = 0.0f;
    if (lo != hi) {
      g1 = (xu - xi) / (xl - xu);
      g2 = (xi - xl) / (xl - xu);
    }
    u(1) += g1;
    w(1) += xi * g1;
    u(2) += g2;
    w(2) += xi * g2;
  });
}

// The step: parameters yL, b0 and b1, plus the counting statistics of the share, which go
// straight into bae and bce.
void step_terms(BgTerms& b, float area, float c, float& bae, float& bce) {
  Mat<float, kBgDim, kBgDim>& cm = b.cm;
  Vec<float, kBgDim>& u = b.u;
  Vec<float, kBgDim>& w = b.w;
  const Vec<float, 14>& p = b.p;
  const int32_t lo = b.lo, hi = b.hi;
  const float fl = b.fl, fr = b.fr, xl = b.xl, xu = b.xu;
  cm(1, 1) = fl * line_variance(xl, p(3), p(4), p(5));
  cm(2, 2) = fr * (p(10) * p(10));
  cm(3, 3) = fr * (p(11) * p(11));
  cm(2, 3) = 2.0f * fr * p(10) * p(11) * p(12);
  const float yl = p(1) + p(2) * xl;
  const float yu = p(8) + p(9) * xu;
  const float delta = yl - yu;
  const float np = static_cast<float>(hi - lo + 1);
  float s = 0.0f;
  float tt = 0.0f;
  for_channels(lo, hi, [&](int32_t i) {
    const float xi = xval(i);
    s += xi;
    tt += count(i) - (p(8) + p(9) * xi);
  });
  float r = s;
  const float a2 = area * area;
  for_channels(lo, hi, [&](int32_t i) {
    const float xi = xval(i);
    r = r - xi;
    tt = tt - (count(i) - (p(8) + p(9) * xi));
    const float f = tt / area;
    u(1) -= f;
    w(1) -= xi * f;
    const float g = delta * (static_cast<float>(hi - i) * area - tt * np) / a2 + f - 1.0f;
    u(2) += g;
    w(2) += xi * g;
    const float h = delta * (r * area - s * tt) / a2 + (f - 1.0f) * xu;
    u(3) += h;
    w(3) += xi * h;
    const float pp = 1.0f + delta * tt / a2;
    const float v = errval(i);
    bae += pp * pp * v;
    bce += pp * pp * ((xi - c) * (xi - c)) * v;
  });
}

// Polynomial or exponential: errors s1..s4 and correlations r12..r34 in bgpar(5..14).
void single_terms(BgTerms& b, const BackgroundType& t) {
  Mat<float, kBgDim, kBgDim>& cm = b.cm;
  Vec<float, kBgDim>& u = b.u;
  Vec<float, kBgDim>& w = b.w;
  const Vec<float, 14>& p = b.p;
  const int32_t lo = b.lo, hi = b.hi;
  for (int j = 1; j <= kMaxBgParams; ++j) {
    cm(j, j) = p(4 + j) * p(4 + j);
    for (int k = j + 1; k <= kMaxBgParams; ++k)
      cm(j, k) = 2.0f * p(4 + j) * p(4 + k) * p(bgslot::corr(j, k));
  }
  for_channels(lo, hi, [&](int32_t i) {
    const float xi = xval(i);
    if (t.curve == Curve::kPolynomial) {
      for (int j = 1; j <= bgcom1.ncoef; ++j) {
        u(j) += ipow(xi, j - 1);
        w(j) += ipow(xi, j);
      }
    } else {
      const float e = exp_dr(p(2) * xi);
      u(1) += e;
      w(1) += xi * e;
      const float g = p(1) * xi * e;
      u(2) += g;
      w(2) += xi * g;
    }
  });
}

}  // namespace

// Net area, centroid (channels) and their errors over the peak region pklo..pkhi. The
// warnings leave the values as far as they were computed (some still squared).
void cpcalc(float& cent, float& centerr, float& area, float& areaerr) {
  cent = 0.0f;
  centerr = 0.0f;
  area = 0.0f;
  areaerr = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;
  for_channels(chnmk2.pklo, chnmk2.pkhi, [&](int32_t i) {
    const float x = xval(i);
    const float v = errval(i);
    const float n = count(i) - bgfunc(i);
    cent += x * n;
    area += n;
    areaerr += v;
    s1 += v * x;
    s2 += v * (x * x);
  });
  if (area == 0.0f) {
    spectools::fmtout(
        spectools::kStdErr, "(A,A)",
        {"***WARNING: Zero Area: ", "Unable to calculate CP, CPERR, & ARERR properly."});
    warn("***WARNING: Squared Centroid, and Area Errors");
    return;
  }
  const float c = cent / area;
  cent = c;
  float bae = 0.0f;
  float bce = 0.0f;
  bgeror(area, c, bae, bce);
  centerr = c * (c * areaerr - 2.0f * s1) + s2;
  if (bgrow().join == Join::kStep) {
    // The step's counting statistics are inside bae and bce.
    areaerr = 0.0f;
    centerr = 0.0f;
  }
  centerr = centerr / (area * area) + bce;
  cent = c / nrmfac.xscale + nrmfac.xorig;
  if (centerr < 0.0f) {
    warn("***WARNING: Squared Centroid and Area Errors");
    return;
  }
  centerr = sqrt_f(centerr) / nrmfac.xscale;
  areaerr = areaerr + bae;
  if (areaerr < 0.0f) {
    warn("***WARNING: Squared Area Error");
    return;
  }
  areaerr = sqrt_f(areaerr);
}

// The background's contribution to the squared area error (bae) and to the squared
// centroid error in the normalised abscissa (bce), for net area `area` and centroid c
// (normalised abscissa). Works in work.amat (covariances C, diagonal and upper triangle,
// off-diagonal entries doubled), work.bvec (u) and work.xsol (w).
void bgeror(float area, float c, float& bae, float& bce) {
  bae = 0.0f;
  bce = 0.0f;
  Mat<float, kBgDim, kBgDim>& cm = work.amat;
  Vec<float, kBgDim>& u = work.bvec;
  Vec<float, kBgDim>& w = work.xsol;
  for (int j = 1; j <= kBgDim; ++j) {
    for (int k = 1; k <= kBgDim; ++k) cm(j, k) = 0.0f;
    u(j) = 0.0f;
    w(j) = 0.0f;
  }
  const BackgroundType& t = bgrow();
  if (t.curve == Curve::kNone) return;
  const int32_t lo = chnmk2.pklo;
  const int32_t hi = chnmk2.pkhi;
  BgTerms terms{
      cm,       u,       w, bgcom2.bgpar, lo, hi, scale(bgcom2.bgchi2), scale(bgcom2.bgchi2u),
      xval(lo), xval(hi)};
  if (t.join == Join::kStraight) {
    straight_terms(terms);
  } else if (t.join == Join::kStep) {
    step_terms(terms, area, c, bae, bce);
  } else {
    single_terms(terms, t);
  }

  for (int j = 1; j <= kMaxBgParams; ++j) {
    for (int k = j; k <= kMaxBgParams; ++k) {
      bae += u(j) * u(k) * cm(j, k);
      bce += (w(j) - c * u(j)) * (w(k) - c * u(k)) * cm(j, k);
    }
  }
  bce = bce / (area * area);
  if (single_fit(t)) {
    const float f = scale(bgcom2.bgchi2);
    bae = bae * f;
    bce = bce * f;
  }
}

}  // namespace specfit
