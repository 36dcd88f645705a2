// The region fit and its engine core: known synthetic peaks recovered (exactly without
// noise, with sound pulls over seeds with it), linear terms, the width modes, the start
// helper, refusal of unusable input, and the same results from several threads at once.
#include "analysis/regionfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "../specfit/test_rng.h"

namespace analysis {
namespace {

using specfit::fixture::Rng;

// NaN and infinity serve as spoiled counts, centroids and widths in the refusal cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Centroid in absolute channels; area and FWHM of the Gaussian that Truth samples.
struct TruePeak {
  double centroid, area, fwhm;
};

// Converts a FWHM to the W of exp(-d^2 / W), since FWHM = 2 sqrt(ln2 W); for FWHM 4.6, W = 21.16 /
// 2.773 = 7.63.
double width_of(double fwhm) { return fwhm * fwhm / (4.0 * std::log(2.0)); }

// Expected counts of channel ch: background b0 + b1 (ch - first) + b2 (ch - first)^2 plus
// Gaussians of the peak shape sampled at the channel.
struct Truth {
  // Absolute channel of index 0; the background polynomial runs over the index t from here, not
  // over the absolute channel.
  int32_t first = 0;
  int32_t channels = 0;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  std::vector<TruePeak> peaks;
  double mean(int32_t i) const {
    const double t = static_cast<double>(i);
    double m = b0 + b1 * t + b2 * t * t;
    for (const TruePeak& p : peaks) {
      const double w = width_of(p.fwhm);
      // The integral of exp(-d^2 / W) is sqrt(pi W), so this height gives the requested area; the
      // peak is sampled at the channel rather than integrated, matching the fit model, so
      // noiseless counts can be fitted exactly.
      const double h = p.area / std::sqrt(std::numbers::pi * w);
      const double d = p.centroid - (first + t);
      m += h * std::exp(-d * d / w);
    }
    return m;
  }
  std::vector<double> expected() const {
    std::vector<double> v(channels);
    for (int32_t i = 0; i < channels; ++i) v[i] = mean(i);
    return v;
  }
  // Poisson counts from the fixture's generator; the same seed gives the same counts.
  std::vector<double> sample(uint64_t seed) const {
    Rng rng{seed};
    std::vector<double> v(channels);
    for (int32_t i = 0; i < channels; ++i) v[i] = rng.poisson(mean(i));
    return v;
  }
  // The shift moves every start centroid off the truth, so each fit has to travel to its answer.
  std::vector<double> centroids(double shift) const {
    std::vector<double> c;
    for (const TruePeak& p : peaks) c.push_back(p.centroid + shift);
    return c;
  }
};

// Starts come from make_starts on the very counts being fitted, using the shifted centroids and
// one FWHM guess for every peak.
RegionFitInput input_for(const Truth& t, std::span<const double> counts, RegionFitOptions o,
                         double fwhm_guess, double shift) {
  RegionFitInput in;
  in.first_channel = t.first;
  in.counts = counts;
  const std::vector<double> c = t.centroids(shift);
  in.peaks = make_starts(t.first, counts, c, fwhm_guess);
  in.options = o;
  return in;
}

// A doublet on a sloping background, 80 channels from channel 960.
Truth doublet() {
  Truth t;
  t.first = 960;
  t.channels = 80;
  t.b0 = 120.0;
  t.b1 = -0.5;
  t.peaks = {{990.3, 20000.0, 4.6}, {1001.8, 6000.0, 4.6}};
  return t;
}

TEST(RegionFit, NoiselessCountsGiveBackTheTruth) {
  // Counts equal to the model with a quadratic background: every engine and width mode
  // must find the generating values (only the iteration's tolerance remains).
  Truth t = doublet();
  // A quadratic term, which only the order-2 options here can model.
  t.b2 = 0.01;
  const std::vector<double> counts = t.expected();
  // With unit variances the chi-square is a plain sum of squared residuals, so a perfect model
  // gives an objective near 0.
  const std::vector<double> variance(counts.size(), 1.0);
  struct Case {
    Objective engine;
    WidthMode widths;
  } cases[] = {{Objective::kChisq, WidthMode::kFree},
               {Objective::kChisq, WidthMode::kShared},
               {Objective::kPoisson, WidthMode::kFree},
               {Objective::kPoisson, WidthMode::kShared}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.engine) * 10 + static_cast<int>(c.widths));
    // A start FWHM of 6.0 against a true 4.6 and centroids 0.8 channel off; the fourth option is
    // false, so no skew terms.
    RegionFitInput in = input_for(t, counts, {c.engine, 2, c.widths, false}, 6.0, 0.8);
    in.variance = variance;
    const RegionFitResult r = fit_region(in);
    ASSERT_EQ(r.code, FitCode::kConverged);
    ASSERT_EQ(r.peaks.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(r.peaks[k].centroid, t.peaks[k].centroid, 1e-6);
      EXPECT_NEAR(r.peaks[k].area / t.peaks[k].area, 1.0, 1e-7);
      EXPECT_NEAR(r.peaks[k].fwhm, t.peaks[k].fwhm, 1e-6);
    }
    EXPECT_NEAR(background_at(r, t.first), t.b0, 1e-5);
    // background_at takes an absolute channel: at first + 50 the truth is 120 - 25 + 25 = 120.
    EXPECT_NEAR(background_at(r, t.first + 50), t.b0 + 50 * t.b1 + 2500 * t.b2, 1e-5);
    EXPECT_LT(r.objective, 1e-8);
    for (double res : r.residuals) EXPECT_LT(std::fabs(res), 1e-6);
  }
}

