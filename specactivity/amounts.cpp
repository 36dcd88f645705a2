#include "specactivity/amounts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analysis/decay.h"

namespace specmeasure {
namespace {

// A row of --corrections names the library line this close to its energy.
constexpr double kCorrectionMatchKeV = 1.0;
// A line whose region has this many standard deviations fewer net counts than the
// nuclide's activity demands refutes the nuclide.
constexpr double kAbsentSigmas = 3.0;
// The half-life a supported series member is corrected with: none.
constexpr double kSupported = std::numeric_limits<double>::infinity();

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

bool series_member(const analysis::Nuclide& n) {
  const std::string tail = " series";
  const std::string& c = n.category;
  return c.size() > tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
}

bool compute_amounts(const Measurement& m, const analysis::search::SearchResult& found,
                     const std::vector<const analysis::Nuclide*>& nuclides,
                     const analysis::EfficiencyCurve& curve, std::vector<Correction>& corrections,
                     const AmountSettings& s, std::vector<NuclideResult>& results,
                     std::vector<std::string>& warnings, std::string& error) {
  const double reference = s.reference;
  results.clear();
  // Each found peak belongs to one line only: of all the lines that match it, the one
  // nearest in standard deviations. The others see it as a neighbour they cannot be told
  // from (the lines are not resolved jointly).
  struct Owner {
    const analysis::search::Peak* peak;
    const analysis::NuclideLine* line;
    double match;
  };
  std::vector<Owner> owners;
  for (const analysis::Nuclide* nu : nuclides)
    for (const analysis::NuclideLine& l : nu->lines) {
      if (l.kind != analysis::LineKind::gamma || l.intensity < s.min_intensity) continue;
      const LineMeasurement lm =
          measure_line(m, found, l.energy_keV, l.energy_unc_keV, s.match_sigmas);
      if (lm.peak == nullptr) continue;
      auto o = std::find_if(owners.begin(), owners.end(),
                            [&](const Owner& x) { return x.peak == lm.peak; });
      if (o == owners.end()) owners.push_back({lm.peak, &l, lm.match});
      else if (lm.match < o->match) *o = {lm.peak, &l, lm.match};
    }
  auto owner_name = [&](const analysis::search::Peak* p) {
    for (const Owner& o : owners)
      if (o.peak == p)
        for (const analysis::Nuclide* nu : nuclides)
          for (const analysis::NuclideLine& l : nu->lines)
            if (&l == o.line) return nu->name + " " + fmt("%.3f", l.energy_keV) + " keV";
    return std::string();
  };

  results.reserve(nuclides.size());  // limit_line points into each result's lines
  for (const analysis::Nuclide* nu : nuclides) {
    NuclideResult nr;
    nr.nuclide = nu;
    const bool supported = series_member(*nu);
    const double half_life = supported ? kSupported : nu->half_life_s;
    const double half_life_unc = supported ? 0.0 : nu->half_life_unc_s;
    const analysis::DecayFactor d = analysis::decay_factor(half_life, m.start - reference, m.real_s);
    const double s_half = d.ln_slope * half_life_unc;
    analysis::ActivityInput ain;
    ain.half_life_s = half_life;
    ain.half_life_unc_s = half_life_unc;
    ain.start = m.start;
    ain.reference_time = reference;
    ain.live_s = m.live_s;
    ain.real_s = m.real_s;
    for (const analysis::NuclideLine& l : nu->lines) {
      if (l.kind != analysis::LineKind::gamma || l.intensity < s.min_intensity) continue;
      LineResult lr;
      lr.line = &l;
      std::vector<const analysis::search::Peak*> taken;
      for (const Owner& o : owners)
        if (o.line != &l) taken.push_back(o.peak);
      lr.lm = measure_line(m, found, l.energy_keV, l.energy_unc_keV, s.match_sigmas,
                                        taken);
      if (!lr.lm.in_spectrum || !(lr.lm.peak_fraction > 0)) continue;
      for (Correction& c : corrections)
        if (c.nuclide == nu->name &&
            std::fabs(c.energy_keV - l.energy_keV) <= kCorrectionMatchKeV) {
          lr.coincidence = c.coincidence;
          lr.self_absorption = c.self_absorption;
          c.used = true;
        }
      lr.eff = analysis::evaluate_efficiency(curve, l.energy_keV);
      const double pr = l.intensity_unc / l.intensity;
      lr.omega = lr.coincidence * lr.self_absorption /
                 (lr.lm.peak_fraction * lr.eff.efficiency * l.intensity * m.live_s * d.factor);
      lr.omega_rel_unc = std::sqrt(lr.eff.ln_unc * lr.eff.ln_unc + pr * pr + s_half * s_half);
      analysis::LimitsInput li{lr.lm.sums.gross, lr.lm.sums.side, lr.lm.sums.kappa, lr.omega,
                               lr.omega_rel_unc, s.k_alpha,       s.k_beta,         s.coverage};
      lr.limits = analysis::characteristic_limits(li);
      if (lr.eff.extrapolated) {
        char w[200];
        std::snprintf(
            w, sizeof w,
            "%s %.3f keV: the efficiency curve is extrapolated (it holds from %.1f to %.1f keV)",
            nu->name.c_str(), l.energy_keV, curve.energy_min_keV, curve.energy_max_keV);
        warnings.push_back(w);
      }
      const analysis::search::Peak* other = lr.lm.peak == nullptr ? lr.lm.neighbour : nullptr;
      if (lr.lm.peak != nullptr && lr.lm.peak->annihilation) other = lr.lm.peak;
      if (!(lr.eff.efficiency > 0) || !std::isfinite(lr.omega) ||
          !std::isfinite(lr.omega_rel_unc)) {
        lr.refused = true;
        lr.note = "no efficiency at this energy: not used";
      } else if (other != nullptr &&
                 (lr.limits.detected || other->annihilation || other == lr.lm.peak)) {
        // The region's counts belong, at least in part, to another peak: they give neither
        // an activity nor a limit (a limit would hide the other peak's counts or this line's).
        lr.interfered = true;
        const std::string whose = other->annihilation ? " (the 511 keV annihilation peak)"
                                  : owner_name(other).empty()
                                      ? ""
                                      : " (taken by " + owner_name(other) + ")";
        lr.note = "unresolved from the peak at " + fmt("%.2f", other->energy) + " keV" + whose +
                  ": not used";
      } else if (lr.limits.code != analysis::LimitsCode::kOk) {
        lr.refused = true;
        lr.note = analysis::limits_code_text(lr.limits.code);
      } else if (lr.limits.detected && lr.lm.peak != nullptr && lr.lm.peak->multiplet &&
                 !(lr.lm.peak->fitted && lr.lm.peak->region >= 0 &&
                   static_cast<std::size_t>(lr.lm.peak->region) < found.regions.size() &&
                   found.regions[static_cast<std::size_t>(lr.lm.peak->region)].members.size() >
                       1)) {
        // A multiplet the fit did not resolve (one peak much wider than expected): its
        // area and the region's counts hold the unresolved neighbour's counts too.
        lr.interfered = true;
        lr.note = "peak at " + fmt("%.2f", lr.lm.peak->energy) +
                  " keV is an unresolved multiplet: not used";
      } else if (lr.limits.detected) {
        const analysis::search::Peak* p = lr.lm.peak;
        if (p && p->area > 0 && p->area_unc > 0) {
          // A member of a multiplet counts with its own area from the joint fit of its region.
          lr.from_fit = true;
          lr.area = p->area;
          lr.area_unc = p->area_unc;
          if (p->multiplet)
            lr.note = "member of a multiplet: its area from the joint fit of the region";
        } else {
          // No clean fitted peak: the region's net counts, over the share of the peak in it.
          lr.area = lr.limits.net / lr.lm.peak_fraction;
          lr.area_unc = lr.limits.net_unc / lr.lm.peak_fraction;
          lr.note = p ? "fitted area not positive: area from the region's net counts"
                      : "no fitted peak: area from the region's net counts";
        }
        lr.used = true;
        lr.index = static_cast<int>(ain.lines.size());
        ain.lines.push_back({l.energy_keV, l.intensity, l.intensity_unc, lr.area, lr.area_unc,
                             lr.coincidence, lr.self_absorption});
      }
      nr.lines.push_back(lr);
    }
    if (nr.lines.empty()) {
      nr.note = "no gamma line of at least " + fmt("%g", s.min_intensity) +
                " per decay inside the spectrum";
      warnings.push_back(nu->name + ": " + nr.note);
    } else if (!ain.lines.empty()) {
      nr.activity = analysis::nuclide_activity(ain, curve);
      if (!nr.activity.ok) {
        error = nu->name + ": " + nr.activity.error;
        return false;
      }
      nr.detected = true;
      nr.best = analysis::best_estimate(nr.activity.activity, nr.activity.unc, s.coverage);
      if (nr.activity.scale > 1 &&
          analysis::chi2_upper_tail(nr.activity.chi2, nr.activity.dof) < 0.01)
        warnings.push_back(
            nu->name + ": the activities of its lines disagree (chi2 = " +
            fmt("%.2f", nr.activity.chi2) + " for " + std::to_string(nr.activity.dof) +
            " degrees of freedom); its uncertainty is scaled by sqrt(chi2 / dof) = " +
            fmt("%.2f", nr.activity.scale) + "; look for interferences");
      // A line that this activity would make plain, but whose region shows far fewer net
      // counts, says the nuclide is not there: what the other lines saw is something else.
      for (const LineResult& lr : nr.lines) {
        // A region that overlaps another peak's has its continuum taken from that peak's
        // flank: its net counts refute nothing (Bi-214's 665.4 keV beside Cs-137's 661.7).
        if (lr.used || lr.interfered || lr.refused || lr.lm.neighbour != nullptr) continue;
        // Net counts of the region the activity demands, and the standard deviation of the
        // difference: the measured net counts', the demanded counts' own Poisson spread, and
        // the relative uncertainties of the activity and of this line's conversion factor.
        const double expect = nr.activity.activity / lr.omega;
        const double rel = std::hypot(nr.activity.unc / nr.activity.activity, lr.omega_rel_unc);
        const double u = std::sqrt(lr.limits.net_unc * lr.limits.net_unc + std::fmax(expect, 0.0) +
                                   expect * expect * rel * rel);
        if (expect - lr.limits.net > kAbsentSigmas * u) {
          nr.detected = false;
          nr.note = "not there: its line at " + fmt("%.3f", lr.line->energy_keV) +
                    " keV would have " + fmt("%.0f", expect) + " net counts at " +
                    value_text(nr.activity.activity, nr.activity.unc) +
                    " Bq, its region has " +
                    value_text(lr.limits.net, lr.limits.net_unc) +
                    "; the peaks its other lines took belong to something else";
          warnings.push_back(nu->name + ": " + nr.note);
          break;
        }
      }
    }
    if (!nr.detected && !nr.lines.empty()) {
      for (const LineResult& lr : nr.lines)
        // Lines above their decision threshold are left out: here their counts are not
        // the nuclide's (it was refuted), and their best estimate would say it is there.
        if (!lr.interfered && !lr.refused && !lr.limits.detected &&
            lr.limits.code == analysis::LimitsCode::kOk &&
            std::isfinite(lr.limits.detection_limit) && lr.limits.detection_limit > 0 &&
            (nr.limit_line == nullptr ||
             lr.limits.detection_limit < nr.limit_line->limits.detection_limit))
          nr.limit_line = &lr;
      if (nr.limit_line == nullptr) {
        // Every line is unresolved from another peak or has no limit: say why.
        nr.undetermined = true;
        std::string why;
        for (const LineResult& lr : nr.lines)
          why += (why.empty() ? "" : "; ") + fmt("%.3f", lr.line->energy_keV) + " keV " + lr.note;
        nr.note = "cannot be determined: " + why;
        warnings.push_back(nu->name + ": " + nr.note);
      }
    }
    results.push_back(std::move(nr));
  }
  return true;
}

}  // namespace specmeasure
