// The driver's per-peak routines: warning texts, area and centroid with their errors, and
// the fixed problems whose fitted results are pinned bit for bit (so that any later change
// of the evaluation order shows).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bits.h"
#include "specfit/fittrace.h"
#include "specfit/routines.h"
#include "specfit/state.h"

namespace specfit {
namespace {

using testsupport::bits;

// greprt must overwrite all 87 characters of warntext. The field is filled with 'x' first, so any
// position it skipped would show up in the comparison. Codes 1 to 6 each have their own text.
// Codes 7 and -1 lie outside that range and are expected to give the same text as code 1.
TEST(Greprt, TextOfEveryCode) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {1, "No localised minimum found in the Chi-Squared surface"},
      {2, "Maximum number of (peak fit) iterations reached"},
      {3, "(Number of points) <= (Number of parameters)"},
      {4, "Terminating condition (TERMPC) invalid (<0 or >100)"},
      {5, "Unable to improve Chi-Squared"},
      {6, "Fit Unsuccessful: Failure in Matrix solution"},
      {7, "No localised minimum found in the Chi-Squared surface"},
      {-1, "No localised minimum found in the Chi-Squared surface"},
  };
  for (const auto& [code, text] : cases) {
    // Resetting per case keeps one code's text or state from carrying into the next.
    reset_state();
    std::memset(outxt1.warntext, 'x', sizeof outxt1.warntext);
    greprt(code);
    std::string expected = text;
    // The expected text is blank-padded to the field's full 87 characters, so the trailing padding
    // is compared as well.
    expected.resize(87, ' ');
    EXPECT_EQ(std::string(outxt1.warntext, 87), expected) << code;
  }
}

// One "same"-width Gaussian (W, H, C) with unit errors and no correlation.
void one_shared_peak() {
  // With pktype 2 and shapeopt 2 the parameters of the single peak are W, H, C. Unit errors and a
  // zero covariance matrix give gparms fixed, uncorrelated inputs.
  reset_state();
  bgcom1.pktype = 2;
  bgcom1.shapeopt = 2;
  bgcom1.npeaks = 1;
  for (int j = 1; j <= 3; ++j) {
    parms.parerr(j) = 1.0f;
    for (int i = 1; i <= 3; ++i) parms.cov(i, j) = 0.0f;
  }
}

// The peak has W 8, H 100 and C 10, over points 2..18, eight points either side of the centroid.
// The first call uses chi-squared 0.5. It must leave par exactly as it was, and it supplies the
// reference errors for the scaling checks.
TEST(Gparms, SymmetricPeakAndErrorScaling) {
  one_shared_peak();
  parms.par(1) = 8.0f;
  parms.par(2) = 100.0f;
  parms.par(3) = 10.0f;
  // Copy of the first three parameters, compared bit for bit after gparms returns.
  const std::vector<float> par_before(parms.par.data(), parms.par.data() + 3);
  float a1, c1, ea1, ec1, a2, c2, ea2, ec2;
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), 2, 18, a1, c1, ea1, ec1, 0.5f);
  EXPECT_EQ(std::vector<float>(parms.par.data(), parms.par.data() + 3), par_before);
  // Sum of the peak over points 2..18, in point order.
  float a = 0.0f;
  // Each reference term forms the exponent -(d*d)/8 in single precision, takes exp in double and
  // rounds the product to single, summing from x = 2 upward. The bit comparison needs exactly this
  // order and precision. At x = 8, d = 2 gives exponent -0.5 and a term of about 60.65; at x = 10
  // the term is 100.
  for (int x = 2; x <= 18; ++x) {
    const float d = 10.0f - static_cast<float>(x);
    a += static_cast<float>(100.0 * std::exp(static_cast<double>(-(d * d) / 8.0f)));
  }
  EXPECT_EQ(bits(a1), bits(a));
  // The centroid of a symmetric peak comes back as C itself.
  EXPECT_EQ(c1, 10.0f);
  // A chi-squared below 1 does not shrink the errors; 4 doubles them.
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), 2, 18, a2, c2, ea2, ec2, 1.0f);
  // Scale 0.5 and scale 1 must give identical bits.
  EXPECT_EQ(bits(ea1), bits(ea2));
  EXPECT_EQ(bits(ec1), bits(ec2));
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), 2, 18, a2, c2, ea2, ec2, 4.0f);
  // Doubling is exact in binary floating point, so bits(2 * ea1) is exactly what scaling by
  // sqrt(4) = 2 must produce.
  EXPECT_EQ(bits(ea2), bits(2.0f * ea1));
  // The centroid error is only checked for being finite and positive.
  EXPECT_TRUE(std::isfinite(ec1) && ec1 > 0.0f);
}

