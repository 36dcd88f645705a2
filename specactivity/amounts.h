// The activity of each nuclide in a measured spectrum, or its limits: the one computation
// behind specactivity and the amounts of specanalyze, so that the same spectrum, curve,
// nuclides and reference time give the same numbers in both. Every gamma line of a nuclide
// (at least min_intensity per decay) is looked up among the search's peaks; its region and
// the continuum beside it give its decision threshold and detection limit (ISO 11929); the
// lines above their threshold give the activity, combined by generalised least squares; a
// line whose counts are another peak's (the annihilation peak, a peak another line takes,
// an unresolved neighbour) gives neither an activity nor a limit, and a nuclide left with
// no line that does "cannot be determined", with the reason.
#pragma once

#include <string>
#include <vector>

#include "analysis/activity.h"
#include "analysis/efficiency.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
#include "specactivity/measurement.h"

namespace specmeasure {

struct AmountSettings {
  double k_alpha = analysis::kDefaultQuantile, k_beta = analysis::kDefaultQuantile;
  double coverage = analysis::kDefaultCoverage;
  double min_intensity = 0.005;  // photons per decay: weaker lines are not looked at
  double match_sigmas = kDefaultMatchSigmas;
  double reference = 0;  // activities at this time (seconds since 1970 UTC)
};

// A factor by which one line's activity is multiplied (true-coincidence summing,
// self-absorption); `used` is set when a line took it.
struct Correction {
  std::string nuclide;
  double energy_keV = 0, coincidence = 1, self_absorption = 1;
  bool used = false;
};

// One line of a nuclide and what the measurement says about it.
struct LineResult {
  const analysis::NuclideLine* line = nullptr;
  LineMeasurement lm;
  analysis::EfficiencyValue eff;
  double omega = 0, omega_rel_unc = 0;  // Bq per net count of the region
  analysis::Limits limits;              // Bq
  double coincidence = 1, self_absorption = 1;
  bool used = false;  // detected and in the combination
  // Its counts cannot be told from another peak's (the annihilation peak, a peak another
  // line takes, an overlapping unresolved peak): neither an activity nor a limit from it.
  bool interfered = false;
  // Its efficiency or limits cannot be had (e.g. the curve extrapolated too far): no limit.
  bool refused = false;
  bool from_fit = false;          // area of the fitted peak (else the region's net counts)
  double area = 0, area_unc = 0;  // counts in the peak
  std::string note;
  int index = -1;  // in the combination
};

struct NuclideResult {
  const analysis::Nuclide* nuclide = nullptr;
  std::vector<LineResult> lines;
  bool detected = false;
  analysis::NuclideActivity activity;
  analysis::BestEstimate best;             // of the combined activity (detected)
  const LineResult* limit_line = nullptr;  // not detected: the line with the lowest limit
  bool undetermined = false;               // no line gives an activity or a limit (note says why)
  std::string note;
};

// A member of a natural series decays with the support of its series, not with its own
// half-life (Tl-208's three minutes would multiply its activity a hundredfold in a six-hour
// count): its activity is the mean during the count, without decay correction.
bool series_member(const analysis::Nuclide& n);

// The activities (or limits) of `nuclides` in the measurement `m`, whose peaks `found` are
// (search_measurement). Warnings are added to `warnings`; false with `error` when a
// nuclide's activity cannot be computed at all (a fault of the inputs).
bool compute_amounts(const Measurement& m, const analysis::search::SearchResult& found,
                     const std::vector<const analysis::Nuclide*>& nuclides,
                     const analysis::EfficiencyCurve& curve, std::vector<Correction>& corrections,
                     const AmountSettings& s, std::vector<NuclideResult>& results,
                     std::vector<std::string>& warnings, std::string& error);

}  // namespace specmeasure
