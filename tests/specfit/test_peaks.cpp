// The peak model: parameter layout for every shape option and peak type, peak values and
// their edge cases, and the sum over peaks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "specfit/layout.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

constexpr int32_t kUntouched = -7;

void setup(int32_t pktype, int32_t shapeopt, int32_t npeaks) {
  reset_state();
  bgcom1.pktype = pktype;
  bgcom1.shapeopt = shapeopt;
  bgcom1.npeaks = npeaks;
  index = Index{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  for (int k = 1; k <= kMaxPeaks; ++k) {
    shapes.shwid(k) = 100.0f + static_cast<float>(k);
    shapes.shsk1(k) = 200.0f + static_cast<float>(k);
    shapes.shsk2(k) = 300.0f + static_cast<float>(k);
  }
}

struct LayoutCase {
  int32_t pktype, shapeopt, npeaks, k;
  int32_t ixhgt, ixcen, ixwid, ixsk1, ixsk2;  // kUntouched: left as it was
};

class ParameterLayout : public testing::TestWithParam<LayoutCase> {};

// par(i) = i, so a returned value names its position; fixed shapes come from the record.
TEST_P(ParameterLayout, PositionsAndValues) {
  const LayoutCase& c = GetParam();
  setup(c.pktype, c.shapeopt, c.npeaks);
  float par[kMaxParams];
  for (int i = 0; i < kMaxParams; ++i) par[i] = static_cast<float>(i + 1);
  float h = NAN, cen = NAN, w = NAN, s = NAN, t = NAN;
  getprm(par, c.k, h, cen, w, s, t);
  EXPECT_EQ(index.ixhgt, c.ixhgt);
  EXPECT_EQ(index.ixcen, c.ixcen);
  EXPECT_EQ(index.ixwid, c.ixwid);
  EXPECT_EQ(index.ixsk1, c.ixsk1);
  EXPECT_EQ(index.ixsk2, c.ixsk2);
  EXPECT_EQ(h, static_cast<float>(c.ixhgt));
  EXPECT_EQ(cen, static_cast<float>(c.ixcen));
  const bool fixed = c.shapeopt >= 3;
  const bool skewed = c.pktype == 3;
  EXPECT_EQ(w, fixed ? 100.0f + static_cast<float>(c.k) : static_cast<float>(c.ixwid));
  EXPECT_EQ(s, !skewed ? 0.0f
               : fixed ? 200.0f + static_cast<float>(c.k)
                       : static_cast<float>(c.ixsk1));
  EXPECT_EQ(t, !skewed ? 0.0f
               : fixed ? 300.0f + static_cast<float>(c.k)
                       : static_cast<float>(c.ixsk2));
}

constexpr int32_t U = kUntouched;
INSTANTIATE_TEST_SUITE_P(
    EveryOption, ParameterLayout,
    testing::Values(
        // gauss, differen: W1..Wn then H, C pairs
        LayoutCase{2, 1, 3, 2, 6, 7, 2, U, U}, LayoutCase{2, 1, 13, 13, 38, 39, 13, U, U},
        // skewgaus, differen: (W, S, T) per peak
        LayoutCase{3, 1, 8, 1, 25, 26, 1, 2, 3}, LayoutCase{3, 1, 8, 8, 39, 40, 22, 23, 24},
        // same: one set; the skew positions are named for gauss too
        LayoutCase{2, 2, 3, 3, 6, 7, 1, 2, 3}, LayoutCase{3, 2, 18, 18, 38, 39, 1, 2, 3},
        LayoutCase{2, 2, 19, 19, 38, 39, 1, 2, 3},
        // keep and type: no shape block, shapes from the record
        LayoutCase{2, 3, 20, 20, 39, 40, U, U, U}, LayoutCase{3, 3, 6, 4, 7, 8, U, U, U},
        LayoutCase{3, 4, 2, 1, 1, 2, U, U, U}, LayoutCase{2, 4, 5, 5, 9, 10, U, U, U}));

// The parameter count of every shape option at the edges of the 40 places, and which
// peaks each parameter moves (the classic engine's derivative passes rely on it).
TEST(ParamLayout, CountAndPeaksOfEachParameter) {
  struct Case {
    int32_t pktype, shapeopt, npeaks, count;
    std::vector<std::pair<int32_t, int32_t>> moves;  // first, last of parameters 1..count
  } cases[] = {
      {2, 2, 3, 7, {{1, 3}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {3, 3}, {3, 3}}},
      {3,
       1,
       2,
       10,
       {{1, 1}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}}},
      {2, 1, 2, 6, {{1, 1}, {2, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}}},
      {3, 2, 2, 7, {{1, 2}, {1, 2}, {1, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}}},
      {3, 3, 2, 4, {{1, 1}, {1, 1}, {2, 2}, {2, 2}}},
      {2, 4, 1, 2, {{1, 1}, {1, 1}}},
      {3, 1, 8, 40, {}},
      {2, 1, 13, 39, {}},
      {3, 2, 18, 39, {}},
      {2, 2, 19, 39, {}},
      {3, 1, 9, 45, {}},
      {2, 3, 20, 40, {}},
  };
  for (const Case& c : cases) {
    setup(c.pktype, c.shapeopt, c.npeaks);
    const ParamLayout l = ParamLayout::current();
    EXPECT_EQ(l.count(), c.count) << c.pktype << " " << c.shapeopt << " " << c.npeaks;
    for (size_t j = 0; j < c.moves.size(); ++j) {
      int32_t first = -1, last = -1;
      l.peaks_of(static_cast<int32_t>(j + 1), first, last);
      EXPECT_EQ(first, c.moves[j].first) << "parameter " << j + 1;
      EXPECT_EQ(last, c.moves[j].second) << "parameter " << j + 1;
    }
  }
}