TEST(Gparms, ParameterExactlyZeroUsesAnAbsoluteStep) {
  // The centroid sits exactly at 0 and the range -8..8 straddles it, so a step taken relative to
  // that parameter's value would be zero. The errors must still be finite, the centroid error
  // positive, and par(3) back at exactly 0.
  one_shared_peak();
  parms.par(1) = 8.0f;
  parms.par(2) = 100.0f;
  parms.par(3) = 0.0f;  // centroid at point 0
  float a, c, ea, ec;
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), -8, 8, a, c, ea, ec, 1.0f);
  EXPECT_TRUE(std::isfinite(ea) && std::isfinite(ec));
  EXPECT_GT(ec, 0.0f);
  EXPECT_EQ(parms.par(3), 0.0f);
}

TEST(Gparms, EmptyRangeGivesNoArea) {
  // With last 4 below first 5 there are no points to sum. Area and area error must be written as
  // 0, and the centroid is expected to come out NaN.
  one_shared_peak();
  parms.par(1) = 8.0f;
  parms.par(2) = 100.0f;
  parms.par(3) = 10.0f;
  // NaN starting values make it visible which outputs gparms writes.
  float a = NAN, c = NAN, ea = NAN, ec = NAN;
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), 5, 4, a, c, ea, ec, 1.0f);
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(ea, 0.0f);
  EXPECT_TRUE(std::isnan(c));
}

// The driver on a window of counts without background: kept Gaussian shapes (default width
// 10), centroids computed or guessed.
void kept_window(int32_t npeaks, int32_t cenmode, int32_t first, const std::vector<float>& counts) {
  // bgtype 1 gives no background, pktype 2 a Gaussian and shapeopt 3 kept shapes, so par holds
  // only height and centroid pairs. counts(1) holds the channel `first`.
  reset_state();
  bgcom1.bgtype = 1;
  bgcom1.pktype = 2;
  bgcom1.shapeopt = 3;
  bgcom1.cenmode = cenmode;
  bgcom1.npeaks = npeaks;
  // Setting choff to minus the first channel maps a channel guess to guess - first + 1: a guess of
  // 502 with first 500 lands on point 3.
  spdata.choff = -first;
  for (size_t i = 0; i < counts.size(); ++i) spdata.counts(static_cast<int32_t>(i) + 1) = counts[i];
}

// Without counts every height starts at 0, no centroid moves the model and every solve fails
// (code 6): the starting values stay in par as the driver chose them.
TEST(Gpkfit, StartingCentroidsComputedOrGuessed) {
  struct Case {
    // npts is the window length in channels; guess holds the channel guesses used with cenmode 2.
    int32_t cenmode, npeaks, first, npts;
    std::vector<int32_t> guess;
    std::vector<float> centroids;  // points
  };
  // For cenmode 1 the listed points equal k times npts / (npeaks + 1) rounded down: 10 / 3 gives 3
  // and 6, and 11 / 4 gives 2, 4 and 6. For cenmode 2, guesses 502 and 508 with first 500 give 3
  // and 9. Near 2^31 single precision has a spacing of 128, so 2147483149 rounds to 2147483136.
  const std::vector<Case> cases = {
      {1, 2, 500, 10, {}, {3.0f, 6.0f}},
      {1, 3, 500, 11, {}, {2.0f, 4.0f, 6.0f}},
      {2, 2, 500, 10, {502, 508}, {3.0f, 9.0f}},
      // guess - first + 1 in wrapping 32-bit arithmetic: 2147483149, as a real.
      {2, 1, 500, 10, {INT32_MIN}, {2147483136.0f}},
  };
  for (const Case& c : cases) {
    // All-zero counts of length npts fill the window.
    kept_window(c.npeaks, c.cenmode, c.first,
                std::vector<float>(static_cast<size_t>(c.npts), 0.0f));
    for (size_t k = 0; k < c.guess.size(); ++k)
      guest.guess(static_cast<int32_t>(k) + 1) = c.guess[k];
    // region holds the first and last channel inclusive, so the driver's point count is last -
    // first + 1.
    const int32_t region[2] = {c.first, c.first + c.npts - 1};
    const int32_t specid[2] = {1, 1};
    float chisq = NAN;
    gpkfit(specid, region, chisq);
    EXPECT_EQ(fit1.npts, c.npts);
    for (int32_t k = 1; k <= c.npeaks; ++k) {
      // With kept shapes, par(2k-1) is the height of peak k and par(2k) is its centroid in points.
      EXPECT_EQ(parms.par(2 * k - 1), 0.0f) << "height " << k;
      EXPECT_EQ(parms.par(2 * k), c.centroids[static_cast<size_t>(k - 1)]) << "centroid " << k;
    }
    // The padded text of code 6 is the warning the driver leaves for these windows.
    std::string warning = "Fit Unsuccessful: Failure in Matrix solution";
    warning.resize(87, ' ');
    EXPECT_EQ(std::string(outxt1.warntext, 87), warning);
  }
}

