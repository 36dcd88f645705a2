// The cheap model sums and forward differences of the historical engine must give the bits
// of the straightforward evaluation: every peak evaluated at every point, every perturbed
// parameter followed by a whole single-point model evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bits.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

using testsupport::bits;

// The model sum at one point, every peak evaluated and added in peak order.
float straight_model(float x, const float* par) {
  float sum = 0.0f;
  for (int32_t k = 1; k <= bgcom1.npeaks; ++k) {
    float v;
    excalc(x, k, par, v);
    sum += v;
  }
  return sum;
}

struct Case {
  const char* name;
  int32_t pktype, shapeopt, npeaks;
  float w, s, t;  // shape of every peak
  float spacing;  // points between peaks
};

class FastModel : public ::testing::TestWithParam<Case> {};

TEST_P(FastModel, SumsAndDerivativesAreThoseOfTheStraightforwardEvaluation) {
  const Case& c = GetParam();
  reset_state();
  bgcom1.pktype = c.pktype;
  bgcom1.shapeopt = c.shapeopt;
  bgcom1.npeaks = c.npeaks;
  for (int32_t k = 1; k <= kMaxPeaks; ++k) {
    shapes.shwid(k) = c.w * (1.0f + 0.1f * static_cast<float>(k));
    shapes.shsk1(k) = c.s;
    shapes.shsk2(k) = c.t;
  }
  // Parameter vector in the layout of the options, the shapes varied a little per peak.
  std::vector<float> par;
  const int32_t sets = c.shapeopt == 1 ? c.npeaks : (c.shapeopt == 2 ? 1 : 0);
  for (int32_t k = 1; k <= sets; ++k) {
    par.push_back(c.w * (1.0f + 0.05f * static_cast<float>(k)));
    if (c.pktype == 3) {
      par.push_back(c.s);
      par.push_back(c.t);
    }
  }
  for (int32_t k = 1; k <= c.npeaks; ++k) {
    par.push_back(100.0f * static_cast<float>(k) - 0.0f);  // a height of 0 is not special
    par.push_back(c.spacing * static_cast<float>(k) + 0.37f);
  }
  const int32_t npar = static_cast<int32_t>(par.size());
  const int32_t npts = static_cast<int32_t>(c.spacing * static_cast<float>(c.npeaks + 1));
  std::vector<float> x(static_cast<size_t>(npts)), fast(static_cast<size_t>(npts));
  for (int32_t i = 0; i < npts; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i + 1);

  functn(npts, x.data(), fast.data(), npar, par.data());
  for (int32_t i = 0; i < npts; ++i)
    ASSERT_EQ(bits(fast[static_cast<size_t>(i)]),
              bits(straight_model(x[static_cast<size_t>(i)], par.data())))
        << "model at point " << i + 1;

  for (int32_t iter : {1, 4, 9}) {
    const float h = 0.000976562f / static_cast<float>(iter);
    for (int32_t i = 0; i < npts; i += 3) {
      const float xi = x[static_cast<size_t>(i)];
      const float yi = fast[static_cast<size_t>(i)];
      float deriv[40];
      fitdrv(deriv, xi, yi, npar, par.data(), iter);
      for (int32_t j = 0; j < npar; ++j) {
        const float kept = par[static_cast<size_t>(j)];
        const float d = h * (std::fabs(kept) + h);
        par[static_cast<size_t>(j)] = kept + d;
        const float expect = (straight_model(xi, par.data()) - yi) / d;
        par[static_cast<size_t>(j)] = kept;
        ASSERT_EQ(bits(deriv[j]), bits(expect))
            << "iteration " << iter << " point " << i + 1 << " parameter " << j + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FastModel,
    ::testing::Values(Case{"keep_gauss_far_apart", 2, 3, 20, 8.0f, 0.0f, 0.0f, 300.0f},
                      Case{"differen_gauss_overlapping", 2, 1, 5, 12.0f, 0.0f, 0.0f, 6.0f},
                      Case{"same_gauss", 2, 2, 4, 9.0f, 0.0f, 0.0f, 40.0f},
                      Case{"differen_skewed", 3, 1, 3, 10.0f, 0.4f, 0.01f, 50.0f},
                      Case{"same_skewed_long_tail", 3, 2, 3, 10.0f, 0.2f, 0.05f, 60.0f},
                      Case{"keep_skewed_negative_skew", 3, 3, 6, 7.0f, -0.8f, 0.002f, 80.0f}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Abscissae and parameters at the edges of the support reasoning: the cheap sum must still
// give the bits of evaluating every peak at every point (NaN included).
struct OddCase {
  const char* name;
  std::vector<float> x;
  std::vector<float> par;  // "same" skewed layout: W, S, T, then H, C of each peak
};

class FastModelOdd : public ::testing::TestWithParam<OddCase> {};

TEST_P(FastModelOdd, SumsAreThoseOfTheStraightforwardEvaluation) {
  const OddCase& c = GetParam();
  reset_state();
  bgcom1.pktype = 3;
  bgcom1.shapeopt = 2;
  bgcom1.npeaks = static_cast<int32_t>(c.par.size() - 3) / 2;
  std::vector<float> par = c.par;
  std::vector<float> fast(c.x.size(), std::nanf(""));
  functn(static_cast<int32_t>(c.x.size()), c.x.data(), fast.data(),
         static_cast<int32_t>(par.size()), par.data());
  for (size_t i = 0; i < c.x.size(); ++i)
    EXPECT_EQ(bits(fast[i]), bits(straight_model(c.x[i], par.data()))) << "point " << i + 1;
}

const float kNaN = std::nanf("");
const float kInf = INFINITY;

INSTANTIATE_TEST_SUITE_P(
    Edges, FastModelOdd,
    ::testing::Values(
        // A NaN between out-of-order values passes a plain sortedness test.
        OddCase{"nan_hides_disorder", {1, 2, 3, kNaN, -50, -40, 10, 11}, {4, 0, 0, 100, 10}},
        OddCase{"nan_first", {kNaN, 8, 9, 10, 11, 12}, {4, 0, 0, 100, 10}},
        OddCase{"unsorted", {12, 10, 8, 11, 9}, {4, 0.1f, 0.001f, 100, 10}},
        // d^2 overflows: infinity over infinity makes the value NaN for a positive tail.
        OddCase{"plus_infinity", {1, 2, 3, kInf}, {4, -0.5f, 0.001f, 100, 2}},
        OddCase{"minus_infinity", {-kInf, 1, 2, 3}, {4, 0.5f, 0.001f, 100, 2}},
        OddCase{"centroid_far_out", {1, 2, 3}, {4, 0.1f, 0.001f, 100, 1e20f}},
        OddCase{"abscissa_far_out", {1, 2, 3, 1e20f}, {4, 0.1f, 0.001f, 100, 2}},
        OddCase{"signed_zeros", {-0.0f, 0.0f, 1, 2}, {4, 0.1f, 0.001f, -100, -0.0f}},
        OddCase{"zero_width_and_negative_height",
                {1, 2, 3, 4, 5, 6},
                {0.0f, 0.0f, 0.0f, -100, 3, 50, 4}}),
    [](const ::testing::TestParamInfo<OddCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace specfit