TEST(RegionFit, PullsOverSeedsAreStandard) {
  // Over 24 seeds, the pulls (fit - truth) / error of the centroids and areas must have a
  // mean near 0 (its own spread is 0.2) and a spread near 1: the uncertainties from the
  // covariance are sound.
  const Truth t = doublet();
  struct Case {
    Objective engine;
    int order;
    WidthMode widths;
  } cases[] = {{Objective::kChisq, 1, WidthMode::kFree},
               {Objective::kChisq, 2, WidthMode::kShared},
               {Objective::kPoisson, 1, WidthMode::kFree},
               {Objective::kPoisson, 0, WidthMode::kShared}};
  constexpr int kSeeds = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order * 100 + static_cast<int>(c.engine) * 10 + static_cast<int>(c.widths));
    Truth tt = t;
    // For the order-0 case the truth is made flat, so a constant background is the right model.
    if (c.order == 0) tt.b1 = 0.0;
    double sum[4] = {}, sum2[4] = {};
    for (int seed = 1; seed <= kSeeds; ++seed) {
      // Seeds 7919 apart; the counts are redrawn for each case from the same seed list.
      const std::vector<double> counts = tt.sample(static_cast<uint64_t>(seed) * 7919u);
      const RegionFitResult r =
          fit_region(input_for(tt, counts, {c.engine, c.order, c.widths, false}, 5.5, -0.6));
      ASSERT_EQ(r.code, FitCode::kConverged) << "seed " << seed;
      for (int k = 0; k < 2; ++k) {
        // Slots 2k and 2k+1 hold the centroid and area pulls of peak k.
        const double pc = (r.peaks[k].centroid - tt.peaks[k].centroid) / r.peaks[k].centroid_err;
        const double pa = (r.peaks[k].area - tt.peaks[k].area) / r.peaks[k].area_err;
        sum[2 * k] += pc;
        sum2[2 * k] += pc * pc;
        sum[2 * k + 1] += pa;
        sum2[2 * k + 1] += pa * pa;
      }
    }
    for (int j = 0; j < 4; ++j) {
      const double mean = sum[j] / kSeeds;
      const double rms = std::sqrt(sum2[j] / kSeeds - mean * mean);
      EXPECT_LT(std::fabs(mean), 0.5) << "pull " << j;
      EXPECT_GT(rms, 0.7) << "pull " << j;
      EXPECT_LT(rms, 1.3) << "pull " << j;
    }
  }
}

