// Activity of a nuclide from the net counts of its lines.
//
// Per line k: A_k = N_k c_k / (eps(E_k) p_k t_live D), where N_k is the net peak area,
// eps the full-energy-peak efficiency of the curve, p_k the emission probability (per
// decay of the nuclide), t_live the live time, D the decay factor from the reference time
// to the measurement with the decay during the real time (decay.h), and c_k the product of
// the line's correction factors (coincidence summing, self-absorption: counts a line would
// give without the effect / counts it gives; 1 when none is applied).
//
// Relative covariance of the line activities, by part:
//   counting         (u(N_k)/N_k)^2 on the diagonal
//   emission         (u(p_k)/p_k)^2 on the diagonal (the library gives no correlations)
//   efficiency       cov(ln eps(E_k), ln eps(E_l)) from the curve's coefficients
//   half-life        s^2 for every pair, s = d ln D / d T_1/2 x u(T_1/2)
// The combined activity is the generalised least-squares mean with this relative
// covariance scaled by the square of the mean itself (not of each line's value, which
// would pull the mean low), and its variance splits exactly into the four parts. When the
// lines disagree (chi2 / dof > 1) the combined variance and each of its parts are
// multiplied by chi2 / dof.
#pragma once

#include <string>
#include <vector>

#include "analysis/efficiency.h"
#include "analysis/numeric.h"

namespace analysis {

struct ActivityLine {
  double energy_keV = 0;
  double intensity = 0;      // p, per decay
  double intensity_unc = 0;  // u(p)
  double area = 0;           // N, net counts
  double area_unc = 0;       // u(N)
  double coincidence = 1;    // correction factors (see above)
  double self_absorption = 1;
};

struct ActivityInput {
  double half_life_s = 0;
  double half_life_unc_s = 0;
  double start = 0;           // acquisition start, seconds since 1970 UTC
  double reference_time = 0;  // the activity is given at this time
  double live_s = 0;
  double real_s = 0;
  std::vector<ActivityLine> lines;
};

// The four parts of a variance and their shares of the total.
struct Budget {
  double counting = 0, efficiency = 0, emission = 0, half_life = 0;  // variances, Bq^2
  double total() const { return counting + efficiency + emission + half_life; }
  double share(double part) const { return total() > 0 ? part / total() : 0.0; }
};

struct LineActivity {
  double activity = 0;  // Bq at the reference time
  double unc = 0;
  double efficiency = 0;
  double efficiency_rel_unc = 0;
  bool extrapolated = false;  // the line lies outside the curve's range
  Budget budget;
  double weight = 0;  // weight in the combined activity (weights sum to 1)
};

struct NuclideActivity {
  bool ok = false;
  std::string error;
  double decay_factor = 1;  // D
  std::vector<LineActivity> lines;
  double activity = 0;  // combined, Bq at the reference time
  double unc = 0;
  Budget budget;
  double chi2 = 0;             // consistency of the lines with the combined value
  int dof = 0;                 // lines - 1
  double scale = 1;            // sqrt(chi2 / dof) when above 1: unc and budget are scaled by it
  Matrix relative_covariance;  // of the line activities (the sum of the four parts)
};

// Computes the line activities and the combined one. Refuses (ok false, error set) no
// lines, a non-positive area, intensity, live or real time or half-life, a correction
// factor that is not positive, or a relative covariance that is not positive definite.
NuclideActivity nuclide_activity(const ActivityInput& input, const EfficiencyCurve& curve);

}  // namespace analysis
