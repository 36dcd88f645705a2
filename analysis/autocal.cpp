/*
 * Finds a straight energy calibration from found peaks and the lines of named nuclides by trying
 * them all. Every ordered pair of strong peaks, taken against every pair of lines, gives a trial
 * offset and slope. Each trial is matched greedily and scored, and the best trial is refined by
 * least squares. calibration_lines builds the energy-sorted line list that match expects, and
 * match_polynomial reuses the same closest-first pairing under a polynomial calibration. Match
 * indices refer to the peak and line spans passed in.
 */
#include "analysis/autocal.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/energycal.h"

namespace analysis::autocal {
namespace {

// Rounds of refinement by a least-squares line through the matches.
constexpr int kRefineRounds = 3;
// Two calibrations are different solutions when their slopes differ by more than this
// fraction.
constexpr double kSameSlope = 0.002;

// The tolerance grows with energy: with the defaults, 1.5 keV + 0.003 E, a 1000 keV line accepts
// peaks within 4.5 keV.
double tolerance(const Settings& s, double energy) {
  return s.tolerance_keV + s.tolerance_rel * energy;
}

struct Score {
  std::size_t count = 0;
  double intensity = 0.0;  // sum of the matched lines' intensities
  double residual = 0.0;   // sum of |residual|, keV
  // Scores are compared in order: more matches win, then more matched intensity, then a smaller
  // summed residual; fully equal scores are not better.
  bool better_than(const Score& o) const {
    if (count != o.count) return count > o.count;
    if (intensity != o.intensity) return intensity > o.intensity;
    return residual < o.residual;
  }
};

// The pairs taken from candidate (peak, line) pairs: the closest first, each peak and each
// line used once; by line.
std::vector<Match> closest_first(std::vector<Match> pairs, std::size_t peaks, std::size_t lines) {
  // Ties in |residual| go to the lower line index, so the greedy pick does not depend on the input
  // order of equal pairs.
  std::sort(pairs.begin(), pairs.end(), [](const Match& a, const Match& b) {
    if (std::fabs(a.residual) != std::fabs(b.residual))
      return std::fabs(a.residual) < std::fabs(b.residual);
    return a.line < b.line;
  });
  std::vector<Match> out;
  std::vector<bool> peak_used(peaks, false), line_used(lines, false);
  // A pair is taken only when neither its peak nor its line was taken by a closer pair, so each
  // peak and each line appears at most once.
  for (const Match& m : pairs) {
    if (peak_used[m.peak] || line_used[m.line]) continue;
    peak_used[m.peak] = line_used[m.line] = true;
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.line < b.line; });
  return out;
}

// Matches under E = offset + slope ch: every (peak, line) pair within the tolerance, the
// closest pairs first, each peak and each line used once.
std::vector<Match> match_under(double offset, double slope, std::span<const Peak> peaks,
                               std::span<const std::size_t> use, std::span<const Line> lines,
                               const Settings& s) {
  std::vector<Match> pairs;
  // Only peaks listed in use are mapped, but the used flags are sized by the whole peak span
  // because use holds indices into it.
  for (std::size_t i : use) {
    const double e = offset + slope * peaks[i].channel;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const double d = lines[l].energy - e;
      // The tolerance is evaluated at the line's energy, not at the peak's mapped energy.
      if (std::fabs(d) <= tolerance(s, lines[l].energy)) pairs.push_back(Match{i, l, d});
    }
  }
  return closest_first(std::move(pairs), peaks.size(), lines.size());
}

Score score_of(const std::vector<Match>& m, std::span<const Line> lines) {
  Score s;
  s.count = m.size();
  for (const Match& x : m) {
    s.intensity += lines[x.line].intensity;
    s.residual += std::fabs(x.residual);
  }
  return s;
}

