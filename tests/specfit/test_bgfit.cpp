// The background least-squares fit on hand-made windows.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "specfit/routines.h"
#include "specfit/state.h"
#include "window_fixture.h"

namespace specfit {
namespace {

using fixture::kNaN;

using fixture::window;

TEST(BackgroundFit, FlatLineCountWeights) {
  // Two left background channels of 100 and 400 counts; three right ones.
  window(0, {100, 400, 50, 60, 50, 9, 9, 9}, {2, 4, 0, 1, 5, 7}, 2, 2);
  for (int i = 1; i <= 14; ++i) bgcom2.bgpar(i) = kNaN();
  bgprms();
  for (int i : {6, 7, 9, 11, 12, 13, 14}) EXPECT_EQ(bgcom2.bgpar(i), 0.0f) << i;
  const float w1 = 1.0f / 100.0f, w2 = 1.0f / 400.0f;
  const float a = w1 + w2;
  const float a0 = (w1 * 100.0f + w2 * 400.0f) * (1.0f / a);
  EXPECT_EQ(bgcom2.bgpar(1), a0);
  EXPECT_EQ(bgcom2.bgpar(3), std::sqrt(1.0f / a));
  const float r1 = 100.0f - a0, r2 = 400.0f - a0;
  EXPECT_EQ(bgcom2.bgchi2, (r1 * r1 / 100.0f + r2 * r2 / 400.0f) / 1.0f);
  EXPECT_EQ(bgcom2.bgpar(2), 0.0f);
  EXPECT_EQ(bgcom2.bgpar(4), 0.0f);
  EXPECT_EQ(bgcom2.bgpar(5), 0.0f);
  EXPECT_EQ(bgcom2.bgpar(8), 9.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
}

TEST(BackgroundFit, FailuresKeepWhatWasStored) {
  // Sloped line with two channels on the right: pass 2 has no degree of freedom.
  window(0, {10, 11, 12, 13, 50, 60, 50, 7, 8}, {4, 6, 0, 3, 7, 8}, 3, 1);
  testing::internal::CaptureStderr();
  bgprms();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " ***Too Few Data Points for this Function\n");
  EXPECT_NE(bgcom2.bgpar(1), 0.0f);  // pass 1 stays
  EXPECT_EQ(bgcom2.bgpar(8), 0.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
  // Exponential on empty background channels: every weight is 0, the solver refuses.
  window(0, {0, 0, 0, 5, 9, 5, 0, 0, 0}, {3, 5, 0, 2, 6, 8}, 7, 2);
  testing::internal::CaptureStderr();
  bgprms();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " ***Matrix Inversion Failure (Data is 0 ?)\n");
  for (int i = 1; i <= 14; ++i) EXPECT_EQ(bgcom2.bgpar(i), 0.0f) << i;
}

TEST(BackgroundFit, SlopedLinesThroughPerfectLines) {
  // x = ch - 5 (ten channels). Left: 20 + 2x at x = -5..-2; right: 24 - 2x at x = 1..4.
  // Weighting "none": the mean variance is 16, so every weight is 1/16 exactly.
  window(0, {10, 12, 14, 16, 50, 60, 22, 20, 18, 16}, {4, 5, 0, 3, 6, 9}, 3, 1);
  ASSERT_EQ(nrmfac.xscale, 1.0f);
  for (int i = 1; i <= 14; ++i) bgcom2.bgpar(i) = kNaN();
  bgprms();
  EXPECT_EQ(bgcom2.bgpar(1), 20.0f);
  EXPECT_EQ(bgcom2.bgpar(2), 2.0f);
  EXPECT_EQ(bgcom2.bgpar(8), 24.0f);
  EXPECT_EQ(bgcom2.bgpar(9), -2.0f);
  EXPECT_EQ(bgcom2.bgchi2, 0.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
  for (int i : {6, 7, 13, 14}) EXPECT_EQ(bgcom2.bgpar(i), 0.0f) << i;
}

TEST(BackgroundFit, EqualWeightingGivesEachRegionTheSameTotal) {
  // Regions of 10 and 30 channels of 16 counts around a peak region, a level (order 0)
  // fitted over both sides: mean variance 16, region totals 10/16 and 30/16, their mean
  // 1.25; a channel of the short region weighs 1/16 x 1.25 / 0.625 = 1/8, three times one
  // of the long region.
  std::vector<float> counts(50, 16.0f);
  for (int i = 10; i < 20; ++i) counts[static_cast<size_t>(i)] = 40.0f;
  window(0, counts, {10, 19, 0, 9, 20, 49}, 6, 3);
  for (int i = 1; i <= 14; ++i) bgcom2.bgpar(i) = kNaN();
  bgprms();
  EXPECT_EQ(wgtcom.wgtavg, 16.0f);
  EXPECT_EQ(wgtcom.wgtreg(2), 0.625f);
  EXPECT_EQ(wgtcom.wgtreg(3), 1.875f);
  EXPECT_EQ(wgtcom.wgtreg(1), 1.25f);
  EXPECT_EQ(cpwght(2, 0, 1), 0.125f);
  EXPECT_EQ(cpwght(2, 49, 1), 0.078125f / 1.875f);
  EXPECT_EQ(cpwght(2, 15, 1), 0.0f);  // the peak region is no background region
  EXPECT_EQ(bgcom2.bgpar(1), 16.0f);
  for (int i : {2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(bgcom2.bgpar(i), 0.0f) << i;
  EXPECT_EQ(bgcom2.bgchi2, 0.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
}

TEST(BackgroundFit, NoWeightingFitsPlainMeanButJudgesByCounts) {
  // Weighting "none": the left level is the plain mean 16 (count weights would give the
  // harmonic mean 12); its chi-squared still weighs each residual by 1 / v.
  window(0, {8, 24, 8, 24, 90, 16, 16, 16, 16}, {4, 4, 0, 3, 5, 8}, 2, 1);
  bgprms();
  EXPECT_EQ(wgtcom.wgtavg, 16.0f);
  EXPECT_EQ(bgcom2.bgpar(1), 16.0f);
  EXPECT_EQ(bgcom2.bgchi2, (((8.0f + 64.0f / 24.0f) + 8.0f) + 64.0f / 24.0f) / 3.0f);
  EXPECT_EQ(bgcom2.bgpar(8), 16.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
}

TEST(BackgroundFit, WindowEndingAtTheLastChannel) {
  // Channels 2147483632..2147483647: every loop over the window or the peak region must
  // end at the last channel a 32-bit number holds. At these channels a single-precision
  // abscissa cannot tell the channels apart, so only levels are fitted (count weights,
  // 4 counts in every background channel).
  const int32_t lo = 2147483632;
  // A level over both sides under a peak region that ends at the last channel.
  std::vector<float> counts(16, 4.0f);
  counts[13] = 12.0f;
  counts[14] = 8.0f;
  window(lo, counts, {lo + 12, lo + 15, lo, lo + 3, lo + 4, lo + 7}, 6, 2);
  bgprms();
  EXPECT_EQ(bgcom2.bgpar(1), 4.0f);
  EXPECT_EQ(bgcom2.bgchi2, 0.0f);
  float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 12.0f);
  // The step, with its right region ending at the last channel.
  counts.assign(16, 4.0f);
  counts[9] = 12.0f;
  counts[10] = 8.0f;
  window(lo, counts, {lo + 8, lo + 11, lo, lo + 3, lo + 12, lo + 15}, 4, 2);
  bgprms();
  EXPECT_EQ(bgcom2.bgpar(1), 4.0f);
  EXPECT_EQ(bgcom2.bgpar(8), 4.0f);
  EXPECT_EQ(bgfunc(2147483647), 4.0f);
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 12.0f);
}

}  // namespace
}  // namespace specfit
