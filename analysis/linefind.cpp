#include "analysis/linefind.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/energycal.h"
#include "analysis/peakwidth.h"

namespace analysis {

std::string_view line_find_code_text(LineFindCode code) {
  switch (code) {
    case LineFindCode::kFound: return "found";
    case LineFindCode::kOutsideSpectrum: return "its expected channel lies outside the spectrum";
    case LineFindCode::kFitFailed: return "the fit of its region did not converge";
    case LineFindCode::kCentroidOutside: return "the fitted peak lies outside its window";
    case LineFindCode::kNotSignificant: return "no significant peak in its window";
    case LineFindCode::kBadInput: return "its energy or the calibration cannot place it";
  }
  return "unknown code";
}

namespace {

// Counts smoothed over kSmoothing channels centred on i (fewer at the ends).
double smoothed(std::span<const double> c, std::ptrdiff_t i) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(c.size()), h = kSmoothing / 2;
  double s = 0.0;
  int k = 0;
  for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - h); j <= std::min(n - 1, i + h); ++j, ++k)
    s += c[j];
  return s / k;
}

// Step 3: FWHM in channels around index m of c.
double estimate_fwhm(std::span<const double> c, std::ptrdiff_t m) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(c.size());
  std::ptrdiff_t l = m, r = m;
  while (l > 0 && smoothed(c, l - 1) < smoothed(c, l)) --l;
  while (r < n - 1 && smoothed(c, r + 1) < smoothed(c, r)) ++r;
  const double bg = 0.5 * (smoothed(c, l) + smoothed(c, r));
  const double half = bg + 0.5 * (c[m] - bg);
  if (!(c[m] > bg)) return kMinFwhm;
  // Linear interpolation of the crossing of `half` between neighbouring channels.
  double left = static_cast<double>(m), right = static_cast<double>(m);
  for (std::ptrdiff_t i = m; i > l; --i)
    if (c[i - 1] <= half) {
      left = static_cast<double>(i) - (c[i] - half) / (c[i] - c[i - 1]);
      break;
    } else {
      left = static_cast<double>(i - 1);
    }
  for (std::ptrdiff_t i = m; i < r; ++i)
    if (c[i + 1] <= half) {
      right = static_cast<double>(i) + (c[i] - half) / (c[i] - c[i + 1]);
      break;
    } else {
      right = static_cast<double>(i + 1);
    }
  return std::max(right - left, kMinFwhm);
}

}  // namespace

