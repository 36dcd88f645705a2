/*
 * Runs specsearch end to end: parses the command line, loads the spectrum, turns the options into
 * a SearchInput (range in channels or from energies, and the expected width source), runs
 * find_peaks and, with --fit, confirm. It then prints the human report and writes the optional
 * JSON and CSV files. Warnings come from the load, the width choice and the search, and are both
 * printed and passed into the report. The exit status is 0 for a clean run, 1 when any warning was
 * given and 2 for any failure.
 */
#include "specsearch/run.h"

#include <cmath>
#include <cstdio>

#include "analysis/search.h"
#include "specsearch/load.h"
#include "specsearch/options.h"
#include "specsearch/report.h"
#include "base/atomicfile.h"

namespace specsearch {
namespace {

// A run that finished but warned returns 1; a failed run returns 2, which is also what fail
// returns after printing.
constexpr int kExitWarnings = 1;
constexpr int kExitFailure = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "specsearch: %s\n", message.c_str());
  return kExitFailure;
}

// The channels whose energies lie in [e1, e2] keV; false when the calibration does not rise
// over the spectrum or no channel is in the range.
bool energy_range(const Spectrum& s, double e1, double e2, int32_t& lo, int32_t& hi,
                  std::string& error) {
  bool any = false;
  // Scans every channel of the spectrum, not just those in [e1, e2]. A point where the slope is
  // not positive anywhere refuses the energy range, because the channels found would then not be
  // one run.
  const int32_t last = s.first + static_cast<int32_t>(s.counts.size()) - 1;
  for (int32_t c = s.first; c <= last; ++c) {
    if (!(analysis::search::energy_slope_at(s.calibration, c) > 0.0)) {
      error = "the energy calibration does not rise with the channel at channel " +
              std::to_string(c) + "; give the range in channels (--from, --to)";
      return false;
    }
    const double e = analysis::search::energy_at(s.calibration, c);
    // With energy rising, the matching channels are contiguous. lo is the first match and hi the
    // last. Example: E = 0.5 ch with [100, 101] keV gives channels 200..202.
    if (e >= e1 && e <= e2) {
      if (!any) lo = c;
      hi = c;
      any = true;
    }
  }
  if (!any) {
    char t[160];
    std::snprintf(t, sizeof t, "no channel of spectrum %s lies between %g and %g keV",
                  s.name.c_str(), e1, e2);
    error = t;
  }
  return any;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const OptionsResult opt = parse_options(args);
  if (!opt.ok) {
    // Parse errors print the message and the usage line, then exit with the failure status.
    std::fprintf(stderr, "specsearch: %s\n%s\n", opt.error.c_str(), kUsage);
    return kExitFailure;
  }
  const Options& o = opt.options;
  if (o.help) {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  const LoadResult loaded = load_spectrum(o.spectrum);
  if (!loaded.ok) return fail(loaded.error);
  const Spectrum& s = loaded.spectrum;
  std::vector<std::string> warnings;
  // A stored calibration that could not be used is a warning, not a failure; the search then runs
  // without energies.
  if (!s.calibration_note.empty()) warnings.push_back(s.calibration_note);

  analysis::search::SearchInput in;
  in.first_channel = s.first;
  in.counts = s.counts;
  in.calibration = s.calibration;
  in.significance = o.significance;
  // parse_options has checked that --from and --to come together and are ordered. Without either
  // range, lo and hi keep their SearchInput defaults.
  if (o.from) {
    in.lo = *o.from;
    in.hi = *o.to;
  } else if (o.from_energy) {
    if (!s.calibration.present)
      return fail("spectrum " + s.name +
                  " has no energy calibration; give the range in channels (--from, --to)");
    std::string error;
    if (!energy_range(s, *o.from_energy, *o.to_energy, in.lo, in.hi, error)) return fail(error);
  }
  // Width source priority: --fwhm first, then the stored width calibration, then an estimate from
  // the spectrum.
  if (o.fwhm) {
    in.width.source =
        o.fwhm_kev ? analysis::search::WidthSource::kKeV : analysis::search::WidthSource::kChannels;
    in.width.fwhm = *o.fwhm;
  } else if (s.has_width_calibration && s.calibration.present) {
    in.width.source = analysis::search::WidthSource::kCalibration;
    in.width.a = s.width_a;
    in.width.b = s.width_b;
    in.width.c = s.width_c;
  } else {
    if (s.has_width_calibration)
      warnings.push_back(
          "the stored width calibration is in keV but the spectrum has no energy calibration; the width is estimated instead");
    in.width.source = analysis::search::WidthSource::kEstimate;
  }

  analysis::search::SearchResult result = analysis::search::find_peaks(in);
  // The "give --fwhm" hint is added only when the search reports that it could not determine the
  // width.
  if (!result.ok)
    return fail("spectrum " + s.name + ": " + result.error +
                (result.width.unknown ? "; give --fwhm" : ""));
  if (o.fit) {
    // confirm replaces the search result, so the report and files show the fitted values.
    result = analysis::search::confirm(in, result);
    if (!result.ok) return fail("spectrum " + s.name + ": " + result.error);
  }
  warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());

  Report rep;
  rep.spectrum = &s;
  rep.options = &o;
  rep.result = &result;
  rep.warnings = warnings;
  // The report is printed and flushed before any file is written, so it is out even when a file
  // write then fails.
  std::fputs(human_report(rep).c_str(), stdout);
  std::fflush(stdout);
  std::string error;
  // Each file is written whole or not at all, JSON before CSV. A JSON failure stops the run before
  // the CSV is tried.
  if (o.json && !spectools::write_atomically(*o.json, json_record(rep), error))
    return fail("cannot write " + *o.json + ": " + error);
  if (o.csv && !spectools::write_atomically(*o.csv, csv_table(rep), error))
    return fail("cannot write " + *o.csv + ": " + error);
  // A write error on standard output is only seen here, after the files, and still makes the run
  // fail.
  if (std::ferror(stdout)) return fail("cannot write the report to standard output");
  // Any warning, whether from the load, the width choice or the search, makes the exit status 1.
  return warnings.empty() ? 0 : kExitWarnings;
}

}  // namespace specsearch
