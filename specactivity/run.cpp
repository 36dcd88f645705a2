#include "specactivity/run.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/activity.h"
#include "analysis/csv.h"
#include "analysis/decay.h"
#include "analysis/efficiency.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
#include "specactivity/measurement.h"
#include "spectools/atomicfile.h"
#include "store/client.h"
#include "store/records.h"

namespace specactivity {
namespace {

constexpr const char* kHelp =
    "usage: specactivity NAME --efficiency CURVE --nuclides LIST [--reference-time TIME]\n"
    "                    [--json FILE] [--csv FILE] [--corrections FILE] [--library FILE]\n"
    "                    [--k-alpha K] [--k-beta K] [--coverage P] [--min-intensity P]\n"
    "                    [--match KEV] [--timezone ZONE] [--live-time S] [--real-time S]\n"
    "                    [--start TIME]\n"
    "\n"
    "The activity of each nuclide of LIST (comma-separated, e.g. Cs-137,co60) in the spectrum\n"
    "NAME, at the start of acquisition or at --reference-time, or, when it is not there, its\n"
    "detection limit. For every gamma line of the nuclide in the spectrum (at least\n"
    "--min-intensity photons per decay, default 0.005) the counts of its region (2.5 FWHM)\n"
    "and of the continuum beside it give the decision threshold and the detection limit\n"
    "(ISO 11929); a line above its decision threshold gives an activity from its fitted peak\n"
    "(the efficiency CURVE of the store, the emission probability, the live time, the decay\n"
    "from the reference time and during the real time). The lines' activities are combined\n"
    "by generalised least squares with the correlations that the shared efficiency curve and\n"
    "half-life bring; the uncertainty is split into counting, efficiency, emission\n"
    "probability and half-life. A nuclide with no line above its decision threshold is\n"
    "reported as not detected, with its detection limit, best estimate and coverage\n"
    "interval.\n"
    "\n"
    "  --efficiency CURVE    efficiency curve of the store (speccal efficiency --save)\n"
    "  --nuclides LIST       nuclides of the library, comma-separated\n"
    "  --reference-time TIME activities at this time (YYYY-MM-DDThh:mm:ssZ)\n"
    "  --json FILE, --csv FILE\n"
    "                        machine records (JSON: everything; CSV: one row a nuclide)\n"
    "  --corrections FILE    CSV nuclide, energy_keV, coincidence, self_absorption: factors\n"
    "                        by which a line's activity is multiplied (default 1: none)\n"
    "  --library FILE        nuclide library: a folder in place of the installed one, or a\n"
    "                        CSV file of nuclides that adds to it or replaces some of it\n"
    "  --k-alpha K, --k-beta K\n"
    "                        quantiles of the decision rule (1.645 each: alpha = beta = 5 %)\n"
    "  --coverage P          probability of the coverage interval (0.95)\n"
    "  --match KEV           a found peak belongs to a line this close, or half a FWHM (1)\n"
    "  --timezone ZONE       zone of times written without one: UTC, +hh:mm or -hh:mm\n"
    "  --live-time S, --real-time S, --start TIME\n"
    "                        acquisition values in place of the store's\n"
    "\n"
    "Exit status: 0 success, 1 finished with warnings, 2 failure.\n";

int fail(const std::string& what) {
  std::fprintf(stderr, "specactivity: %s\n", specmeasure::printable(what).c_str());
  return 2;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "specactivity: %s (see specactivity --help)\n", specmeasure::printable(what).c_str());
  return 2;
}

std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  while (len > 0 && text[len - 1] == ' ') --len;
  return std::string(text, static_cast<std::size_t>(len));
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

struct Settings {
  std::string name, curve_name, json, csv, corrections, library;
  std::vector<std::string> nuclides;
  std::string reference_text;
  double k_alpha = analysis::kDefaultQuantile, k_beta = analysis::kDefaultQuantile;
  double coverage = analysis::kDefaultCoverage;
  double min_intensity = 0.005;
  double match_keV = 1.0;
  specmeasure::AcquisitionOptions acq;
};

struct Correction {
  std::string nuclide;
  double energy_keV = 0, coincidence = 1, self_absorption = 1;
  bool used = false;
};

bool read_corrections(const std::string& path, const analysis::NuclideLibrary& lib,
                      std::vector<Correction>& out, std::string& error) {
  analysis::csv::Table t;
  std::uint64_t hash = analysis::csv::kFnvOffset;
  if (!analysis::csv::read_table(path, t, hash, error)) return false;
  if (!analysis::csv::require_columns(t, {"nuclide", "energy_keV"}, error)) return false;
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    analysis::csv::RowReader r(t, i, error);
    Correction c;
    const std::string name = r.text("nuclide");
    c.energy_keV = r.number("energy_keV", true);
    c.coincidence = r.number("coincidence", false, 1.0);
    c.self_absorption = r.number("self_absorption", false, 1.0);
    if (r.ok() && !(c.coincidence > 0)) r.fail("coincidence", "must be positive");
    if (r.ok() && !(c.self_absorption > 0)) r.fail("self_absorption", "must be positive");
    const analysis::Nuclide* n = r.ok() ? lib.find(name) : nullptr;
    if (r.ok() && n == nullptr) r.fail("nuclide", "'" + name + "' is not in the nuclide library");
    if (!r.ok()) return false;
    c.nuclide = n->name;
    out.push_back(c);
  }
  return true;
}