TEST(RegionFit, ResultsHangTogether) {
  // One noisy fit: the per-peak values are the parameters and their covariance, the model
  // plus the residuals give the counts, the background helpers agree with the covariance.
  const Truth t = doublet();
  const std::vector<double> counts = t.sample(5);
  const RegionFitResult r =
      fit_region(input_for(t, counts, {Objective::kChisq, 1, WidthMode::kFree, false}, 4.0, 0.5));
  ASSERT_EQ(r.code, FitCode::kConverged);
  const std::size_t n = r.parameters.size();
  // Order 1 gives 2 background terms, plus height, centroid and width for each of the 2 peaks: 8
  // parameters.
  ASSERT_EQ(n, 2u + 2u * 3u);
  ASSERT_EQ(r.roles.size(), n);
  ASSERT_EQ(r.covariance.size(), n * n);
  // 80 channels less 8 parameters leaves 72 degrees of freedom.
  EXPECT_EQ(r.dof, 80 - 8);
  EXPECT_EQ(r.chisq_per_dof, r.objective / 72.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(r.covariance[i * n + j], r.covariance[j * n + i]);
  // Layout: b0 b1, then H C W of each peak.
  EXPECT_EQ(r.roles[0].kind, ParamRole::kBackground);
  EXPECT_EQ(r.roles[1].order, 1);
  EXPECT_EQ(r.roles[5].kind, ParamRole::kHeight);
  EXPECT_EQ(r.roles[5].peak, 1);
  const PeakResult& p = r.peaks[1];
  // Parameter 6 is peak 1's centroid relative to the first channel; the peak result adds the first
  // channel back.
  EXPECT_EQ(p.centroid, t.first + r.parameters[6]);
  EXPECT_EQ(p.centroid_err, std::sqrt(r.covariance[6 * n + 6]));
  EXPECT_EQ(p.height, r.parameters[5]);
  EXPECT_EQ(p.width, r.parameters[7]);
  // The inverse of width_of; the area follows from the height as in Truth::mean.
  EXPECT_EQ(p.fwhm, 2.0 * std::sqrt(std::log(2.0) * p.width));
  EXPECT_EQ(p.area, p.height * std::sqrt(std::numbers::pi * p.width));
  EXPECT_GT(p.area_err, 0.0);
  EXPECT_LE(std::fabs(p.centroid_area_cov), p.centroid_err * p.area_err);
  // Exact equality: residuals are the counts minus the model, channel by channel.
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(r.model[i] + r.residuals[i], counts[i]);
  // The background polynomial is written about bg_centre in units of bg_half, so at the centre
  // only the constant term counts, and one half-width above it the value is b0 + b1.
  EXPECT_EQ(background_variance_at(r, r.bg_centre), r.background_cov[0]);
  EXPECT_EQ(background_at(r, r.bg_centre + r.bg_half), r.background[0] + r.background[1]);
}

TEST(RegionFit, FixedWidthsStayAndCarryNoUncertainty) {
  const Truth t = doublet();
  const std::vector<double> counts = t.sample(11);
  const RegionFitResult r = fit_region(
      input_for(t, counts, {Objective::kPoisson, 1, WidthMode::kFixed, false}, 4.6, 0.3));
  ASSERT_EQ(r.code, FitCode::kConverged);
  // Fixed widths leave only height and centroid per peak: 2 + 2 x 2 parameters.
  EXPECT_EQ(r.parameters.size(), 2u + 2u * 2u);
  for (const PeakResult& p : r.peaks) {
    // The width stays at the 4.6 guess passed to make_starts.
    EXPECT_NEAR(p.fwhm, 4.6, 1e-12);
    EXPECT_EQ(p.width_err, 0.0);
    EXPECT_EQ(p.fwhm_err, 0.0);
  }
}

// The skewed shape has no closed-form area, so the fit must report the peak's sum over the fitted
// channels.
TEST(RegionFit, SkewedPeakAreaIsItsSumOverTheRegion) {
  // A noiseless skewed peak of the model's shape on a flat background of 10.
  const double w = 8.0, s = 0.4, tail = 0.01, h = 500.0, c = 40.3;
  std::vector<double> counts(90);
  double sum = 0.0;
  for (int i = 0; i < 90; ++i) {
    const double d = c - i;
    const double q = w + s * d + tail * d * d;
    const double v = h * std::exp(-d * d / q);
    sum += v;
    counts[i] = 10.0 + v;
  }
  RegionFitInput in;
  in.first_channel = 0;
  in.counts = counts;
  const std::vector<double> variance(90, 1.0);
  in.variance = variance;
  in.peaks = {{39.0, 5.0, 0.0, 0.1, 0.0}};
  // Order 0 fits a constant background; the true flag adds skew and tail, giving 5 parameters per
  // peak plus 1 for the background.
  in.options = {Objective::kChisq, 0, WidthMode::kFree, true};
  const RegionFitResult r = fit_region(in);
  ASSERT_EQ(r.code, FitCode::kConverged);
  EXPECT_EQ(r.parameters.size(), 1u + 5u);
  EXPECT_NEAR(r.peaks[0].skew, s, 1e-6);
  EXPECT_NEAR(r.peaks[0].tail, tail, 1e-7);
  EXPECT_NEAR(r.peaks[0].area, sum, 1e-5);
  EXPECT_NEAR(r.background[0], 10.0, 1e-6);
}

TEST(RegionFit, StartsFromCentroidsAndFwhm) {
  // Edges: means 10 (channels 100..102, mean index 1) and 24 (channels 107..109, mean
  // index 8), so the line is 10 + 2 (i - 1); the counts at 104 and 106 stand 40 and 2
  // above it.
  const std::vector<double> counts = {9, 10, 11, 20, 56, 30, 22, 23, 24, 25};
  const std::vector<double> centroids = {104.2, 105.6, 98.0};
  // The third centroid, 98.0, lies below the first channel, 100.
  const std::vector<PeakStart> s = make_starts(100, counts, centroids, 3.0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].centroid, 104.2);
  EXPECT_EQ(s[0].fwhm, 3.0);
  EXPECT_EQ(s[0].height, 40.0);
  EXPECT_EQ(s[1].height, 2.0);
  EXPECT_EQ(s[2].height, 1.0);  // outside the region: the least start
  EXPECT_EQ(s[0].skew, 0.0);
  EXPECT_EQ(s[0].tail, 0.0);
}

