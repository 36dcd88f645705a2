// Synthetic spectra: a continuum, Gaussian or tailed peaks and Poisson noise, the same
// counts on every machine for the same arguments.
//
// Determinism: the random numbers come from our own generator (xoshiro256**, seeded
// through splitmix64), the Poisson deviates from our own sampler, and the exponential,
// logarithm and error function from our own routines built from + - * / and sqrt only,
// because the C library's results differ between platforms in the last bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace specstore::synth {

// A peak: centroid (channel number), area (counts), full width at half maximum
// (channels) and tail, the fraction of the area (0 to 1) in a low-side exponential tail
// of decay length FWHM channels that starts at the centroid.
struct Peak {
  double centroid = 0, area = 0, fwhm = 1, tail = 0;
};

// Continuum per channel c (channel number): flat + slope * c, or amp * exp(-c / decay),
// evaluated at the channel's centre; a negative value counts as 0.
struct Background {
  enum Kind { Linear, Exponential } kind = Linear;
  double flat = 0, slope = 0;  // Linear
  double amp = 0, decay = 1;   // Exponential
};

struct Params {
  int32_t channels = 1024;
  int32_t first = 0;
  std::vector<Peak> peaks;
  Background background;
  uint64_t seed = 1;
  bool noiseless = false;  // counts = expected rounded (add 0.5, truncate), no noise
};

// Expected counts per channel (channels first .. first+channels-1): each peak integrated
// over [c - 0.5, c + 0.5], plus the continuum.
std::vector<double> expected(const Params& p);
// The spectrum's counts; throws std::runtime_error when an expected count exceeds 32 bits.
std::vector<int32_t> counts(const Params& p);
// The true values used, one line each (see specstore synth --help).
std::string truth(const Params& p, const std::vector<int32_t>& counts);

// Deterministic mathematics (exposed for tests).
double exp_d(double x);
double log_d(double x);
double erf_d(double x);

// xoshiro256** seeded through splitmix64.
class Random {
 public:
  explicit Random(uint64_t seed);
  uint64_t next();
  double uniform();  // [0, 1), 53 bits
 private:
  uint64_t s_[4];
};

// A Poisson deviate of the given mean from r.
int64_t poisson(Random& r, double mean);

}  // namespace specstore::synth