// The driver keeps the errors before the chi-squared scaling beside the reported ones
// (rsult5, for the fit record): those of gparms at scale 1, bit for bit.
TEST(Gpkfit, KeepsTheUnscaledErrors) {
  // The counts are a Gaussian of height 1000 centred at index 14.3, plus an offset of 40 on even
  // and 5 on odd indices. No single peak can follow that offset, so the fitted chi-squared exceeds
  // 1.
  std::vector<float> counts(30);
  for (int i = 0; i < 30; ++i)
    counts[static_cast<size_t>(i)] = std::round(
        1000.0f * std::exp(-(i - 14.3f) * (i - 14.3f) / 10.0f) + (i % 2 == 0 ? 40.0f : 5.0f));
  // The window covers channels 100..129; counts(1) is channel 100.
  kept_window(1, 1, 100, counts);
  const int32_t region[2] = {100, 129};
  const int32_t specid[2] = {1, 1};
  float chisq = NAN;
  gpkfit(specid, region, chisq);
  // At a chi-squared of 1 or below, both error sets would be equal and the comparisons below could
  // not tell them apart.
  ASSERT_GT(chisq, 1.0f);  // the scaled and unscaled errors differ
  float h, c, w, sk, t;
  // The fitted centroid and width of peak 1 give the range c ± 3w, truncated toward zero. The
  // bit-for-bit comparisons below rely on the driver having summed over this same range.
  getprm(parms.par.data(), 1, h, c, w, sk, t);
  const int32_t lo = static_cast<int32_t>(c - 3.0f * w), hi = static_cast<int32_t>(c + 3.0f * w);
  float a, ce, ea, ec;
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), lo, hi, a, ce, ea, ec, 1.0f);
  // At scale 1, gparms gives the unscaled errors that rsult5 must hold.
  EXPECT_EQ(bits(rsult5.areaerru(1)), bits(ea));
  EXPECT_EQ(bits(rsult5.centerru(1)), bits(ec));
  gparms(1, parms.par.data(), parms.cov.data(), parms.parerr.data(), lo, hi, a, ce, ea, ec, chisq);
  // At the fit's own chi-squared, gparms gives the reported errors that rsult1 and rsult2 must
  // hold.
  EXPECT_EQ(bits(rsult1.areaerr(1)), bits(ea));
  EXPECT_EQ(bits(rsult2.centerr(1)), bits(ec));
  // With chi-squared above 1, the reported area error must be strictly larger than the unscaled
  // one.
  EXPECT_GT(rsult1.areaerr(1), rsult5.areaerru(1));
}

// A symmetric kept peak: skew 0 and FWHM 2 sqrt(W ln2) as the half-maximum roots give it.
TEST(Gpkfit, RegionOf65536ChannelsIsFitted) {
  std::vector<float> counts(65536);
  // The counts form a Gaussian of height 1000 and width 10. Its d = i + 1 - 32768 is zero at index
  // 32767, which is channel 32767 since the first channel is 0. The fitted centroid must land
  // within 0.01 of that channel.
  for (size_t i = 0; i < counts.size(); ++i) {
    const double d = static_cast<double>(i) + 1.0 - 32768.0;
    counts[i] = static_cast<float>(std::round(1000.0 * std::exp(-d * d / 10.0)));
  }
  kept_window(1, 1, 0, counts);
  const int32_t region[2] = {0, 65535};
  const int32_t specid[2] = {1, 1};
  float chisq = NAN;
  gpkfit(specid, region, chisq);
  // A window of 65536 points must be accepted; the death test further on shows that one more point
  // is fatal.
  EXPECT_EQ(fit1.npts, 65536);
  EXPECT_LT(std::fabs(rsult2.cent(1) - 32767.0f), 0.01f);
  // The bits of 0.0f are those of +0, so a skew of -0 would also fail this check.
  EXPECT_EQ(bits(rsult4.skew(1)), bits(0.0f));
  const float ln2 = 0.6931472f;
  // The expression is the quadratic root form sqrt(b^2 - 4ac) with b = 0, a = -1 and c = 10 ln2,
  // that is sqrt(40 ln2) ≈ 5.27. The bit comparison pins this order of operations.
  EXPECT_EQ(bits(rsult4.fwhm(1)), bits(std::sqrt(0.0f - 4.0f * -1.0f * 10.0f * ln2)));
}

