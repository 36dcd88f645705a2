// speccal fwhm: the width calibration FWHM(E)^2 = a + b E + c E^2 of a spectrum, fitted
// from the widths of its lines (a lines file, or known energies looked for in the spectrum).
#include <cmath>
#include <cstdio>

#include "analysis/energycal.h"
#include "analysis/widthcal.h"
#include "speccal/commands.h"
#include "speccal/common.h"
#include "speccal/lines.h"
#include "store/records.h"

namespace speccal {

namespace {

constexpr const char* kCommand = "speccal fwhm";

// The four shared kSearchOptions rows sit between --lines and --detector-kind; fwhm() itself
// refuses --approx, --window and --fwhm when --energies is absent.
constexpr OptionSpec kFwhmOptions[] = {
    {"--lines", 1, "FILE",
     "read the lines: energy keV, FWHM keV, its uncertainty keV (CSV or blanks)"},
    kSearchOptions[0],
    kSearchOptions[1],
    kSearchOptions[2],
    kSearchOptions[3],
    {"--detector-kind", 1, "hpge|scintillator",
     "the kind of detector (default: the spectrum's acquisition record, else hpge)"},
    {"--apply", 0, "", "store the result as the spectrum's width calibration"},
    {"--json", 1, "FILE", "write the whole result as JSON to FILE"},
};

constexpr const char* kUsage =
    "speccal fwhm NAME (--lines FILE | --energies E1,E2,... [--approx OFFSET SLOPE]\n"
    "                    [--window PERCENT KEV] [--fwhm F]) [--detector-kind KIND]\n"
    "                    [--apply] [--json FILE]";

constexpr const char* kDescription =
    "Fits the width calibration FWHM^2 = a + b E + c E^2 (E and FWHM in keV) of spectrum NAME\n"
    "to the widths of lines, weighted by their uncertainties, and prints the coefficients\n"
    "with their uncertainties and correlations and each line's residual. Two kinds of peak\n"
    "are left out with a note: lines within 5 keV of the 511 keV annihilation line (Doppler\n"
    "broadened), and peaks narrower than 0.7 times the width that a straight line\n"
    "FWHM^2 = a' + b' E through the other lines (equal relative weights) predicts at their\n"
    "energy, such as a pulser (the narrowest first, then the test is repeated).\n"
    "With --energies each line is looked for near its expected channel and fitted (one\n"
    "Gaussian on a straight background); its FWHM in channels becomes keV through the slope\n"
    "of the calibration used to look for it.\n"
    "A semiconductor (hpge) detector needs three lines. For a scintillator (the detector kind\n"
    "of the spectrum's acquisition record, 'specstore acquisition NAME --detector-kind\n"
    "scintillator', or --detector-kind) fewer lines do: two give FWHM^2 = a + b E, one gives\n"
    "FWHM^2 = b E; the coefficients not fitted are stored as 0, with zero covariance.\n"
    "Exit status: 0 done, 1 done with warnings, 2 failed (nothing stored).\n";

// Indexed by k = 0, 1, 2 in the order of WidthCal::coef; c has no unit because FWHM^2 / E^2 is
// dimensionless.
const char* const kCoefNames[] = {"a", "b", "c"};
const char* const kCoefUnits[] = {"keV^2", "keV", ""};

// Flushes standard output first, so a report already printed comes out before the error when both
// streams share a terminal or file; returns kExitFailure so that callers can write return
// fail(...).
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kCommand, message.c_str());
  return kExitFailure;
}

// The same text fills the report's use column and the JSON "use" field; the final return covers a
// value outside the three enumerators.
const char* exclusion_text(analysis::WidthExclusion e) {
  switch (e) {
    case analysis::WidthExclusion::kNone: return "used";
    case analysis::WidthExclusion::kAnnihilation: return "left out: annihilation line";
    case analysis::WidthExclusion::kNarrow: return "left out: much narrower than its neighbours";
  }
  return "";
}

// Whether coefficient k was held at 0 by the model fitted.
bool held(const analysis::WidthCal& w, std::size_t k) {
  // Every model but the quadratic holds c; only the proportional model FWHM^2 = b E holds a as
  // well, so there k = 0 and k = 2 are both held.
  return (k == 2 && w.model != analysis::WidthModel::kQuadratic) ||
         (k == 0 && w.model == analysis::WidthModel::kProportional);
}