FoundLine find_line(int32_t first_channel, std::span<const double> counts,
                    std::span<const double> coef, double energy, const LineFindOptions& options) {
  FoundLine f;
  f.energy = energy;
  f.window_half_kev = options.window_fraction * energy + options.window_kev;
  const double a = channel_at(coef, energy - f.window_half_kev);
  const double b = channel_at(coef, energy + f.window_half_kev);
  if (!std::isfinite(energy) || !std::isfinite(a) || !std::isfinite(b) || !(options.fwhm >= 0.0))
    return f;
  const double first = static_cast<double>(first_channel);
  const double last = first + static_cast<double>(counts.size()) - 1.0;
  const double expected = channel_at(coef, energy);
  f.window_lo = std::min(a, b);
  f.window_hi = std::max(a, b);
  f.code = LineFindCode::kOutsideSpectrum;
  if (counts.empty() || !(expected >= first && expected <= last)) return f;
  f.window_lo = std::max(f.window_lo, first);
  f.window_hi = std::min(f.window_hi, last);

  // Step 2: the candidate nearest the expected channel, else the largest three-channel sum
  // inside the window.
  const auto lo = static_cast<std::ptrdiff_t>(std::ceil(f.window_lo - first));
  const auto hi = static_cast<std::ptrdiff_t>(std::floor(f.window_hi - first));
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(counts.size());
  const auto sum3 = [&](std::ptrdiff_t i) {
    return counts[i] + (i > 0 ? counts[i - 1] : 0.0) + (i + 1 < n ? counts[i + 1] : 0.0);
  };
  const auto excluded = [&](std::ptrdiff_t i) {
    const double ch = first + static_cast<double>(i);
    for (const auto& r : options.exclude)
      if (ch >= r[0] && ch <= r[1]) return true;
    return false;
  };
  // The prominence of index i: how far its smoothed height stands above its local
  // background, in standard deviations; 0 when it is no local maximum of the sums.
  const auto prominence = [&](std::ptrdiff_t i) {
    if (i <= 0 || i >= n - 1 || excluded(i)) return 0.0;
    const double s = sum3(i);
    if (!(s > sum3(i - 1) && s >= sum3(i + 1))) return 0.0;
    std::ptrdiff_t l = i, r = i;
    while (l > 0 && smoothed(counts, l - 1) < smoothed(counts, l)) --l;
    while (r < n - 1 && smoothed(counts, r + 1) < smoothed(counts, r)) ++r;
    const double bg = 0.5 * (smoothed(counts, l) + smoothed(counts, r));
    return std::max(0.0, (s / 3.0 - bg) / std::sqrt(std::max(bg, 1.0) / 3.0));
  };
  const auto candidate = [&](std::ptrdiff_t i) {
    return prominence(i) >= kMinCandidateSignificance;
  };
  // The candidates of the window, best first: nearest the expected channel, a much more
  // prominent one allowed a little further (kProminenceWeight of the half window for each
  // factor of ten).
  const double at = expected - first;
  const double half = std::max(0.5 * static_cast<double>(hi - lo), 1.0);
  std::vector<std::pair<double, std::ptrdiff_t>> ranked;
  for (std::ptrdiff_t i = lo; i <= hi; ++i) {
    const double p = prominence(i);
    if (p >= kMinCandidateSignificance)
      ranked.push_back({std::fabs(static_cast<double>(i) - at) / half -
                            kProminenceWeight * std::log10(p),
                        i});
  }
  std::sort(ranked.begin(), ranked.end());
  if (ranked.empty()) {
    double best = -1.0;
    std::ptrdiff_t m = lo;
    for (std::ptrdiff_t i = lo; i <= hi; ++i)
      if (!excluded(i) && sum3(i) > best) {
        best = sum3(i);
        m = i;
      }
    ranked.push_back({0.0, m});
  }
  // Steps 3 to 5 at candidate m (an index of counts).
  const auto fit_candidate = [&](FoundLine f, std::ptrdiff_t m) -> FoundLine {
    f.maximum = static_cast<int32_t>(first_channel + m);
    // Steps 3 and 4.
    f.fwhm_start = options.fwhm > 0.0 ? options.fwhm : estimate_fwhm(counts, m);
    // (A given width may be absurdly large: the side never exceeds the spectrum.)
    const auto side = static_cast<std::ptrdiff_t>(std::min(
        std::max(std::ceil(kRegionFwhms * f.fwhm_start), static_cast<double>(kMinRegionSide)),
        static_cast<double>(n)));
    // The other candidates near the line (at least a FWHM away: closer, they are the same
    // peak) are fitted with it as members of their own, and the region reaches the same
    // distance beyond them, so that no member is cut in half.
    std::vector<double> centres = {first + static_cast<double>(m)};
    std::ptrdiff_t rlo = std::max<std::ptrdiff_t>(0, m - side);
    std::ptrdiff_t rhi = std::min(n - 1, m + side);
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(1, m - side); i <= std::min(n - 2, m + side);
         ++i)
      if (std::fabs(static_cast<double>(i - m)) >= f.fwhm_start && candidate(i)) {
        centres.push_back(first + static_cast<double>(i));
        rlo = std::min(rlo, std::max<std::ptrdiff_t>(0, i - side));
        rhi = std::max(rhi, std::min(n - 1, i + side));
      }
    f.region_lo = static_cast<int32_t>(first_channel + rlo);
    f.region_hi = static_cast<int32_t>(first_channel + rhi);
    const std::span<const double> region =
        counts.subspan(static_cast<std::size_t>(rlo), static_cast<std::size_t>(rhi - rlo + 1));
    RegionFitInput in;
    in.first_channel = f.region_lo;
    in.counts = region;
    in.peaks = make_starts(f.region_lo, region, centres, f.fwhm_start);
    in.options.engine = Objective::kChisq;
    in.options.background_order = 1;
    in.options.widths = WidthMode::kFree;
    RegionFitResult r = fit_region(in);
    if (centres.size() > 1 && (r.code != FitCode::kConverged || r.peaks.size() != centres.size())) {
      // The members do not fit apart: the line's peak alone, as before.
      centres.resize(1);
      in.peaks = make_starts(f.region_lo, region, centres, f.fwhm_start);
      r = fit_region(in);
    }
    f.fit_code = r.code;
    f.code = LineFindCode::kFitFailed;
    if (r.code != FitCode::kConverged || r.peaks.size() != centres.size()) return f;
    // The member at the line's place: the one nearest the candidate taken.
    std::size_t k = 0;
    for (std::size_t j = 1; j < r.peaks.size(); ++j)
      if (std::fabs(r.peaks[j].centroid - centres[0]) < std::fabs(r.peaks[k].centroid - centres[0]))
        k = j;
    for (std::size_t j = 0; j < r.peaks.size(); ++j)
      if (j != k) f.neighbours.push_back(r.peaks[j].centroid);
    const PeakResult& p = r.peaks[k];
    f.centroid = p.centroid;
    f.centroid_err = p.centroid_err;
    f.area = p.area;
    f.area_err = p.area_err;
    // The fit's width is that of the binned counts; the detector's is narrower.
    const Width w = unbinned_fwhm(p.fwhm, p.fwhm_err);
    f.fwhm = w.fwhm;
    f.fwhm_err = w.unc;
    f.chisq_per_dof = r.chisq_per_dof;
    if (!std::isfinite(p.centroid) || !std::isfinite(p.centroid_err) || !std::isfinite(p.area_err) ||
        !(p.fwhm > 0.0))
      return f;
    f.code = LineFindCode::kCentroidOutside;
    if (p.centroid < f.window_lo || p.centroid > f.window_hi) return f;
    f.code = LineFindCode::kNotSignificant;
    if (!(p.area >= kMinSignificance * p.area_err) || !(p.area_err > 0.0)) return f;
    f.code = LineFindCode::kFound;
    return f;
  };
  // The first candidate whose fit gives the line; else what the first one gave.
  FoundLine first_try;
  for (std::size_t t = 0; t < ranked.size() && t < kCandidatesTried; ++t) {
    FoundLine g = fit_candidate(f, ranked[t].second);
    if (g.code == LineFindCode::kFound) return g;
    if (t == 0) first_try = g;
  }
  return first_try;
}

}  // namespace analysis
