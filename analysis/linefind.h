// Finding a known line in a spectrum: from an approximate energy calibration, look for the
// peak of a line of energy E within a window around its expected channel, estimate its
// width from the data, and fit it with the region fit (one Gaussian on a straight
// background) for its centroid, area and FWHM with their uncertainties.
//
// The steps, for one energy E (keV):
//  1. The window: E - h .. E + h keV with h = window_fraction E + window_kev, turned into
//     channels through the calibration, and cut to the spectrum. The expected channel
//     of E must lie inside the spectrum.
//  2. The peak: the candidates are the local maxima of the sums over a channel and its two
//     neighbours (a single noisy channel does not decide) that stand out of their local
//     background by kMinCandidateSignificance; the one inside the window nearest the
//     expected channel is taken, not the biggest (a line's window may hold a bigger peak
//     of another line, or a pulser), a much more prominent one allowed a little further;
//     when its fit gives no significant peak in the window, the next one. Channels in excluded ranges (a pulser named by the
//     caller) hold no candidate. Without any candidate, the largest sum of the window.
//  3. The width (unless given): from the maximum, walk out on each side over the counts
//     smoothed over kSmoothing channels while they fall; the lowest smoothed values on the
//     two sides give the local background, and the FWHM is the distance between the
//     points where the counts, interpolated linearly, cross half the height above it. At
//     least kMinFwhm channels.
//  4. The region: the maximum +- max(kRegionFwhms FWHM, kMinRegionSide) channels, cut to
//     the spectrum, fitted by fit_region (chisq engine, straight background, free widths),
//     with one peak for the line and one for every other candidate inside the region (a
//     multiplet): only the member at the line's place is used, the others are named.
//  5. The peak is taken when the fit converged, its centroid lies in the window and its
//     area is at least kMinSignificance times its uncertainty.
//
// Plain values in and out; no printing, no globals.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>
#include <string_view>

#include "analysis/regionfit.h"

namespace analysis {

struct LineFindOptions {
  double window_fraction = 0.01;  // of the energy
  double window_kev = 2.0;        // keV added to it
  double fwhm = 0.0;              // channels; 0: estimated from the data (step 3)
  // Channel ranges (inclusive) where no candidate is taken, e.g. a pulser's peak.
  std::vector<std::array<double, 2>> exclude;
};

// How far a candidate's smoothed height must stand above its local background, in
// standard deviations of the counts there: far above the noise maxima of a continuum.
inline constexpr double kMinCandidateSignificance = 5.0;
// The candidates are ranked by their distance from the expected channel in half windows,
// less this weight for each factor of ten of prominence: a peak ten times as prominent may
// lie 0.3 half windows further and still come first; a pulser or another line's big peak
// near the window's edge does not beat the line at its place.
inline constexpr double kProminenceWeight = 0.3;
// Candidates fitted in turn until one gives a significant peak in the window.
inline constexpr std::size_t kCandidatesTried = 3;

// Channels over which the counts are smoothed for the width estimate.
inline constexpr int kSmoothing = 3;
// Smallest width estimate (channels): a peak narrower than that is a spike.
inline constexpr double kMinFwhm = 1.0;
// The fit region reaches this many FWHM beyond the maximum on each side (about 6 standard
// deviations of a Gaussian: the peak has ended and a stretch of background is left for the
// straight line) ...
inline constexpr double kRegionFwhms = 2.5;
// ... and at least this many channels, so that narrow peaks still leave background.
inline constexpr int kMinRegionSide = 6;
// Smallest area over its uncertainty for a peak to count as found.
inline constexpr double kMinSignificance = 3.0;

enum class LineFindCode : int32_t {
  kFound = 0,
  kOutsideSpectrum = 1,  // the expected channel lies outside the spectrum
  kFitFailed = 2,        // the region fit did not converge
  kCentroidOutside = 3,  // the fitted centroid left the window
  kNotSignificant = 4,   // the fitted area is below kMinSignificance uncertainties
  kBadInput = 5,         // energy or calibration unusable (not finite, no slope)
};

std::string_view line_find_code_text(LineFindCode code);

struct FoundLine {
  LineFindCode code = LineFindCode::kBadInput;
  double energy = 0.0;                      // keV, as asked
  double window_half_kev = 0.0;             // h of step 1
  double window_lo = 0.0, window_hi = 0.0;  // channels
  int32_t maximum = 0;                      // channel of step 2
  double fwhm_start = 0.0;                  // channels: the estimate of step 3, or the given width
  int32_t region_lo = 0, region_hi = 0;     // channels fitted (inclusive)
  FitCode fit_code = FitCode::kBadInput;
  // The fitted peak (channels, counts); filled whenever the fit ran. The FWHM is the
  // detector's: the binned counts' fitted width less a channel's share (peakwidth.h).
  double centroid = 0.0, centroid_err = 0.0;
  double area = 0.0, area_err = 0.0;
  double fwhm = 0.0, fwhm_err = 0.0;
  double chisq_per_dof = 0.0;
  // Other members fitted with the line (a multiplet): their centroids, channels.
  std::vector<double> neighbours;
};

// Finds the line of energy `energy` (keV) in counts (counts[0] is channel first_channel),
// with coef the coefficients c0.. of the calibration used to look for it.
FoundLine find_line(int32_t first_channel, std::span<const double> counts,
                    std::span<const double> coef, double energy, const LineFindOptions& options);

}  // namespace analysis
