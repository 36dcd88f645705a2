/*
 * Runs the speccal energy command: it gathers calibration points (channel, energy and both
 * uncertainties) in one of three ways, fits a polynomial E(ch) to them and reports, checks and
 * optionally stores the result. The points come from a table file, from a peak search near each
 * given energy's expected channel, or from an automatic match of found peaks to nuclide lines.
 * energy checks which options go together and fills an EnergyRun with the order, the allowance
 * choice, the apply and force flags and a FWHM in keV for each line. fit_energy_lines then fits,
 * scales the covariance, adds warnings to those gathered during the search, prints the reports,
 * stores the calibration if asked and writes JSON. The exit status is kExitOk, kExitWarnings or
 * kExitFailure.
 */
#include "speccal/energy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "analysis/widthsource.h"
#include "speccal/autocal.h"
#include "store/records.h"
#include "speccal/commands.h"
#include "speccal/lines.h"

namespace speccal {

namespace {

// Prefix of every error and warning written to stderr by this command.
constexpr const char* kCommand = "speccal energy";

// The options of speccal energy. Every row is read in run_energy; the search options
// (--energies and its companions) come from lines.h.
constexpr OptionSpec kEnergyOptions[] = {
    {"--lines", 1, "FILE",
     "read the lines: channel, its uncertainty, energy keV, its uncertainty (CSV or blanks)"},
    kSearchOptions[0],
    kSearchOptions[1],
    kSearchOptions[2],
    kSearchOptions[3],
    {"--auto", 0, "",
     "find the peaks and match them to the lines of --nuclides, without a calibration"},
    {"--nuclides", 1, "N1,N2,...", "the nuclides of the source, for --auto (e.g. Co-60,Cs-137)"},
    {"--order", 1, "1|2|3", "order of the polynomial E(ch) (default 1)"},
    {"--systematic", 1, "KEV|fit",
     "allowance for systematic residuals added in quadrature to every line (default fit)"},
    {"--apply", 0, "",
     "store the result as the spectrum's calibration (the old one is kept numbered)"},
    {"--force", 0, "", "with --apply: store a calibration beyond the bounds all the same"},
    {"--json", 1, "FILE", "write the whole result as JSON to FILE"},
};

constexpr const char* kUsage =
    "speccal energy NAME (--lines FILE | --energies E1,E2,... [--approx OFFSET SLOPE]\n"
    "                      [--window PERCENT KEV] [--fwhm F] | --auto --nuclides N1,N2,...)\n"
    "                      [--order 1|2|3] [--systematic KEV|fit] [--apply [--force]]\n"
    "                      [--json FILE]";

constexpr const char* kDescription =
    "Fits the energy calibration E(ch) = c0 + c1 ch + ... (keV) of spectrum NAME to lines\n"
    "by weighted least squares with the uncertainties of both the channels and the energies\n"
    "(effective variance, iterated until the coefficients settle), and prints the\n"
    "coefficients with their uncertainties and correlations, each line's residual in keV\n"
    "and in standard deviations, and chi-squared per degree of freedom.\n"
    "With --energies each line is looked for near its expected channel and fitted (one\n"
    "Gaussian on a straight background); its channel uncertainty is the fit's.\n"
    "With --auto the peaks are searched and fitted, and matched to the strongest lines of\n"
    "the nuclides named, without any starting calibration; the report names the peak taken\n"
    "for each line.\n"
    "In each line's window the peak nearest the line's expected channel is taken; a peak much\n"
    "narrower than the width its neighbours' widths predict (a pulser) is never taken, and\n"
    "is named; a line whose peak has a neighbour in its fit region is fitted with it, and only\n"
    "the member at the line's place is used.\n"
    "The allowance for systematic residuals s (keV) is added in quadrature to every line's\n"
    "uncertainty: fitted (the default) as the smallest s that brings chi-squared per degree\n"
    "of freedom to 1 (none when it is at or below 1), or given; --systematic 0 uses none and\n"
    "scales the covariance by chi-squared per degree of freedom instead. The report and the\n"
    "record give the allowance and chi-squared with and without it.\n"
    "Bounds: a line further from the calibration than 1 keV or half its peak's FWHM\n"
    "(whichever is larger), or chi-squared per degree of freedom above 100 with the\n"
    "allowance in force, is a warning; --apply then stores nothing and fails (exit 2, the\n"
    "worst lines listed with their residuals in keV and in standard deviations) unless\n"
    "--force is given.\n"
    "Exit status: 0 done, 1 done with warnings, 2 failed (nothing stored).\n";

// A chi-squared beyond dof + 3 sqrt(2 dof) (its mean plus three standard deviations) says
// that the lines scatter more than their uncertainties allow.
bool chisq_too_large(double chisq, int32_t dof) {
  // The test needs dof > 0, so a fit with as many lines as coefficients never warns. Example: dof
  // 8 gives the limit 8 + 3 sqrt(16) = 20, so a chi-squared of 20.5 warns and 19 does not.
  return dof > 0 && chisq > dof + 3.0 * std::sqrt(2.0 * dof);
}
// A line further than this many standard deviations from the calibration is named.
constexpr double kOutlierPull = 3.0;

// Indexed by coefficient number; --order is limited to 1 to 3, so there are at most four
// coefficients.
const char* const kCoefUnits[] = {"keV", "keV/ch", "keV/ch^2", "keV/ch^3"};

// stdout is flushed first so that a report already printed comes out before the error. The return
// value lets callers write return fail(...).
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kCommand, message.c_str());
  return kExitFailure;
}

