// The line finder on small spectra whose truth is known: a noiseless Gaussian on a flat
// continuum is found where it is with its width; a line whose channel is off the spectrum,
// a window without a peak, and a peak outside the window are refused with their codes.
#include "analysis/linefind.h"

#include "analysis/energycal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using analysis::LineFindCode;

// Counts of a Gaussian (area, centroid and FWHM in channels) on a flat continuum, each
// channel the integral of the peak over the channel (rounded to whole counts by nothing:
// noiseless values).
std::vector<double> spectrum(int channels, double area, double centroid, double fwhm, double flat) {
  std::vector<double> c(static_cast<std::size_t>(channels), flat);
  const double s = fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  for (int i = 0; i < channels; ++i)
    c[static_cast<std::size_t>(i)] += area * 0.5 *
                                      (std::erf((i + 0.5 - centroid) / (s * std::sqrt(2.0))) -
                                       std::erf((i - 0.5 - centroid) / (s * std::sqrt(2.0))));
  return c;
}

// Calibration E = 10 + 0.5 ch: a line at 260 keV sits at channel 500.
const std::vector<double> kCal = {10.0, 0.5};

TEST(LineFind, FindsAGaussianWithItsWidth) {
  const std::vector<double> c = spectrum(1000, 40000.0, 500.3, 4.0, 50.0);
  for (double given_fwhm : {0.0, 3.0}) {
    analysis::LineFindOptions o;
    o.fwhm = given_fwhm;
    const analysis::FoundLine f =
        analysis::find_line(100, std::span(c).subspan(100), kCal, 260.0, o);
    ASSERT_EQ(f.code, LineFindCode::kFound) << analysis::line_find_code_text(f.code);
    // Window: 260 +- (2.6 + 2) keV = channels 490.8 .. 509.2.
    EXPECT_NEAR(f.window_lo, 490.8, 1e-9);
    EXPECT_NEAR(f.window_hi, 509.2, 1e-9);
    EXPECT_EQ(f.maximum, 500);
    if (given_fwhm > 0.0) EXPECT_EQ(f.fwhm_start, 3.0);
    else EXPECT_NEAR(f.fwhm_start, 4.0, 0.5);
    // The channel integral widens the fitted Gaussian (by 1/12 channel^2 in variance); the
    // width reported is the detector's.
    EXPECT_NEAR(f.centroid, 500.3, 1e-3);
    EXPECT_NEAR(f.fwhm, 4.0, 0.002);
    EXPECT_NEAR(f.area, 40000.0, 40.0);
    EXPECT_GT(f.centroid_err, 0.0);
    // The region reaches 2.5 FWHM (rounded up) beyond the maximum on each side.
    const int side = static_cast<int>(std::ceil(2.5 * f.fwhm_start));
    EXPECT_EQ(f.region_lo, 500 - side);
    EXPECT_EQ(f.region_hi, 500 + side);
  }
}

TEST(LineFind, RefusesWhatIsNotThere) {
  const std::vector<double> peak = spectrum(1000, 40000.0, 500.3, 4.0, 50.0);
  const std::vector<double> flat(1000, 50.0);
  struct Case {
    const char* what;
    const std::vector<double>* counts;
    std::vector<double> cal;
    double energy;
    LineFindCode code;
  } cases[] = {
      {"channel beyond the end", &peak, kCal, 600.0, LineFindCode::kOutsideSpectrum},
      {"channel before the start", &peak, kCal, 5.0, LineFindCode::kOutsideSpectrum},
      {"no slope", &peak, {10.0, 0.0}, 260.0, LineFindCode::kBadInput},
      {"flat continuum", &flat, kCal, 260.0, LineFindCode::kNotSignificant},
      // A line at channel 480 with a window up to channel 498: the window's maximum is on the
      // flank of the peak at 500.3, and the fit follows the peak out of the window.
      {"peak beside the window", &peak, kCal, 250.0, LineFindCode::kCentroidOutside},
  };
  for (const Case& c : cases) {
    analysis::LineFindOptions o;
    if (c.code == LineFindCode::kCentroidOutside) {
      o.window_fraction = 0.0;
      o.window_kev = 9.0;
    }
    const analysis::FoundLine f = analysis::find_line(0, *c.counts, c.cal, c.energy, o);
    EXPECT_EQ(f.code, c.code) << c.what << ": " << analysis::line_find_code_text(f.code);
  }
}

}  // namespace

namespace {

// The whole chain on noisy spectra: lines at known channels of a known calibration, Poisson
// counts, each line found and fitted, the calibration fitted from the found centroids. Over
// many seeds the pulls of the coefficients have spread near 1: the centroid uncertainties
// of the fits are honest and carried through. (std::poisson_distribution: the same counts
// for the same seed with one standard library.)
TEST(LineFind, CalibrationFromFoundLinesHasHonestUncertainties) {
  const double c0 = 10.6, c1 = 0.6289;
  const double energies[] = {122.061, 344.279, 661.657, 964.057, 1173.228, 1408.013};
  constexpr int kSeeds = 300;
  double sum[2] = {}, sum2[2] = {};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    std::vector<double> mean(2400, 40.0);
    for (double e : energies) {
      const std::vector<double> peak = spectrum(2400, 5000.0, (e - c0) / c1, 3.0, 0.0);
      for (std::size_t i = 0; i < mean.size(); ++i) mean[i] += peak[i];
    }
    std::vector<double> counts(mean.size());
    for (std::size_t i = 0; i < mean.size(); ++i)
      counts[i] = static_cast<double>(std::poisson_distribution<int>(mean[i])(rng));
    std::vector<analysis::CalPoint> pts;
    const std::vector<double> approx = {10.0, 0.63};
    for (double e : energies) {
      const analysis::FoundLine f = analysis::find_line(0, counts, approx, e, {});
      ASSERT_EQ(f.code, LineFindCode::kFound) << seed << " " << e;
      pts.push_back({f.centroid, f.centroid_err, e, 0.0});
    }
    const analysis::EnergyCal c = analysis::fit_energy_calibration(pts, 1);
    ASSERT_EQ(c.code, analysis::EnergyCalCode::kOk);
    const double truth[] = {c0, c1};
    for (int k = 0; k < 2; ++k) {
      const double pull = (c.coef[k] - truth[k]) / c.err[k];
      sum[k] += pull;
      sum2[k] += pull * pull;
    }
  }
  for (int k = 0; k < 2; ++k) {
    const double m = sum[k] / kSeeds;
    EXPECT_NEAR(m, 0.0, 0.2) << k;
    EXPECT_NEAR(std::sqrt(sum2[k] / kSeeds - m * m), 1.0, 0.15)
        << k;  // 300 seeds: 0.04 standard error
  }
}

}  // namespace