// Least-squares straight line E = a + b ch through the matches; false when they do not
// determine one.
bool line_through(const std::vector<Match>& m, std::span<const Peak> peaks,
                  std::span<const Line> lines, double& a, double& b) {
  const double n = static_cast<double>(m.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Match& x : m) {
    const double c = peaks[x.peak].channel, e = lines[x.line].energy;
    sx += c, sy += e, sxx += c * c, sxy += c * e;
  }
  const double d = n * sxx - sx * sx;
  // d is n^2 times the variance of the matched channels, so it is zero when all matches share one
  // channel.
  if (m.size() < 2 || !(d > 0.0)) return false;
  b = (n * sxy - sx * sy) / d;
  a = (sy - b * sx) / n;
  // A non-positive slope is rejected because it would map higher channels to lower energies.
  return b > 0.0;
}

}  // namespace

bool calibration_lines(const NuclideLibrary& library, std::span<const std::string> names,
                       const Settings& settings, std::vector<Line>& out, std::string& error) {
  out.clear();
  for (const std::string& name : names) {
    const Nuclide* n = library.find(name);
    if (!n) {
      error = "nuclide '" + name + "' is not in the nuclide library";
      return false;
    }
    std::size_t taken = 0;
    for (const NuclideLine& l : n->lines) {
      if (l.kind != LineKind::gamma || l.intensity < settings.min_intensity ||
          l.energy_keV < settings.min_energy)
        continue;
      out.push_back(Line{l.energy_keV, l.energy_unc_keV, l.intensity, n->name});
      ++taken;
    }
    // A nuclide without a usable line fails the whole call, even when other nuclides have lines;
    // out keeps what was gathered so far.
    if (taken == 0) {
      error = "nuclide " + n->name + " has no gamma line of at least " +
              std::to_string(settings.min_intensity) + " photons per decay above " +
              std::to_string(static_cast<int>(settings.min_energy)) + " keV to calibrate with";
      return false;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Line& a, const Line& b) { return a.energy < b.energy; });
  // One nuclide named twice gives its lines twice: keep one of each.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Line& a, const Line& b) {
                          // Lines of equal energy from different nuclides both stay.
                          return a.energy == b.energy && a.nuclide == b.nuclide;
                        }),
            out.end());
  return true;
}