// The bound on a line's residual (keV): kMaxResidualKev or kMaxResidualFwhm of its FWHM.
double residual_bound(const EnergyRun& run, std::size_t i) {
  // A line without a width entry, or with a NaN or infinite width, is bounded by kMaxResidualKev
  // alone. Otherwise the larger of the two bounds applies, so broad peaks are allowed larger
  // residuals.
  const double f = i < run.fwhm_kev.size() ? run.fwhm_kev[i] : std::numeric_limits<double>::quiet_NaN();
  return std::isfinite(f) ? std::max(kMaxResidualKev, kMaxResidualFwhm * f) : kMaxResidualKev;
}

// What puts the calibration beyond the bounds (energy.h), "" when nothing: the lines
// beyond their bound, worst first (at most three named), with their residuals in keV and
// in standard deviations, and chi-squared per degree of freedom when above its bound.
std::string beyond_bounds(const EnergyRun& run, std::span<const analysis::CalPoint> pts,
                          const analysis::EnergyCal& c) {
  std::vector<std::size_t> off;
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (!(std::fabs(c.residual[i]) <= residual_bound(run, i))) off.push_back(i);
  // Ordered by residual in keV, not by standard deviations, so the lines furthest off in energy
  // are named first.
  std::sort(off.begin(), off.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(c.residual[a]) > std::fabs(c.residual[b]);
  });
  std::string s;
  for (std::size_t k = 0; k < off.size() && k < 3; ++k) {
    const std::size_t i = off[k];
    s += format("%sline %.3f keV off by %.3f keV (%.1f standard deviations; bound %.3f keV)",
                s.empty() ? "" : ", ", pts[i].energy, c.residual[i], c.normalised[i],
                residual_bound(run, i));
  }
  // Lines past the first three are only counted, which keeps the warning and the error message to
  // one line.
  if (off.size() > 3) s += format(" and %zu more", off.size() - 3);
  // Checked only when dof > 0, because chi-squared per degree of freedom has no meaning when the
  // lines just fix the coefficients.
  if (c.dof > 0 && c.chisq_per_dof > kMaxChisqPerDof)
    s += format("%schi-squared per degree of freedom %.4g above %g", s.empty() ? "" : "; ",
                c.chisq_per_dof, kMaxChisqPerDof);
  return s;
}

