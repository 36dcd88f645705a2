// Automatic energy calibration: peaks placed by a known calibration among peaks of no
// named line are matched to the right lines without a starting calibration; the lines a
// nuclide offers; and the refusals (unknown nuclide, too few peaks or lines, no match).
#include "analysis/autocal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace analysis::autocal {
namespace {

const std::vector<Line> kLines = {
    {122.061, 0.0, 0.856, "Co-57"},  {136.474, 0.0, 0.107, "Co-57"},
    {661.657, 0.0, 0.851, "Cs-137"}, {1173.228, 0.0, 0.998, "Co-60"},
    {1332.492, 0.0, 0.999, "Co-60"},
};

// Peaks at the channels of E = 12 + 0.4 ch (keV) for the named energies, areas as given.
Peak at(double energy, double area) { return Peak{(energy - 12.0) / 0.4, 0.05, area}; }

TEST(Autocal, MatchesPeaksToLinesWithoutAStartingCalibration) {
  // The lines' peaks, a strong peak of no named line (a pulser-like 2000 keV), a weak one
  // at 300 keV and a background peak at 1460.8 keV.
  const std::vector<Peak> peaks = {at(122.061, 50000), at(136.474, 6000),   at(300.0, 900),
                                   at(661.657, 80000), at(1173.228, 40000), at(1332.492, 36000),
                                   at(1460.82, 3000),  at(2000.0, 90000)};
  const Result r = match(peaks, kLines, Settings{});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.ambiguous);
  EXPECT_GT(r.trials, 0u);
  EXPECT_NEAR(r.offset, 12.0, 1e-9);
  EXPECT_NEAR(r.slope, 0.4, 1e-12);
  ASSERT_EQ(r.matches.size(), 5u);
  const std::size_t peak_of_line[5] = {0, 1, 3, 4, 5};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(r.matches[k].line, k);
    EXPECT_EQ(r.matches[k].peak, peak_of_line[k]);
    EXPECT_NEAR(r.matches[k].residual, 0.0, 1e-9);
  }
}

TEST(Autocal, ToleratesADetectorThatIsNotQuiteLinear) {
  // E = 12 + 0.4 ch + 2e-6 ch^2: 0.27 keV off a straight line at the ends of 0..3500 ch.
  std::vector<Peak> peaks;
  for (const Line& l : kLines) {
    double ch = (l.energy - 12.0) / 0.4;
    for (int i = 0; i < 20; ++i) ch = (l.energy - 12.0 - 2e-6 * ch * ch) / 0.4;
    peaks.push_back(Peak{ch, 0.05, 1000.0 * l.intensity});
  }
  const Result r = match(peaks, kLines, Settings{});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.matches.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(r.matches[k].peak, k);
}

TEST(Autocal, RefusesWhatCannotBeMatched) {
  const std::vector<Peak> two = {at(122.061, 5000), at(661.657, 8000)};
  Result r = match(two, kLines, Settings{});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the spectrum has 2 peaks; at least 3 are needed to match lines");
  const std::vector<Line> one = {kLines[2]};
  r = match(two, one, Settings{});
  EXPECT_EQ(r.error,
            "the nuclides named give 1 usable lines; at least 3 are needed: name more nuclides");
  // Peaks whose spacings fit no pair of lines.
  const std::vector<Peak> odd = {Peak{100, 0.1, 5000}, Peak{101.5, 0.1, 5000},
                                 Peak{3000, 0.1, 5000}, Peak{3007, 0.1, 5000}};
  r = match(odd, kLines, Settings{});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("no calibration matches 3 or more of the 5 lines", 0), 0u) << r.error;
}

TEST(Autocal, LinesOfTheNamedNuclidesFromTheLibrary) {
  NuclideLibrary lib;
  std::string error;
  ASSERT_TRUE(load_library("", lib, error)) << error;
  std::vector<Line> lines;
  const std::vector<std::string> names = {"Co-60", "137Cs", "co60"};
  ASSERT_TRUE(calibration_lines(lib, names, Settings{}, lines, error)) << error;
  ASSERT_EQ(lines.size(), 3u);  // X-rays and weak lines left out, Co-60 once
  EXPECT_EQ(lines[0].energy, 661.657);
  EXPECT_EQ(lines[0].nuclide, "Cs-137");
  EXPECT_EQ(lines[1].energy, 1173.228);
  EXPECT_EQ(lines[2].energy, 1332.492);
  EXPECT_EQ(lines[2].energy_unc, 0.004);
  const std::vector<std::string> bad = {"Co-60", "Xx-999"};
  EXPECT_FALSE(calibration_lines(lib, bad, Settings{}, lines, error));
  EXPECT_EQ(error, "nuclide 'Xx-999' is not in the nuclide library");
}

}  // namespace
}  // namespace analysis::autocal