Result match(std::span<const Peak> peaks, std::span<const Line> lines, const Settings& s) {
  Result r;
  // Counts are checked against min_matches before any trial, because no trial could reach it
  // otherwise.
  if (lines.size() < s.min_matches) {
    r.error = "the nuclides named give " + std::to_string(lines.size()) +
              " usable lines; at least " + std::to_string(s.min_matches) +
              " are needed: name more nuclides";
    return r;
  }
  // The strongest peaks, by area.
  std::vector<std::size_t> strong(peaks.size());
  std::iota(strong.begin(), strong.end(), std::size_t{0});
  // stable_sort keeps peaks of equal area in their input order, so the strong set is fixed for a
  // given input.
  std::stable_sort(strong.begin(), strong.end(),
                   [&](std::size_t a, std::size_t b) { return peaks[a].area > peaks[b].area; });
  if (strong.size() > s.strong_peaks) strong.resize(s.strong_peaks);
  if (strong.size() < s.min_matches) {
    r.error = "the spectrum has " + std::to_string(strong.size()) + " peaks; at least " +
              std::to_string(s.min_matches) + " are needed to match lines";
    return r;
  }
  std::vector<Match> best;
  Score best_score;
  double best_offset = 0.0, best_slope = 0.0;
  // The best score of a trial with a clearly different slope, to tell an ambiguous match.
  struct Trial {
    Score score;
    double slope;
  };
  std::vector<Trial> rivals;
  for (std::size_t i = 0; i < strong.size(); ++i)
    for (std::size_t j = 0; j < strong.size(); ++j) {
      const Peak& p = peaks[strong[i]];
      const Peak& q = peaks[strong[j]];
      // Only pairs with q above p in channel are tried. With lines sorted by energy, as
      // calibration_lines gives them, b above a yields a positive slope; the slope check below
      // drops the rest.
      if (!(q.channel > p.channel)) continue;
      for (std::size_t a = 0; a < lines.size(); ++a)
        for (std::size_t b = a + 1; b < lines.size(); ++b) {
          // For example, peaks at channels 500 and 1500 with lines at 121.8 and 344.3 keV give a
          // slope of 222.5 / 1000 = 0.2225 keV per channel and an offset of 121.8 - 111.25 = 10.55
          // keV.
          const double slope = (lines[b].energy - lines[a].energy) / (q.channel - p.channel);
          const double offset = lines[a].energy - slope * p.channel;
          if (!(slope > 0.0) || std::fabs(offset) > s.max_offset_keV) continue;
          // trials counts only the calibrations that pass the slope and offset checks.
          ++r.trials;
          const std::vector<Match> m = match_under(offset, slope, peaks, strong, lines, s);
          const Score sc = score_of(m, lines);
          if (best.empty() || sc.better_than(best_score)) {
            // A displaced best is kept as a rival, so the ambiguity test can still compare it with
            // the final winner.
            if (!best.empty()) rivals.push_back(Trial{best_score, best_slope});
            best = m;
            best_score = sc;
            best_offset = offset;
            best_slope = slope;
          } else {
            rivals.push_back(Trial{sc, slope});
          }
          // Keep the rivals short: only those that could tie.
          if (rivals.size() > 64) {
            // The best count never decreases, so a rival with fewer matches than the current best
            // can never tie the final one.
            rivals.erase(
                std::remove_if(rivals.begin(), rivals.end(),
                               [&](const Trial& t) { return t.score.count < best_score.count; }),
                rivals.end());
          }
        }
    }
  if (best.size() < s.min_matches) {
    r.error = "no calibration matches " + std::to_string(s.min_matches) + " or more of the " +
              std::to_string(lines.size()) + " lines to the spectrum's strongest peaks (at most " +
              std::to_string(best.size()) +
              "); check the nuclides named, or calibrate from --energies with --approx";
    return r;
  }
  // Refine: a least-squares line through the matches, and every peak matched under it.
  std::vector<std::size_t> all(peaks.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  // Refinement maps every peak, not just the strong ones, so weaker peaks can join. A round that
  // would lose matches ends refinement and keeps the previous line.
  for (int round = 0; round < kRefineRounds; ++round) {
    double a = 0.0, b = 0.0;
    if (!line_through(best, peaks, lines, a, b)) break;
    std::vector<Match> m = match_under(a, b, peaks, all, lines, s);
    if (m.size() < best.size()) break;
    best = std::move(m);
    best_offset = a;
    best_slope = b;
  }
  // A rival is ambiguous when it ties on count and intensity, with residuals ignored, and its
  // trial slope differs from the refined slope by more than 0.2 %.
  for (const Trial& t : rivals)
    if (t.score.count == best_score.count && t.score.intensity == best_score.intensity &&
        std::fabs(t.slope - best_slope) > kSameSlope * best_slope)
      r.ambiguous = true;
  r.ok = true;
  r.offset = best_offset;
  r.slope = best_slope;
  r.matches = std::move(best);
  return r;
}

std::vector<Match> match_polynomial(std::span<const Peak> peaks, std::span<const Line> lines,
                                    std::span<const double> coef) {
  std::vector<Match> pairs;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double e = energy_at(coef, peaks[i].channel);
    // The peak width in keV is its FWHM in channels times the local slope dE/dch; a peak with FWHM
    // 0 falls back to the fixed 0.5 keV.
    const double width = peaks[i].fwhm * std::fabs(energy_slope_at(coef, peaks[i].channel));
    // For example, an FWHM of 4 channels at 0.5 keV per channel is 2 keV, so the tolerance is
    // max(0.5, 1.0) = 1 keV.
    const double tol = std::max(kPolynomialTolerance, kPolynomialToleranceFwhm * width);
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const double d = lines[l].energy - e;
      if (std::fabs(d) <= tol) pairs.push_back(Match{i, l, d});
    }
  }
  return closest_first(std::move(pairs), peaks.size(), lines.size());
}

}  // namespace analysis::autocal
