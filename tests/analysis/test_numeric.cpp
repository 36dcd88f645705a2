#include "analysis/numeric.h"

#include <gtest/gtest.h>

namespace {

TEST(Numeric, InvertsSymmetricPositiveDefinite) {
  analysis::Matrix a(2), inv;
  a(0, 0) = 4;
  a(0, 1) = 2;
  a(1, 0) = 2;
  a(1, 1) = 3;
  ASSERT_TRUE(analysis::invert_spd(a, inv));
  // The inverse of [[4,2],[2,3]] is [[3,-2],[-2,4]] / 8; the factorisation's square roots
  // leave a rounding of a few units in the last place.
  EXPECT_NEAR(inv(0, 0), 0.375, 1e-15);
  EXPECT_NEAR(inv(0, 1), -0.25, 1e-15);
  EXPECT_NEAR(inv(1, 0), -0.25, 1e-15);
  EXPECT_NEAR(inv(1, 1), 0.5, 1e-15);
}

TEST(Numeric, RefusesIndefinite) {
  analysis::Matrix a(2), inv;
  a(0, 0) = 1;
  a(0, 1) = 2;
  a(1, 0) = 2;
  a(1, 1) = 1;
  EXPECT_FALSE(analysis::invert_spd(a, inv));
}

}  // namespace
