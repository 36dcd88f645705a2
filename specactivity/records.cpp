/*
 * Turns one run's results into two machine records: json_record writes every setting, acquisition
 * value, nuclide and line as indented JSON, and csv_record writes one row a nuclide under a fixed
 * 18-column header. Both branch the same way on each nuclide. A detected nuclide gets its combined
 * activity and budget, an undetected one with a limit line gets that line's characteristic limits
 * and best estimate, and any other gets empty fields. A line's own threshold and detection limit
 * count only when it is neither refused nor interfered and its limits code is kOk.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "analysis/decay.h"
#include "specactivity/results.h"

namespace specactivity {
namespace {

// Writes a budget's four components and, beside each, the share Budget::share returns for it, so a
// reader gets both absolute and relative parts without recomputing.
nlohmann::ordered_json budget_json(const analysis::Budget& b) {
  nlohmann::ordered_json j;
  j["counting_Bq2"] = b.counting;
  j["efficiency_Bq2"] = b.efficiency;
  j["emission_probability_Bq2"] = b.emission;
  j["half_life_Bq2"] = b.half_life;
  j["share_counting"] = b.share(b.counting);
  j["share_efficiency"] = b.share(b.efficiency);
  j["share_emission_probability"] = b.share(b.emission);
  j["share_half_life"] = b.share(b.half_life);
  return j;
}

}  // namespace

// Keys keep insertion order (ordered_json), so the file reads top-down in the order written here.
std::string json_record(const RunResults& run) {
  const Settings& s = run.settings;
  const std::vector<NuclideResult>& results = run.nuclides;
  const std::string ref_text = analysis::format_time_utc(run.reference);
  nlohmann::ordered_json j;
  j["spectrum"] = s.name;
  j["efficiency_curve"] = s.curve_name;
  j["nuclide_library"] = run.library_version;
  j["reference_time"] = ref_text;
  j["acquisition"] = {{"start", analysis::format_time_utc(run.start)},
                      {"live_time_s", run.live_s},
                      {"real_time_s", run.real_s}};
  j["k_alpha"] = s.k_alpha;
  j["k_beta"] = s.k_beta;
  j["coverage"] = s.coverage;
  j["corrections_applied"] = run.corrections_applied;
  // Set to an empty array first, so a run with no nuclides still writes [] rather than leaving the
  // key out.
  j["nuclides"] = nlohmann::ordered_json::array();
  for (const NuclideResult& nr : results) {
    nlohmann::ordered_json n;
    n["nuclide"] = nr.nuclide->name;
    n["half_life_s"] = nr.nuclide->half_life_s;
    n["half_life_unc_s"] = nr.nuclide->half_life_unc_s;
    n["detected"] = nr.detected;
    // Written as the negation of undetermined, so a nuclide can be not detected yet determined (it
    // has limits), or neither.
    n["determined"] = !nr.undetermined;
    if (nr.detected) {
      n["activity_Bq"] = nr.activity.activity;
      n["uncertainty_Bq"] = nr.activity.unc;
      n["chi2"] = nr.activity.chi2;
      n["dof"] = nr.activity.dof;
      n["uncertainty_scale"] = nr.activity.scale;
      n["budget"] = budget_json(nr.activity.budget);
      n["best_estimate_Bq"] = nr.best.best;
      n["best_estimate_unc_Bq"] = nr.best.best_unc;
      n["coverage_lower_Bq"] = nr.best.lower;
      n["coverage_upper_Bq"] = nr.best.upper;
    } else if (nr.limit_line) {
      const analysis::Limits& l = nr.limit_line->limits;
      n["detection_limit_Bq"] = l.detection_limit;
      n["decision_threshold_Bq"] = l.threshold;
      n["limit_line_keV"] = nr.limit_line->line->energy_keV;
      n["best_estimate_Bq"] = l.best;
      n["best_estimate_unc_Bq"] = l.best_unc;
      n["coverage_lower_Bq"] = l.lower;
      n["coverage_upper_Bq"] = l.upper;
    }
    if (!nr.note.empty()) n["note"] = nr.note;
    n["lines"] = nlohmann::ordered_json::array();
    for (const LineResult& lr : nr.lines) {
      nlohmann::ordered_json l;
      l["energy_keV"] = lr.line->energy_keV;
      l["emission_probability"] = lr.line->intensity;
      l["emission_probability_unc"] = lr.line->intensity_unc;
      l["channel"] = lr.lm.channel;
      l["region"] = {lr.lm.sums.lo, lr.lm.sums.hi};
      l["gross_counts"] = lr.lm.sums.gross;
      l["side_counts"] = lr.lm.sums.side;
      l["kappa"] = lr.lm.sums.kappa;
      l["efficiency"] = lr.eff.efficiency;
      l["efficiency_rel_unc"] = lr.eff.ln_unc;
      l["efficiency_extrapolated"] = lr.eff.extrapolated;
      l["coincidence_factor"] = lr.coincidence;
      l["self_absorption_factor"] = lr.self_absorption;
      // Same condition as the report's y* and y# columns and the CSV minimum; other lines get no
      // threshold or detection limit key at all.
      if (!lr.refused && !lr.interfered && lr.limits.code == analysis::LimitsCode::kOk) {
        l["decision_threshold_Bq"] = lr.limits.threshold;
        l["detection_limit_Bq"] = lr.limits.detection_limit;
      }
      l["detected"] = lr.limits.detected;
      l["interfered"] = lr.interfered;
      if (lr.used) {
        // Relies on lr.index being the line's position in nr.activity.lines whenever lr.used is
        // set.
        const analysis::LineActivity& la = nr.activity.lines[static_cast<std::size_t>(lr.index)];
        l["area"] = lr.area;
        l["area_unc"] = lr.area_unc;
        l["area_from_fit"] = lr.from_fit;
        l["activity_Bq"] = la.activity;
        l["uncertainty_Bq"] = la.unc;
        l["weight"] = la.weight;
        l["budget"] = budget_json(la.budget);
      }
      if (!lr.note.empty()) l["note"] = lr.note;
      n["lines"].push_back(l);
    }
    j["nuclides"].push_back(n);
  }
  j["warnings"] = run.warnings;
  // Indent 2, non-ASCII kept as is, and invalid UTF-8 in names or notes replaced instead of
  // throwing; the added newline ends the file.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string csv_record(const RunResults& run) {
  const std::vector<NuclideResult>& results = run.nuclides;
  const std::string ref_text = analysis::format_time_utc(run.reference);
  // Eighteen columns; every branch below writes exactly seventeen separators, the last one before
  // the reference time, so rows stay aligned with this header.
  std::string out =
      "nuclide,detected,activity_Bq,uncertainty_Bq,decision_threshold_Bq,detection_limit_Bq,"
      "best_estimate_Bq,best_estimate_unc_Bq,coverage_lower_Bq,coverage_upper_Bq,lines_used,chi2,dof,"
      "share_counting,share_efficiency,share_emission_probability,share_half_life,reference_time\n";
  // to_chars gives the shortest form that reads back to the same double, independent of locale, so
  // no comma ever appears inside a number.
  auto num = [](double v) {
    if (!std::isfinite(v)) return std::string();  // no such value: an empty field
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  for (const NuclideResult& nr : results) {
    out += nr.nuclide->name + "," + (nr.detected ? "1" : "0") + ",";
    if (nr.detected) {
      const analysis::NuclideActivity& a = nr.activity;
      // The lowest threshold and limit among the lines, for the record.
      double thr = NAN, lim = NAN;
      for (const LineResult& lr : nr.lines) {
        if (lr.refused || lr.interfered || lr.limits.code != analysis::LimitsCode::kOk) continue;
        // NaN marks no candidate yet; if no line qualifies, both stay NaN and num writes empty
        // fields.
        if (std::isnan(thr) || lr.limits.threshold < thr) thr = lr.limits.threshold;
        if (std::isnan(lim) || lr.limits.detection_limit < lim) lim = lr.limits.detection_limit;
      }
      out += num(a.activity) + "," + num(a.unc) + "," + num(thr) + "," + num(lim) + "," +
             num(nr.best.best) + "," + num(nr.best.best_unc) + "," + num(nr.best.lower) + "," +
             num(nr.best.upper) + "," + std::to_string(a.lines.size()) + "," + num(a.chi2) + "," +
             std::to_string(a.dof) + "," + num(a.budget.share(a.budget.counting)) + "," +
             num(a.budget.share(a.budget.efficiency)) + "," +
             num(a.budget.share(a.budget.emission)) + "," + num(a.budget.share(a.budget.half_life));
    } else if (nr.limit_line) {
      const analysis::Limits& l = nr.limit_line->limits;
      // Activity and uncertainty left empty, lines_used 0, and the six fit and budget columns
      // empty.
      out += ",," + num(l.threshold) + "," + num(l.detection_limit) + "," + num(l.best) + "," +
             num(l.best_unc) + "," + num(l.lower) + "," + num(l.upper) + ",0,,,,,,";
    } else {
      // No limit line either: only lines_used (0) and the reference time are filled.
      out += ",,,,,,,,0,,,,,,";
    }
    out += "," + ref_text + "\n";
  }
  return out;
}

}  // namespace specactivity
