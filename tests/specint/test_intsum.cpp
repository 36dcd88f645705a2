// The integration arithmetic as a pure function of the counts, checked bit for bit.
#include "specint/intsum.h"

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Raw bit patterns let every result be compared exactly, with no tolerance.
uint64_t dbits(double v) { return std::bit_cast<uint64_t>(v); }
uint32_t fbits(float v) { return std::bit_cast<uint32_t>(v); }

// Counts run from channel l1 upward; the test derives the last channel from the count length. Sums
// and the centroid and width are doubles, the three errors are floats.
struct Case {
  const char* what;
  std::vector<int32_t> counts;
  int32_t l1;
  // Expected bit patterns, from an independent step-by-step evaluation.
  uint64_t total, background, net, centroid, width;
  uint32_t cenerr, areaerr, widtherr;
  bool widthok, incompat;
};

// A negative net area and an empty range set incompat, clear widthok and expect zero width and
// errors. For an empty range the centroid is the truncated midpoint of the limits: 7 and 10 sum to
// 17 and give 8, while -5 and -2 sum to -7 and give -3. The last case puts 2147483647 in both end
// channels to check that the sums do not overflow.
const Case kCases[] = {
    {"peak on a flat background",
     {10, 20, 50, 20, 10},
     100,
     0x405B800000000000u,
     0x4049000000000000u,
     0x404E000000000000u,
     0x4059800000000000u,
     0x3FF5B557AFC1B63Cu,
     0x3E7D23BBu,
     0x414A62C2u,
     0x3F4F8397u,
     true,
     false},
    {"net area negative: centroid of the total",
     {50, 10, 10, 10, 50},
     100,
     0x4060400000000000u,
     0x406F400000000000u,
     0x4060400000000000u,
     0x4059800000000000u,
     0,
     0,
     0,
     0,
     false,
     true},
    {"peak on a sloping background",
     {3, 7, 15, 40, 95, 160, 120, 60, 22, 9, 4},
     1030,
     0x4080B80000000000u,
     0x4043400000000000u,
     0x407F080000000000u,
     0x40902CB57E9502D6u,
     0x400A641D615B1D5Cu,
     0x3DAC3628u,
     0x41BF9538u,
     0x3E551E74u,
     true,
     false},
    {"empty range: midpoint of the limits",
     {0, 0, 0, 0},
     7,
     0,
     0,
     0,
     0x4020000000000000u,
     0,
     0,
     0,
     0,
     false,
     true},
    {"empty range below zero: midpoint truncated toward zero",
     {0, 0, 0, 0},
     -5,
     0,
     0,
     0,
     0xC008000000000000u,
     0,
     0,
     0,
     0,
     false,
     true},
    {"end channels at the 32-bit maximum: no integer overflow",
     {2147483647, 100, 2147483647},
     0,
     0x41F0000006200000u,
     0x41F7FFFFFFD00000u,
     0x41F0000006200000u,
     0x3FF0000000000000u,
     0,
     0,
     0,
     0,
     false,
     true},
};

TEST(Intsum, TableBitForBit) {
  for (const auto& c : kCases) {
    // The last channel is l1 plus the count less one; for example, 11 channels from 1030 end at
    // 1040.
    const int32_t l2 = c.l1 + static_cast<int32_t>(c.counts.size()) - 1;
    const specint::IntSums s = specint::intsum(c.counts, c.l1, l2);
    EXPECT_EQ(dbits(s.total), c.total) << c.what;
    EXPECT_EQ(dbits(s.background), c.background) << c.what;
    EXPECT_EQ(dbits(s.net), c.net) << c.what;
    EXPECT_EQ(dbits(s.centroid), c.centroid) << c.what;
    EXPECT_EQ(dbits(s.width), c.width) << c.what;
    EXPECT_EQ(fbits(s.cenerr), c.cenerr) << c.what;
    EXPECT_EQ(fbits(s.areaerr), c.areaerr) << c.what;
    EXPECT_EQ(fbits(s.widtherr), c.widtherr) << c.what;
    EXPECT_EQ(s.widthok, c.widthok) << c.what;
    EXPECT_EQ(s.incompat, c.incompat) << c.what;
  }
}

}  // namespace