// One line of a nuclide and what the measurement says about it.
struct LineResult {
  const analysis::NuclideLine* line = nullptr;
  specmeasure::LineMeasurement lm;
  analysis::EfficiencyValue eff;
  double omega = 0, omega_rel_unc = 0;  // Bq per net count of the region
  analysis::Limits limits;              // Bq
  double coincidence = 1, self_absorption = 1;
  bool used = false;                    // detected and in the combination
  bool from_fit = false;                // area of the fitted peak (else the region's net counts)
  double area = 0, area_unc = 0;        // counts in the peak
  std::string note;
  int index = -1;                       // in the combination
};

struct NuclideResult {
  const analysis::Nuclide* nuclide = nullptr;
  std::vector<LineResult> lines;
  bool detected = false;
  analysis::NuclideActivity activity;
  analysis::BestEstimate best;          // of the combined activity (detected)
  const LineResult* limit_line = nullptr;  // not detected: the line with the lowest limit
  std::string note;
};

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

int run(const std::vector<std::string>& words) {
  specmeasure::ParsedArgs args;
  std::string error;
  const std::vector<specmeasure::OptionSpec> specs = {
      {"--efficiency", true}, {"--nuclides", true},   {"--reference-time", true}, {"--json", true},
      {"--csv", true},        {"--corrections", true}, {"--library", true},       {"--k-alpha", true},
      {"--k-beta", true},     {"--coverage", true},    {"--min-intensity", true}, {"--match", true},
      {"--timezone", true},   {"--live-time", true},   {"--real-time", true},     {"--start", true}};
  if (!specmeasure::parse_args(words, specs, args, error)) return usage_error(error);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.positional.size() != 1)
    return usage_error(args.positional.empty() ? "no spectrum name given"
                                               : "one spectrum name expected, got '" + args.positional[1] + "' too");
  Settings s;
  s.name = args.positional[0];
  for (const auto& [opt, value] : args.options) {
    double x = 0;
    if (opt == "--efficiency") s.curve_name = value;
    else if (opt == "--json") s.json = value;
    else if (opt == "--csv") s.csv = value;
    else if (opt == "--corrections") s.corrections = value;
    else if (opt == "--library") s.library = value;
    else if (opt == "--reference-time") s.reference_text = value;
    else if (opt == "--start") s.acq.start = value;
    else if (opt == "--nuclides") {
      std::size_t pos = 0;
      while (pos <= value.size()) {
        const std::size_t comma = std::min(value.find(',', pos), value.size());
        const std::string item = value.substr(pos, comma - pos);
        if (item.empty()) return usage_error("--nuclides '" + value + "' has an empty name");
        s.nuclides.push_back(item);
        pos = comma + 1;
      }
    } else if (opt == "--timezone") {
      if (!analysis::parse_zone(value, s.acq.zone_offset_s))
        return usage_error("--timezone '" + value + "' is not UTC, +hh:mm or -hh:mm");
      s.acq.zone_given = true;
    } else if (!specmeasure::parse_number(value, x)) {
      return usage_error(opt + " '" + value + "' is not a number");
    } else if (opt == "--k-alpha" || opt == "--k-beta") {
      if (!(x > 0 && x < 10)) return usage_error(opt + " must lie between 0 and 10");
      (opt == "--k-alpha" ? s.k_alpha : s.k_beta) = x;
    } else if (opt == "--coverage") {
      if (!(x > 0 && x < 1)) return usage_error("--coverage must lie between 0 and 1");
      s.coverage = x;
    } else if (opt == "--min-intensity") {
      if (!(x > 0 && x <= 1)) return usage_error("--min-intensity must lie in (0, 1]");
      s.min_intensity = x;
    } else if (opt == "--match") {
      if (!(x > 0)) return usage_error("--match must be a positive energy in keV");
      s.match_keV = x;
    } else if (opt == "--live-time" || opt == "--real-time") {
      if (!(x > 0)) return usage_error(opt + " must be a positive number of seconds");
      (opt == "--live-time" ? s.acq.live_s : s.acq.real_s) = x;
    }
  }
  if (s.curve_name.empty()) return usage_error("no --efficiency CURVE given");
  if (s.nuclides.empty()) return usage_error("no --nuclides LIST given");

  analysis::NuclideLibrary lib;
  if (!analysis::load_library(s.library, lib, error)) return fail("nuclide library: " + error);
  std::vector<const analysis::Nuclide*> nuclides;
  for (const std::string& n : s.nuclides) {
    const analysis::Nuclide* nu = lib.find(n);
    if (nu == nullptr) return fail("nuclide '" + n + "' is not in the nuclide library");
    bool twice = false;
    for (const analysis::Nuclide* o : nuclides) twice |= o == nu;
    if (!twice) nuclides.push_back(nu);
  }
  std::vector<Correction> corrections;
  if (!s.corrections.empty() && !read_corrections(s.corrections, lib, corrections, error)) return fail(error);

  specmeasure::Measurement m;
  if (!specmeasure::load_measurement(s.name, s.acq, m, error)) {
    store::setcc(2);
    return fail(error);
  }
  std::vector<std::string> warnings = m.warnings;
  store::EfficiencyCurve rec;
  const int32_t st = store::read_efficiency_curve(s.curve_name, rec);
  if (st != 0) {
    store::setcc(2);
    return fail(st == store::kNoSpectrum
                    ? "no efficiency curve '" + s.curve_name + "' in the store (speccal show lists them)"
                    : "cannot read efficiency curve '" + s.curve_name + "': " + store_error());
  }
  analysis::EfficiencyCurve curve;
  if (!analysis::efficiency_curve_from_json(rec.json, curve, error)) {
    store::setcc(2);
    return fail("efficiency curve '" + s.curve_name + "': " + error);
  }
  double reference = m.start;
  if (!s.reference_text.empty()) {
    bool had_zone = false;
    if (!analysis::parse_time(s.reference_text, s.acq.zone_given ? s.acq.zone_offset_s : 0.0, reference,
                              had_zone, error)) {
      store::setcc(2);
      return usage_error("--reference-time: " + error);
    }
    if (!had_zone && !s.acq.zone_given)
      warnings.push_back("reference time '" + s.reference_text +
                         "' has no zone; taken as UTC (give --timezone to say otherwise)");
  }
  const analysis::search::SearchResult found = specmeasure::search_measurement(m);
  if (!found.ok) {
    store::setcc(2);
    return fail("peak search of '" + s.name + "' failed: " + found.error);
  }

  std::vector<NuclideResult> results;
  results.reserve(nuclides.size());  // limit_line points into each result's lines
  for (const analysis::Nuclide* nu : nuclides) {
    NuclideResult nr;
    nr.nuclide = nu;
    const analysis::DecayFactor d = analysis::decay_factor(nu->half_life_s, m.start - reference, m.real_s);
    const double s_half = d.ln_slope * nu->half_life_unc_s;
    analysis::ActivityInput ain;
    ain.half_life_s = nu->half_life_s;
    ain.half_life_unc_s = nu->half_life_unc_s;
    ain.start = m.start;
    ain.reference_time = reference;
    ain.live_s = m.live_s;
    ain.real_s = m.real_s;
    for (const analysis::NuclideLine& l : nu->lines) {
      if (l.kind != analysis::LineKind::gamma || l.intensity < s.min_intensity) continue;
      LineResult lr;
      lr.line = &l;
      lr.lm = specmeasure::measure_line(m, found, l.energy_keV, s.match_keV);
      if (!lr.lm.in_spectrum || !(lr.lm.peak_fraction > 0)) continue;
      for (Correction& c : corrections)
        if (c.nuclide == nu->name && std::fabs(c.energy_keV - l.energy_keV) <= s.match_keV) {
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
                               lr.omega_rel_unc, s.k_alpha, s.k_beta, s.coverage};
      lr.limits = analysis::characteristic_limits(li);
      if (lr.limits.detected && lr.lm.peak == nullptr && lr.lm.neighbour != nullptr) {
        // The region's counts belong, at least in part, to another peak.
        lr.note = "region overlaps the peak at " + fmt("%.2f", lr.lm.neighbour->energy) + " keV: not used";
      } else if (lr.limits.detected) {
        const analysis::search::Peak* p = lr.lm.peak;
        if (p && p->area > 0 && p->area_unc > 0 && !p->multiplet && !p->annihilation) {
          lr.from_fit = true;
          lr.area = p->area;
          lr.area_unc = p->area_unc;
        } else {
          // No clean fitted peak: the region's net counts, over the share of the peak in it.
          lr.area = lr.limits.net / lr.lm.peak_fraction;
          lr.area_unc = lr.limits.net_unc / lr.lm.peak_fraction;
          lr.note = p ? "fitted peak on a multiplet: area from the region's net counts"
                      : "no fitted peak: area from the region's net counts";
        }
        lr.used = true;
        lr.index = static_cast<int>(ain.lines.size());
        ain.lines.push_back({l.energy_keV, l.intensity, l.intensity_unc, lr.area, lr.area_unc,
                             lr.coincidence, lr.self_absorption});
        if (lr.eff.extrapolated) {
          char w[200];
          std::snprintf(w, sizeof w, "%s %.3f keV: the efficiency curve is extrapolated (it holds from %.1f to %.1f keV)",
                        nu->name.c_str(), l.energy_keV, curve.energy_min_keV, curve.energy_max_keV);
          warnings.push_back(w);
        }
      }
      nr.lines.push_back(lr);
    }
    if (nr.lines.empty()) {
      nr.note = "no gamma line of at least " + fmt("%g", s.min_intensity) + " per decay inside the spectrum";
      warnings.push_back(nu->name + ": " + nr.note);
    } else if (!ain.lines.empty()) {
      nr.activity = analysis::nuclide_activity(ain, curve);
      if (!nr.activity.ok) {
        store::setcc(2);
        return fail(nu->name + ": " + nr.activity.error);
      }
      nr.detected = true;
      nr.best = analysis::best_estimate(nr.activity.activity, nr.activity.unc, s.coverage);
      if (nr.activity.dof > 0 && analysis::chi2_upper_tail(nr.activity.chi2, nr.activity.dof) < 0.01)
        warnings.push_back(nu->name + ": the activities of its lines disagree (chi2 = " +
                           fmt("%.2f", nr.activity.chi2) + " for " + std::to_string(nr.activity.dof) +
                           " degrees of freedom); look for interferences");
    } else {
      for (const LineResult& lr : nr.lines)
        if (lr.limits.code == analysis::LimitsCode::kOk &&
            (nr.limit_line == nullptr || lr.limits.detection_limit < nr.limit_line->limits.detection_limit))
          nr.limit_line = &lr;
      if (nr.limit_line == nullptr) {
        nr.note = "no detection limit: the efficiency or emission probability is too uncertain";
        warnings.push_back(nu->name + ": " + nr.note);
      }
    }
    results.push_back(std::move(nr));
  }
  for (const Correction& c : corrections)
    if (!c.used)
      warnings.push_back("correction for " + c.nuclide + " " + fmt("%.3f", c.energy_keV) +
                         " keV matches no line used");

  // The report.
  const std::string ref_text = analysis::format_time_utc(reference);
  std::printf("Activities in %s (efficiency curve %s), at %s%s\n", s.name.c_str(), s.curve_name.c_str(),
              ref_text.c_str(), s.reference_text.empty() ? " (start of acquisition)" : "");
  std::printf("Acquisition: start %s, live %s, real %s\n", analysis::format_time_utc(m.start).c_str(),
              specmeasure::seconds_text(m.live_s).c_str(), specmeasure::seconds_text(m.real_s).c_str());
  std::printf("Nuclide library: %s\n", lib.version().c_str());
  std::printf("Characteristic limits (ISO 11929): k(1-alpha) = %g, k(1-beta) = %g, coverage %g\n",
              s.k_alpha, s.k_beta, s.coverage);
  for (const NuclideResult& nr : results) {
    const analysis::Nuclide& nu = *nr.nuclide;
    std::printf("\n%s (half-life %s)", nu.name.c_str(),
                nu.half_life_text.empty() ? specmeasure::seconds_text(nu.half_life_s).c_str() : nu.half_life_text.c_str());
    if (nr.lines.empty()) {
      std::printf(": %s\n", nr.note.c_str());
      continue;
    }
    std::printf(": %s\n", nr.detected ? "detected" : "not detected");
    std::printf("  %10s %9s %22s %12s %22s %12s %12s\n", "E/keV", "p", "net counts", "efficiency",
                "activity/Bq", "y*/Bq", "y#/Bq");
    for (const LineResult& lr : nr.lines) {
      char net[40], act[48] = "-";
      std::snprintf(net, sizeof net, "%s", specmeasure::value_text(lr.used ? lr.area : lr.limits.net,
                                                                     lr.used ? lr.area_unc : lr.limits.net_unc).c_str());
      if (lr.used) {
        const analysis::LineActivity& la = nr.activity.lines[static_cast<std::size_t>(lr.index)];
        std::snprintf(act, sizeof act, "%s", specmeasure::value_text(la.activity, la.unc).c_str());
      }
      std::printf("  %10.3f %9.5f %22s %12.5e %22s %12.5g %12.5g%s%s\n", lr.line->energy_keV,
                  lr.line->intensity, net, lr.eff.efficiency, act, lr.limits.threshold,
                  lr.limits.detection_limit, lr.used || lr.limits.detected ? "" : "  below the decision threshold",
                  lr.note.empty() ? "" : ("  " + lr.note).c_str());
    }
    if (nr.detected) {
      const analysis::NuclideActivity& a = nr.activity;
      std::printf("  activity %s Bq (%.2f %%, k = 1)", specmeasure::value_text(a.activity, a.unc).c_str(),
                  100.0 * a.unc / a.activity);
      if (a.dof > 0) std::printf(", chi2 = %.2f for %d degrees of freedom", a.chi2, a.dof);
      std::printf("\n  budget: counting %.1f %%, efficiency %.1f %%, emission probability %.1f %%, half-life %.1f %%\n",
                  100.0 * a.budget.share(a.budget.counting), 100.0 * a.budget.share(a.budget.efficiency),
                  100.0 * a.budget.share(a.budget.emission), 100.0 * a.budget.share(a.budget.half_life));
      std::printf("  best estimate %s Bq, %g coverage interval [%.5g, %.5g] Bq\n",
                  specmeasure::value_text(nr.best.best, nr.best.best_unc).c_str(), s.coverage, nr.best.lower,
                  nr.best.upper);
    } else if (nr.limit_line) {
      const analysis::Limits& l = nr.limit_line->limits;
      std::printf("  not detected: detection limit %.5g Bq (line %.3f keV), decision threshold %.5g Bq\n",
                  l.detection_limit, nr.limit_line->line->energy_keV, l.threshold);
      std::printf("  best estimate %s Bq, %g coverage interval [%.5g, %.5g] Bq\n",
                  specmeasure::value_text(l.best, l.best_unc).c_str(), s.coverage, l.lower, l.upper);
    } else {
      std::printf("  %s\n", nr.note.c_str());
    }
  }
  if (corrections.empty())
    std::printf("\nNote: no coincidence-summing or self-absorption correction was applied (factors 1).\n");

  // Records.
  if (!s.json.empty()) {
    nlohmann::ordered_json j;
    j["spectrum"] = s.name;
    j["efficiency_curve"] = s.curve_name;
    j["nuclide_library"] = lib.version();
    j["reference_time"] = ref_text;
    j["acquisition"] = {{"start", analysis::format_time_utc(m.start)}, {"live_time_s", m.live_s},
                        {"real_time_s", m.real_s}};
    j["k_alpha"] = s.k_alpha;
    j["k_beta"] = s.k_beta;
    j["coverage"] = s.coverage;
    j["corrections_applied"] = !corrections.empty();
    j["nuclides"] = nlohmann::ordered_json::array();
    for (const NuclideResult& nr : results) {
      nlohmann::ordered_json n;
      n["nuclide"] = nr.nuclide->name;
      n["half_life_s"] = nr.nuclide->half_life_s;
      n["half_life_unc_s"] = nr.nuclide->half_life_unc_s;
      n["detected"] = nr.detected;
      if (nr.detected) {
        n["activity_Bq"] = nr.activity.activity;
        n["uncertainty_Bq"] = nr.activity.unc;
        n["chi2"] = nr.activity.chi2;
        n["dof"] = nr.activity.dof;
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
        l["decision_threshold_Bq"] = lr.limits.threshold;
        if (lr.limits.code == analysis::LimitsCode::kOk) l["detection_limit_Bq"] = lr.limits.detection_limit;
        l["detected"] = lr.limits.detected;
        if (lr.used) {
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
    j["warnings"] = warnings;
    if (!spectools::write_atomically(s.json, j.dump(2) + "\n", error)) {
      store::setcc(2);
      return fail("cannot write --json " + s.json + ": " + error);
    }
  }
  if (!s.csv.empty()) {
    std::string out =
        "nuclide,detected,activity_Bq,uncertainty_Bq,decision_threshold_Bq,detection_limit_Bq,"
        "best_estimate_Bq,best_estimate_unc_Bq,coverage_lower_Bq,coverage_upper_Bq,lines_used,chi2,dof,"
        "share_counting,share_efficiency,share_emission_probability,share_half_life,reference_time\n";
    auto num = [](double v) {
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
          if (std::isnan(thr) || lr.limits.threshold < thr) thr = lr.limits.threshold;
          if (lr.limits.code == analysis::LimitsCode::kOk && (std::isnan(lim) || lr.limits.detection_limit < lim))
            lim = lr.limits.detection_limit;
        }
        out += num(a.activity) + "," + num(a.unc) + "," + num(thr) + "," + num(lim) + "," + num(nr.best.best) +
               "," + num(nr.best.best_unc) + "," + num(nr.best.lower) + "," + num(nr.best.upper) + "," +
               std::to_string(a.lines.size()) + "," + num(a.chi2) + "," + std::to_string(a.dof) + "," +
               num(a.budget.share(a.budget.counting)) + "," + num(a.budget.share(a.budget.efficiency)) + "," +
               num(a.budget.share(a.budget.emission)) + "," + num(a.budget.share(a.budget.half_life));
      } else if (nr.limit_line) {
        const analysis::Limits& l = nr.limit_line->limits;
        out += ",," + num(l.threshold) + "," + num(l.detection_limit) + "," + num(l.best) + "," +
               num(l.best_unc) + "," + num(l.lower) + "," + num(l.upper) + ",0,,,,,,";
      } else {
        out += ",,,,,,,,0,,,,,,";
      }
      out += "," + ref_text + "\n";
    }
    if (!spectools::write_atomically(s.csv, out, error)) {
      store::setcc(2);
      return fail("cannot write --csv " + s.csv + ": " + error);
    }
  }
  for (const std::string& w : warnings) std::fprintf(stderr, "specactivity: warning: %s\n", specmeasure::printable(w).c_str());
  const int code = warnings.empty() ? 0 : 1;
  store::setcc(code);
  return code;
}

}  // namespace specactivity
