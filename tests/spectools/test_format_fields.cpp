// The single-field renderers: I and F fields and the real text of a list write, each
// checked to the character against the rules and examples of the formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "spectools/format.h"

namespace {

using spectools::list_real;
using spectools::render_f;
using spectools::render_i;

TEST(IField, RightJustifiedOrStars) {
  struct Case {
    int32_t v;
    int w;
    const char* want;
  } cases[] = {
      {0, 4, "   0"},
      {-12, 3, "-12"},
      {-123, 3, "***"},
      {7, 1, "7"},
      {10, 1, "*"},
      {-1, 1, "*"},
      {5, 3, "  5"},
      {1180, 4, "1180"},
      {INT32_MAX, 10, "2147483647"},
      {INT32_MIN, 11, "-2147483648"},
      {INT32_MIN, 10, "**********"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_i(c.v, c.w), c.want) << c.v << " in I" << c.w;
}

struct FCase {
  double v;
  int w, d;
  const char* want;
};

TEST(FField, SignLeadingZeroAndStars) {
  const FCase cases[] = {
      {0.5, 5, 2, " 0.50"},        {0.5, 4, 2, "0.50"},          {-0.5, 5, 2, "-0.50"},
      {-0.5, 4, 2, "-.50"},        {0.5, 3, 2, ".50"},           {0.5, 6, 2, "  0.50"},
      {-0.1234, 6, 4, "-.1234"},   {-0.0, 6, 2, "  0.00"},       {-0.004, 6, 2, "  0.00"},
      {-0.001, 7, 2, "   0.00"},   {-0.05, 3, 1, "-.1"},  // rounds away from zero first, then loses
                                                          // its leading zero
      {3.0, 4, 0, "  3."},         {12345.67, 7, 2, "*******"},  {12.345, 6, 4, "******"},
      {0.996, 4, 2, "1.00"},       {0.996, 3, 2, "***"},  // one too wide, but the text does not
                                                          // begin with 0
      {-1.5, 4, 2, "****"},        {1e300, 10, 2, "**********"}, {1.0, 2, 2, "**"},
      {150.25, 9, 2, "   150.25"},
  };
  for (const FCase& c : cases) {
    EXPECT_EQ(render_f(c.v, c.w, c.d), c.want) << c.v << " in F" << c.w << "." << c.d;
  }
}

// Rounding starts from the exact binary value of the item, and a value exactly halfway
// between two results goes to the even last digit.
TEST(FField, RoundsTheExactStoredValueTiesToEven) {
  const FCase doubles[] = {
      {0.125, 5, 2, " 0.12"},  // exact half: to even
      {0.375, 5, 2, " 0.38"},  // exact half: to even
      {0.625, 4, 2, "0.62"},
      {2.5, 2, 0, "2."},
      {3.5, 2, 0, "4."},
      {-2.5, 3, 0, "-2."},
      {9.995, 5, 2, " 9.99"},  // stored as 9.99499999999999921840...
      {1.005, 4, 2, "1.00"},   // stored just below the half
      {0.1, 25, 22, " 0.1000000000000000055511"},
      {1.0, 30, 25, "   1.0000000000000000000000000"},
  };
  for (const FCase& c : doubles) {
    EXPECT_EQ(render_f(c.v, c.w, c.d), c.want) << c.v << " in F" << c.w << "." << c.d;
  }
  struct SCase {
    float v;
    int w, d;
    const char* want;
  } singles[] = {
      {123.45f, 7, 1, "  123.4"},  // stored as 123.4499969...
      {2.345f, 6, 2, "  2.35"},    // stored as 2.3450000286...
      {0.125f, 5, 2, " 0.12"},
      {0.1f, 12, 10, "0.1000000015"},  // the single's own digits, not 0.1's
      {1201.37f, 7, 2, "1201.37"},
      {205.3f, 12, 2, "      205.30"},
      {1173.228f, 10, 4, " 1173.2280"},
      {-0.0f, 6, 2, "  0.00"},
      {16777217.0f, 10, 1, "16777216.0"},
  };
  for (const SCase& c : singles) {
    EXPECT_EQ(render_f(static_cast<double>(c.v), c.w, c.d), c.want)
        << c.v << " in F" << c.w << "." << c.d;
  }
}

TEST(FField, InfinitiesAndNotANumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FCase cases[] = {
      {nan, 5, 2, "  nan"}, {-nan, 5, 2, "  nan"},  // whatever its sign bit
      {inf, 5, 2, "  inf"}, {-inf, 5, 2, " -inf"}, {-inf, 4, 1, "-inf"},
      {-inf, 3, 1, "***"},  {nan, 2, 0, "**"},
  };
  for (const FCase& c : cases) {
    EXPECT_EQ(render_f(c.v, c.w, c.d), c.want) << c.v << " in F" << c.w << "." << c.d;
  }
}

TEST(ListReal, NineSignificantDigitsWithAPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "  1.5"},
      {-2.25, " -2.25"},
      {static_cast<double>(0.1f), "  0.100000001"},
      {static_cast<double>(123456789.0f), "  123456792."},
      {static_cast<double>(0.0001f), "  9.99999975E-05"},
      {0.0001, "  0.0001"},
      {1e-5, "  1.E-05"},
      {0.0, "  0."},
      {-0.0, "  0."},
      {100.0, "  100."},
      {-100.0, " -100."},
      {1e10, "  1.E+10"},
      {123456789.0, "  123456789."},
      {1234567890.0, "  1.23456789E+09"},
      {1e100, "  1.E+100"},
      {-1.25e-300, " -1.25E-300"},
      {inf, "  INF"},
      {-inf, " -INF"},
      {nan, "  NAN"},
      {-nan, "  NAN"},
  };
  for (const Case& c : cases) EXPECT_EQ(list_real(c.v), c.want) << c.v;
}

}  // namespace
