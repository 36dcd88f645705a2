// Error rates of the characteristic limits by simulation. For each continuum level and
// each relative uncertainty of the conversion factor: the fraction of background-only
// measurements whose value exceeds the decision threshold (should be alpha), and the
// fraction of measurements with a true value at the detection limit that do (should be
// 1 - beta). Counts are Poisson deviates of the store's own deterministic sampler; the
// conversion factor of each measurement is drawn from its uncertainty.
//
//   bench_limits_rates [TRIALS]     (default 100000 a case)
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/limits.h"
#include "specstore/synth.h"

int main(int argc, char** argv) {
  const long trials = argc > 1 ? std::atol(argv[1]) : 100000;
  if (trials <= 0) {
    std::fprintf(stderr, "usage: bench_limits_rates [TRIALS]\n");
    return 2;
  }
  // Line region of 8 channels; side regions of 16 channels together (kappa 0.5) or of 4
  // (kappa 2).
  const double per_channel[] = {0.25, 1, 4, 20, 100, 1000};
  const double urel[] = {0.0, 0.1};
  const double kappas[] = {0.5, 2.0};
  const double omega = 0.01;  // Bq per count
  std::printf("%-8s %6s %6s %10s %10s %8s %8s %8s\n", "bg/ch", "kappa", "u_rel", "y*/Bq", "y#/Bq",
              "alpha", "1-beta", "+-");
  for (double kappa : kappas)
    for (double u : urel)
      for (double b : per_channel) {
        specstore::synth::Random r(20261217);
        auto normal = [&r] {
          return std::sqrt(-2.0 * std::log(1.0 - r.uniform())) * std::cos(2.0 * M_PI * r.uniform());
        };
        const double gross_bg = 8 * b, side_bg = 8 * b / kappa;
        const analysis::Limits ref =
            analysis::characteristic_limits({gross_bg, side_bg, kappa, omega, u});
        long above = 0, detected = 0;
        for (long t = 0; t < trials; ++t) {
          const double w0 = omega * (1.0 + u * normal());
          const double n0 = static_cast<double>(specstore::synth::poisson(r, side_bg));
          const double ng = static_cast<double>(specstore::synth::poisson(r, gross_bg));
          if (analysis::characteristic_limits({ng, n0, kappa, w0, u}).detected) ++above;
          const double w1 = omega * (1.0 + u * normal());
          const double m0 = static_cast<double>(specstore::synth::poisson(r, side_bg));
          const double mg = static_cast<double>(
              specstore::synth::poisson(r, gross_bg + ref.detection_limit / omega));
          if (analysis::characteristic_limits({mg, m0, kappa, w1, u}).detected) ++detected;
        }
        const double a = static_cast<double>(above) / trials,
                     p = static_cast<double>(detected) / trials;
        std::printf("%-8g %6g %6g %10.4g %10.4g %8.4f %8.4f %8.4f\n", b, kappa, u, ref.threshold,
                    ref.detection_limit, a, p, std::sqrt(0.05 * 0.95 / trials));
      }
  return 0;
}
