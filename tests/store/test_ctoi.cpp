// ctoi: optional blanks, an optional sign, decimal digits, optional blanks; anything else
// or a value outside 32 bits is a nonzero status and leaves the value unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/client.h"

namespace {

// Every case starts the value here, so a refused text is seen to leave it exactly as it was, not
// merely to give a nonzero status.
constexpr int32_t kUntouched = 777;

TEST(Ctoi, AcceptsSignedDecimalBetweenBlanks) {
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  42  ", 42},
      {"\t-7\t", -7},
      {"+19", 19},
      {"-0", 0},
      {"000123", 123},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000002147483647", INT32_MAX},
  };
  for (const Case& c : cases) {
    int32_t value = kUntouched;
    // The status starts nonzero so that a call which never sets it cannot pass the zero check.
    int32_t status = -1;
    store::ctoi(c.text, 1, value, status);
    EXPECT_EQ(status, 0) << '"' << c.text << '"';
    EXPECT_EQ(value, c.want) << '"' << c.text << '"';
  }
}

TEST(Ctoi, RefusesEverythingElse) {
  const char* cases[] = {
      "",       "   ", "-",    "+",   "- 5", "5 5",        "12x",         "x12",
      "1.5",    "1e3", "0x10", "--5", "+-5", "2147483648", "-2147483649", "99999999999999999999999",
      "-limit", "١٢",  "5\n",
  };
  for (const char* text : cases) {
    int32_t value = kUntouched;
    // The status starts at 0, so only a nonzero status written by ctoi passes.
    int32_t status = 0;
    store::ctoi(text, 1, value, status);
    EXPECT_NE(status, 0) << '"' << text << '"';
    EXPECT_EQ(value, kUntouched) << '"' << text << '"';
  }
}

TEST(Ctoi, StartsAtTheGivenPosition) {
  int32_t value = kUntouched;
  int32_t status = -1;
  // The position counts from 1. Position 3 of "ab 12" is the blank before 12, which is skipped;
  // from position 1 the letters make the whole text refused.
  store::ctoi("ab 12", 3, value, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(value, 12);
  value = kUntouched;
  store::ctoi("ab 12", 1, value, status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(value, kUntouched);
}

}  // namespace
