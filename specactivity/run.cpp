#include "specactivity/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/activity.h"
#include "analysis/csv.h"
#include "analysis/decay.h"
#include "analysis/efficiency.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
#include "specactivity/measurement.h"
#include "specactivity/results.h"
#include "spectools/atomicfile.h"
#include "store/client.h"
#include "store/records.h"

namespace specactivity {
namespace {

// A row of --corrections names the library line this close to its energy.
constexpr double kCorrectionMatchKeV = 1.0;
// Largest correction factor accepted: coincidence-summing and self-absorption factors lie
// near 1 (a few tenths to a few tens for a dense sample at low energy).
constexpr double kMaxCorrectionFactor = 1000.0;
// A line whose region has this many standard deviations fewer net counts than the
// nuclide's activity demands refutes the nuclide.
constexpr double kAbsentSigmas = 3.0;

constexpr const char* kHelp =
    "usage: specactivity NAME --efficiency CURVE --nuclides LIST [--reference-time TIME]\n"
    "                    [--json FILE] [--csv FILE] [--corrections FILE] [--library FILE]\n"
    "                    [--k-alpha K] [--k-beta K] [--coverage P] [--min-intensity P]\n"
    "                    [--match K] [--timezone ZONE] [--live-time S] [--real-time S]\n"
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
    "  --match K             a found peak belongs to a line within K standard deviations\n"
    "                        of the energy difference (centroid, calibration, line; at\n"
    "                        least 5 % of the FWHM) (3)\n"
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
  std::fprintf(stderr, "specactivity: %s (see specactivity --help)\n",
               specmeasure::printable(what).c_str());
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
    // A factor far from 1 is no correction but a typing error, and would overflow the
    // efficiency it divides into "no efficiency".
    if (r.ok() && !(c.coincidence <= kMaxCorrectionFactor))
      r.fail("coincidence", "is above " + fmt("%g", kMaxCorrectionFactor) + ": not a correction factor");
    if (r.ok() && !(c.self_absorption <= kMaxCorrectionFactor))
      r.fail("self_absorption",
             "is above " + fmt("%g", kMaxCorrectionFactor) + ": not a correction factor");
    const analysis::Nuclide* n = r.ok() ? lib.find(name) : nullptr;
    if (r.ok() && n == nullptr) r.fail("nuclide", "'" + name + "' is not in the nuclide library");
    // Two rows that could match one line would replace each other silently, the later
    // winning: refused instead.
    for (const Correction& before : out)
      if (r.ok() && before.nuclide == n->name &&
          std::fabs(before.energy_keV - c.energy_keV) <= 2 * kCorrectionMatchKeV)
        r.fail("energy_keV", fmt("%.10g", c.energy_keV) + ": a row above corrects " + n->name +
                                 " at " + fmt("%.10g", before.energy_keV) +
                                 " keV already (one row a line)");
    if (!r.ok()) return false;
    c.nuclide = n->name;
    out.push_back(c);
  }
  return true;
}

}  // namespace

int run(const std::vector<std::string>& words) {
  specmeasure::ParsedArgs args;
  std::string error;
  const std::vector<specmeasure::OptionSpec> specs = {
      {"--efficiency", true}, {"--nuclides", true},      {"--reference-time", true},
      {"--json", true},       {"--csv", true},           {"--corrections", true},
      {"--library", true},    {"--k-alpha", true},       {"--k-beta", true},
      {"--coverage", true},   {"--min-intensity", true}, {"--match", true},
      {"--timezone", true},   {"--live-time", true},     {"--real-time", true},
      {"--start", true}};
  if (!specmeasure::parse_args(words, specs, args, error)) return usage_error(error);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.positional.size() != 1)
    return usage_error(args.positional.empty()
                           ? "no spectrum name given"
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
      if (!(x > 0 && x <= 10))
        return usage_error(
            "--match must be a number of standard deviations above 0 and at most 10");
      s.match_sigmas = x;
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
  if (!s.corrections.empty() && !read_corrections(s.corrections, lib, corrections, error))
    return fail(error);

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
                    ? "no efficiency curve '" + s.curve_name +
                          "' in the store (speccal show lists them)"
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
    if (!analysis::parse_time(s.reference_text, s.acq.zone_given ? s.acq.zone_offset_s : 0.0,
                              reference, had_zone, error)) {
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
      const specmeasure::LineMeasurement lm =
          specmeasure::measure_line(m, found, l.energy_keV, l.energy_unc_keV, s.match_sigmas);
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

  std::vector<NuclideResult> results;
  results.reserve(nuclides.size());  // limit_line points into each result's lines
  for (const analysis::Nuclide* nu : nuclides) {
    NuclideResult nr;
    nr.nuclide = nu;
    const analysis::DecayFactor d =
        analysis::decay_factor(nu->half_life_s, m.start - reference, m.real_s);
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
      std::vector<const analysis::search::Peak*> taken;
      for (const Owner& o : owners)
        if (o.line != &l) taken.push_back(o.peak);
      lr.lm = specmeasure::measure_line(m, found, l.energy_keV, l.energy_unc_keV, s.match_sigmas,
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
        store::setcc(2);
        return fail(nu->name + ": " + nr.activity.error);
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
        if (lr.used || lr.interfered || lr.refused) continue;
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
                    specmeasure::value_text(nr.activity.activity, nr.activity.unc) +
                    " Bq, its region has " +
                    specmeasure::value_text(lr.limits.net, lr.limits.net_unc) +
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
  for (const Correction& c : corrections)
    if (!c.used)
      warnings.push_back("correction for " + c.nuclide + " " + fmt("%.3f", c.energy_keV) +
                         " keV matches no line used");

  RunResults out{
      s,        lib.version(),       m.start, m.live_s, m.real_s, reference, std::move(results),
      warnings, !corrections.empty()};
  print_report(out);
  if (!s.json.empty() && !spectools::write_atomically(s.json, json_record(out), error)) {
    store::setcc(2);
    return fail("cannot write --json " + s.json + ": " + error);
  }
  if (!s.csv.empty() && !spectools::write_atomically(s.csv, csv_record(out), error)) {
    store::setcc(2);
    return fail("cannot write --csv " + s.csv + ": " + error);
  }
  for (const std::string& w : warnings)
    std::fprintf(stderr, "specactivity: warning: %s\n", specmeasure::printable(w).c_str());
  const int code = warnings.empty() ? 0 : 1;
  store::setcc(code);
  return code;
}

}  // namespace specactivity
