// The peak search over plain values: synthetic spectra of known peaks (found within a
// fraction of a FWHM, areas within their uncertainties, multiplets and narrow peaks
// flagged), the false-peak rate of the default threshold on pure continuum over seeds,
// the width estimate, ready regions, energies with the calibration's covariance, the
// confirmation by fitting, and the refusals of unusable input.
#include "analysis/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "specstore/synth.h"

namespace analysis::search {
namespace {

namespace synth = specstore::synth;

std::vector<double> make_counts(const synth::Params& p) {
  const std::vector<int32_t> c = synth::counts(p);
  return std::vector<double>(c.begin(), c.end());
}

synth::Params spectrum(int32_t channels, double flat, std::vector<synth::Peak> peaks,
                       uint64_t seed) {
  synth::Params p;
  p.channels = channels;
  p.background.flat = flat;
  p.peaks = std::move(peaks);
  p.seed = seed;
  return p;
}

SearchInput given_width(const std::vector<double>& counts, double fwhm) {
  SearchInput in;
  in.counts = counts;
  in.width.source = WidthSource::kChannels;
  in.width.fwhm = fwhm;
  return in;
}

struct Expected {
  double centroid, area;
  bool multiplet, too_narrow;
};

struct SynthCase {
  const char* name;
  std::vector<synth::Peak> peaks;
  std::vector<Expected> found;  // every peak the search must report, and nothing else
};

// Expected FWHM 3 channels on a flat continuum of 40 counts per channel.
const SynthCase kCases[] = {
    {"single", {{500, 4000, 3}}, {{500, 4000, false, false}}},
    {"two apart",
     {{300, 3000, 3}, {700, 1500, 3}},
     {{300, 3000, false, false}, {700, 1500, false, false}}},
    {"doublet 1.7 FWHM",
     {{400, 5000, 3}, {405.1, 5000, 3}},
     {{400, 5000, true, false}, {405.1, 5000, true, false}}},
    {"pulser", {{600, 20000, 1.2}}, {{600, 20000, false, true}}},
    {"unresolved pair", {{450, 6000, 3}, {452, 6000, 3}}, {{451, 12000, true, false}}},
    {"weak", {{350, 400, 3}}, {{350, 400, false, false}}},
};

class SynthSearch : public testing::TestWithParam<SynthCase> {};

TEST_P(SynthSearch, FindsEveryPeakWithinAFractionOfTheWidth) {
  const SynthCase& c = GetParam();
  const std::vector<double> y = make_counts(spectrum(1024, 40, c.peaks, 11));
  const SearchResult r = find_peaks(given_width(y, 3.0));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.peaks.size(), c.found.size());
  for (size_t k = 0; k < c.found.size(); ++k) {
    const Peak& p = r.peaks[k];
    const Expected& e = c.found[k];
    SCOPED_TRACE(k);
    EXPECT_LT(std::fabs(p.channel - e.centroid), 0.25 * 3.0);
    // The unresolved pair's centroid is their mean; its area counts both.
    EXPECT_LT(std::fabs(p.area - e.area), 3.0 * p.area_unc + 0.02 * e.area);
    EXPECT_EQ(p.multiplet, e.multiplet);
    EXPECT_EQ(p.too_narrow, e.too_narrow);
    EXPECT_FALSE(p.has_energy);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SynthSearch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SynthCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == ' ' || ch == '.') ch = '_';
                           return n;
                         });

TEST(SearchAreas, NetAreasAgreeWithTheTruthWithinTheirUncertaintiesOverSeeds) {
  // Pulls of the net area of one peak over 50 seeds: mean near 0 and spread near 1 show
  // that the stated uncertainty is the real one.
  double sum = 0.0, sum2 = 0.0;
  constexpr int kSeeds = 50;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<double> y =
        make_counts(spectrum(1024, 100, {{512, 3000, 4}}, static_cast<uint64_t>(seed)));
    const SearchResult r = find_peaks(given_width(y, 4.0));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.peaks.size(), 1u) << "seed " << seed;
    const double pull = (r.peaks[0].area - 3000.0) / r.peaks[0].area_unc;
    sum += pull;
    sum2 += pull * pull;
  }
  const double mean = sum / kSeeds;
  const double sd = std::sqrt(sum2 / kSeeds - mean * mean);
  EXPECT_LT(std::fabs(mean), 0.5);
  EXPECT_GT(sd, 0.6);
  EXPECT_LT(sd, 1.4);
}

