/*
 * Prints the human report for one run on standard output. A header gives the spectrum, curve,
 * reference time, acquisition, library and ISO 11929 quantiles. Then, for each nuclide, come a
 * table of its lines and a summary that depends on whether it was detected, has a limit line, or
 * neither. In the table a threshold or limit shows as "-" unless the line is neither refused nor
 * interfered and its limits code is kOk, the same rule the records follow.
 */
#include <cstdio>

#include "analysis/decay.h"
#include "specactivity/results.h"

namespace specactivity {

void print_report(const RunResults& run) {
  const Settings& s = run.settings;
  const std::vector<NuclideResult>& results = run.nuclides;
  const std::string ref_text = analysis::format_time_utc(run.reference);
  std::printf("Activities in %s (efficiency curve %s), at %s%s\n", s.name.c_str(),
              s.curve_name.c_str(), ref_text.c_str(),
              s.reference_text.empty() ? " (start of acquisition)" : "");
  std::printf(
      "Acquisition: start %s, live %s, real %s\n", analysis::format_time_utc(run.start).c_str(),
      specmeasure::seconds_text(run.live_s).c_str(), specmeasure::seconds_text(run.real_s).c_str());
  std::printf("Nuclide library: %s\n", run.library_version.c_str());
  std::printf("Characteristic limits (ISO 11929): k(1-alpha) = %g, k(1-beta) = %g, coverage %g\n",
              s.k_alpha, s.k_beta, s.coverage);
  for (const NuclideResult& nr : results) {
    const analysis::Nuclide& nu = *nr.nuclide;
    std::printf("\n%s (half-life %s)", nu.name.c_str(),
                nu.half_life_text.empty() ? specmeasure::seconds_text(nu.half_life_s).c_str()
                                          : nu.half_life_text.c_str());
    // A nuclide with no lines in the spectrum has only its note to show, and no table.
    if (nr.lines.empty()) {
      std::printf(": %s\n", nr.note.c_str());
      continue;
    }
    std::printf(": %s\n", nr.detected       ? "detected"
                          : nr.undetermined ? "cannot be determined"
                                            : "not detected");
    std::printf("  %10s %9s %22s %22s %22s %12s %12s\n", "E/keV", "p", "net counts", "efficiency",
                "activity/Bq", "y*/Bq", "y#/Bq");
    for (const LineResult& lr : nr.lines) {
      // Fixed buffers: snprintf truncates an over-long value rather than overrunning; act, thr and
      // lim stay "-" when not filled below.
      char net[40], act[48] = "-", eff[40], thr[24] = "-", lim[24] = "-";
      std::snprintf(eff, sizeof eff, "%.4e +- %.1f%%", lr.eff.efficiency, 100.0 * lr.eff.ln_unc);
      if (!lr.refused && !lr.interfered && lr.limits.code == analysis::LimitsCode::kOk) {
        std::snprintf(thr, sizeof thr, "%.5g", lr.limits.threshold);
        std::snprintf(lim, sizeof lim, "%.5g", lr.limits.detection_limit);
      }
      // The remark goes only on a line that is not used, not detected, not refused and not
      // interfered.
      const char* state = lr.used || lr.limits.detected || lr.refused || lr.interfered
                              ? ""
                              : "  below the decision threshold";
      const std::string note = (lr.eff.extrapolated ? "  efficiency extrapolated" : std::string()) +
                               (lr.note.empty() ? std::string() : "  " + lr.note);
      // A used line shows its fitted area and its uncertainty; any other shows the net counts from
      // its limits computation.
      std::snprintf(net, sizeof net, "%s",
                    specmeasure::value_text(lr.used ? lr.area : lr.limits.net,
                                            lr.used ? lr.area_unc : lr.limits.net_unc)
                        .c_str());
      if (lr.used) {
        const analysis::LineActivity& la = nr.activity.lines[static_cast<std::size_t>(lr.index)];
        std::snprintf(act, sizeof act, "%s", specmeasure::value_text(la.activity, la.unc).c_str());
      }
      std::printf("  %10.3f %9.5f %22s %22s %22s %12s %12s%s%s\n", lr.line->energy_keV,
                  lr.line->intensity, net, eff, act, thr, lim, state, note.c_str());
    }
    if (nr.detected) {
      const analysis::NuclideActivity& a = nr.activity;
      // The percentage divides the standard uncertainty (k = 1) by the activity itself.
      std::printf("  activity %s Bq (%.2f %%, k = 1)",
                  specmeasure::value_text(a.activity, a.unc).c_str(), 100.0 * a.unc / a.activity);
      if (a.dof > 0) std::printf(", chi2 = %.2f for %d degrees of freedom", a.chi2, a.dof);
      // Printed only when the scale exceeds 1.
      if (a.scale > 1) std::printf(", uncertainty scaled by sqrt(chi2 / dof) = %.2f", a.scale);
      std::printf(
          "\n  budget: counting %.1f %%, efficiency %.1f %%, emission probability %.1f %%, half-life %.1f %%\n",
          100.0 * a.budget.share(a.budget.counting), 100.0 * a.budget.share(a.budget.efficiency),
          100.0 * a.budget.share(a.budget.emission), 100.0 * a.budget.share(a.budget.half_life));
      std::printf("  best estimate %s Bq, %g coverage interval [%.5g, %.5g] Bq\n",
                  specmeasure::value_text(nr.best.best, nr.best.best_unc).c_str(), s.coverage,
                  nr.best.lower, nr.best.upper);
    } else if (nr.limit_line) {
      const analysis::Limits& l = nr.limit_line->limits;
      if (!nr.note.empty()) std::printf("  %s\n", nr.note.c_str());
      std::printf(
          "  not detected: detection limit %.5g Bq (line %.3f keV), decision threshold %.5g Bq\n",
          l.detection_limit, nr.limit_line->line->energy_keV, l.threshold);
      std::printf("  best estimate %s Bq, %g coverage interval [%.5g, %.5g] Bq\n",
                  specmeasure::value_text(l.best, l.best_unc).c_str(), s.coverage, l.lower,
                  l.upper);
    } else {
      std::printf("  %s\n", nr.note.c_str());
    }
  }
  // Printed once at the end when run read no --corrections rows at all.
  if (!run.corrections_applied)
    std::printf(
        "\nNote: no coincidence-summing or self-absorption correction was applied (factors 1).\n");
}

}  // namespace specactivity
