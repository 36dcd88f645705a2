// Compact texts of the summary table.
#include <string>

#include <gtest/gtest.h>

#include "specfit/routines.h"

namespace specfit {
namespace {

// Width of every field passed to the formatters; text_of checks that each position past the
// returned length was blanked.
constexpr int kField = 30;

// Returns the produced text and checks that the rest of the field is blank.
std::string text_of(int32_t n, const char* field) {
  for (int i = n; i < kField; ++i) EXPECT_EQ(field[i], ' ') << "position " << i;
  return std::string(field, static_cast<size_t>(n));
}

// Values round to d decimals (99.996 becomes 100.00), negatives that round to zero lose their sign
// (-0.004 gives 0.00), and values too wide give twelve asterisks, as 1e10 with 2 decimals and 1e9
// with 3 do.
TEST(Conv, Values) {
  struct Case {
    float v;
    int32_t d;
    const char* want;
  } cases[] = {{1234.5678f, 2, "1234.57"}, {0.5f, 2, "0.50"},         {-12.3f, 2, "-12.30"},
               {-0.004f, 2, "0.00"},       {661.6571f, 3, "661.657"}, {1.0e10f, 2, "************"},
               {0.0f, 2, "0.00"},          {-0.0f, 3, "0.000"},       {99.996f, 2, "100.00"},
               {1.0e9f, 3, "************"}};
  for (const Case& c : cases) {
    char field[kField];
    // The 'x' fill makes any position the formatter did not write visible to text_of.
    std::fill(field, field + kField, 'x');
    const int32_t n = conv(c.v, c.d, field, kField);
    EXPECT_EQ(text_of(n, field), c.want) << c.v;
  }
}

TEST(Conv, PairsAndIntegers) {
  char field[kField];
  std::fill(field, field + kField, 'x');
  EXPECT_EQ(text_of(conv2(1234.5678f, 2, 0.1234f, 2, field, kField), field), "1234.57 (0.12)");
  EXPECT_EQ(text_of(conv2(98765.4f, 2, 321.06f, 2, field, kField), field), "98765.40 (321.06)");
  EXPECT_EQ(text_of(conv2(1.0e10f, 2, 0.5f, 2, field, kField), field), "************ (0.50)");
  EXPECT_EQ(text_of(iconv(0, field, kField), field), "0");
  // The minimum int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int.
  EXPECT_EQ(text_of(iconv(-2147483647 - 1, field, kField), field), "-2147483648");
  EXPECT_EQ(text_of(convpair(100, 250, field, kField), field), "[100,250]");
  EXPECT_EQ(text_of(convpair(-5, 7, field, kField), field), "[-5,7]");
  EXPECT_EQ(text_of(convpair(0, 0, field, kField), field), "[0,0]");
}

}  // namespace
}  // namespace specfit