TEST(SearchFalsePeaks, DefaultThresholdGivesFewerThanOneFalsePeakInTenContinua) {
  // 200 continua of 4096 channels, flat 100 counts, expected FWHM 3: the documented rate
  // is below 0.1 per spectrum, so at most 20 here.
  int false_peaks = 0;
  for (int seed = 1; seed <= 200; ++seed) {
    const std::vector<double> y = make_counts(spectrum(4096, 100, {}, static_cast<uint64_t>(seed)));
    const SearchResult r = find_peaks(given_width(y, 3.0));
    ASSERT_TRUE(r.ok);
    false_peaks += static_cast<int>(r.peaks.size());
  }
  EXPECT_LE(false_peaks, 20);
  // A per-position 3-sigma cut would report dozens a spectrum: the threshold matters.
  int loose = 0;
  for (int seed = 1; seed <= 5; ++seed) {
    const std::vector<double> y = make_counts(spectrum(4096, 100, {}, static_cast<uint64_t>(seed)));
    SearchInput in = given_width(y, 3.0);
    in.significance = 3.0;
    loose += static_cast<int>(find_peaks(in).peaks.size());
  }
  EXPECT_GT(loose, 5);
}

TEST(SearchWidth, EstimatedFromIsolatedPeaksFollowsTheDetectorsWidth) {
  // FWHM^2 = 4 + 0.004 ch: 2.1 channels at 50, 4.5 at 4000; one narrow pulser that the
  // estimate must leave out.
  std::vector<synth::Peak> peaks;
  for (double ch : {300.0, 800.0, 1300.0, 1900.0, 2600.0, 3300.0, 3900.0})
    peaks.push_back({ch, 20000, std::sqrt(4.0 + 0.004 * ch)});
  peaks.push_back({3600, 50000, 1.5});
  const std::vector<double> y = make_counts(spectrum(4096, 30, peaks, 3));
  SearchInput in;
  in.counts = y;
  const SearchResult r = find_peaks(in);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.width.source, WidthSource::kEstimate);
  for (int32_t ch : {300, 2000, 3900}) {
    const double truth = std::sqrt(4.0 + 0.004 * ch);
    EXPECT_LT(std::fabs(r.width.fwhm[static_cast<size_t>(ch)] - truth), 0.1 * truth) << ch;
  }
  EXPECT_EQ(r.width.from_peaks.size(), 7u);
  EXPECT_NE(r.width.text.find("estimated from 7 isolated peaks"), std::string::npos)
      << r.width.text;
  ASSERT_EQ(r.peaks.size(), 8u);
  EXPECT_TRUE(r.peaks[6].too_narrow);  // the pulser at 3600
  for (size_t k = 0; k < 8; ++k)
    if (k != 6) {
      EXPECT_FALSE(r.peaks[k].too_narrow || r.peaks[k].multiplet) << k;
    }
}

TEST(SearchWidth, AnEstimateFromTooFewPeaksJudgesNoWidth) {
  // One detector peak and a pulser: the estimate cannot tell which is which.
  const std::vector<double> y =
      make_counts(spectrum(4096, 30, {{1000, 30000, 3}, {3800, 30000, 1.5}}, 4));
  SearchInput in;
  in.counts = y;
  const SearchResult r = find_peaks(in);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.width.weak);
  ASSERT_EQ(r.peaks.size(), 2u);
  for (const Peak& p : r.peaks) EXPECT_FALSE(p.too_narrow || p.multiplet);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "the expected width rests on " + std::to_string(r.width.from_peaks.size()) +
                " peaks only, too few to call a peak too narrow or too wide; give the width");
}

TEST(SearchWidth, FromTheWidthCalibrationInKeV) {
  // E = 2 ch keV (or 2000 - 2 ch: a calibration falling with the channel), FWHM^2 = 9
  // keV^2 (3 keV): 1.5 channels everywhere.
  const std::vector<double> y = make_counts(spectrum(512, 20, {{200, 2000, 1.5}}, 5));
  for (const std::array<double, 4>& c :
       {std::array<double, 4>{0.0, 2.0, 0.0, 0.0}, std::array<double, 4>{2000.0, -2.0, 0.0, 0.0}}) {
    SCOPED_TRACE(c[1]);
    SearchInput in;
    in.counts = y;
    in.calibration.present = true;
    in.calibration.c = c;
    in.width.source = WidthSource::kCalibration;
    in.width.a = 9.0;
    const SearchResult r = find_peaks(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.width.fwhm[100], 1.5);
    ASSERT_EQ(r.peaks.size(), 1u);
    EXPECT_GT(r.peaks[0].fwhm, 0.0);
    in.width.source = WidthSource::kKeV;
    in.width.fwhm = 3.0;
    EXPECT_EQ(find_peaks(in).width.fwhm[300], 1.5);
  }
}

