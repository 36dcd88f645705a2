// Synthetic spectra for the search benchmarks, from the generator of specstore synth.
#pragma once

#include <cstdint>
#include <vector>

#include "specstore/synth.h"

namespace searchbench {

// The width of a germanium detector in channels of a spectrum of n channels covering
// about 0 to 3000 keV: FWHM^2 = (1.0 keV)^2 + (0.0015 keV) E over the keV a channel.
double detector_fwhm(double channel, int32_t channels);

// A busy spectrum of n channels: a falling continuum and one peak every 200 channels,
// areas 300 to 30000, at the detector's width.
specstore::synth::Params busy(int32_t channels, uint64_t seed);

std::vector<double> counts(const specstore::synth::Params& p);

}  // namespace searchbench