// c: the calibration with its covariance scaled by scale (covariance_scale).
std::string calibration_report(const EnergyRun& run, std::span<const analysis::CalPoint> pts,
                               const analysis::EnergyCal& c, double scale) {
  // n is order + 1 (2, 3 or 4), which picks the formula text and the number of rows and columns
  // below.
  const std::size_t n = c.coef.size();
  std::string s = format("Energy calibration of %s: order %d from %s, E = %s (keV)\n",
                         run.spectrum.name.c_str(), c.order, count_of(pts.size(), "line").c_str(),
                         n == 2   ? "c0 + c1 ch"
                         : n == 3 ? "c0 + c1 ch + c2 ch^2"
                                  : "c0 + c1 ch + c2 ch^2 + c3 ch^3");
  for (std::size_t k = 0; k < n; ++k)
    s += format("  c%zu = %16.9e +- %.3e %s\n", k, c.coef[k], c.err[k], kCoefUnits[k]);
  s += "Correlation matrix:\n      ";
  for (std::size_t k = 0; k < n; ++k) s += format("  %7s", format("c%zu", k).c_str());
  s += "\n";
  for (std::size_t i = 0; i < n; ++i) {
    s += format("  c%zu  ", i);
    // The correlation matrix is stored row by row as n times n values, so entry (i, j) is at i * n
    // + j.
    for (std::size_t j = 0; j < n; ++j) s += format("  %7.4f", c.correlation[i * n + j]);
    s += "\n";
  }
  s +=
      "Lines:\n      channel        +-   energy keV        +-  fitted keV  residual keV      sd keV  residual/sd\n";
  for (std::size_t i = 0; i < pts.size(); ++i)
    s += format("  %11.4f  %8.4f  %11.4f  %8.4f  %10.4f  %12.4f  %10.4f  %11.2f\n", pts[i].channel,
                pts[i].channel_err, pts[i].energy, pts[i].energy_err,
                analysis::energy_at(c.coef, pts[i].channel), c.residual[i], c.sigma[i],
                c.normalised[i]);
  if (c.dof > 0)
    s += format(
        "Chi-squared per degree of freedom: %.3f (chi-squared %.3f, %d degree%s of freedom)\n",
        c.chisq_per_dof, c.chisq, c.dof, c.dof == 1 ? "" : "s");
  else s += "Chi-squared per degree of freedom: none (as many lines as coefficients)\n";
  // Chi-squared is also shown without the allowance, so the reader can see how much of the scatter
  // the allowance absorbed.
  if (c.systematic > 0.0)
    s += format(
        "Allowance for systematic residuals: %.4f keV in quadrature with every line (%s); "
        "chi-squared per degree of freedom without it: %.3f\n",
        c.systematic, run.fit_systematic ? "fitted" : "given", c.chisq_statistical / c.dof);
  // The note appears only when the covariance was enlarged; a scale of 1 leaves the fit's
  // uncertainties as they are.
  if (scale > 1.0)
    s += format(
        "The uncertainties above are scaled by sqrt(chi-squared per degree of freedom) = %.3f\n",
        std::sqrt(scale));
  return s;
}

