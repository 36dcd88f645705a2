// Widths of peaks in binned spectra.
//
// The region fit's model samples the Gaussian at channel centres, while a spectrum's
// channel holds the Gaussian integrated over the channel: the counts of a peak of FWHM F
// are spread like a Gaussian of variance sigma^2 + 1/12 ch^2 (the variance of a uniform
// channel added), so the fitted FWHM is sqrt(F^2 + 8 ln 2 / 12) channels. The same holds
// for a second moment taken over the channels. These helpers turn a fitted (binned) FWHM
// into the detector's FWHM, with its uncertainty, and back.
//
// Widths in channels.
#pragma once

#include <algorithm>
#include <cmath>

namespace analysis {

// 8 ln 2 / 12: what a channel's width adds to FWHM^2, channels^2.
inline constexpr double kBinningFwhm2 = 0.46209812037329684;

struct Width {
  double fwhm = 0.0;  // channels
  double unc = 0.0;   // standard uncertainty, channels
};

// The detector's FWHM from a FWHM fitted (or measured by moments) on binned counts:
// sqrt(F^2 - 8 ln 2 / 12), its uncertainty carried through the derivative F / sqrt(...).
// A fitted width at or below the channel's own share gives 0, with the uncertainty the
// width reached at one standard uncertainty above the fitted value.
inline Width unbinned_fwhm(double fitted, double fitted_unc) {
  const double f2 = fitted * fitted - kBinningFwhm2;
  if (!(f2 > 0.0)) {
    const double up = (fitted + fitted_unc) * (fitted + fitted_unc) - kBinningFwhm2;
    return {0.0, up > 0.0 ? std::sqrt(up) : 0.0};
  }
  const double f = std::sqrt(f2);
  return {f, fitted_unc * fitted / f};
}

// The FWHM a fit of binned counts gives for a peak of the detector's FWHM f (channels).
inline double binned_fwhm(double f) { return std::sqrt(f * f + kBinningFwhm2); }

}  // namespace analysis
