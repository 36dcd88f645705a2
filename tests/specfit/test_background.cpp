// The background model on hand-made windows, and the fits and centroid on top of it.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

float kNaN() { return std::numeric_limits<float>::quiet_NaN(); }

// Loads a window starting at channel lo with the given counts, the markers and the type.
void window(int32_t lo, const std::vector<float>& counts, const std::vector<int32_t>& marks,
            int32_t bgtype, int32_t wgttype = 2) {
  reset_state();
  bgcom1.bgtype = bgtype;
  bgcom1.wgttype = wgttype;
  bgcom1.ncoef = 1;
  chnmk2.winlo = lo;
  chnmk2.winhi = lo + static_cast<int32_t>(counts.size()) - 1;
  spdata.choff = -lo;
  for (size_t i = 0; i < counts.size(); ++i) spdata.counts(static_cast<int>(i) + 1) = counts[i];
  chnmk1.nmarks = static_cast<int32_t>(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) chnmk1.marks(static_cast<int>(i) + 1) = marks[i];
  chnmk2.pklo = marks[0];
  chnmk2.pkhi = marks[1];
  float total = 0.0f;
  for (int32_t c = chnmk2.pklo; c <= chnmk2.pkhi; ++c) total += spdata.counts(c - lo + 1);
  bgcom2.pktotal = total;
  cpnorm();
}

TEST(Background, NormalisedAbscissa) {
  window(1000, std::vector<float>(101, 1.0f), {1040, 1060, 1000, 1010, 1090, 1100}, 3);
  EXPECT_EQ(nrmfac.xscale, 10.0f / 101.0f);
  EXPECT_EQ(nrmfac.xorig, 1050.5f);
  bgcom1.bgtype = 6;
  cpnorm();
  EXPECT_EQ(nrmfac.xscale, 2.0f / 101.0f);
  bgcom1.bgtype = 2;
  cpnorm();
  EXPECT_EQ(nrmfac.xorig, 1000.0f);
}

TEST(Background, StepFollowsShareOfPeakCounts) {
  // Left level 10, right level 2, peak counts 12, 22, 4: D = 32.
  window(5, {10, 10, 10, 10, 10, 12, 22, 4, 2, 2, 2}, {10, 12, 5, 9, 13, 15}, 4);
  bgcom2.bgpar(1) = 10.0f;
  bgcom2.bgpar(8) = 2.0f;
  EXPECT_EQ(bgfunc(10), 7.5f);
  EXPECT_EQ(bgfunc(11), 2.5f);
  EXPECT_EQ(bgfunc(12), 2.0f);
  EXPECT_EQ(bgfunc(9), 10.0f);
  EXPECT_EQ(bgfunc(13), 2.0f);
  EXPECT_EQ(chnmk2.ybglo, 10.0f);
  EXPECT_EQ(chnmk2.ybghi, 2.0f);
}

TEST(Background, StepWithZeroDenominatorStandsAtRightLine) {
  window(5, {10, 10, 10, 10, 10, 2, 2, 2, 2, 2, 2}, {10, 12, 5, 9, 13, 15}, 4);
  bgcom2.bgpar(1) = 10.0f;
  bgcom2.bgpar(8) = 2.0f;
  for (int32_t c = 10; c <= 12; ++c) EXPECT_EQ(bgfunc(c), 2.0f) << c;
}

TEST(Background, StraightJoinEndsAndOneChannelRegion) {
  window(0, std::vector<float>(10, 5.0f), {4, 6, 0, 2, 8, 9}, 3);  // x(4) = -1, x(6) = 1
  bgcom2.bgpar(1) = 3.0f;
  bgcom2.bgpar(2) = 0.5f;
  bgcom2.bgpar(8) = 7.0f;
  bgcom2.bgpar(9) = -0.25f;
  EXPECT_EQ(bgfunc(4), 2.5f);
  EXPECT_EQ(bgfunc(6), 6.75f);
  EXPECT_EQ(bgfunc(5), 4.625f);
  window(0, std::vector<float>(11, 5.0f), {5, 5, 0, 2, 8, 10}, 2);
  bgcom2.bgpar(1) = 3.0f;
  bgcom2.bgpar(8) = 7.0f;
  EXPECT_EQ(bgfunc(5), 3.0f);
}