TEST(RegionFit, UnusableInputIsRefusedWithACode) {
  const Truth t = doublet();
  const std::vector<double> good = t.expected();
  struct Case {
    const char* what;
    int index;     // channel to spoil, or -1
    double value;  // its count
    double centroid, fwhm;
    int order;
    Objective engine;
    int channels;  // region length
    FitCode code;
  } cases[] = {
      {"empty region", -1, 0, 990, 4, 1, Objective::kChisq, 0, FitCode::kBadInput},
      {"NaN count", 7, kNaN, 990, 4, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"infinite count", 7, kInf, 990, 4, 1, Objective::kPoisson, 80, FitCode::kBadInput},
      {"negative count, poisson", 7, -1, 990, 4, 1, Objective::kPoisson, 80, FitCode::kBadInput},
      {"centroid below", -1, 0, 959.5, 4, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"centroid above", -1, 0, 1040, 4, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"centroid NaN", -1, 0, kNaN, 4, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"zero FWHM", -1, 0, 990, 0, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"infinite FWHM", -1, 0, 990, kInf, 1, Objective::kChisq, 80, FitCode::kBadInput},
      {"order 3", -1, 0, 990, 4, 3, Objective::kChisq, 80, FitCode::kBadInput},
      {"order -2", -1, 0, 990, 4, -2, Objective::kChisq, 80, FitCode::kBadInput},
      {"5 channels, 5 parameters", -1, 0, 962, 4, 1, Objective::kChisq, 5, FitCode::kTooFewPoints},
      {"1 channel, background only", -1, 0, 0, 0, 0, Objective::kPoisson, 1,
       FitCode::kTooFewPoints},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first c.channels expected counts; 0 gives the empty region.
    std::vector<double> counts(good.begin(), good.begin() + c.channels);
    if (c.index >= 0) counts[c.index] = c.value;
    RegionFitInput in;
    in.first_channel = t.first;
    in.counts = counts;
    // With centroid and FWHM both 0 no peak is given, as in the background-only case; order 1 with
    // one peak means 5 parameters, which 5 channels cannot support.
    if (c.fwhm != 0.0 || c.centroid != 0.0) in.peaks = {{c.centroid, c.fwhm, 100.0, 0.0, 0.0}};
    in.options = {c.engine, c.order, WidthMode::kFree, false};
    const RegionFitResult r = fit_region(in);
    EXPECT_EQ(r.code, c.code);
    // Refused fits return no peaks, covariance or model.
    EXPECT_TRUE(r.peaks.empty());
    EXPECT_TRUE(r.covariance.empty());
    EXPECT_TRUE(r.model.empty());
  }
  // Sizes of the variances and fixed background must match the counts; variances > 0.
  RegionFitInput in = input_for(t, good, {}, 4.0, 0.0);
  const std::vector<double> short_list(10, 1.0), zero(good.size(), 0.0);
  in.variance = short_list;
  EXPECT_EQ(fit_region(in).code, FitCode::kBadInput);
  in.variance = zero;
  EXPECT_EQ(fit_region(in).code, FitCode::kBadInput);
  in.variance = {};
  in.fixed_background = short_list;
  EXPECT_EQ(fit_region(in).code, FitCode::kBadInput);
  EXPECT_EQ(fit_code_text(FitCode::kBadInput), "Counts, variances or start values not usable");
  EXPECT_EQ(fit_code_text(FitCode::kNoImprovement), "Unable to improve Chi-Squared");
}

