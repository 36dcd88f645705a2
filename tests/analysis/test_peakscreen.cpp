#include "analysis/peakscreen.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using analysis::find_edges;
using analysis::unfit_reason;

TEST(PeakScreen, ThresholdRiseAndLastChannels) {
  // Zeros, a rise at the discriminator to channel 14, a falling continuum, zeros at the end.
  std::vector<double> c(100, 0.0);
  const double rise[] = {1, 1794, 5739, 7848, 6106, 5451, 5393};
  for (int i = 0; i < 7; ++i) c[static_cast<std::size_t>(11 + i)] = rise[i];
  for (int i = 18; i < 90; ++i) c[static_cast<std::size_t>(i)] = 5000.0 - 40.0 * i;
  const analysis::SpectrumEdges e = find_edges(c, 0, 2.0);
  EXPECT_EQ(e.threshold_top, 14);
  EXPECT_EQ(e.last_counted, 89);
  EXPECT_EQ(unfit_reason(e, 15.0, 2.0, 0.1, 1.3),
            "edge: on the threshold rise (counts start at channel 14)");
  EXPECT_EQ(unfit_reason(e, 88.5, 2.0, 0.1, 1.3), "edge: in the last counted channels (to 89)");
  EXPECT_EQ(unfit_reason(e, 50.0, 2.0, 0.1, 1.3), "");
  // An energy known to 1.3e7 keV is within k sigma of every line: not physical.
  EXPECT_EQ(unfit_reason(e, 50.0, 2.0, 1.3e7, 1.3),
            "energy uncertainty 1.3e+07 keV is more than 0.5 of its FWHM: not physical");
}

}  // namespace
