// A small deterministic generator (splitmix64) and Poisson sampler for the test data of
// the fit engines: exact below kNormalFrom, the normal approximation with rounding above,
// which is plenty for counts of that size.
#pragma once

#include <cmath>
#include <cstdint>

namespace specfit::fixture {

struct Rng {
  uint64_t s;
  double uniform() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  static constexpr double kNormalFrom = 50.0;
  double poisson(double mean) {
    if (mean > kNormalFrom) {
      const double u1 = uniform(), u2 = uniform();
      const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      return std::fmax(0.0, std::round(mean + std::sqrt(mean) * g));
    }
    const double l = std::exp(-mean);
    double k = 0.0, p = uniform();
    while (p > l) {
      k += 1.0;
      p *= uniform();
    }
    return k;
  }
};

}  // namespace specfit::fixture
