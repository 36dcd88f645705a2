// Activities of synthetic spectra rendered from library intensities and a known efficiency
// curve, recovered through the whole chain of the programs (peak search, region fit, line
// lookup, activity) over many seeds: the pulls have mean near 0 and spread near 1.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/activity.h"
#include "analysis/decay.h"
#include "analysis/nuclides.h"
#include "specactivity/measurement.h"
#include "specstore/synth.h"

namespace {

TEST(ActivityChain, PullsOverSeeds) {
  analysis::NuclideLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.load_dir(std::string(SPECTOOLS_SOURCE_DIR) + "/data/nuclides", error)) << error;
  // The true curve, taken as exact (no covariance): the pulls test the counting part, the
  // emission probabilities (drawn from their uncertainty) and the decay corrections.
  analysis::EfficiencyCurve curve;
  curve.order = 2;
  curve.coefficients = {-6.2, -0.6, -0.07};
  curve.covariance = analysis::Matrix(3);
  curve.energy_min_keV = 50;
  curve.energy_max_keV = 2000;
  const struct {
    const char* nuclide;
    double bq;
  } sources[] = {{"Cs-137", 300.0}, {"Co-60", 200.0}, {"Y-88", 400.0}};
  const double live = 20000, real = 20500, start = 3.0e7;  // start 347 days after the reference
  const int seeds = 50;
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    specstore::synth::Params p;
    p.channels = 4096;
    p.seed = static_cast<uint64_t>(seed);
    p.background.flat = 40;
    for (const auto& src : sources) {
      const analysis::Nuclide* nu = lib.find(src.nuclide);
      const double d = analysis::decay_factor(nu->half_life_s, start, real).factor;
      for (const analysis::NuclideLine& l : nu->lines)
        if (l.kind == analysis::LineKind::gamma && l.intensity >= 0.01)
          p.peaks.push_back({l.energy_keV / 0.5,
                             src.bq * l.intensity *
                                 analysis::evaluate_efficiency(curve, l.energy_keV).efficiency *
                                 live * d,
                             3.0, 0.0});
    }
    specmeasure::Measurement m;
    const std::vector<int32_t> counts = specstore::synth::counts(p);
    m.counts.assign(counts.begin(), counts.end());
    m.calibration.present = true;
    m.calibration.c = {0.0, 0.5, 0.0, 0.0};
    m.coef = {0.0, 0.5};
    m.live_s = live;
    m.real_s = real;
    m.start = start;
    const analysis::search::SearchResult found = specmeasure::search_measurement(m);
    ASSERT_TRUE(found.ok) << found.error;
    specstore::synth::Random r(static_cast<uint64_t>(seed) + 1000);
    for (const auto& src : sources) {
      const analysis::Nuclide* nu = lib.find(src.nuclide);
      analysis::ActivityInput in;
      in.half_life_s = nu->half_life_s;
      in.half_life_unc_s = nu->half_life_unc_s;
      in.start = start;
      in.live_s = live;
      in.real_s = real;
      for (const analysis::NuclideLine& l : nu->lines) {
        if (l.kind != analysis::LineKind::gamma || l.intensity < 0.01) continue;
        const specmeasure::LineMeasurement lm = specmeasure::measure_line(
            m, found, l.energy_keV, l.energy_unc_keV, specmeasure::kDefaultMatchSigmas);
        ASSERT_NE(lm.peak, nullptr) << src.nuclide << " " << l.energy_keV << " seed " << seed;
        // The library's emission probability as an estimate: drawn from its uncertainty.
        const double z =
            std::sqrt(-2.0 * std::log(1.0 - r.uniform())) * std::cos(2.0 * M_PI * r.uniform());
        in.lines.push_back({l.energy_keV, l.intensity + l.intensity_unc * z, l.intensity_unc,
                            lm.peak->area, lm.peak->area_unc});
      }
      const analysis::NuclideActivity a = analysis::nuclide_activity(in, curve);
      ASSERT_TRUE(a.ok) << a.error;
      const double pull = (a.activity - src.bq) / a.unc;
      sum += pull;
      sum2 += pull * pull;
      ++n;
    }
  }
  const double mean = sum / n, spread = std::sqrt(sum2 / n - mean * mean);
  // 150 pulls: the mean of unit normals within 0.25 (3 sigma), the spread within 0.18.
  EXPECT_LT(std::fabs(mean), 0.25);
  EXPECT_NEAR(spread, 1.0, 0.18);
}

}  // namespace
