// The background model on hand-made windows.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "specfit/routines.h"
#include "specfit/state.h"
#include "window_fixture.h"

namespace specfit {
namespace {

using fixture::window;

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
  } cases[] = {{2.5f, 3},
               {-2.5f, -3},
               {2.4f, 2},
               {-0.5f, -1},
               {0.49999997f, 1}};  // 0.49999997 + 0.5 rounds to 1 before the truncation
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

TEST(Background, SlopedStepUsesRightLineAfterEachChannel) {
  // Ten channels: x = ch - 5. Right line 10 + 2x (6, 8, 10, 12 over the peak region 3..6),
  // left level 20; the peak's counts above the right line are 8, 16, 8, 0, so D = 32 and
  // R is 24, 8, 0, 0. Taking the right line at x(ch) instead of x(ch + 1) would give 27.
  window(0, {20, 20, 20, 14, 24, 18, 12, 14, 16, 18}, {3, 6, 0, 1, 8, 9}, 5);
  ASSERT_EQ(nrmfac.xscale, 1.0f);
  bgcom2.bgpar(1) = 20.0f;
  bgcom2.bgpar(8) = 10.0f;
  bgcom2.bgpar(9) = 2.0f;
  struct Case {
    int32_t ch;
    float want;
  } cases[] = {{3, 18.0f}, {4, 14.0f}, {5, 12.0f}, {6, 12.0f}, {2, 20.0f}, {7, 14.0f}};
  for (const Case& c : cases) EXPECT_EQ(bgfunc(c.ch), c.want) << c.ch;
  EXPECT_EQ(chnmk2.ybglo, 20.0f);
  EXPECT_EQ(chnmk2.ybghi, 12.0f);
}

TEST(Background, ExponentialAndItsReportedLineValues) {
  // Window 0..9, x = ch (xscale 1): A e^(k x) with k = 0 is A everywhere; Y1 and Y2 read
  // elements 1, 2, 8 and 9 as line coefficients whatever the type: A + k x(L), 0 + 0 x(U).
  window(0, std::vector<float>(10, 1.0f), {3, 6, 0, 1, 8, 9}, 7);
  ASSERT_EQ(nrmfac.xscale, 1.0f);
  bgcom2.bgpar(1) = 3.0f;
  for (int32_t ch : {0, 4, 9}) EXPECT_EQ(bgfunc(ch), 3.0f) << ch;
  bgcom2.bgpar(2) = 0.5f;
  EXPECT_EQ(bgfunc(0), 3.0f);
  EXPECT_EQ(bgfunc(2), 3.0f * static_cast<float>(std::exp(1.0)));
  EXPECT_EQ(chnmk2.ybglo, 4.5f);
  EXPECT_EQ(chnmk2.ybghi, 0.0f);
}

}  // namespace
}  // namespace specfit