TEST(Functn, SumsEveryPeakInOrderAndIgnoresNpar) {
  setup(2, 2, 3);  // W, H1, C1, H2, C2, H3, C3
  const float par[7] = {8.0f, 100.0f, 5.0f, 50.0f, 7.0f, 25.0f, 9.0f};
  const float x[2] = {7.0f, 40.0f};
  float v[2] = {NAN, NAN};
  functn(2, x, v, 0, par);
  const float p1 = static_cast<float>(100.0 * std::exp(-0.5));
  const float p2 = 50.0f;
  const float p3 = static_cast<float>(25.0 * std::exp(-0.5));
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), std::bit_cast<uint32_t>(p1 + p2 + p3));
  // At point 40 every exponent is below -150.
  EXPECT_EQ(v[1], 0.0f);
}

struct ShapeCase {
  const char* name;
  float w, s, t, x;  // peak of height 1000 at point 10
  double expected;   // exact value of 1000 e^e, rounded to single
};

class Excalc : public testing::TestWithParam<ShapeCase> {};

TEST_P(Excalc, Value) {
  const ShapeCase& c = GetParam();
  setup(3, 2, 1);
  const float par[5] = {c.w, c.s, c.t, 1000.0f, 10.0f};
  float v = NAN;
  excalc(c.x, 1, par, v);
  EXPECT_EQ(std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(static_cast<float>(c.expected)))
      << c.name << " " << v;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Excalc,
    testing::Values(
        ShapeCase{"centroid", 8.0f, 0.5f, 0.1f, 10.0f, 1000.0},
        // d = 2: q = 8 + 1 + 0.4 = 9.4, e = -4 / 9.4 in single
        ShapeCase{"skewed low side", 8.0f, 0.5f, 0.1f, 8.0f,
                  1000.0 * std::exp(static_cast<double>(-4.0f / 9.4f))},
        // d = -2: q = 8 - 1 + 0.4 = 7.4
        ShapeCase{"skewed high side", 8.0f, 0.5f, 0.1f, 12.0f,
                  1000.0 * std::exp(static_cast<double>(-4.0f / 7.4f))},
        ShapeCase{"zero width", 0.0f, 0.0f, 0.0f, 10.5f, 0.0},
        ShapeCase{"negative width", -3.0f, 0.0f, 0.0f, 10.0f, 0.0},
        // q = 8 - 6 = 2 > 0 at d = 3 ... and q = 8 - 12 = -4 at d = 6 (x = 4 gives d = 6)
        ShapeCase{"q not positive", 8.0f, -2.0f, 0.0f, 4.0f, 0.0},
        // e = -150 exactly is still evaluated: d = 30, q = 6
        ShapeCase{"exponent -150", 6.0f, 0.0f, 0.0f, -20.0f, 1000.0 * std::exp(-150.0)},
        // e just below -150: 0
        ShapeCase{"exponent below -150", 5.99f, 0.0f, 0.0f, -20.0f, 0.0},
        // with a tail the exponent tends to -1/T far out: here q = 1 + 0 + 0.5 * 1e4
        ShapeCase{"tail far out", 1.0f, 0.0f, 0.5f, 110.0f,
                  1000.0 * std::exp(static_cast<double>(-10000.0f / 5001.0f))}),
    [](const testing::TestParamInfo<ShapeCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

TEST(Getprm, GaussReturnsNoSkewWhateverIsStored) {
  setup(2, 3, 2);
  const float par[4] = {1, 2, 3, 4};
  float h, c, w, s = NAN, t = NAN;
  getprm(par, 2, h, c, w, s, t);
  EXPECT_EQ(w, 102.0f);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(t, 0.0f);
}

}  // namespace
}  // namespace specfit
