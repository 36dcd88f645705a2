/*
 * Decides whether a peak is one line or two by running fit_region twice on the same counts with a
 * straight background. The first fit uses one Gaussian of free width at the centroid; the second
 * uses two Gaussians of one shared width, 0.35 FWHM either side of it. Only when both fits are
 * usable are the area and the scaled chi-squared difference filled in.
 */
#include "analysis/multiplet.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/regionfit.h"

namespace analysis {

namespace {

RegionFitResult fit(std::span<const double> counts, int32_t first, std::vector<double> centroids,
                    double fwhm) {
  RegionFitInput in;
  in.first_channel = first;
  in.counts = counts;
  in.peaks = make_starts(first, counts, centroids, fwhm);
  in.options.background_order = 1;
  // With a shared width the second peak adds only a centroid and a height.
  in.options.widths = centroids.size() > 1 ? WidthMode::kShared : WidthMode::kFree;
  return fit_region(in);
}

bool usable(const RegionFitResult& r, std::size_t peaks) {
  // A stop at the iteration limit is accepted as well as convergence; a fit with no degrees of
  // freedom is rejected.
  return r.peaks.size() == peaks && r.dof > 0 &&
         (r.code == FitCode::kConverged || r.code == FitCode::kIterationLimit);
}

}  // namespace

OneOrTwo one_or_two(std::span<const double> counts, int32_t first_channel, double centroid,
                    double fwhm) {
  OneOrTwo out;
  const RegionFitResult one = fit(counts, first_channel, {centroid}, fwhm);
  // Two lines a third of a width either side of the single centroid.
  const double step = 0.35 * fwhm;
  const RegionFitResult two = fit(counts, first_channel, {centroid - step, centroid + step}, fwhm);
  if (!usable(one, 1) || !usable(two, 2)) return out;
  out.fitted = true;
  out.area = one.peaks[0].area;
  // sqrt(chi2/dof) inflates the area uncertainty when the fit is worse than counting statistics,
  // and never shrinks it.
  out.area_unc = one.peaks[0].area_err * std::sqrt(std::max(1.0, one.chisq_per_dof));
  const double scale = std::max(1.0, two.chisq_per_dof);
  // Example: objectives 60 and 40 with a two-peak chi2/dof of 1.5 give 13.3, below 13.8, so the
  // peak stays one line.
  out.delta_chisq = (one.objective - two.objective) / scale;
  out.two = out.delta_chisq > kTwoPeakDeltaChisq;
  return out;
}

}  // namespace analysis
