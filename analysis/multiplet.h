// Is a peak wider than expected one line or two? A width estimated from a few peaks can be
// too narrow for a strong line (Sn-113's 391.7 keV at 13 000 counts): before such a peak is
// called an unresolved multiplet, it is fitted as one peak of free width and as two peaks
// of one shared width, and only a significantly better two-peak fit makes it two.
//
// Plain values in, plain values out.
#pragma once

#include <cstdint>
#include <span>

namespace analysis {

// Two peaks are the better model when their chi-squared is lower than one peak's by more
// than this (the 0.1 % point of chi-squared with 2 degrees of freedom: the second peak
// brings a centroid and a height), after both are divided by the two-peak fit's chi2/dof
// when that exceeds 1 (a shape the model misses is not a second line).
inline constexpr double kTwoPeakDeltaChisq = 13.8;

struct OneOrTwo {
  bool fitted = false;    // both fits converged
  bool two = false;       // two peaks fit significantly better
  double area = 0;        // the one peak's area and its standard uncertainty, counts
  double area_unc = 0;
  double delta_chisq = 0; // chi-squared of one peak less that of two (scaled)
};

// Fits counts[first_channel .. first_channel + n - 1] (a straight background and one or two
// Gaussians started at `centroid` with `fwhm` channels).
OneOrTwo one_or_two(std::span<const double> counts, int32_t first_channel, double centroid,
                    double fwhm);

}  // namespace analysis