TEST(SearchEnergy, CarriesTheCalibrationCovariance) {
  // Values exact in binary: var E = var c0 + ch^2 var c1 + 2 ch cov01 + slope^2 var ch.
  Calibration cal;
  cal.present = true;
  cal.c = {1.0, 0.5, 0.0, 0.0};
  cal.covariance[0] = 0.25;
  cal.covariance[5] = 0.0625;
  cal.covariance[1] = cal.covariance[4] = -0.03125;
  EXPECT_EQ(energy_at(cal, 4.0), 3.0);
  EXPECT_EQ(energy_slope_at(cal, 4.0), 0.5);
  EXPECT_EQ(energy_variance_at(cal, 4.0, 0.0), 0.25 + 16.0 * 0.0625 - 2.0 * 4.0 * 0.03125);
  EXPECT_EQ(energy_variance_at(cal, 4.0, 4.0), 1.0 + 0.25 * 4.0);
}

TEST(SearchEnergy, FlagsTheAnnihilationLine) {
  // E = 0.5 ch keV: 511 keV at channel 1022.
  const std::vector<double> y =
      make_counts(spectrum(2048, 30, {{1022, 3000, 4}, {1400, 3000, 4}}, 7));
  SearchInput in = given_width(y, 4.0);
  in.calibration.present = true;
  in.calibration.c = {0.0, 0.5, 0.0, 0.0};
  const SearchResult r = find_peaks(in);
  ASSERT_EQ(r.peaks.size(), 2u);
  EXPECT_TRUE(r.peaks[0].has_energy);
  EXPECT_LT(std::fabs(r.peaks[0].energy - 511.0), 0.1);
  EXPECT_TRUE(r.peaks[0].annihilation);
  EXPECT_FALSE(r.peaks[1].annihilation);
}

TEST(SearchRegions, NeighboursShareARegionAndBackgroundsKeepClearOfThem) {
  const std::vector<double> y =
      make_counts(spectrum(1024, 20, {{300, 3000, 3}, {305, 3000, 3}, {330, 3000, 3}}, 9));
  const SearchResult r = find_peaks(given_width(y, 3.0));
  ASSERT_EQ(r.peaks.size(), 3u);
  ASSERT_EQ(r.regions.size(), 2u);
  EXPECT_EQ(r.regions[0].members, (std::vector<int>{0, 1}));
  EXPECT_EQ(r.regions[1].members, (std::vector<int>{2}));
  // Peak regions reach 2 FWHM beyond the outer members; backgrounds 2 FWHM wide beside
  // them, stopped short of the next peak's reach.
  EXPECT_EQ(r.regions[0].peak_lo, static_cast<int32_t>(std::floor(r.peaks[0].channel - 6.0)));
  EXPECT_EQ(r.regions[0].peak_hi, static_cast<int32_t>(std::ceil(r.peaks[1].channel + 6.0)));
  ASSERT_EQ(r.regions[0].background.size(), 2u);
  EXPECT_EQ(r.regions[0].background[0][1], r.regions[0].peak_lo - 1);
  EXPECT_EQ(r.regions[0].background[1][0], r.regions[0].peak_hi + 1);
  EXPECT_LT(r.regions[0].background[1][1], r.peaks[2].channel - 6.0);
  EXPECT_LT(r.regions[1].background[0][0] - 1, r.peaks[2].channel);
  EXPECT_GT(r.regions[1].background[0][0], r.peaks[1].channel + 6.0);
  EXPECT_EQ(r.peaks[2].region, 1);
}

TEST(SearchContinuum, SnipFollowsTheContinuumUnderAPeak) {
  synth::Params p = spectrum(512, 100, {{256, 10000, 4}}, 1);
  p.noiseless = true;
  const std::vector<double> y = make_counts(p);
  const std::vector<int> window(y.size(), 8);
  const std::vector<double> b = snip_continuum(y, window);
  for (size_t i = 16; i + 16 < y.size(); ++i) {
    EXPECT_GE(b[i], 95.0) << i;
    EXPECT_LE(b[i], 101.0) << i;
  }
}

