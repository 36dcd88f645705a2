/*
 * Drives one specactivity run from command words to exit status. run parses and checks options
 * into Settings, resolves the nuclides in the library and reads optional corrections. It then
 * loads the measurement and efficiency curve from the store, fixes the reference time, searches
 * peaks and hands everything to compute_amounts. The results are packed into RunResults, printed,
 * and written to the --json and --csv files. Warnings gathered on the way go to standard error
 * last and turn the status from 0 into 1, while any failure returns 2 at once.
 */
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
#include "specactivity/amounts.h"
#include "specactivity/measurement.h"
#include "specactivity/results.h"
#include "spectools/atomicfile.h"
#include "store/client.h"
#include "store/records.h"

namespace specactivity {
namespace {

// A row of --corrections names the library line this close to its energy (two rows closer
// than twice this name the same line).
constexpr double kCorrectionMatchKeV = 1.0;
// Largest correction factor accepted: coincidence-summing and self-absorption factors lie
// near 1 (a few tenths to a few tens for a dense sample at low energy).
constexpr double kMaxCorrectionFactor = 1000.0;

// Printed by run for --help, which then returns 0 before any other check.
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

// For failures other than usage: the message goes to standard error after specmeasure::printable,
// and the status is 2.
int fail(const std::string& what) {
  std::fprintf(stderr, "specactivity: %s\n", specmeasure::printable(what).c_str());
  return 2;
}

// Like fail, but points to --help; also status 2.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "specactivity: %s (see specactivity --help)\n",
               specmeasure::printable(what).c_str());
  return 2;
}

// store::serror fills a fixed-length buffer; the trailing blanks it may leave are cut so the text
// joins cleanly into a sentence.
std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  while (len > 0 && text[len - 1] == ' ') --len;
  return std::string(text, static_cast<std::size_t>(len));
}

// Formats one double with a printf pattern into at most 63 characters.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Reads the --corrections CSV into out, one Correction a row, and stops at the first bad row with
// error set through RowReader. nuclide and energy_keV are required columns; coincidence and
// self_absorption may be absent and then default to 1. Each check runs only while the row is still
// ok, so error names the first failing field.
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
    // Written as !(x > 0) so a NaN factor fails along with zero and negatives; the upper-bound
    // checks below are negated the same way.
    if (r.ok() && !(c.coincidence > 0)) r.fail("coincidence", "must be positive");
    if (r.ok() && !(c.self_absorption > 0)) r.fail("self_absorption", "must be positive");
    // A factor far from 1 is no correction but a typing error, and would overflow the
    // efficiency it divides into "no efficiency".
    if (r.ok() && !(c.coincidence <= kMaxCorrectionFactor))
      r.fail("coincidence", "is above " + fmt("%g", kMaxCorrectionFactor) + ": not a correction factor");
    if (r.ok() && !(c.self_absorption <= kMaxCorrectionFactor))
      r.fail("self_absorption",
             "is above " + fmt("%g", kMaxCorrectionFactor) + ": not a correction factor");
    // A row is stored under the name of the library nuclide found, not the text given, so the
    // duplicate check compares library names.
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
    // The duplicate check above refuses two rows of one nuclide within 2 × kCorrectionMatchKeV = 2
    // keV: rows at 661.0 and 662.5 keV (1.5 apart) clash, while 661.0 and 664.0 both stand. Any
    // failed check returns false here, and run then fails.
    if (!r.ok()) return false;
    c.nuclide = n->name;
    out.push_back(c);
  }
  return true;
}

}  // namespace