// c: as for calibration_report; fitted: the covariance as the fit gave it.
std::string energy_json(const EnergyRun& run, std::span<const analysis::CalPoint> pts,
                        const analysis::EnergyCal& c, std::span<const double> fitted, double scale,
                        bool applied, int32_t previous) {
  const std::size_t n = c.coef.size();
  // The fit's own covariance is written next to the scaled one, along with the scale, so a reader
  // of the JSON can compare the two.
  std::string s =
      "{\n  \"command\": \"speccal energy\",\n  \"spectrum\": " + json_string(run.spectrum.name) +
      ",\n  \"result\": " + json_string(analysis::energy_cal_code_text(c.code)) +
      ",\n  \"order\": " + std::to_string(c.order) + ",\n  \"units\": \"keV\"" +
      ",\n  \"coefficients\": " + json_numbers(c.coef) +
      ",\n  \"uncertainties\": " + json_numbers(c.err) +
      ",\n  \"covariance\": " + json_matrix(c.covariance, n) +
      ",\n  \"correlation\": " + json_matrix(c.correlation, n) +
      ",\n  \"covariance_scale\": " + json_number(scale) +
      ",\n  \"covariance_as_fitted\": " + json_matrix(fitted, n) +
      ",\n  \"chisq\": " + json_number(c.chisq) + ",\n  \"dof\": " + std::to_string(c.dof) +
      ",\n  \"chisq_per_dof\": " + json_number(c.chisq_per_dof) +
      ",\n  \"systematic_kev\": " + json_number(c.systematic) +
      ",\n  \"systematic_source\": " +
      json_string(c.systematic > 0.0 ? (run.fit_systematic ? "fitted" : "given") : "none") +
      ",\n  \"chisq_statistical\": " + json_number(c.chisq_statistical) +
      ",\n  \"passes\": " + std::to_string(c.passes) + ",\n  \"lines\": [";
  for (std::size_t i = 0; i < pts.size(); ++i) {
    s += std::string(i ? "," : "") + "\n    {\"channel\": " + json_number(pts[i].channel) +
         ", \"channel_uncertainty\": " + json_number(pts[i].channel_err) +
         ", \"energy\": " + json_number(pts[i].energy) +
         ", \"energy_uncertainty\": " + json_number(pts[i].energy_err) +
         ", \"fitted_energy\": " + json_number(analysis::energy_at(c.coef, pts[i].channel)) +
         ", \"residual\": " + json_number(c.residual[i]) +
         ", \"sigma\": " + json_number(c.sigma[i]) +
         ", \"normalised_residual\": " + json_number(c.normalised[i]);
    // Only lines found by --energies carry a search entry. line_json is filled in step with
    // points, so index i refers to the same line in both.
    if (i < run.line_json.size() && !run.line_json[i].empty())
      s += ", \"search\": " + run.line_json[i];
    s += "}";
  }
  s += "\n  ],\n  \"lines_not_used\": [";
  for (std::size_t i = 0; i < run.unused_json.size(); ++i)
    s += std::string(i ? "," : "") + "\n    " + run.unused_json[i];
  // The closing newline is added only after a non-empty list, so an empty list is written as [].
  s += std::string(run.unused_json.empty() ? "" : "\n  ") +
       "],\n  \"applied\": " + (applied ? "true" : "false") +
       ",\n  \"previous_calibration_number\": " +
       (previous > 0 ? std::to_string(previous) : "null") + ",\n  \"warnings\": [";
  for (std::size_t i = 0; i < run.warnings.size(); ++i)
    s += (i ? ", " : "") + json_string(run.warnings[i]);
  return s + "]\n}\n";
}

}  // namespace

