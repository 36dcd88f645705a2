// Statistics of the peak search over seeds, at the default significance threshold:
//  1. false peaks per spectrum of 4096 channels of pure flat continuum, for widths of 2
//     to 8 channels and continua of 10 to 10000 counts per channel (and, beside it, what
//     a per-position 3-sigma cut would report);
//  2. detection probability of a single peak of 0.5, 1, 1.5 and 2 times Currie's
//     detection limit L_D = 2.71 + 4.65 sqrt(B), B the continuum counts under 2.5 FWHM, by
//     the search and after confirmation by fitting;
//  3. doublets 0.5 to 2 FWHM apart with area ratios 1:1, 1:3 and 1:10: how often both
//     members are reported, how often the pair is flagged a multiplet, and how often both
//     are reported after confirmation by fitting (hidden members included).
// Usage: search_stats [SEEDS]   (default 200 seeds a point)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/search.h"
#include "spectra.h"

namespace {

using analysis::search::Peak;
using analysis::search::SearchInput;
using analysis::search::SearchResult;
using analysis::search::WidthSource;

// A parameter set of flat continuum only, at level counts a channel, with every other field left
// as Params sets it.
specstore::synth::Params flat(int32_t channels, double level, uint64_t seed) {
  specstore::synth::Params p;
  p.channels = channels;
  p.background.flat = level;
  p.seed = seed;
  return p;
}

// Fixes the width at fwhm channels rather than estimating it, and sets the significance threshold
// to k.
SearchInput given(const std::vector<double>& y, double fwhm,
                  double k = analysis::search::kDefaultSignificance) {
  SearchInput in;
  in.counts = y;
  in.width.source = WidthSource::kChannels;
  in.width.fwhm = fwhm;
  in.significance = k;
  return in;
}

// The bound is inclusive, and one reported peak can satisfy several centroids.
bool reported_near(const std::vector<Peak>& peaks, double centroid, double tolerance) {
  for (const Peak& p : peaks)
    if (std::fabs(p.channel - centroid) <= tolerance) return true;
  return false;
}

void false_peaks(int seeds) {
  std::printf(
      "False peaks per 4096-channel spectrum of flat continuum (%d spectra a cell; threshold %.1f, "
      "and a 3-sigma cut in brackets)\n",
      seeds, analysis::search::kDefaultSignificance);
  const double levels[] = {10, 100, 1000, 10000};
  std::printf("%-12s", "FWHM ch");
  for (double l : levels) std::printf("  %16.0f/ch", l);
  std::printf("\n");
  double worst = 0.0;
  for (double fwhm : {2.0, 3.0, 5.0, 8.0}) {
    std::printf("%-12.1f", fwhm);
    for (double level : levels) {
      long n = 0, loose = 0;
      // Seeds run from 1 in every cell, so each width and level sees the same seed list.
      for (int s = 1; s <= seeds; ++s) {
        const std::vector<double> y =
            searchbench::counts(flat(4096, level, static_cast<uint64_t>(s)));
        // The search runs at 3.0, so loose counts every peak at that cut, while n keeps only those
        // at or above the default threshold.
        const SearchResult r = analysis::search::find_peaks(given(y, fwhm, 3.0));
        for (const Peak& p : r.peaks) {
          ++loose;
          if (p.significance >= analysis::search::kDefaultSignificance) ++n;
        }
      }
      // A mean count of peaks per spectrum, not a probability, so it can exceed 1.
      const double rate = static_cast<double>(n) / seeds;
      worst = std::max(worst, rate);
      std::printf("  %8.3f (%6.1f)", rate, static_cast<double>(loose) / seeds);
    }
    std::printf("\n");
  }
  std::printf("largest rate: %.3f false peaks a spectrum\n\n", worst);
}

void detection(int seeds) {
  std::printf(
      "Detection probability of a single peak (FWHM 3 channels, %d seeds a cell; found = reported "
      "within 0.5 FWHM)\n",
      seeds);
  std::printf("%-14s %-8s %-10s %-10s %-12s\n", "continuum/ch", "x L_D", "area", "search",
              "search+fit");
  const double fwhm = 3.0;
  for (double level : {10.0, 100.0}) {
    // B is the continuum under 2.5 FWHM: level 10 and FWHM 3 give B = 75 counts, and the header's
    // formula gives L_D = 2.71 + 4.65 × 8.66, about 43 counts.
    const double b = level * 2.5 * fwhm;
    const double ld = analysis::search::currie_limit(b);
    for (double f : {0.5, 1.0, 1.5, 2.0}) {
      int found = 0, confirmed = 0;
      for (int s = 1; s <= seeds; ++s) {
        // Seeds are offset by 1000, and the centre moves by 0 to 0.9 channel with the seed, so the
        // peak does not always sit at the same place on the channel grid.
        specstore::synth::Params p = flat(4096, level, static_cast<uint64_t>(1000 + s));
        const double centre = 2048.0 + 0.1 * (s % 10);
        // The peak's area is f times L_D, at the fixed width of 3 channels.
        p.peaks.push_back({centre, f * ld, fwhm, 0.0});
        const std::vector<double> y = searchbench::counts(p);
        const SearchInput in = given(y, fwhm);
        const SearchResult r = analysis::search::find_peaks(in);
        if (reported_near(r.peaks, centre, 0.5 * fwhm)) ++found;
        // Confirmation gets the same input and the search's result, and is judged with the same
        // 0.5 FWHM window.
        const SearchResult c = analysis::search::confirm(in, r);
        if (reported_near(c.peaks, centre, 0.5 * fwhm)) ++confirmed;
      }
      std::printf("%-14.0f %-8.1f %-10.0f %-10.3f %-12.3f\n", level, f, f * ld,
                  static_cast<double>(found) / seeds, static_cast<double>(confirmed) / seeds);
    }
  }
  std::printf("\n");
}

void doublets(int seeds) {
  std::printf(
      "Doublets (FWHM 3 channels, continuum 50/ch, first member 5000 counts, %d seeds a cell):\n"
      "both = both members reported (each within half their distance, at most 0.5 FWHM);\n"
      "flagged = a reported peak between them flagged multiplet\n",
      seeds);
  std::printf("%-7s %-10s %-8s %-8s %-14s %-10s\n", "ratio", "apart/FWHM", "both", "flagged",
              "both|flagged", "fit: both");
  const double fwhm = 3.0;
  for (double ratio : {1.0, 3.0, 10.0}) {
    for (double apart : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) {
      int both = 0, flagged = 0, either = 0, fit_both = 0;
      const double d = apart * fwhm;
      // Half the spacing, capped at 0.5 FWHM: apart 0.5 gives d = 1.5 and tol 0.75; apart 2 gives
      // d = 6 and tol 1.5.
      const double tol = std::min(0.5 * fwhm, 0.5 * d);
      for (int s = 1; s <= seeds; ++s) {
        specstore::synth::Params p = flat(1024, 50, static_cast<uint64_t>(5000 + s));
        // The first member sits near channel 500 of 1024, moved by a tenth of a channel with the
        // seed, and the second sits d channels above it.
        const double a = 500.0 + 0.1 * (s % 10);
        p.peaks.push_back({a, 5000.0, fwhm, 0.0});
        p.peaks.push_back({a + d, 5000.0 / ratio, fwhm, 0.0});
        const std::vector<double> y = searchbench::counts(p);
        const SearchInput in = given(y, fwhm);
        const SearchResult r = analysis::search::find_peaks(in);
        const bool b = reported_near(r.peaks, a, tol) && reported_near(r.peaks, a + d, tol);
        bool f = false;
        // Any peak flagged multiplet that lies within one FWHM outside the pair's span counts.
        for (const Peak& q : r.peaks)
          if (q.multiplet && q.channel >= a - fwhm && q.channel <= a + d + fwhm) f = true;
        both += b;
        flagged += f;
        // A spectrum counts here when both members are reported or a flag covers them; this is the
        // both|flagged column.
        either += b || f;
        const SearchResult c = analysis::search::confirm(in, r);
        fit_both += reported_near(c.peaks, a, tol) && reported_near(c.peaks, a + d, tol);
      }
      std::printf("1:%-5.0f %-10.2f %-8.3f %-8.3f %-14.3f %-10.3f\n", ratio, apart,
                  static_cast<double>(both) / seeds, static_cast<double>(flagged) / seeds,
                  static_cast<double>(either) / seeds, static_cast<double>(fit_both) / seeds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the check below rejects.
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (seeds < 1) {
    std::fprintf(stderr, "usage: search_stats [SEEDS]\n");
    return 2;
  }
  // The three studies run in turn, each printing its own table.
  false_peaks(seeds);
  detection(seeds);
  doublets(seeds);
  return 0;
}