// The correlation matrix (row-major 3 x 3); 0 where a coefficient was held.
std::vector<double> correlation(const analysis::WidthCal& w) {
  // cov_ij / (err_i err_j); held coefficients keep 0 instead of being divided by their
  // uncertainties. Since the covariance is scaled by s and the errors by sqrt(s), the correlations
  // are the same before and after scaling.
  std::vector<double> corr(9, 0.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (!held(w, i) && !held(w, j))
        corr[i * 3 + j] = w.covariance[i * 3 + j] / (w.err[i] * w.err[j]);
  return corr;
}

// w: the calibration with its covariance scaled by scale (covariance_scale).
std::string width_report(const std::string& name, std::span<const analysis::WidthPoint> pts,
                         const analysis::WidthCal& w, double scale) {
  std::size_t used = 0;
  // Counts the lines the fit used, so the header reads, for example, "from 5 of 6 lines" when one
  // was left out.
  for (analysis::WidthExclusion e : w.excluded) used += e == analysis::WidthExclusion::kNone;
  std::string s = format(
      "Width calibration of %s: FWHM^2 = a + b E + c E^2 (E, FWHM in keV) from %zu of %zu lines\n",
      name.c_str(), used, pts.size());
  if (w.model != analysis::WidthModel::kQuadratic)
    s += format("Model fitted: %s (a scintillator's width from %s); the others held at 0\n",
                std::string(analysis::width_model_text(w.model)).c_str(),
                count_of(used, "line").c_str());
  for (std::size_t k = 0; k < 3; ++k)
    if (held(w, k))
      s += format("  %s = 0 (held)\n", kCoefNames[k]);
    else
      s += format("  %s = %16.9e +- %.3e%s%s\n", kCoefNames[k], w.coef[k], w.err[k],
                  *kCoefUnits[k] ? " " : "", kCoefUnits[k]);
  s += "Correlation matrix:\n              a        b        c\n";
  const std::vector<double> corr = correlation(w);
  for (std::size_t i = 0; i < 3; ++i) {
    s += format("  %s    ", kCoefNames[i]);
    for (std::size_t j = 0; j < 3; ++j)
      if (held(w, i) || held(w, j)) s += "        -";
      else s += format("  %7.4f", corr[i * 3 + j]);
    s += "\n";
  }
  s += "Lines:\n   energy keV    FWHM keV        +-  fitted keV  residual keV  use\n";
  for (std::size_t i = 0; i < pts.size(); ++i)
    s += format("  %11.4f  %10.4f  %8.4f  %10.4f  %12.4f  %s\n", pts[i].energy, pts[i].fwhm,
                pts[i].fwhm_err, w.fitted[i], w.residual[i], exclusion_text(w.excluded[i]));
  // With dof 0 the curve passes through every used line and chi-squared carries no information, so
  // none is printed.
  if (w.dof > 0)
    s += format(
        "Chi-squared per degree of freedom: %.3f (chi-squared %.3f, %d degree%s of freedom)\n",
        w.chisq_per_dof, w.chisq, w.dof, w.dof == 1 ? "" : "s");
  else s += "Chi-squared per degree of freedom: none (as many lines as coefficients)\n";
  // Only a scale above 1 is mentioned; the uncertainties grow by its square root because the
  // covariance grows by the scale itself.
  if (scale > 1.0)
    s += format(
        "The uncertainties above are scaled by sqrt(chi-squared per degree of freedom) = %.3f\n",
        std::sqrt(scale));
  if (!w.note.empty()) s += "Note: " + w.note + "\n";
  return s;
}

// w already holds the scaled covariance; fitted is the covariance as the fit returned it, written
// as covariance_as_fitted so that a reader can undo the scaling.
std::string width_json(const std::string& name, const std::string& kind,
                       std::span<const analysis::WidthPoint> pts,
                       const analysis::WidthCal& w, std::span<const double> fitted, double scale,
                       std::span<const std::string> line_json,
                       std::span<const std::string> unused_json,
                       const std::vector<std::string>& warnings, bool applied) {
  const std::vector<double> corr = correlation(w);
  std::string s = "{\n  \"command\": \"speccal fwhm\",\n  \"spectrum\": " + json_string(name) +
                  ",\n  \"model\": \"FWHM^2 = a + b E + c E^2, keV\"" +
                  ",\n  \"fitted_model\": " + json_string(analysis::width_model_text(w.model)) +
                  ",\n  \"detector_kind\": " + json_string(kind) +
                  ",\n  \"coefficients\": " + json_numbers(w.coef) +
                  ",\n  \"uncertainties\": " + json_numbers(w.err) +
                  ",\n  \"covariance\": " + json_matrix(w.covariance, 3) +
                  ",\n  \"correlation\": " + json_matrix(corr, 3) +
                  ",\n  \"covariance_scale\": " + json_number(scale) +
                  ",\n  \"covariance_as_fitted\": " + json_matrix(fitted, 3) +
                  ",\n  \"chisq\": " + json_number(w.chisq) +
                  ",\n  \"dof\": " + std::to_string(w.dof) +
                  ",\n  \"chisq_per_dof\": " + json_number(w.chisq_per_dof) +
                  ",\n  \"note\": " + json_string(w.note) + ",\n  \"lines\": [";
  for (std::size_t i = 0; i < pts.size(); ++i) {
    s += std::string(i ? "," : "") + "\n    {\"energy\": " + json_number(pts[i].energy) +
         ", \"fwhm\": " + json_number(pts[i].fwhm) +
         ", \"fwhm_uncertainty\": " + json_number(pts[i].fwhm_err) +
         ", \"fitted_fwhm\": " + json_number(w.fitted[i]) +
         ", \"residual\": " + json_number(w.residual[i]) +
         ", \"use\": " + json_string(exclusion_text(w.excluded[i]));
    // With --lines, line_json is empty, so the size check leaves out the "search" field; with
    // --energies it runs parallel to pts.
    if (i < line_json.size() && !line_json[i].empty()) s += ", \"search\": " + line_json[i];
    s += "}";
  }
  s += "\n  ],\n  \"lines_not_used\": [";
  for (std::size_t i = 0; i < unused_json.size(); ++i)
    s += std::string(i ? "," : "") + "\n    " + unused_json[i];
  // The closing bracket gets its own indented line only after at least one entry, so an empty list
  // is written as [].
  s += std::string(unused_json.empty() ? "" : "\n  ") +
       "],\n  \"applied\": " + (applied ? "true" : "false") + ",\n  \"warnings\": [";
  for (std::size_t i = 0; i < warnings.size(); ++i) s += (i ? ", " : "") + json_string(warnings[i]);
  return s + "]\n}\n";
}

// Fails before touching the spectrum on option errors, then gathers points from a file or a
// search. It fits, prints, stores and writes JSON, in that order. A store or JSON failure still
// lets the other step run.
int fwhm(std::span<const std::string_view> args) {
  ParsedOptions opts;
  std::string error;
  if (!parse_options(kFwhmOptions, args, opts, error))
    return fail(error + "; run 'speccal fwhm --help' for the options");
  if (opts.help) {
    std::fputs(option_help(kUsage, kDescription, kFwhmOptions).c_str(), stdout);
    return kExitOk;
  }
  const bool by_file = opts.has("--lines"), by_search = opts.has("--energies");
  // Exactly one source of lines: both flags, or neither, is an error.
  if (by_file == by_search)
    return fail("give the lines either by --lines FILE or by --energies E1,E2,...");
  for (const char* o : {"--approx", "--window", "--fwhm"})
    if (opts.has(o) && !by_search) return fail(std::string(o) + " belongs to --energies");
  const bool apply = opts.has("--apply");
  const std::string json_path = opts.has("--json") ? opts.values("--json")[0] : "";
  if (opts.has("--json") && json_path.empty()) return fail("--json: the file name is empty");

  std::vector<analysis::WidthPoint> points;
  std::vector<std::string> line_json, unused_json, warnings;
  std::string search_text;
  if (by_file) {
    std::vector<std::vector<double>> rows;
    std::vector<int> numbers;
    const std::string& path = opts.values("--lines")[0];
    // Three columns are required; numbers gives each row's line in the file, so the messages below
    // point at the right line.
    if (!read_table(path, 3, "energy keV, FWHM keV, its uncertainty keV", rows, error, &numbers))
      return fail(error);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The negated comparisons reject NaN as well as 0 and negative values; the energy column is
      // not checked here.
      if (!(r[1] > 0.0) || !(r[2] > 0.0))
        return fail(format("%s line %d: the FWHM and its uncertainty must be above 0", path.c_str(),
                           numbers[i]));
      points.push_back({r[0], r[1], r[2]});
    }
  }
  Spectrum spectrum;
  if (!load_spectrum(opts.spectrum, by_search, spectrum, error)) return fail(error);
  if (by_search) {
    SearchRequest request;
    if (!read_search_options(opts, spectrum, request, error)) return fail(error);
    // Pulsers are not passed over in the search (false): the width fit itself leaves out the peaks
    // that are too narrow.
    const std::vector<SearchedLine> found = search_lines(spectrum, request, warnings, false);
    search_text = search_report(spectrum, request, found) + "\n";
    for (const SearchedLine& l : found)
      if (l.used()) {
        // Channels to keV through the local slope of the calibration that placed the line.
        const double slope = std::fabs(analysis::energy_slope_at(request.coef, l.found.centroid));
        points.push_back({l.energy, l.found.fwhm * slope, l.found.fwhm_err * slope});
        line_json.push_back(search_json(l));
      } else {
        // Unused lines never become points, so line_json stays index-aligned with points.
        unused_json.push_back(search_json(l));
      }
  }

  // The detector kind: given, else the acquisition record's, else a semiconductor (the
  // model that asks most of the lines).
  std::string kind;
  if (opts.has("--detector-kind")) {
    kind = opts.values("--detector-kind")[0];
    if (!store::is_detector_kind(kind))
      return fail("--detector-kind: '" + kind + "' is not hpge or scintillator");
  } else {
    store::Acquisition acq;
    // The acquisition record is read only when --detector-kind is absent, and a failure to read it
    // is fatal.
    if (store::read_acquisition(spectrum.id, acq) != store::kOk)
      return fail("cannot read the acquisition of " + spectrum.name + ": " + store_error());
    kind = acq.detector_kind;
  }
  // Decided before the default below, so an empty kind from the record counts as a semiconductor;
  // the default only fills the kind shown in the JSON.
  const bool scintillator = kind == store::kScintillator;
  if (kind.empty()) kind = std::string(store::kHpge);
  const analysis::WidthCal fit = analysis::fit_width_calibration(
      points, scintillator ? analysis::WidthDetector::kScintillator
                           : analysis::WidthDetector::kSemiconductor);
  // What is reported and stored: the covariance scaled by the scatter of the lines.
  const double scale = covariance_scale(fit.chisq, fit.dof);
  analysis::WidthCal w = fit;
  for (double& v : w.covariance) v *= scale;
  for (double& v : w.err) v *= std::sqrt(scale);
  // The search table is printed even when the fit then fails, so the user sees which lines were
  // found.
  std::fputs(search_text.c_str(), stdout);
  if (w.code != analysis::WidthCalCode::kOk) {
    // The warnings are printed here because the failure returns before the normal warning output
    // further down.
    for (const std::string& m : warnings)
      std::fprintf(stderr, "%s: warning: %s\n", kCommand, m.c_str());
    return fail(format("no width calibration from %s: %s%s%s",
                       count_of(points.size(), "line").c_str(),
                       std::string(analysis::width_cal_code_text(w.code)).c_str(),
                       w.note.empty() ? "" : (" (" + w.note + ")").c_str(),
                       !scintillator && w.code == analysis::WidthCalCode::kTooFewPoints
                           ? "; for a scintillator, say so with --detector-kind scintillator "
                             "or 'specstore acquisition NAME --detector-kind scintillator'"
                           : ""));
  }
  // Chi-squared has mean dof and standard deviation sqrt(2 dof); beyond three deviations the
  // scatter is flagged. For dof 8 the limit is 8 + 3 * 4 = 20.
  if (w.dof > 0 && w.chisq > w.dof + 3.0 * std::sqrt(2.0 * w.dof))
    warnings.push_back(
        format("chi-squared %.2f for %d degrees of freedom: the widths scatter more "
               "than their uncertainties allow",
               w.chisq, w.dof));
  std::fputs(width_report(spectrum.name, points, w, scale).c_str(), stdout);

  int status = warnings.empty() ? kExitOk : kExitWarnings;
  bool applied = false;
  std::string failure;
  if (apply) {
    // The stored record takes the scaled coefficients' covariance, the one the report shows, not
    // the covariance as fitted.
    store::WidthCalibration rec;
    rec.present = true;
    rec.a = w.coef[0];
    rec.b = w.coef[1];
    rec.c = w.coef[2];
    rec.covariance = w.covariance;
    rec.note = w.note;
    if (store::write_width_calibration(spectrum.id, rec) == store::kOk) {
      applied = true;
      std::printf("Stored as the width calibration of %s\n", spectrum.name.c_str());
    } else {
      // A store failure still lets the JSON be written below, with applied false.
      status = kExitFailure;
      failure = "the width calibration cannot be stored: " + store_error();
    }
  }
  // Warnings go to standard error after the report and the stored message, whether or not the
  // store succeeded.
  for (const std::string& m : warnings)
    std::fprintf(stderr, "%s: warning: %s\n", kCommand, m.c_str());
  if (!json_path.empty()) {
    std::string why;
    if (!write_output(json_path,
                      width_json(spectrum.name, kind, points, w, fit.covariance, scale, line_json,
                                 unused_json, warnings, applied),
                      why)) {
      status = kExitFailure;
      // Both failures are joined into one message; if the store succeeded, the message says so,
      // since only the JSON is missing.
      failure += (failure.empty() ? "" : "; ") + why +
                 (applied ? " (the width calibration was stored all the same)" : "");
    }
  }
  // fail is called for its message only; the status already chosen is what is returned.
  if (status == kExitFailure) fail(failure);
  return status;
}

}  // namespace

int run_fwhm(std::span<const std::string_view> args) { return with_completion_code(fwhm(args)); }

}  // namespace speccal