// Fits the points, prints the search report and then the calibration report, and decides the exit
// status. The points must be in the same order as run.fwhm_kev and run.line_json, because
// beyond_bounds and energy_json use the same index for all three. Warnings already in run are kept
// and extended here.
int fit_energy_lines(EnergyRun& run, std::span<const analysis::CalPoint> points) {
  // With the fitted allowance the fit chooses s itself; otherwise run.systematic is used as given,
  // and it may be 0.
  const analysis::EnergyCal fit =
      run.fit_systematic ? analysis::fit_energy_calibration_with_allowance(points, run.order)
                         : analysis::fit_energy_calibration(points, run.order, run.systematic);
  // What is reported and stored: the covariance scaled by the scatter of the lines.
  const double scale = covariance_scale(fit.chisq, fit.dof);
  analysis::EnergyCal c = fit;
  for (double& v : c.covariance) v *= scale;
  for (double& v : c.err) v *= std::sqrt(scale);
  // The search report (empty for --lines) is printed before anything else, even when the fit then
  // fails.
  std::fputs(run.report.c_str(), stdout);
  // A fit that did not converge is still reported in full, but the first branch below makes the
  // run fail and stores nothing.
  const bool fitted =
      c.code == analysis::EnergyCalCode::kOk || c.code == analysis::EnergyCalCode::kNotConverged;
  if (!fitted) {
    for (const std::string& w : run.warnings)
      std::fprintf(stderr, "%s: warning: %s\n", kCommand, w.c_str());
    return fail(format("no calibration of order %d from %s: %s", run.order,
                       count_of(points.size(), "line").c_str(),
                       std::string(analysis::energy_cal_code_text(c.code)).c_str()));
  }
  // Example: a line whose residual is 3.4 standard deviations gets a warning; one at -2.9 does
  // not.
  for (std::size_t i = 0; i < points.size(); ++i)
    if (std::fabs(c.normalised[i]) > kOutlierPull)
      run.warnings.push_back(
          format("line %.3f keV lies %.1f standard deviations from the calibration",
                 points[i].energy, c.normalised[i]));
  if (chisq_too_large(c.chisq, c.dof))
    run.warnings.push_back(
        format("chi-squared %.2f for %d degrees of freedom: the lines scatter more "
               "than their uncertainties allow",
               c.chisq, c.dof));
  const std::string beyond = beyond_bounds(run, points, c);
  if (!beyond.empty())
    run.warnings.push_back("the calibration is beyond the bounds of a sound one: " + beyond);
  std::fputs(calibration_report(run, points, c, scale).c_str(), stdout);

  bool applied = false;
  int32_t previous = 0;
  // The status starts from the warnings; the branches below can only raise it to kExitFailure.
  int status = run.warnings.empty() ? kExitOk : kExitWarnings;
  std::string error;
  if (c.code != analysis::EnergyCalCode::kOk) {
    status = kExitFailure;
    error =
        std::string(analysis::energy_cal_code_text(c.code)) + (run.apply ? "; nothing stored" : "");
  } else if (run.apply && !beyond.empty() && !run.force) {
    status = kExitFailure;
    error = "nothing stored: the calibration is beyond the bounds of a sound one: " + beyond +
            "; check the lines taken (or store it all the same with --force)";
  } else if (run.apply) {
    // On success previous holds the number under which the old calibration was kept, or 0 if there
    // was none. On failure the store call fills error.
    if (store_energy_calibration(run.spectrum.id, c.coef, c.covariance, previous, error)) {
      applied = true;
      std::printf("Stored as the calibration of %s%s\n", run.spectrum.name.c_str(),
                  previous > 0
                      ? format("; the previous one is kept as calibration %d", previous).c_str()
                      : "");
    } else {
      status = kExitFailure;
    }
  }
  // Warnings are printed after the store message, so they follow the whole report on the terminal.
  for (const std::string& w : run.warnings)
    std::fprintf(stderr, "%s: warning: %s\n", kCommand, w.c_str());
  // The JSON is written even when the run has failed, so a rejected calibration still leaves a
  // record. A write error after storing is reported, but the calibration stays stored.
  if (!run.json_path.empty()) {
    std::string why;
    if (!write_output(run.json_path,
                      energy_json(run, points, c, fit.covariance, scale, applied, previous), why)) {
      status = kExitFailure;
      error += (error.empty() ? "" : "; ") + why +
               (applied ? " (the calibration was stored all the same)" : "");
    }
  }
  // All failures end in one error message; fail's return value is ignored because status already
  // holds kExitFailure.
  if (status == kExitFailure) fail(error);
  return status;
}