TEST(SearchConfirm, FitFindsTheHiddenMemberOfAnUnresolvedPair) {
  // 20000 and 7000 counts 3 channels apart at FWHM 3: the search sees one wide peak, the
  // fit at the expected width leaves the second in its residuals.
  const std::vector<double> y =
      make_counts(spectrum(1024, 50, {{300, 20000, 3}, {303, 7000, 3}}, 5));
  const SearchInput in = given_width(y, 3.0);
  const SearchResult found = find_peaks(in);
  ASSERT_EQ(found.peaks.size(), 1u);
  EXPECT_TRUE(found.peaks[0].multiplet);
  const SearchResult r = confirm(in, found);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.added, 1);
  ASSERT_EQ(r.peaks.size(), 2u);
  const double truth[2][2] = {{300, 20000}, {303, 7000}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(r.peaks[k].fitted);
    EXPECT_EQ(r.peaks[k].hidden, k == 1);
    EXPECT_TRUE(r.peaks[k].multiplet);
    EXPECT_LT(std::fabs(r.peaks[k].channel - truth[k][0]), 3.0 * r.peaks[k].channel_unc + 0.05);
    EXPECT_LT(std::fabs(r.peaks[k].area - truth[k][1]), 3.0 * r.peaks[k].area_unc);
  }
  ASSERT_EQ(r.regions.size(), 1u);
  EXPECT_TRUE(r.regions[0].fitted);
  EXPECT_EQ(r.regions[0].members, (std::vector<int>{0, 1}));
}

// Clean single peaks over 60 seeds: the fit never splits one into a hidden pair, nor loses
// the weak one; and pairs one expected FWHM apart that the search sees as one peak are
// still split by the fit.
TEST(SearchConfirm, SplitsNoCleanPeakButFindsAHiddenPartner) {
  constexpr int kSeeds = 60;
  const double truth[] = {200.3, 500.7, 800.5};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<double> y =
        make_counts(spectrum(1024, 50, {{200.3, 2000, 3}, {500.7, 10000, 4}, {800.5, 400, 5}},
                             static_cast<uint64_t>(seed)));
    SearchInput in;
    in.counts = y;
    const SearchResult found = find_peaks(in);
    const SearchResult r = confirm(in, found);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.added, 0);
    // Every fitted peak is one of the three, each at most once. The weak one, 400 counts
    // under a filter matched to the narrower strong ones, is below the search's threshold
    // in a few seeds; where the search finds it, the fit keeps it.
    auto near = [](const std::vector<Peak>& peaks, double channel) {
      return std::count_if(peaks.begin(), peaks.end(),
                           [&](const Peak& p) { return std::fabs(p.channel - channel) < 1.0; });
    };
    long matched = 0;
    for (double t : truth) {
      EXPECT_EQ(near(r.peaks, t), t < 700.0 ? 1 : std::min(1L, near(found.peaks, t))) << t;
      matched += near(r.peaks, t);
    }
    EXPECT_EQ(matched, static_cast<long>(r.peaks.size()));
  }
  // Equal pairs 0.875 and 1 FWHM apart (at 0.875 the search sees one peak in every seed).
  for (double second : {503.5, 504.0}) {
    int seen_as_one = 0, split = 0;
    for (int seed = 1; seed <= 20; ++seed) {
      const std::vector<double> y = make_counts(
          spectrum(1024, 50, {{500, 5000, 4}, {second, 5000, 4}}, static_cast<uint64_t>(seed)));
      const SearchInput in = given_width(y, 4.0);
      const SearchResult found = find_peaks(in);
      const SearchResult r = confirm(in, found);
      ASSERT_TRUE(r.ok) << r.error;
      seen_as_one += found.peaks.size() == 1;
      if (r.peaks.size() == 2 && std::fabs(r.peaks[0].channel - 500.0) < 1.0 &&
          std::fabs(r.peaks[1].channel - second) < 1.0)
        ++split;
    }
    EXPECT_EQ(split, 20) << second;
    if (second == 503.5) {
      EXPECT_EQ(seen_as_one, 20);
    }
  }
}

TEST(SearchConfirm, DropsCandidatesWhoseFittedAreaIsNotSignificant) {
  // A low threshold on pure continuum makes candidates of noise; fitting drops most.
  const std::vector<double> y = make_counts(spectrum(2048, 100, {{1000, 3000, 3}}, 21));
  SearchInput in = given_width(y, 3.0);
  in.significance = 2.5;
  const SearchResult found = find_peaks(in);
  const SearchResult r = confirm(in, found);
  ASSERT_TRUE(r.ok);
  EXPECT_GT(r.dropped, 0);
  EXPECT_EQ(static_cast<int>(r.peaks.size()),
            static_cast<int>(found.peaks.size()) - r.dropped + r.added);
  bool real = false;
  for (const Peak& p : r.peaks) {
    EXPECT_GE(p.area, 3.0 * p.area_unc);
    real = real || std::fabs(p.channel - 1000.0) < 0.5;
  }
  EXPECT_TRUE(real);
}

