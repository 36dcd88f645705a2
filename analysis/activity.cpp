/*
 * Computes each line's activity of one nuclide and their generalised least-squares combination,
 * and splits both variances into counting, emission, efficiency and half-life parts. The input is
 * validated first. Then decay_factor and the curve's log-efficiency covariance feed a per-line
 * loop. The relative covariance R, built from the same parts, is inverted once and reused for the
 * weights and for chi2. On any refusal the result keeps ok false with error set.
 */
#include "analysis/activity.h"

#include <cmath>

#include "analysis/decay.h"

namespace analysis {

NuclideActivity nuclide_activity(const ActivityInput& in, const EfficiencyCurve& curve) {
  NuclideActivity out;
  const std::size_t n = in.lines.size();
  if (n == 0) {
    out.error = "no line to compute an activity from";
    return out;
  }
  // Each check is written as a negated comparison so that NaN fails it too, since every comparison
  // with NaN is false.
  if (!(in.half_life_s > 0) || !(in.half_life_unc_s >= 0) || !(in.live_s > 0) ||
      !(in.real_s >= in.live_s) || !std::isfinite(in.start) || !std::isfinite(in.reference_time)) {
    out.error =
        "half-life, live and real time must be positive (real at least live) and times finite";
    return out;
  }
  for (const ActivityLine& l : in.lines)
    if (!(l.area > 0) || !(l.area_unc >= 0) || !(l.intensity > 0) || !(l.intensity_unc >= 0) ||
        !(l.coincidence > 0) || !(l.self_absorption > 0) || !(l.energy_keV > 0) ||
        !std::isfinite(l.area + l.area_unc + l.intensity_unc + l.coincidence + l.self_absorption)) {
      out.error = "line at " + std::to_string(l.energy_keV) +
                  " keV: area, intensity and correction factors must be positive";
      return out;
    }
  const DecayFactor d = decay_factor(in.half_life_s, in.start - in.reference_time, in.real_s);
  out.decay_factor = d.factor;
  // A is inversely proportional to D.
  const double s_half = -d.ln_slope * in.half_life_unc_s;

  std::vector<double> energies;
  for (const ActivityLine& l : in.lines) energies.push_back(l.energy_keV);
  // The covariance is of ln eps, so its entries are already relative variances and covariances,
  // indexed in the order of in.lines.
  const Matrix eff_cov = efficiency_ln_covariance(curve, energies);
  std::vector<double> counting(n), emission(n), value(n);
  out.lines.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const ActivityLine& l = in.lines[k];
    const EfficiencyValue e = evaluate_efficiency(curve, l.energy_keV);
    LineActivity& la = out.lines[k];
    la.efficiency = e.efficiency;
    la.efficiency_rel_unc = e.ln_unc;
    la.extrapolated = e.extrapolated;
    la.activity = l.area * l.coincidence * l.self_absorption /
                  (e.efficiency * l.intensity * in.live_s * d.factor);
    counting[k] = l.area_unc / l.area;
    emission[k] = l.intensity_unc / l.intensity;
    value[k] = la.activity;
    const double a2 = la.activity * la.activity;
    la.budget.counting = a2 * counting[k] * counting[k];
    la.budget.emission = a2 * emission[k] * emission[k];
    // Each part is a relative variance times A_k squared, in Bq^2; for example A_k = 200 Bq with
    // 1.5 % counting uncertainty gives 4e4 x 2.25e-4 = 9 Bq^2.
    la.budget.efficiency = a2 * eff_cov(k, k);
    la.budget.half_life = a2 * s_half * s_half;
    la.unc = std::sqrt(la.budget.total());
  }
  Matrix r(n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l) {
      // The half-life term couples every pair because it moves all lines alike; counting and
      // emission are independent per line, so they join only the diagonal.
      r(k, l) = eff_cov(k, l) + s_half * s_half;
      if (k == l) r(k, l) += counting[k] * counting[k] + emission[k] * emission[k];
    }
  Matrix ri;
  if (!invert_spd(r, ri)) {
    out.error = "the covariance of the line activities is not positive definite";
    return out;
  }
  // Weights w = R^-1 1 / (1' R^-1 1); the mean does not depend on the scale of R.
  std::vector<double> w(n, 0.0);
  double norm = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Row sums of R^-1 give R^-1 1; with R = diag(0.01, 0.04) they are 100 and 25, the norm is 125
    // and the weights are 0.8 and 0.2.
    for (std::size_t l = 0; l < n; ++l) w[k] += ri(k, l);
    norm += w[k];
  }
  for (std::size_t k = 0; k < n; ++k) {
    w[k] /= norm;
    out.lines[k].weight = w[k];
    out.activity += w[k] * value[k];
  }
  const double a2 = out.activity * out.activity;
  // w' R_part w for each part.
  double wc = 0, we = 0, wp = 0, sw = 0;
  for (std::size_t k = 0; k < n; ++k) {
    wc += w[k] * w[k] * counting[k] * counting[k];
    wp += w[k] * w[k] * emission[k] * emission[k];
    sw += w[k];
    for (std::size_t l = 0; l < n; ++l) we += w[k] * eff_cov(k, l) * w[l];
  }
  out.budget.counting = a2 * wc;
  out.budget.efficiency = a2 * we;
  out.budget.emission = a2 * wp;
  // The half-life part is fully correlated, so it enters as (sum w)^2 s^2, which is s^2 once the
  // weights are normalised.
  out.budget.half_life = a2 * sw * sw * s_half * s_half;
  out.unc = std::sqrt(out.budget.total());
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l)
      out.chi2 += (value[k] - out.activity) * ri(k, l) * (value[l] - out.activity) / a2;
  // A single line gives dof 0, so the scaling below does not apply to it.
  out.dof = static_cast<int>(n) - 1;
  // Lines that disagree more than their uncertainties allow: every part of the combined
  // variance grows by chi2/dof, so that the spread of the lines is carried, not hidden.
  if (out.dof > 0 && out.chi2 > out.dof) {
    out.scale = std::sqrt(out.chi2 / out.dof);
    const double f = out.chi2 / out.dof;
    out.budget.counting *= f;
    out.budget.efficiency *= f;
    out.budget.emission *= f;
    out.budget.half_life *= f;
    out.unc = std::sqrt(out.budget.total());
  }
  out.relative_covariance = r;
  out.ok = true;
  return out;
}

}  // namespace analysis
