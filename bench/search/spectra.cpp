/*
 * Builds generator parameters for the search benchmarks and turns the generator's integer counts
 * into doubles for the search, with each peak of busy at the width detector_fwhm gives for its
 * channel.
 */
#include "spectra.h"

#include <cmath>

namespace searchbench {

double detector_fwhm(double channel, int32_t channels) {
  // For 4096 channels, 0.732 keV a channel; channel 1000 is 732 keV, so sqrt(2.099) = 1.449 keV,
  // or about 1.98 channels.
  const double kev_per_channel = 3000.0 / channels;
  const double e = channel * kev_per_channel;
  return std::sqrt(1.0 + 0.0015 * e) / kev_per_channel;
}

specstore::synth::Params busy(int32_t channels, uint64_t seed) {
  specstore::synth::Params p;
  p.channels = channels;
  p.seed = seed;
  p.background.kind = specstore::synth::Background::Exponential;
  p.background.amp = 400.0;
  p.background.decay = channels / 3.0;
  const double step = 200.0 * channels / 4096.0;
  int k = 0;
  // For 4096 channels the step is 200, giving 19 peaks from 200 to 3800 with areas cycling 300,
  // 949, 3000, 9487, 30000.
  for (double c = step; c < channels - step / 2; c += step, ++k)
    p.peaks.push_back(
        {c + 0.37 * k, 300.0 * std::pow(10.0, (k % 5) / 2.0), detector_fwhm(c, channels), 0.0});
  return p;
}

std::vector<double> counts(const specstore::synth::Params& p) {
  const std::vector<int32_t> c = specstore::synth::counts(p);
  return std::vector<double>(c.begin(), c.end());
}

}  // namespace searchbench
