// Net area, centroid and their errors on hand-made windows.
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
  testing::internal::CaptureStderr();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "***WARNING: Zero Area: Unable to calculate CP, CPERR, & ARERR properly.\n"
            "***WARNING: Squared Centroid, and Area Errors\n");
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(ce, 0.0f);
  EXPECT_EQ(ae, 30.0f);
  EXPECT_EQ(c, 0.0f);
}

TEST(Centroid, StepCountingPartWhenNothingLiesRightOfEachChannel) {
  // Right line 10; the peak region's counts above it all sit in its first channel, so
  // T = 0 after every channel, P = 1 and the counting part of bae is the plain sum of v.
  window(100, {10, 10, 10, 10, 30, 10, 10, 10, 10, 10}, {104, 106, 100, 103, 107, 109}, 4);
  bgcom2.bgpar(1) = 10.0f;
  bgcom2.bgpar(8) = 10.0f;
  EXPECT_EQ(bgfunc(104), 10.0f);
  float bae = kNaN(), bce = kNaN();
  bgeror(20.0f, 4.0f, bae, bce);
  EXPECT_EQ(bae, 50.0f);
  float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
  cpcalc(c, ce, a, ae);
  EXPECT_EQ(a, 20.0f);
  EXPECT_EQ(ae, std::sqrt(50.0f));
  EXPECT_EQ(c, 104.0f);
}

TEST(Centroid, WarningsLeaveSquaredErrorsAndNegativeAreaRunsAsWritten) {
  // Window 0..9 with x = ch - 5 for the sloped lines; background 10 on both lines. A
  // left-line correlation of -20 with unit errors makes var(yL) at xL = 1 equal to -38,
  // which drives the squared errors below 0 (values chosen so every step is exact).
  struct Case {
    int32_t bgtype;
    std::vector<float> counts;
    std::vector<int32_t> marks;
    const char* message;
    float cent, centerr, area, areaerr;
  } cases[] = {
      // One channel: c = xL, so bce = 0; areaerr = 11 - 38.
      {3,
       {10, 10, 10, 10, 10, 10, 11, 10, 10, 10},
       {6, 6, 0, 4, 8, 9},
       "***WARNING: Squared Area Error\n",
       6.0f,
       0.0f,
       1.0f,
       -27.0f},
      // Two channels, net 1 and 3: c = 1.75, centerr = 7/16 + 0.75^2 (-38) / 16; areaerr
      // keeps the counting sum 24 without bae.
      {3,
       {10, 10, 10, 10, 10, 10, 11, 13, 10, 10},
       {6, 7, 0, 4, 8, 9},
       "***WARNING: Squared Centroid and Area Errors\n",
       6.75f,
       -0.8984375f,
       4.0f,
       24.0f},
      // No background and negative counts: the same results as for the positive counts.
      {1, {0, 0, 0, 0, -1, -2, -1, 0, 0, 0}, {4, 6}, "", 5.0f, std::sqrt(0.125f), -4.0f, 2.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    window(0, k.counts, k.marks, k.bgtype);
    if (k.bgtype == 3) {
      ASSERT_EQ(nrmfac.xscale, 1.0f);
      bgcom2.bgpar(1) = 10.0f;
      bgcom2.bgpar(3) = 1.0f;
      bgcom2.bgpar(4) = 1.0f;
      bgcom2.bgpar(5) = -20.0f;
      bgcom2.bgpar(8) = 10.0f;
    }
    float c = kNaN(), ce = kNaN(), a = kNaN(), ae = kNaN();
    testing::internal::CaptureStderr();
    cpcalc(c, ce, a, ae);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
    EXPECT_EQ(c, k.cent);
    EXPECT_EQ(ce, k.centerr);
    EXPECT_EQ(a, k.area);
    EXPECT_EQ(ae, k.areaerr);
  }
}

TEST(Centroid, SlopedStepBackgroundErrorTerms) {
  // x = ch - 5; peak region 3..6 (x = -2..1); left level 20 with error 1; right line
  // 10 + 2x with errors 1 and 0.5 and correlation 0.5. Counts above the right line 8, 16,
  // 8, 0 (T = 32), so with area 32 and c = 0 every term is a short binary fraction; the
  // sums below were worked out by hand from the step's derivatives.
  window(0, {20, 20, 20, 14, 24, 18, 12, 14, 16, 18}, {3, 6, 0, 1, 8, 9}, 5);
  ASSERT_EQ(nrmfac.xscale, 1.0f);
  bgcom2.bgpar(1) = 20.0f;
  bgcom2.bgpar(3) = 1.0f;
  bgcom2.bgpar(8) = 10.0f;
  bgcom2.bgpar(9) = 2.0f;
  bgcom2.bgpar(10) = 1.0f;
  bgcom2.bgpar(11) = 0.5f;
  bgcom2.bgpar(12) = 0.5f;
  float bae = kNaN(), bce = kNaN();
  bgeror(32.0f, 0.0f, bae, bce);
  const float u[] = {-1.0f, -2.5f, -2.0f, 0.0f};
  const float w[] = {1.75f, 0.0f, -0.875f, 0.0f};
  for (int j = 1; j <= 4; ++j) {
    EXPECT_EQ(work.bvec(j), u[j - 1]) << j;
    EXPECT_EQ(work.xsol(j), w[j - 1]) << j;
  }
  EXPECT_EQ(work.amat(1, 1), 1.0f);
  EXPECT_EQ(work.amat(2, 2), 1.0f);
  EXPECT_EQ(work.amat(3, 3), 0.25f);
  EXPECT_EQ(work.amat(2, 3), 0.5f);
  // Counting term 76.8359375 (P = 1.1875, 1.0625, 1, 1 on v = 14, 24, 18, 12), then
  // 1 + 6.25 + 2.5 + 1 from the covariances.
  EXPECT_EQ(bae, 87.5859375f);
  // Counting term 118.0625, then 3.0625 + 0.19140625, over area squared.
  EXPECT_EQ(bce, 121.31640625f / 1024.0f);
}

}  // namespace
}  // namespace specfit