using GpkfitDeath = testing::Test;

// The fatal messages: a list write of the 80-character padded text, completion code 2, exit
// status 0.
TEST(GpkfitDeath, RegionTooLongOrEmpty) {
  // The threadsafe style re-runs the test binary for each death test, so the dying call starts in
  // a fresh process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The range 0..65536 spans 65537 points, one more than the largest accepted window; 10..9 spans
  // none.
  const struct {
    int32_t first, last;
    std::string text;
  } cases[] = {{0, 65536, "***Too many points for GPKFITs Data Arrays"},
               {10, 9, "***No Data Points"}};
  for (const auto& c : cases) {
    // No counts are loaded, so the driver must stop at its check before reading any.
    kept_window(1, 1, c.first, {});
    const int32_t region[2] = {c.first, c.last};
    const int32_t specid[2] = {1, 1};
    float chisq = NAN;
    // A list-directed write starts its record with a blank, followed by the text padded to 80
    // characters.
    std::string line = " " + c.text + std::string(80 - c.text.size(), ' ');
    // The regex matches the line exactly: escape its asterisks.
    std::string pattern = "^";
    // Apart from '*', these texts hold no regex metacharacters, so escaping '*' alone makes the
    // pattern literal. The pattern is anchored at both ends, newline included.
    for (const char ch : line) pattern += ch == '*' ? std::string("\\*") : std::string(1, ch);
    pattern += "\n$";
    // EXPECT_EXIT matches the pattern against the child's standard error and requires exit status
    // 0.
    EXPECT_EXIT(gpkfit(specid, region, chisq), testing::ExitedWithCode(0), pattern) << c.text;
  }
}

// Fixed problems run through the engine and gparms, pinned to their bit patterns. The
// second has skewed peaks with shared shapes; together they cover every parameter kind.
struct Pinned {
  // The name becomes the name of the test instance.
  const char* name;
  int32_t pktype, shapeopt, npeaks;
  // Starting par values, in the layout order of the chosen pktype and shapeopt.
  std::vector<float> start;
  // par and parerr hold the expected IEEE bit patterns, which are compared exactly.
  std::vector<uint32_t> par, parerr;
  uint32_t chisq;
  // ierr is the code fitnls must return; iterations is the count recorded in fittrace.
  int32_t ierr, iterations;
  // Area, centroid and their errors from gparms for each peak, also stored as bit patterns.
  std::vector<uint32_t> area, cent, areaerr, centerr;
};

// Counts of two skewed peaks at points 12 and 26 over 40 points, with a fixed noise pattern.
void two_peaks(std::vector<float>& y, std::vector<float>& s) {
  // Clearing y and s makes each call yield exactly 40 values.
  y.clear();
  s.clear();
  for (int i = 1; i <= 40; ++i) {
    const float x = static_cast<float>(i);
    const auto peak = [x](float h, float c, float w, float sk) {
      const float d = c - x;
      // q is the width adjusted by skew; where q is not positive the peak contributes 0 instead of
      // dividing by it.
      const float q = w + sk * d;
      return q > 0.0f ? h * std::exp(-(d * d) / q) : 0.0f;
    };
    // The noise cycles through -5..5: i = 1 gives 7 % 11 - 5 = 2, and i = 2 gives 14 % 11 - 5 =
    // -2.
    const float noise = static_cast<float>((i * 7) % 11 - 5);
    const float v =
        std::round(peak(400.0f, 12.0f, 10.0f, 0.8f) + peak(250.0f, 26.0f, 10.0f, 0.8f)) + noise;
    y.push_back(v);
    // Each error is the square root of the count, with 1 used where the count is 0, so no point
    // has zero error.
    s.push_back(std::sqrt(std::fabs(v) > 0.0f ? std::fabs(v) : 1.0f));
  }
}

class PinnedFit : public testing::TestWithParam<Pinned> {};