TEST(Background, RoundingRegionsAndVariance) {
  window(0, {0, -5, 3, 1, 1, 1}, {2, 3, 0, 1, 4, 5}, 6);
  struct Case {
    float c0;
    int32_t want;
  } cases[] = {{2.5f, 3}, {-2.5f, -3}, {2.4f, 2}, {-0.5f, -1}, {0.49999997f, 1}};  // 0.49999997 + 0.5 rounds to 1 before the truncation
  for (const Case& c : cases) {
    bgcom2.bgpar(1) = c.c0;
    EXPECT_EQ(ibgfun(0), c.want) << c.c0;
    EXPECT_EQ(bgfunc(3), c.c0);  // degree 0: c0 everywhere
  }
  EXPECT_EQ(errval(0), 1.0f);
  EXPECT_EQ(errval(1), 5.0f);
  EXPECT_EQ(ibgdef(1), 1);
  EXPECT_EQ(ibgdef(4), 1);
  EXPECT_EQ(ibgdef(2), 0);
  chnmk1.nmarks = 2;
  EXPECT_EQ(ibgdef(1), 0);
}

TEST(Background, NoneLeavesLineValuesAlone) {
  window(0, {1, 2, 3}, {0, 2}, 1);
  chnmk2.ybglo = 4.0f;
  EXPECT_EQ(bgfunc(1), 0.0f);
  EXPECT_EQ(chnmk2.ybglo, 4.0f);
}

TEST(BackgroundFit, FlatLineCountWeights) {
  // Two left background channels of 100 and 400 counts; three right ones.
  window(0, {100, 400, 50, 60, 50, 9, 9, 9}, {2, 4, 0, 1, 5, 7}, 2, 2);
  bgprms();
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
  bgprms();
  EXPECT_NE(bgcom2.bgpar(1), 0.0f);  // pass 1 stays
  EXPECT_EQ(bgcom2.bgpar(8), 0.0f);
  EXPECT_EQ(bgcom2.bgchi2u, 0.0f);
  // Exponential on empty background channels: every weight is 0, the solver refuses.
  window(0, {0, 0, 0, 5, 9, 5, 0, 0, 0}, {3, 5, 0, 2, 6, 8}, 7, 2);
  bgprms();
  for (int i = 1; i <= 14; ++i) EXPECT_EQ(bgcom2.bgpar(i), 0.0f) << i;
}

TEST(Centroid, NoBackgroundThreeChannels) {
  window(100, {0, 0, 0, 0, 1, 2, 1, 0, 0, 0}, {104, 106}, 1);
  float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 4.0f);
  EXPECT_EQ(ae, 2.0f);
  EXPECT_EQ(c, 105.0f);
  EXPECT_EQ(ce, std::sqrt(0.125f));
}

TEST(Centroid, FlatLineWithBackgroundErrors) {
  window(100, {10, 10, 10, 10, 20, 30, 20, 10, 10, 10}, {104, 106, 100, 103, 107, 109}, 2);
  bgcom2.bgpar(1) = 10.0f;
  bgcom2.bgpar(3) = 1.0f;
  bgcom2.bgpar(8) = 10.0f;
  bgcom2.bgpar(10) = 1.0f;
  bgcom2.bgchi2 = 0.5f;
  bgcom2.bgchi2u = 1.0f;
  float bae = kNaN(), bce = kNaN();
  bgeror(40.0f, 5.0f, bae, bce);
  EXPECT_EQ(bae, 4.5f);
  EXPECT_EQ(work.bvec(1), -1.5f);
  EXPECT_EQ(work.bvec(2), -1.5f);
  float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 40.0f);
  EXPECT_EQ(ae, std::sqrt(74.5f));
  EXPECT_EQ(c, 105.0f);
  EXPECT_EQ(ce, std::sqrt(40.0f / 1600.0f + 2.0f / 1600.0f));
}

TEST(Centroid, PolynomialOrderZeroAndZeroArea) {
  window(100, {10, 10, 10, 10, 20, 30, 20, 10, 10, 10}, {104, 106, 100, 103, 107, 109}, 6);
  bgcom2.bgpar(1) = 10.0f;
  bgcom2.bgpar(5) = 2.0f;
  bgcom2.bgchi2 = 3.0f;
  float bae = kNaN(), bce = kNaN();
  bgeror(40.0f, 0.0f, bae, bce);
  EXPECT_EQ(bae, 9.0f * 4.0f * 3.0f);  // Np^2 s1^2 f
  // A background equal to the counts: zero area, results as accumulated.
  window(100, std::vector<float>(10, 10.0f), {104, 106, 100, 103, 107, 109}, 6);
  bgcom2.bgpar(1) = 10.0f;
  float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(ce, 0.0f);
  EXPECT_EQ(ae, 30.0f);
  EXPECT_EQ(c, 0.0f);
}

}  // namespace
}  // namespace specfit
