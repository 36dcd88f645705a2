// Axis ticks: 1-2-5 steps, their labels, and decades on a logarithmic axis.
#include "specplot/ticks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace specplot;

// Collects the labels in tick order, so each expectation compares the whole list of labels at
// once.
std::vector<std::string> labels(const std::vector<Tick>& ticks) {
  std::vector<std::string> out;
  for (const Tick& t : ticks) out.push_back(t.label);
  return out;
}

TEST(SpecplotTicks, StepIsOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    double span;
    int target;
    double step;
  };
  const Case cases[] = {{100, 10, 10}, {101, 10, 20}, {130, 8, 20}, {13000, 8, 2000},
                        {3.3, 6, 1},   {0.7, 8, 0.1}, {41, 8, 10},  {1e6, 5, 200000}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(nice_step(c.span, c.target), c.step) << c.span;
}

TEST(SpecplotTicks, LinearTicksLieInsideTheRange) {
  // A span of 141 over 8 ticks is 17.6 a tick, so the step is 20: the first multiple above 949.5
  // is 960 and the last below 1090.5 is 1080.
  EXPECT_EQ(labels(linear_ticks(949.5, 1090.5, 8)),
            (std::vector<std::string>{"960", "980", "1000", "1020", "1040", "1060", "1080"}));
  EXPECT_EQ(labels(linear_ticks(-3.2, 1.0, 5)),
            (std::vector<std::string>{"-3", "-2", "-1", "0", "1"}));
  // Labels carry the decimals of the step, so with a step of 0.1 the tick at zero reads "0.0".
  EXPECT_EQ(labels(linear_ticks(0.0, 0.35, 4)),
            (std::vector<std::string>{"0.0", "0.1", "0.2", "0.3"}));
  EXPECT_EQ(labels(linear_ticks(0.0, 3.0e6, 3)),
            (std::vector<std::string>{"0", "1e+06", "2e+06", "3e+06"}));
  EXPECT_TRUE(linear_ticks(5.0, 5.0, 4).empty());
  // Whole units: a three-channel window ticks each channel, a counts range below 1.12
  // ticks 0 and 1 only.
  EXPECT_EQ(labels(linear_ticks(4.5, 7.5, 8, 1.0)), (std::vector<std::string>{"5", "6", "7"}));
  // A span of 1.12 over 8 is 0.14, which would be a step of 0.2; the whole-unit minimum raises it
  // to 1.
  EXPECT_EQ(labels(linear_ticks(0.0, 1.12, 8, 1.0)), (std::vector<std::string>{"0", "1"}));
  // A step of 20 is already above the unit minimum, so the ticks match those without it.
  EXPECT_EQ(labels(linear_ticks(949.5, 1090.5, 8, 1.0)),
            (std::vector<std::string>{"960", "980", "1000", "1020", "1040", "1060", "1080"}));
}

TEST(SpecplotTicks, LogTicksAreDecadesWithTwoAndFiveOnShortRanges) {
  // A range of under three decades adds the 2 and 5 ticks, while the five-decade range below keeps
  // to powers of ten.
  EXPECT_EQ(labels(log_ticks(0.5, 300.0)),
            (std::vector<std::string>{"0.5", "1", "2", "5", "10", "20", "50", "100", "200"}));
  EXPECT_EQ(labels(log_ticks(0.5, 80000.0)),
            (std::vector<std::string>{"1", "10", "100", "1000", "10000"}));
  EXPECT_EQ(labels(log_ticks(0.05, 0.3)), (std::vector<std::string>{"0.05", "0.1", "0.2"}));
  // A low end of zero has no logarithm, so no ticks come back.
  EXPECT_TRUE(log_ticks(0.0, 10.0).empty());
}

}  // namespace