TEST(RegionFit, FixedBackgroundIsPartOfTheModel) {
  // The whole continuum given beforehand, no background fitted: the same peaks come back.
  Truth t = doublet();
  const std::vector<double> counts = t.expected();
  std::vector<double> bg(counts.size());
  // The fixed background runs over the index from the first channel, like Truth.
  for (std::size_t i = 0; i < bg.size(); ++i) bg[i] = t.b0 + t.b1 * static_cast<double>(i);
  for (Objective e : {Objective::kChisq, Objective::kPoisson}) {
    // Order -1 fits no background; shared widths leave one width for both peaks plus height and
    // centroid of each: 1 + 2 x 2.
    RegionFitInput in = input_for(t, counts, {e, -1, WidthMode::kShared, false}, 5.0, 0.4);
    in.fixed_background = bg;
    const RegionFitResult r = fit_region(in);
    ASSERT_EQ(r.code, FitCode::kConverged);
    EXPECT_TRUE(r.background.empty());
    EXPECT_EQ(r.parameters.size(), 1u + 2u * 2u);
    EXPECT_NEAR(r.peaks[1].area / t.peaks[1].area, 1.0, 1e-7);
    // The model includes the fixed background, so it matches the counts.
    EXPECT_NEAR(r.model[3], counts[3], 1e-6);
  }
}

