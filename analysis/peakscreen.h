// Which found peaks are fit to identify anything. A peak fitted on the rise of the counts at
// the low-energy discriminator, or in the spectrum's last channels, has a centroid and an
// area that depend on where the counts stop, not on a photon line; a peak whose energy is
// known no better than a share of its width would be "within k standard deviations" of
// every line around it. Such peaks stay in the table with the reason, but claim no line.
//
// Plain values in, plain values out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace analysis {

// A peak's energy uncertainty beyond this share of its FWHM is not physical: a real peak
// of even ten counts places its centroid within about a third of its width.
inline constexpr double kMaxEnergyUncFwhm = 0.5;
// A peak is on an edge when its centroid lies within this many FWHM of the top of the
// threshold rise or of the last counted channel (its region reaches across the edge).
inline constexpr double kEdgeFwhm = 1.0;

// Where the counts of a spectrum start and stop being a spectrum: the channel at the top of
// the rise at the discriminator (the first local maximum of sums over half the expected
// FWHM, at least three channels, after the first run of three non-empty channels), and the
// last channel of the last run of three non-empty channels. Channel numbers; both are
// first_channel - 1 for an empty spectrum.
struct SpectrumEdges {
  int32_t threshold_top = 0;
  int32_t last_counted = 0;
};
SpectrumEdges find_edges(std::span<const double> counts, int32_t first_channel,
                         double fwhm_channels);

// Why a peak is not fit to identify ("edge: ...", "energy uncertainty ..."), or empty when it
// is. Channel and FWHM in channels; energy uncertainty and FWHM in keV (0: not known).
std::string unfit_reason(const SpectrumEdges& edges, double channel, double fwhm_channels,
                         double energy_unc_keV, double fwhm_keV);

}  // namespace analysis
