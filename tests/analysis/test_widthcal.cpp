// Width calibration: a case worked by hand, the lines left out (annihilation, pulser) on
// the widths of a real mixed-source spectrum, and refusals.
#include "analysis/widthcal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using analysis::WidthCalCode;
using analysis::WidthExclusion;
using analysis::WidthPoint;

void expect_close(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// FWHM = 1 + E at E = 0, 1, 2 (FWHM^2 = 1 + 2E + E^2), with FWHM uncertainties chosen so
// that each FWHM^2 has variance 1 (2 F u = 1). The three lines fix the three coefficients:
// a = y0, b = (-3 y0 + 4 y1 - y2) / 2, c = (y0 - 2 y1 + y2) / 2, whence var a = 1,
// var b = 26/4, var c = 6/4, cov(a,b) = -3/2, cov(a,c) = 1/2, cov(b,c) = -12/4.
TEST(WidthCal, ExactlyDeterminedWorkedByHand) {
  const std::vector<WidthPoint> pts = {{0, 1, 0.5}, {1, 2, 0.25}, {2, 3, 1.0 / 6.0}};
  const analysis::WidthCal w = analysis::fit_width_calibration(pts);
  ASSERT_EQ(w.code, WidthCalCode::kOk) << w.note;
  expect_close(w.coef[0], 1.0, "a");
  expect_close(w.coef[1], 2.0, "b");
  expect_close(w.coef[2], 1.0, "c");
  const double cov[9] = {1.0, -1.5, 0.5, -1.5, 6.5, -3.0, 0.5, -3.0, 1.5};
  for (int i = 0; i < 9; ++i) expect_close(w.covariance[i], cov[i], "covariance");
  expect_close(w.err[1], std::sqrt(6.5), "err b");
  EXPECT_EQ(w.dof, 0);
  EXPECT_EQ(w.note, "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.excluded[i], WidthExclusion::kNone);
  expect_close(analysis::fwhm_at(w.coef, 4.0), 5.0, "FWHM at 4 keV");
}

// Widths of the mixed-source spectrum (keV): the unresolved 511/514 keV doublet and the
// pulser near 2563 keV are left out, every line of a nuclide is kept.
TEST(WidthCal, LeavesOutAnnihilationAndPulser) {
  const std::vector<WidthPoint> pts = {{122.06, 1.384, 0.02},  {165.86, 1.321, 0.04},
                                       {391.70, 1.509, 0.04},  {511.00, 2.516, 0.05},
                                       {661.66, 1.698, 0.01},  {898.04, 1.824, 0.04},
                                       {1173.23, 2.075, 0.01}, {1332.49, 2.138, 0.01},
                                       {1836.06, 2.516, 0.05}, {2563.20, 1.195, 0.002}};
  const analysis::WidthCal w = analysis::fit_width_calibration(pts);
  ASSERT_EQ(w.code, WidthCalCode::kOk);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const WidthExclusion want = i == 3   ? WidthExclusion::kAnnihilation
                                : i == 9 ? WidthExclusion::kNarrow
                                         : WidthExclusion::kNone;
    EXPECT_EQ(w.excluded[i], want) << pts[i].energy;
  }
  EXPECT_LT(w.narrow_ratio[9], 0.5);
  EXPECT_EQ(w.note,
            "511.00 keV left out: the annihilation line is Doppler broadened. 2563.20 keV left "
            "out: its FWHM 1.195 keV is much narrower than the 2.739 keV its neighbours predict "
            "(a pulser?).");
  EXPECT_EQ(w.dof, 5);
  // The kept lines follow the fit within a few of their uncertainties.
  for (std::size_t i : {0u, 4u, 6u, 7u, 8u})
    EXPECT_LT(std::fabs(w.residual[i]), 0.1) << pts[i].energy;
  // Without the two odd lines nothing is left out and the fit is the same.
  std::vector<WidthPoint> clean;
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (i != 3 && i != 9) clean.push_back(pts[i]);
  const analysis::WidthCal c = analysis::fit_width_calibration(clean);
  ASSERT_EQ(c.code, WidthCalCode::kOk);
  EXPECT_EQ(c.note, "");
  EXPECT_EQ(c.coef, w.coef);
  EXPECT_EQ(c.covariance, w.covariance);
}

// A steep resolution curve whose lowest line is much narrower than the highest is no pulser:
// the straight line through the others predicts its width.
TEST(WidthCal, KeepsANarrowLowEnergyLineThatFollowsTheCurve) {
  const std::vector<WidthPoint> pts = {
      {59.54, 0.90, 0.02}, {122.06, 1.00, 0.02}, {661.66, 1.40, 0.02}, {1332.49, 1.80, 0.02}};
  const analysis::WidthCal w = analysis::fit_width_calibration(pts);
  ASSERT_EQ(w.code, WidthCalCode::kOk);
  EXPECT_EQ(w.note, "");
}

// A scintillator's width from fewer than three lines: FWHM^2 = b E from one line, a + b E
// from two, stored in the three-coefficient form with c (and a) held at 0 and their rows of
// the covariance zero. Worked by hand: one line, b = y / E, var b = (2 F u)^2 / E^2; two
// lines of equal variance s^2 = 100 on FWHM^2, var b = 2 s^2 / dE^2, var a = s^2 (E1^2 +
// E2^2) / dE^2, cov(a, b) = -s^2 (E1 + E2) / dE^2. A semiconductor refuses both.
TEST(WidthCal, ScintillatorFromOneOrTwoLines) {
  using analysis::WidthDetector;
  using analysis::WidthModel;
  struct Case {
    const char* what;
    std::vector<WidthPoint> pts;
    WidthModel model;
    std::array<double, 3> coef;
    std::array<double, 9> cov;
  } cases[] = {
      {"one line",
       {{662.0, 46.0, 1.0}},
       WidthModel::kProportional,
       {0.0, 2116.0 / 662.0, 0.0},
       {0, 0, 0, 0, 92.0 * 92.0 / (662.0 * 662.0), 0, 0, 0, 0}},
      {"two lines",
       {{100.0, 10.0, 0.5}, {600.0, 20.0, 0.25}},
       WidthModel::kLinear,
       {40.0, 0.6, 0.0},
       {148.0, -0.28, 0, -0.28, 0.0008, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const analysis::WidthCal w = analysis::fit_width_calibration(c.pts, WidthDetector::kScintillator);
    ASSERT_EQ(w.code, WidthCalCode::kOk) << c.what;
    EXPECT_EQ(w.model, c.model) << c.what;
    EXPECT_EQ(w.dof, 0) << c.what;
    for (int i = 0; i < 3; ++i) expect_close(w.coef[i], c.coef[i], c.what);
    for (int i = 0; i < 9; ++i) expect_close(w.covariance[i], c.cov[i], c.what);
    for (std::size_t i = 0; i < c.pts.size(); ++i) expect_close(w.residual[i], 0.0, c.what);
    EXPECT_EQ(analysis::fit_width_calibration(c.pts).code, WidthCalCode::kTooFewPoints) << c.what;
  }
  // Three lines or more: the full model, as for a semiconductor.
  const std::vector<WidthPoint> three = {{0, 1, 0.5}, {1, 2, 0.25}, {2, 3, 1.0 / 6.0}};
  const analysis::WidthCal w = analysis::fit_width_calibration(three, WidthDetector::kScintillator);
  EXPECT_EQ(w.model, WidthModel::kQuadratic);
  EXPECT_EQ(w.coef, analysis::fit_width_calibration(three).coef);
}

TEST(WidthCal, RefusesWhatItCannotFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<WidthPoint> pts;
    WidthCalCode code;
    const char* note;
  } cases[] = {
      {"no lines", {}, WidthCalCode::kTooFewPoints, ""},
      {"zero FWHM", {{100, 0, 0.1}, {200, 1, 0.1}, {300, 1, 0.1}}, WidthCalCode::kBadPoint, ""},
      {"zero uncertainty",
       {{100, 1, 0}, {200, 1, 0.1}, {300, 1, 0.1}},
       WidthCalCode::kBadPoint,
       ""},
      {"not a number", {{nan, 1, 0.1}, {200, 1, 0.1}, {300, 1, 0.1}}, WidthCalCode::kBadPoint, ""},
      {"two left after 511",
       {{100, 1, 0.1}, {511.5, 2, 0.1}, {300, 1.1, 0.1}},
       WidthCalCode::kTooFewPoints,
       "511.50 keV left out: the annihilation line is Doppler broadened."},
      {"one energy three times",
       {{100, 1, 0.1}, {100, 1.1, 0.1}, {100, 1.05, 0.1}},
       WidthCalCode::kSingular,
       ""},
  };
  for (const Case& c : cases) {
    const analysis::WidthCal w = analysis::fit_width_calibration(c.pts);
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.note, c.note) << c.what;
    EXPECT_FALSE(analysis::width_cal_code_text(c.code).empty());
  }
}

}  // namespace
