// A check of the energy calibration against the spectrum itself, before matching: the
// strongest clean peaks are compared with the lines they most likely are (the strongest
// library line or shield X-ray near each). When they sit off one way by more than the
// calibration's uncertainty allows (a file's stale calibration puts Eu-152's lines 0.6 to
// 1.1 keV high), the analysis says so and names the remedy; it widens nothing.
//
// Plain values in, plain values out.
#pragma once

#include <string>
#include <vector>

#include "analysis/identify.h"
#include "analysis/nuclides.h"

namespace analysis {

// Peaks compared: at most this many, the largest by area among those fit to identify.
inline constexpr std::size_t kCalCheckPeaks = 8;
// A line is a peak's likely line only when it is this strong (photons per decay) and lies
// within this many FWHM of the peak (or kCalCheckShare of the energy, if wider): a stale
// calibration moves lines by a few FWHM at most, a gain error by a share of the energy.
inline constexpr double kCalCheckIntensity = 0.1;
inline constexpr double kCalCheckFwhm = 3.0;
inline constexpr double kCalCheckShare = 0.01;
// Off when at least this many peaks were compared, all of those off by more than two of
// their own standard uncertainties (one fewer than this many at least) sit off the same
// way, and the weighted mean offset is this many standard uncertainties from zero.
inline constexpr std::size_t kCalCheckMinPeaks = 3;
inline constexpr double kCalCheckSigmas = 5.0;

struct CalibrationCheck {
  bool off = false;
  std::size_t compared = 0;
  double mean_offset_keV = 0;  // peak minus line, weighted mean
  double min_offset_keV = 0, max_offset_keV = 0;
  std::string warning;  // when off: what is wrong and what to do
};

CalibrationCheck check_calibration(const std::vector<identify::Peak>& peaks,
                                   const std::vector<Nuclide>& library,
                                   const std::vector<identify::ShieldXRay>& xrays);

}  // namespace analysis