// Order matters: options are fully checked before the library is loaded, every store read and the
// peak search come before compute_amounts, and nothing is written until the report has been
// printed.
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
  // Exactly one spectrum name is needed; with several, the second one is quoted in the message.
  if (args.positional.size() != 1)
    return usage_error(args.positional.empty()
                           ? "no spectrum name given"
                           : "one spectrum name expected, got '" + args.positional[1] + "' too");
  Settings s;
  s.name = args.positional[0];
  // Text-valued options are matched before the number check, so only the remaining ones must parse
  // as numbers.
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
      // The loop runs while pos <= size, so a trailing or doubled comma, or an empty value, yields
      // an empty item and an error. For "Cs-137,co60": the comma at 6 gives "Cs-137" and pos 7. No
      // comma follows, so comma is clamped to 11, giving "co60" and pos 12, which ends the loop.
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
      // The range conditions are negated so that NaN is rejected along with out-of-range values.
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
  // Both can be checked only once all options are read.
  if (s.curve_name.empty()) return usage_error("no --efficiency CURVE given");
  if (s.nuclides.empty()) return usage_error("no --nuclides LIST given");

  analysis::NuclideLibrary lib;
  if (!analysis::load_library(s.library, lib, error)) return fail("nuclide library: " + error);
  std::vector<const analysis::Nuclide*> nuclides;
  // The order of --nuclides is kept; a name that resolves to a nuclide already listed is dropped
  // without a message.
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
  // From here on each failure also passes status 2 to store::setcc before returning it.
  if (!specmeasure::load_measurement(s.name, s.acq, m, error)) {
    store::setcc(2);
    return fail(error);
  }
  std::vector<std::string> warnings = m.warnings;
  store::EfficiencyCurve rec;
  const int32_t st = store::read_efficiency_curve(s.curve_name, rec);
  if (st != 0) {
    store::setcc(2);
    // kNoSpectrum from the curve read means the named curve is absent; other codes take their text
    // from store_error.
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
  // Without --reference-time, the activities are at the acquisition start.
  double reference = m.start;
  if (!s.reference_text.empty()) {
    bool had_zone = false;
    // A time with no zone is read in the --timezone offset if one was given, else as UTC (offset
    // 0); the warning below fires only in the latter case.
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

  std::vector<NuclideResult> results;
  specmeasure::AmountSettings as;
  as.k_alpha = s.k_alpha;
  as.k_beta = s.k_beta;
  as.coverage = s.coverage;
  as.min_intensity = s.min_intensity;
  as.match_sigmas = s.match_sigmas;
  as.reference = reference;
  // compute_amounts fills results and may add warnings; a false return is a hard failure.
  if (!specmeasure::compute_amounts(m, found, nuclides, curve, corrections, as, results, warnings,
                                    error)) {
    store::setcc(2);
    return fail(error);
  }
  // A correction that compute_amounts did not mark as used matched none of the lines it used: a
  // warning, not a failure.
  for (const Correction& c : corrections)
    if (!c.used)
      warnings.push_back("correction for " + c.nuclide + " " + fmt("%.3f", c.energy_keV) +
                         " keV matches no line used");

  // The initialiser follows the field order of RunResults: settings, library version, start, live,
  // real, reference, nuclides, warnings, then whether any correction rows were read.
  RunResults out{
      s,        lib.version(),       m.start, m.live_s, m.real_s, reference, std::move(results),
      warnings, !corrections.empty()};
  // The report goes out before the files, so it is printed even if a write then fails.
  print_report(out);
  if (!s.json.empty() && !spectools::write_atomically(s.json, json_record(out), error)) {
    store::setcc(2);
    return fail("cannot write --json " + s.json + ": " + error);
  }
  if (!s.csv.empty() && !spectools::write_atomically(s.csv, csv_record(out), error)) {
    store::setcc(2);
    return fail("cannot write --csv " + s.csv + ": " + error);
  }
  // Warnings come last on standard error, after the report and the files, and any one of them
  // makes the status 1.
  for (const std::string& w : warnings)
    std::fprintf(stderr, "specactivity: warning: %s\n", specmeasure::printable(w).c_str());
  const int code = warnings.empty() ? 0 : 1;
  store::setcc(code);
  return code;
}

}  // namespace specactivity