namespace {

// Checks the option combinations, builds the points and the EnergyRun, and hands them to
// fit_energy_lines. Every failure before the fit returns kExitFailure through fail.
int energy(std::span<const std::string_view> args) {
  ParsedOptions opts;
  std::string error;
  if (!parse_options(kEnergyOptions, args, opts, error))
    return fail(error + "; run 'speccal energy --help' for the options");
  if (opts.help) {
    std::fputs(option_help(kUsage, kDescription, kEnergyOptions).c_str(), stdout);
    return kExitOk;
  }
  const bool by_file = opts.has("--lines"), by_search = opts.has("--energies"),
             by_auto = opts.has("--auto");
  // The three flags add up as integers, so exactly one way of giving the lines must be chosen.
  if (by_file + by_search + by_auto != 1)
    return fail(
        "give the lines either by --lines FILE, by --energies E1,E2,... or by --auto --nuclides N1,N2,...");
  // --auto and --nuclides must be given together or not at all.
  if (by_auto != opts.has("--nuclides"))
    return fail(by_auto ? "--auto needs --nuclides N1,N2,..." : "--nuclides belongs to --auto");
  for (const char* o : {"--approx", "--window", "--fwhm"})
    if (opts.has(o) && !by_search) return fail(std::string(o) + " belongs to --energies");
  EnergyRun run;
  if (opts.has("--order")) {
    const std::string& v = opts.values("--order")[0];
    if (v != "1" && v != "2" && v != "3") return fail("--order: '" + v + "' is not 1, 2 or 3");
    // v is exactly "1", "2" or "3" at this point, so v[0] - '0' gives 1 to 3.
    run.order = v[0] - '0';
  }
  run.apply = opts.has("--apply");
  run.force = opts.has("--force");
  if (run.force && !run.apply) return fail("--force belongs to --apply");
  if (opts.has("--systematic")) {
    const std::string& v = opts.values("--systematic")[0];
    // Any value other than "fit" is a given allowance in keV. With 0 there is no allowance, and
    // the covariance is scaled by the scatter instead.
    if (v != "fit") {
      run.fit_systematic = false;
      if (!parse_number(v, run.systematic) || run.systematic < 0.0)
        return fail("--systematic: '" + v + "' is not 'fit' nor an allowance in keV (0 or more)");
    }
  }
  if (opts.has("--json")) run.json_path = opts.values("--json")[0];
  // An empty file name is rejected, because an empty json_path is what means no JSON is written.
  if (run.json_path.empty() && opts.has("--json")) return fail("--json: the file name is empty");

  std::vector<analysis::CalPoint> points;
  if (by_file) {
    std::vector<std::vector<double>> rows;
    std::vector<int> numbers;
    const std::string& path = opts.values("--lines")[0];
    if (!read_table(path, 4, "channel, its uncertainty, energy keV, its uncertainty", rows, error,
                    &numbers))
      return fail(error);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // A line with both uncertainties 0 would have zero variance and so no finite weight.
      // Example: 1460, 0, 661.657, 0 is rejected, while 1460, 0.1, 661.657, 0 is accepted.
      if (r[1] < 0.0 || r[3] < 0.0 || (r[1] == 0.0 && r[3] == 0.0))
        return fail(format("%s line %d: the uncertainties must not be below 0, nor both 0",
                           path.c_str(), numbers[i]));
      points.push_back({r[0], r[1], r[2], r[3]});
    }
  }
  // The second argument is true only when peaks must be searched, that is for --energies and
  // --auto.
  if (!load_spectrum(opts.spectrum, by_search || by_auto, run.spectrum, error)) return fail(error);
  if (by_file) {
    // The lines' widths, for the bound on their residuals: the stored width calibration,
    // else the typical width of the detector kind, else unknown.
    store::Acquisition acq;
    store::WidthCalibration wc;
    analysis::WidthRequest wr;
    wr.calibrated = true;
    wr.estimate_failed = true;
    if (store::read_width_calibration(run.spectrum.id, wc) == store::kOk && wc.present)
      wr.stored = std::array<double, 3>{wc.a, wc.b, wc.c};
    if (store::read_acquisition(run.spectrum.id, acq) == store::kOk)
      wr.detector_kind = acq.detector_kind;
    // One width is added per point, in the points' order. expected_fwhm_kev may give a non-finite
    // value when the width is unknown, and residual_bound then falls back to kMaxResidualKev.
    const analysis::ResolvedWidth width = analysis::resolve_width(wr);
    for (const analysis::CalPoint& p : points)
      run.fwhm_kev.push_back(analysis::expected_fwhm_kev(width, p.energy));
  }
  // auto_points fills points and the run's per-line data for --auto, or fills error and the
  // command fails.
  if (by_auto && !auto_points(opts.values("--nuclides")[0], run, points, error)) return fail(error);
  if (by_search) {
    SearchRequest request;
    if (!read_search_options(opts, run.spectrum, request, error)) return fail(error);
    const std::vector<SearchedLine> found = search_lines(run.spectrum, request, run.warnings);
    run.report = search_report(run.spectrum, request, found) + "\n";
    for (const SearchedLine& l : found)
      if (l.used()) {
        points.push_back({l.found.centroid, l.found.centroid_err, l.energy, l.energy_err});
        // The FWHM in channels times the slope dE/dch at the centroid gives keV. Example: 4
        // channels at 0.5 keV/ch gives 2 keV. The absolute value keeps the width positive when the
        // slope is negative.
        run.fwhm_kev.push_back(l.found.fwhm *
                               std::fabs(analysis::energy_slope_at(request.coef, l.found.centroid)));
        // Lines that were used add to points, fwhm_kev and line_json together, keeping the three
        // in step. Lines that were not used go only to unused_json.
        run.line_json.push_back(search_json(l));
      } else {
        run.unused_json.push_back(search_json(l));
      }
  }
  return fit_energy_lines(run, points);
}

}  // namespace

int run_energy(std::span<const std::string_view> args) {
  return with_completion_code(energy(args));
}

}  // namespace speccal