TEST(SearchThreads, FourSearchesAtOnceGiveTheResultOfOne) {
  // Nothing shared between calls: the same spectrum searched and confirmed in four
  // threads gives, bit for bit, what one call gives.
  std::vector<synth::Peak> peaks;
  for (int k = 0; k < 12; ++k)
    peaks.push_back({150.0 + 300.0 * k, 2000.0 + 500.0 * k, 2.0 + 0.1 * k});
  const std::vector<double> y = make_counts(spectrum(4096, 50, peaks, 13));
  SearchInput in;
  in.counts = y;
  const SearchResult one = confirm(in, find_peaks(in));
  ASSERT_TRUE(one.ok) << one.error;
  ASSERT_GE(one.peaks.size(), 12u);
  std::vector<SearchResult> many(4);
  std::vector<std::thread> threads;
  for (SearchResult& r : many) threads.emplace_back([&in, &r] { r = confirm(in, find_peaks(in)); });
  for (std::thread& t : threads) t.join();
  for (const SearchResult& r : many) {
    ASSERT_EQ(r.peaks.size(), one.peaks.size());
    for (size_t k = 0; k < r.peaks.size(); ++k) {
      EXPECT_EQ(r.peaks[k].channel, one.peaks[k].channel);
      EXPECT_EQ(r.peaks[k].area, one.peaks[k].area);
      EXPECT_EQ(r.peaks[k].area_unc, one.peaks[k].area_unc);
      EXPECT_EQ(r.peaks[k].fwhm, one.peaks[k].fwhm);
    }
    EXPECT_EQ(r.width.a, one.width.a);
    EXPECT_EQ(r.width.b, one.width.b);
  }
}

struct BadCase {
  const char* name;
  std::vector<double> counts;
  int32_t lo, hi;
  WidthSource source;
  double fwhm;
  const char* error;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const BadCase kBad[] = {
    {"empty", {}, 0, -1, WidthSource::kChannels, 3, "the spectrum has no channels"},
    {"zero", std::vector<double>(100, 0.0), 0, -1, WidthSource::kChannels, 3,
     "channels 0 to 99 hold no counts: there is nothing to search"},
    {"flat", std::vector<double>(100, 7.0), 0, -1, WidthSource::kChannels, 3,
     "channels 0 to 99 all hold 7 counts: a flat spectrum has no peaks"},
    {"negative",
     {1, 2, -3, 4, 5, 6},
     0,
     -1,
     WidthSource::kChannels,
     3,
     "channel 2 holds a count that is negative or not a number"},
    {"nan",
     {1, 2, 3, kNaN, 5, 6},
     0,
     -1,
     WidthSource::kChannels,
     3,
     "channel 3 holds a count that is negative or not a number"},
    {"outside", std::vector<double>(100, 1.0), 50, 120, WidthSource::kChannels, 3,
     "channels 50 to 120 are not all in the spectrum (channels 0 to 99)"},
    {"short",
     {1, 5, 1, 2, 3, 4},
     1,
     3,
     WidthSource::kChannels,
     3,
     "the range of 3 channels is too short to search; give at least 5 channels"},
    {"width",
     {1, 5, 1, 2, 3, 4},
     0,
     -1,
     WidthSource::kChannels,
     0,
     "the FWHM must be a positive number of channels"},
    {"too wide", std::vector<double>{1, 5, 1, 2, 3, 4, 1, 2}, 0, -1, WidthSource::kChannels, 1e9,
     "the expected FWHM reaches 1e+09 channels, more than a quarter of the spectrum's 8 channels"},
    {"kev",
     {1, 5, 1, 2, 3, 4},
     0,
     -1,
     WidthSource::kKeV,
     2,
     "a FWHM in keV needs an energy calibration; calibrate the spectrum or give the FWHM in channels"},
    {"no peaks",
     {10, 11, 9, 10, 12, 9, 10, 11, 10, 9, 10, 11},
     0,
     -1,
     WidthSource::kEstimate,
     0,
     "no isolated peak stands out enough to estimate the peak width from"},
};

class SearchRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(SearchRefuses, WithAMessageSayingWhatIsWrong) {
  const BadCase& c = GetParam();
  SearchInput in;
  in.counts = c.counts;
  in.lo = c.lo;
  in.hi = c.hi;
  in.width.source = c.source;
  in.width.fwhm = c.fwhm;
  const SearchResult r = find_peaks(in);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.width.unknown, c.source == WidthSource::kEstimate);
  EXPECT_TRUE(r.peaks.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchRefuses, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace analysis::search