TEST(FitEngine, LinearTermsAloneAreWeightedLeastSquares) {
  // A straight line through (0, 1), (1, 3), (2, 2), (3, 5) with unit weights: the normal
  // equations give intercept 1.1 and slope 1.1, variances 0.7 and 0.2, covariance -0.3.
  const std::vector<float> x = {0, 1, 2, 3};
  const std::vector<double> y = {1, 3, 2, 5}, w(4, 1.0), one(4, 1.0), t = {0, 1, 2, 3};
  // Each linear term pairs a parameter index with its column of basis values: a constant and the x
  // values.
  const std::vector<LinearTerm> lin = {{0, one}, {1, t}};
  EngineProblem pb;
  pb.x = x;
  pb.y = y;
  pb.weight = w;
  pb.linear = lin;
  const std::vector<double> start = {0.0, 0.0};
  const EngineResult r = fit_engine(pb, start);
  ASSERT_EQ(r.code, FitCode::kConverged);
  ASSERT_TRUE(r.fitted);
  // The iteration stops within its relative tolerance of the exact solution.
  EXPECT_NEAR(r.par[0], 1.1, 1e-7);
  EXPECT_NEAR(r.par[1], 1.1, 1e-7);
  // The 2 x 2 covariance is row-major: cov[0] is the intercept variance, cov[3] the slope
  // variance, cov[1] their covariance.
  EXPECT_NEAR(r.cov[0], 0.7, 1e-12);
  EXPECT_NEAR(r.cov[3], 0.2, 1e-12);
  EXPECT_NEAR(r.cov[1], -0.3, 1e-12);
  EXPECT_EQ(r.err[1], std::sqrt(r.cov[3]));
  EXPECT_NEAR(r.objective, 2.7, 1e-9);  // residuals -0.1, 0.8, -1.3, 0.6
  // Four points less two parameters: the reduced value is the objective divided by 2.
  EXPECT_EQ(r.reduced, r.objective / 2.0);
  EXPECT_GT(r.iterations, 0);
  EXPECT_EQ(r.model.size(), 4u);
}

TEST(FitEngine, RefusesNoMorePointsThanParameters) {
  const std::vector<float> x = {0, 1};
  const std::vector<double> y = {1, 2}, w = {1, 1}, one = {1, 1};
  const std::vector<LinearTerm> lin = {{0, one}, {1, one}};
  EngineProblem pb;
  pb.x = x;
  pb.y = y;
  pb.weight = w;
  pb.linear = lin;
  const std::vector<double> start = {0.5, 0.25};
  const EngineResult r = fit_engine(pb, start);
  EXPECT_EQ(r.code, FitCode::kTooFewPoints);
  EXPECT_FALSE(r.fitted);
  // The refused fit hands back the start values unchanged and evaluates nothing.
  EXPECT_EQ(r.par, start);
  EXPECT_TRUE(r.model.empty());
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.evaluations, 0);
}

TEST(RegionFit, SameResultsFromFourThreadsAtOnce) {
  // Each thread fits three different regions many times; every result must equal, bit for
  // bit, the one of a fit made alone.
  const Truth t = doublet();
  std::vector<std::vector<double>> counts;
  std::vector<RegionFitOptions> opts = {{Objective::kChisq, 1, WidthMode::kFree, false},
                                        {Objective::kPoisson, 2, WidthMode::kShared, false},
                                        {Objective::kChisq, 0, WidthMode::kFree, true}};
  for (int j = 0; j < 3; ++j) counts.push_back(t.sample(100 + j));
  std::vector<RegionFitResult> alone;
  for (int j = 0; j < 3; ++j)
    alone.push_back(fit_region(input_for(t, counts[j], opts[j], 5.0, 0.7)));
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th)
    threads.emplace_back([&, th] {
      for (int rep = 0; rep < 10; ++rep)
        for (int j = 0; j < 3; ++j) {
          // The rotation makes the threads work on different regions at the same moment.
          const int k = (j + th) % 3;
          const RegionFitResult r = fit_region(input_for(t, counts[k], opts[k], 5.0, 0.7));
          // memcmp compares bit for bit, so even a last-place difference or a different iteration
          // count counts as a mismatch.
          if (r.code != alone[k].code || r.iterations != alone[k].iterations ||
              !same(r.parameters, alone[k].parameters) ||
              !same(r.covariance, alone[k].covariance) || !same(r.model, alone[k].model))
            ++mismatches[th];
        }
    });
  for (std::thread& th : threads) th.join();
  for (int th = 0; th < 4; ++th) EXPECT_EQ(mismatches[th], 0) << "thread " << th;
  // The reference fits themselves must converge, so the comparison is between real results.
  for (const RegionFitResult& r : alone) EXPECT_EQ(r.code, FitCode::kConverged);
}

}  // namespace
}  // namespace analysis
