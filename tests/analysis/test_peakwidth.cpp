// Widths of binned peaks: the helper that takes a channel's share out of a fitted FWHM,
// and the line finder, the search and its fit reporting the detector's FWHM of noiseless
// synthetic peaks (each channel the Gaussian integrated over it) rather than the wider
// sqrt(F^2 + 8 ln 2 / 12) that a model sampled at channel centres fits.
#include "analysis/peakwidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/linefind.h"
#include "analysis/search.h"
#include "specstore/synth.h"

namespace analysis {
namespace {

TEST(PeakWidth, TakesAChannelsShareOutInQuadratureWithItsUncertainty) {
  const double k = 8.0 * std::log(2.0) / 12.0;
  EXPECT_EQ(kBinningFwhm2, k);
  struct Case {
    double fitted, unc, fwhm, fwhm_unc;
  };
  const Case cases[] = {
      {4.0, 0.1, std::sqrt(16.0 - k), 0.1 * 4.0 / std::sqrt(16.0 - k)},
      {1.0, 0.05, std::sqrt(1.0 - k), 0.05 * 1.0 / std::sqrt(1.0 - k)},
      {binned_fwhm(3.0), 0.0, std::sqrt(binned_fwhm(3.0) * binned_fwhm(3.0) - k), 0.0},
      // At or below a channel's share: 0, and the width one uncertainty above reaches.
      {0.5, 0.3, 0.0, std::sqrt((0.5 + 0.3) * (0.5 + 0.3) - k)},
      {0.5, 0.1, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fitted);
    const Width w = unbinned_fwhm(c.fitted, c.unc);
    EXPECT_EQ(w.fwhm, c.fwhm);
    EXPECT_EQ(w.unc, c.fwhm_unc);
  }
  EXPECT_EQ(binned_fwhm(4.0), std::sqrt(16.0 + k));
}

// Noiseless counts of one peak of the given FWHM at channel 500.3 on a flat continuum.
std::vector<double> one_peak(double fwhm) {
  specstore::synth::Params p;
  p.channels = 1000;
  p.background.flat = 50;
  p.peaks = {{500.3, 40000, fwhm}};
  p.noiseless = true;
  return specstore::synth::expected(p);
}

constexpr double kWidths[] = {2.0, 3.0, 4.0, 6.0};

TEST(PeakWidth, TheLineFinderReportsTheDetectorsWidth) {
  const std::vector<double> cal = {10.0, 0.5};  // 260 keV at channel 500
  for (double fwhm : kWidths) {
    SCOPED_TRACE(fwhm);
    const std::vector<double> c = one_peak(fwhm);
    const FoundLine f = find_line(0, c, cal, 260.15, LineFindOptions{});
    ASSERT_EQ(f.code, LineFindCode::kFound);
    EXPECT_NEAR(f.fwhm, fwhm, 0.002);
    EXPECT_GT(f.fwhm_err, 0.0);
  }
}

TEST(PeakWidth, TheSearchAndItsFitReportTheDetectorsWidth) {
  for (double fwhm : kWidths) {
    SCOPED_TRACE(fwhm);
    const std::vector<double> c = one_peak(fwhm);
    search::SearchInput in;
    in.counts = c;
    in.width.source = search::WidthSource::kChannels;
    in.width.fwhm = fwhm;
    const search::SearchResult found = search::find_peaks(in);
    ASSERT_TRUE(found.ok) << found.error;
    ASSERT_EQ(found.peaks.size(), 1u);
    EXPECT_NEAR(found.peaks[0].fwhm_expected, fwhm, 1e-12);
    EXPECT_EQ(found.width.fwhm[500], fwhm);
    EXPECT_EQ(found.width.binned[500], binned_fwhm(fwhm));
    EXPECT_NEAR(found.peaks[0].fwhm, fwhm, 0.05 * fwhm);
    const search::SearchResult fitted = search::confirm(in, found);
    ASSERT_EQ(fitted.peaks.size(), 1u);
    EXPECT_TRUE(fitted.peaks[0].fitted);
    EXPECT_FALSE(fitted.peaks[0].fwhm_fixed);
    EXPECT_NEAR(fitted.peaks[0].fwhm, fwhm, 0.002);
    EXPECT_GT(fitted.peaks[0].fwhm_unc, 0.0);
  }
}

}  // namespace
}  // namespace analysis
