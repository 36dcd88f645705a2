// The symmetric solver on small systems whose every step can be followed by hand.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

// Outputs are prefilled with NaN so any slot the solver leaves unwritten fails an equality check
// or shows up in isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// For the 1x1 system 2 x = 6 every mode tested must give the same results: x = 6 / 2 = 3, a[0] = 1
// / 2 and d[0] = sqrt(0.5).
TEST(Choleq, OrderOneEveryMode) {
  for (int32_t mode : {3, 4, 5}) {
    float a[1] = {2.0f}, b[1] = {6.0f}, x[1] = {kNaN}, d[1] = {kNaN};
    int32_t ierr = -1;
    choleq(1, 1, a, b, x, d, mode, ierr);
    EXPECT_EQ(ierr, 0) << mode;
    EXPECT_EQ(a[0], 0.5f);
    EXPECT_EQ(x[0], 3.0f);
    EXPECT_EQ(d[0], std::sqrt(0.5f));
    EXPECT_EQ(chol.cfac(1), 0.5f);
  }
}

TEST(Choleq, OrderTwoSolveAndInvert) {
  // Column-major, leading dimension 3; the lower triangle holds garbage that must not matter.
  float a[9] = {4.0f, 99.0f, kNaN, 2.0f, 3.0f, kNaN, kNaN, kNaN, kNaN};
  float b[2] = {2.0f, 1.0f}, x[2] = {kNaN, kNaN}, d[2] = {kNaN, kNaN};
  int32_t ierr = -1;
  choleq(2, 3, a, b, x, d, 4, ierr);
  EXPECT_EQ(ierr, 0);
  // With A = [[4,2],[2,3]] and b = (2,1), x = (0.5, 0): 4·0.5 + 2·0 = 2 and 2·0.5 + 3·0 = 1.
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_EQ(x[1], 0.0f);
  // The inverse is (1/8)[[3,-2],[-2,4]]; with leading dimension 3, row i column j sits at a[i +
  // 3j], so a[0], a[3] and a[4] hold 0.375, -0.25 and 0.5.
  EXPECT_EQ(a[0], 0.375f);
  EXPECT_EQ(a[3], -0.25f);
  EXPECT_EQ(a[4], 0.5f);
  EXPECT_EQ(d[0], std::sqrt(0.375f));
  EXPECT_EQ(d[1], std::sqrt(0.5f));
  // The lower slot gets the off-diagonal inverse element divided by the two d values, about -0.577
  // here.
  EXPECT_EQ(a[1], -0.25f / (std::sqrt(0.5f) * std::sqrt(0.375f)));
  EXPECT_EQ(chol.cfac(1), 8.0f);  // determinant: pivots 4 and 2
}

TEST(Choleq, ModeThreeKeepsUpperTriangleAndWritesFactor) {
  float a[4] = {4.0f, kNaN, 2.0f, 3.0f};
  float b[2] = {2.0f, 1.0f}, x[2] = {kNaN, kNaN}, d[2] = {kNaN, kNaN};
  int32_t ierr = -1;
  choleq(2, 2, a, b, x, d, 3, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(a[0], 4.0f);
  EXPECT_EQ(a[2], 2.0f);
  EXPECT_EQ(a[3], 3.0f);
  EXPECT_EQ(a[1], 1.0f);  // factor l(2,1) = 2 / 2
  // d holds reciprocals of the factor's diagonal: l(1,1) = sqrt(4) = 2 and l(2,2) = sqrt(3 - 1·1)
  // = sqrt(2).
  EXPECT_EQ(d[0], 0.5f);
  EXPECT_EQ(d[1], 1.0f / std::sqrt(2.0f));
  EXPECT_EQ(b[0], 2.0f);  // b is kept when nothing is inverted
}

TEST(Choleq, ModeFiveInvertsOnlyAndLeavesX) {
  float a[4] = {4.0f, 0.0f, 2.0f, 3.0f};
  float b[2] = {kNaN, kNaN}, x[2] = {kNaN, kNaN}, d[2] = {kNaN, kNaN};
  int32_t ierr = -1;
  choleq(2, 2, a, b, x, d, 5, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[1]));
  EXPECT_EQ(a[0], 0.375f);
  EXPECT_EQ(a[2], -0.25f);
  EXPECT_EQ(a[3], 0.5f);
}

// The first pivot is 1 and the second 1 - 1·1 = 0, so ierr names pivot 2 and x is left unwritten.
TEST(Choleq, SingularMatrixRejectsSecondPivot) {
  float a[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  float b[2] = {1.0f, 1.0f}, x[2] = {kNaN, kNaN}, d[2] = {kNaN, kNaN};
  int32_t ierr = -1;
  choleq(2, 2, a, b, x, d, 4, ierr);
  EXPECT_EQ(ierr, 2);
  EXPECT_EQ(chol.cfac(2), 0.0f);
  EXPECT_TRUE(std::isnan(x[0]));
}

TEST(Choleq, NaNPivotIsNotRejected) {
  float a[4] = {kNaN, 0.0f, 1.0f, 1.0f};
  float b[2] = {1.0f, 1.0f}, x[2] = {0, 0}, d[2] = {0, 0};
  int32_t ierr = -1;
  choleq(2, 2, a, b, x, d, 3, ierr);
  EXPECT_EQ(ierr, 0);
}

}  // namespace
}  // namespace specfit