TEST_P(PinnedFit, ExactResults) {
  const Pinned& c = GetParam();
  // Resetting clears state left by other instances before the layout flags are set.
  reset_state();
  bgcom1.pktype = c.pktype;
  bgcom1.shapeopt = c.shapeopt;
  bgcom1.npeaks = c.npeaks;
  std::vector<float> y, s, x, yfit(40);
  two_peaks(y, s);
  // The x values are points 1..40, matching the positions two_peaks used.
  for (int i = 1; i <= 40; ++i) x.push_back(static_cast<float>(i));
  const int32_t npar = static_cast<int32_t>(c.start.size());
  // par is 1-based: start[0] goes to par(1).
  for (int32_t j = 1; j <= npar; ++j) parms.par(j) = c.start[static_cast<size_t>(j - 1)];
  float chisq = NAN;
  // Starting ierr at -1 shows that fitnls wrote it.
  int32_t ierr = -1;
  fitnls(40, x.data(), y.data(), s.data(), yfit.data(), npar, parms.par.data(), parms.parerr.data(),
         parms.cov.data(), 40, parms.pwrk1.data(), parms.pwrk2.data(), 0.005f, chisq, ierr);
  EXPECT_EQ(ierr, c.ierr);
  EXPECT_EQ(fittrace.iterations, c.iterations);
  EXPECT_EQ(bits(chisq), c.chisq);
  for (int32_t j = 1; j <= npar; ++j) {
    // Each fitted parameter and its error must match the pinned bits, so a change in evaluation
    // order shows here first.
    EXPECT_EQ(bits(parms.par(j)), c.par[static_cast<size_t>(j - 1)]) << "par " << j;
    EXPECT_EQ(bits(parms.parerr(j)), c.parerr[static_cast<size_t>(j - 1)]) << "parerr " << j;
  }
  for (int32_t k = 1; k <= c.npeaks; ++k) {
    float h, cen, w, sk, t;
    // Each peak's area is summed over its centroid ± 3 widths, truncated toward zero, with errors
    // scaled by the fit's chi-squared.
    getprm(parms.par.data(), k, h, cen, w, sk, t);
    float a, ce, ea, ec;
    gparms(k, parms.par.data(), parms.cov.data(), parms.parerr.data(),
           static_cast<int32_t>(cen - 3.0f * w), static_cast<int32_t>(cen + 3.0f * w), a, ce, ea,
           ec, chisq);
    const size_t i = static_cast<size_t>(k - 1);
    EXPECT_EQ(bits(a), c.area[i]) << "area " << k;
    EXPECT_EQ(bits(ce), c.cent[i]) << "cent " << k;
    EXPECT_EQ(bits(ea), c.areaerr[i]) << "areaerr " << k;
    EXPECT_EQ(bits(ec), c.centerr[i]) << "centerr " << k;
  }
}

// There are two problems. With pktype 2 and shapeopt 1 the start is W1, W2, then H, C for each
// peak. With pktype 3 and shapeopt 2 it is one shared W, S, T, then the pairs. Both start at width
// 10, heights 400 and centroids 13 and 26, against data peaked at 12 and 26.
INSTANTIATE_TEST_SUITE_P(Fixed, PinnedFit,
                         testing::Values(Pinned{"GaussDifferentWidths",
                                                2,
                                                1,
                                                2,
                                                {10.0f, 10.0f, 400.0f, 13.0f, 400.0f, 26.0f},
                                                {0x41338adfu, 0x4129efb8u, 0x43b59f40u, 0x413671b2u,
                                                 0x4372d07eu, 0x41cbfe12u},
                                                {0x3eb5a9deu, 0x3ed78751u, 0x411a7a93u, 0x3d52dc38u,
                                                 0x4100502bu, 0x3d7f52e6u},
                                                0x40a1ed0fu,
                                                1,
                                                3,
                                                {0x4506cbc9u, 0x44af5314u},
                                                {0x413671b3u, 0x41cbfe11u},
                                                {0x42d10fc8u, 0x42a8ae59u},
                                                {0x3ded3908u, 0x3e0f99c0u}},
                                         Pinned{"SkewedSharedShapes",
                                                3,
                                                2,
                                                2,
                                                {10.0f, 0.1f, 0.1f, 400.0f, 13.0f, 400.0f, 26.0f},
                                                {0x40fd843cu, 0x3f0c5524u, 0x3daaebb8u, 0x43d2084cu,
                                                 0x413ef6afu, 0x438326f5u, 0x41cf774du},
                                                {0x3eca9efau, 0x3d828d5eu, 0x3c363835u, 0x413424e9u,
                                                 0x3d8267a8u, 0x4104d9dfu, 0x3d98064au},
                                                0x4024e5dau,
                                                1,
                                                4,
                                                {0x450e5283u, 0x44b1c036u},
                                                {0x41358ab1u, 0x41cabf2au},
                                                {0x429a0ad7u, 0x4274a253u},
                                                {0x3dbe25f7u, 0x3dde9f89u}}),
                         [](const testing::TestParamInfo<Pinned>& info) {
                           // The problem's name becomes the name of the instance in the test
                           // output.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace specfit
