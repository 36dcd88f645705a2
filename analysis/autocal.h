// Automatic energy calibration: found peaks matched to the lines of named nuclides without
// any starting calibration.
//
// Every pair of strong peaks taken for every pair of lines fixes a straight calibration
// E = offset + slope ch (the ratio of the two peaks' spacing to the two lines' spacing);
// each such trial maps every strong peak to an energy, and counts the lines it finds there.
// The trial that explains the most lines (then the most line intensity, then the smallest
// residuals) wins; its matches are refined by a least-squares line through them and
// matched once more. What comes out is a list of (peak, line) pairs for the calibration
// fit proper (analysis/energycal.h).
//
// Plain values in and out; no store, no printing, no globals.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "analysis/nuclides.h"

namespace analysis::autocal {

// A found peak: channel and its standard uncertainty, net area (counts).
struct Peak {
  double channel = 0.0, channel_unc = 0.0;
  double area = 0.0;
  double fwhm = 0.0;  // channels; 0 when not known
};

// A line that may be taken: energy and its standard uncertainty (keV), photons per decay.
struct Line {
  double energy = 0.0, energy_unc = 0.0;
  double intensity = 0.0;
  std::string nuclide;
};

struct Settings {
  // The strongest peaks tried (by area) and the lines taken: gamma lines of at least
  // min_intensity photons per decay and at least min_energy keV (below, X-rays and the
  // detector's cut-off make the low channels unreliable).
  std::size_t strong_peaks = 16;
  double min_intensity = 0.05;
  double min_energy = 40.0;
  // A peak matches a line when their energies differ by at most tolerance_keV +
  // tolerance_rel x E under the trial calibration (a straight line through two points is
  // only roughly right far from them).
  double tolerance_keV = 1.5;
  double tolerance_rel = 0.003;
  // Trials whose offset lies further than this from 0 keV are not tried (a spectrum's
  // channel 0 sits near 0 keV in every real amplifier and converter).
  double max_offset_keV = 100.0;
  // At least this many lines must be matched.
  std::size_t min_matches = 3;
};

// The lines of the named nuclides (names as the library takes them) that the matching may
// use, by increasing energy. False with error naming a nuclide the library lacks, or one
// without a usable line.
bool calibration_lines(const NuclideLibrary& library, std::span<const std::string> names,
                       const Settings& settings, std::vector<Line>& out, std::string& error);

struct Match {
  std::size_t peak = 0;   // index into the peaks given
  std::size_t line = 0;   // index into the lines given
  double residual = 0.0;  // line energy - offset - slope x channel, keV
};

struct Result {
  bool ok = false;
  std::string error;                 // when !ok: why no calibration was found, and what to do
  double offset = 0.0, slope = 0.0;  // keV, keV per channel: the straight line matched
  std::vector<Match> matches;        // by line energy
  // Another trial, of a different calibration, explains as many lines: the matching may
  // be wrong (a warning for the report).
  bool ambiguous = false;
  std::size_t trials = 0;  // calibrations tried
};

// Matches the peaks to the lines.
Result match(std::span<const Peak> peaks, std::span<const Line> lines, const Settings& settings);

// A peak lies at a line under a polynomial calibration when their energies differ by at
// most kPolynomialTolerance keV or kPolynomialToleranceFwhm of the peak's FWHM, whichever is
// larger: a calibration through many lines places every other line to a fraction of a
// peak width, and a neighbour a FWHM away is another line.
inline constexpr double kPolynomialTolerance = 0.5;
inline constexpr double kPolynomialToleranceFwhm = 0.5;

// Every line matched to the peak nearest its place under the calibration E = sum coef_k
// ch^k (keV), within the tolerance above; each peak and each line used once, the closest
// pairs first. By line energy.
std::vector<Match> match_polynomial(std::span<const Peak> peaks, std::span<const Line> lines,
                                    std::span<const double> coef);

}  // namespace analysis::autocal
