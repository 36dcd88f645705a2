// speccal efficiency: the full-energy-peak efficiency curve of a spectrum of a certified
// source. Each certified line is found and fitted in the spectrum (peak search and region
// fit), its expected photons follow from the certificate, the decay to the acquisition and
// the live time; the curve is fitted by generalised least squares with the full covariance
// of the points (analysis/efficiency.h) and may be saved in the store.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "analysis/certificate.h"
#include "analysis/decay.h"
#include "analysis/efficiency.h"
#include "analysis/energycal.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
#include "specactivity/measurement.h"
#include "speccal/commands.h"
#include "speccal/common.h"
#include "store/client.h"
#include "store/records.h"

namespace speccal {
namespace {

// Printed unchanged on --help or -h. Its option list is kept by hand alongside the specs table and
// the option loop in run_efficiency.
constexpr const char* kHelp =
    "usage: speccal efficiency NAME --certificate FILE [--order N] [--knee KEV] [--save CURVE]\n"
    "                          [--replace] [--match KEV] [--common-uncertainty PERCENT]\n"
    "                          [--timezone ZONE] [--library FILE] [--live-time S]\n"
    "                          [--real-time S] [--start TIME] [--json FILE]\n"
    "\n"
    "Fits the full-energy-peak efficiency curve ln eps = sum a_i (ln(E / 1000 keV))^i of the\n"
    "spectrum NAME of a certified source. Every certified line is looked for among the peaks\n"
    "the search finds and fits in the spectrum (the energy calibration of the store places\n"
    "them); its efficiency is the net area over the photons the source emitted during the\n"
    "live time (the certified rate decayed from the reference time to the start, with the\n"
    "decay during the real time). The points are fitted by generalised least squares with\n"
    "their full covariance: counting, the certificate's type B part shared by the lines of\n"
    "a nuclide, a common part shared by all, the rest independent, and the half-lives.\n"
    "\n"
    "  --certificate FILE   CSV: nuclide, energy_keV, gamma_per_s, type_a_percent,\n"
    "                       type_b_percent, expanded_percent_k2, reference_time (one row a\n"
    "                       line), or nuclide, activity_Bq, uncertainty_Bq, reference_time\n"
    "                       (one row a nuclide; lines from the nuclide library)\n"
    "  --order N            order of the curve, 2 to 5 (default: the lowest order whose\n"
    "                       chi-squared test passes at P >= 0.05)\n"
    "  --knee KEV           two branches of the same order meeting at this energy\n"
    "  --save CURVE         keep the curve in the store under this name\n"
    "  --replace            let --save replace a curve of that name\n"
    "  --match KEV          a certified energy names the library line this close (1 keV)\n"
    "  --common-uncertainty PERCENT\n"
    "                       standard uncertainty common to every line of the source (0)\n"
    "  --timezone ZONE      zone of times written without one: UTC, +hh:mm or -hh:mm\n"
    "                       (default UTC, with a warning)\n"
    "  --library FILE       nuclide library: a folder in place of the installed one, or a\n"
    "                       CSV file of nuclides that adds to it or replaces some of it\n"
    "  --live-time S, --real-time S, --start TIME\n"
    "                       acquisition values in place of the store's\n"
    "  --json FILE          the whole result as JSON: every line (used, or why not), the\n"
    "                       orders tried, the curve as the store keeps it, notes, warnings\n"
    "\n"
    "Exit status: 0 success, 1 finished with warnings, 2 failure.\n";

// Returns 2, the failure status, and sets no completion code itself; callers that want the store
// to learn of the failure call store::setcc first.
int fail(const std::string& what) {
  std::fprintf(stderr, "speccal efficiency: %s\n", specmeasure::printable(what).c_str());
  return 2;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "speccal efficiency: %s; run 'speccal efficiency --help' for the options\n",
               specmeasure::printable(what).c_str());
  return 2;
}

// One certified line and what became of it.
struct Row {
  // The certificate line as read; rows keep the certificate order for the report and the JSON.
  analysis::CertificateLine line;
  std::string reason;  // empty when usable
  // Points into found.peaks and is valid only while that search result lives. It is non-null
  // exactly for rows with point >= 0.
  const analysis::search::Peak* peak = nullptr;
  double expected = 0;  // photons emitted during the live time
  // Index into points and into fit.points. -1 marks a line not used, whose reason then says why.
  int point = -1;       // index among the points fitted
  // Set only for used rows; xray_notes takes it as the energy window around the line.
  double fwhm_keV = 0;  // expected width at the line
};

// K X-rays under the used lines: for every element whose Ka1 X-ray the search found as a
// peak (lead of a shielding, the daughters of the source's nuclides), each of its K X-rays
// within a FWHM of a line used is noted with the counts it brings, estimated from the Ka1
// peak's area and the yields per K vacancy (the efficiencies of the two energies taken as
// equal). A note, not a refusal: the line stays in the fit, the user decides.
std::vector<std::string> xray_notes(const std::vector<Row>& rows,
                                    const analysis::NuclideLibrary& lib,
                                    const analysis::search::SearchResult& found, double match_keV) {
  std::vector<std::string> notes;
  for (const analysis::XrayYield& ka1 : lib.xrays()) {
    // The negated test also skips a NaN yield, so the ratio below never divides by zero or NaN.
    if (ka1.line != "Ka1" || !(ka1.yield > 0)) continue;
    const analysis::search::Peak* seen = nullptr;
    // When several peaks lie within match_keV of the Ka1 energy, the last one found is taken.
    for (const analysis::search::Peak& p : found.peaks)
      if (p.has_energy && std::fabs(p.energy - ka1.energy_keV) <= match_keV && p.area > 0)
        seen = &p;
    if (seen == nullptr) continue;
    for (const analysis::XrayYield& x : lib.xrays()) {
      // The Ka1 entry itself is passed over by address; only the element's other K X-rays are
      // checked against the lines used.
      if (x.element != ka1.element || &x == &ka1) continue;
      for (const Row& r : rows) {
        // Only used rows are checked, so r.peak is non-null below. The window is one FWHM on
        // either side of the certified energy.
        if (r.point < 0 || std::fabs(x.energy_keV - r.line.energy_keV) > r.fwhm_keV) continue;
        char buf[240];
        std::snprintf(
            buf, sizeof buf,
            "%s %.3f keV: the %s %s X-ray (%.3f keV) lies under the peak, about %.0f of its %.0f "
            "counts (from the %s Ka1 peak and the yields)",
            r.line.nuclide.c_str(), r.line.energy_keV, x.element.c_str(), x.line.c_str(),
            x.energy_keV, seen->area * x.yield / ka1.yield, r.peak->area, x.element.c_str());
        notes.push_back(buf);
      }
    }
  }
  return notes;
}

}  // namespace

int run_efficiency(std::span<const std::string_view> argv) {
  // The specmeasure parser takes std::string words, so the views are copied first.
  std::vector<std::string> words(argv.begin(), argv.end());
  specmeasure::ParsedArgs args;
  std::string error;
  // Each entry is an option name and whether a value follows it; only --replace is a plain flag.
  const std::vector<specmeasure::OptionSpec> specs = {{"--certificate", true},
                                                      {"--order", true},
                                                      {"--knee", true},
                                                      {"--save", true},
                                                      {"--replace", false},
                                                      {"--match", true},
                                                      {"--common-uncertainty", true},
                                                      {"--timezone", true},
                                                      {"--library", true},
                                                      {"--live-time", true},
                                                      {"--real-time", true},
                                                      {"--start", true},
                                                      {"--json", true}};
  if (!specmeasure::parse_args(words, specs, args, error)) return usage_error(error);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // With more than one positional, positional[1] is the first extra word named in the message.
  if (args.positional.size() != 1)
    return usage_error(args.positional.empty()
                           ? "no spectrum name given"
                           : "one spectrum name expected, got '" + args.positional[1] + "' too");
  const std::string name = args.positional[0];
  std::string certificate, save, library, json;
  bool replace = false;
  analysis::CertificateOptions copt;
  analysis::EfficiencyFitOptions fopt;
  specmeasure::AcquisitionOptions acq;
  for (const auto& [opt, value] : args.options) {
    double x = 0;
    if (opt == "--certificate") certificate = value;
    else if (opt == "--save") save = value;
    else if (opt == "--json") json = value;
    else if (opt == "--library") library = value;
    else if (opt == "--replace") replace = true;
    else if (opt == "--start") acq.start = value;
    else if (opt == "--order") {
      if (!specmeasure::parse_int(value, fopt.order) ||
          fopt.order < analysis::kMinEfficiencyOrder || fopt.order > analysis::kMaxEfficiencyOrder)
        return usage_error("--order '" + value + "' is not an order from 2 to 5");
    } else if (opt == "--timezone") {
      // One offset is given to both the certificate and the acquisition, so times written without
      // a zone are read alike in both.
      if (!analysis::parse_zone(value, copt.zone_offset_s))
        return usage_error("--timezone '" + value + "' is not UTC, +hh:mm or -hh:mm");
      // zone_given marks that the zone came from the user, as the help says a missing zone means
      // UTC with a warning.
      copt.zone_given = acq.zone_given = true;
      acq.zone_offset_s = copt.zone_offset_s;
    } else if (!specmeasure::parse_number(value, x)) {
      return usage_error(opt + " '" + value + "' is not a number");
    } else if (opt == "--knee") {
      if (!(x > 0)) return usage_error("--knee must be a positive energy in keV");
      fopt.knee_keV = x;
    } else if (opt == "--match") {
      if (!(x > 0)) return usage_error("--match must be a positive energy in keV");
      copt.match_keV = x;
    } else if (opt == "--common-uncertainty") {
      // The range is 0 up to, but not including, 100 percent.
      if (!(x >= 0 && x < 100))
        return usage_error("--common-uncertainty must be a percentage from 0 to 100");
      copt.common_percent = x;
    } else if (opt == "--live-time" || opt == "--real-time") {
      if (!(x > 0)) return usage_error(opt + " must be a positive number of seconds");
      (opt == "--live-time" ? acq.live_s : acq.real_s) = x;
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (certificate.empty()) return usage_error("no --certificate FILE given");
  if (!save.empty() && save.size() > static_cast<std::size_t>(store::kMaxName))
    return usage_error("--save name longer than " + std::to_string(store::kMaxName) + " bytes");

  analysis::NuclideLibrary lib;
  // The library is loaded before the certificate, because reading the certificate matches its
  // energies to library lines (and, for activities, takes the lines from it).
  if (!analysis::load_library(library, lib, error)) return fail("nuclide library: " + error);
  analysis::Certificate cert;
  if (!analysis::read_certificate(certificate, lib, copt, cert, error)) return fail(error);
  specmeasure::Measurement m;
  // From the measurement on, failures also set the store's completion code to 2.
  if (!specmeasure::load_measurement(name, acq, m, error)) {
    store::setcc(2);
    return fail(error);
  }
  // Certificate and measurement warnings come first; more are added during the fit. Any warning at
  // the end makes the exit status 1.
  std::vector<std::string> warnings = cert.warnings;
  warnings.insert(warnings.end(), m.warnings.begin(), m.warnings.end());

  const analysis::search::SearchResult found = specmeasure::search_measurement(m);
  if (!found.ok) {
    store::setcc(2);
    return fail("peak search of '" + name + "' failed: " + found.error);
  }

  // Each certified line: its peak, or why it cannot be used.
  std::vector<Row> rows;
  std::vector<analysis::EfficiencyPoint> points;
  for (const analysis::CertificateLine& cl : cert.lines) {
    Row r;
    r.line = cl;
    // The decay runs from the certificate's reference time to the start, with the decay during the
    // real time folded in. Example: 1000 photons/s, factor 0.5 and 100 s live give 50000 photons.
    // It is computed for every line so the JSON can show photons for unused ones too.
    const analysis::DecayFactor d =
        analysis::decay_factor(cl.half_life_s, m.start - cl.reference_time, m.real_s);
    r.expected = cl.rate * d.factor * m.live_s;
    char buf[160];
    if (!cl.matched) {
      std::snprintf(buf, sizeof buf, "no line of %s in the nuclide library within %g keV",
                    cl.nuclide.c_str(), copt.match_keV);
      r.reason = buf;
    } else {
      // Looks for the certified energy among the peaks found, through the store's energy
      // calibration.
      const specmeasure::LineMeasurement lm =
          specmeasure::measure_line(m, found, cl.energy_keV, 0.0, specmeasure::kDefaultMatchSigmas);
      // A NaN channel means the energy could not be placed on the spectrum's channels.
      if (!std::isfinite(lm.channel) || !lm.in_spectrum) {
        r.reason = "outside the spectrum";
      } else if (lm.neighbour != nullptr && (lm.peak == nullptr || lm.neighbour->annihilation)) {
        std::snprintf(buf, sizeof buf, "on a multiplet with the peak at %.2f keV%s",
                      lm.neighbour->energy, lm.neighbour->annihilation ? " (annihilation)" : "");
        r.reason = buf;
      } else if (lm.peak == nullptr) {
        // When no peak was fitted, the gross and side sums give decision limits. A valid result
        // below the threshold is reported with its numbers. Bad input, or a net that passes the
        // threshold without a fitted peak, falls back to "not found".
        const analysis::Limits lim =
            analysis::characteristic_limits({lm.sums.gross, lm.sums.side, lm.sums.kappa, 1.0, 0.0});
        if (lim.code != analysis::LimitsCode::kBadInput && !lim.detected) {
          std::snprintf(buf, sizeof buf,
                        "below the decision threshold (net %.1f counts, threshold %.1f counts)",
                        lim.net, lim.threshold);
          r.reason = buf;
        } else {
          r.reason = "not found by the peak search";
        }
      } else if (lm.peak->annihilation) {
        r.reason = "on a multiplet with the 511 keV annihilation line";
      } else if (lm.peak->multiplet) {
        r.reason = "on a multiplet (an unresolved neighbouring peak)";
      } else if (!(lm.peak->area > 0) || !(lm.peak->area_unc > 0)) {
        r.reason = "fitted area not positive";
      } else if (const auto twin = std::find_if(rows.begin(), rows.end(),
                                                [&](const Row& o) { return o.peak == lm.peak; });
                 twin != rows.end()) {
        // One peak counted twice would make two points of one measurement.
        std::snprintf(buf, sizeof buf, "the same peak as %s %.3f keV", twin->line.nuclide.c_str(),
                      twin->line.energy_keV);
        r.reason = buf;
      } else {
        r.peak = lm.peak;
        // Width in channels times keV per channel at that channel: 3 channels at 0.5 keV per
        // channel give 1.5 keV.
        r.fwhm_keV = lm.fwhm * analysis::energy_slope_at(m.coef, lm.channel);
        // Set before push_back, so point equals the new point's position in points.
        r.point = static_cast<int>(points.size());
        points.push_back(analysis::make_efficiency_point(cl, lm.peak->area, lm.peak->area_unc,
                                                         m.start, m.live_s, m.real_s));
      }
    }
    rows.push_back(r);
  }

  std::printf("Efficiency calibration of %s from %s (%zu certified lines, %s)\n", name.c_str(),
              certificate.c_str(), cert.lines.size(),
              cert.form == analysis::Certificate::kRates ? "emission rates" : "activities");
  std::printf(
      "Acquisition: start %s, live %s, real %s\n", analysis::format_time_utc(m.start).c_str(),
      specmeasure::seconds_text(m.live_s).c_str(), specmeasure::seconds_text(m.real_s).c_str());
  std::printf("Nuclide library: %s\n", lib.version().c_str());

  // The diagonal is used as a relative variance: its root is printed as a percent and written as
  // efficiency_rel_unc.
  const analysis::Matrix cov = analysis::efficiency_point_covariance(points);
  // fopt.order 0 (no --order) lets the fit choose the order; the heading printed later tells the
  // two cases apart by that value.
  const analysis::EfficiencyFit fit = analysis::fit_efficiency(points, cov, fopt);

  std::printf("\nLines used (%zu):\n", points.size());
  // Residuals in standard deviations of the difference; the leave-one-out efficiency is
  // the curve fitted without the line, evaluated at it.
  std::printf("%-9s %10s %22s %12s %24s %11s %24s %11s\n", "nuclide", "E/keV", "net area/counts",
              "photons", "efficiency", "resid/sigma", "leave-one-out", "LOO/sigma");
  for (const Row& r : rows) {
    if (r.point < 0) continue;
    const analysis::EfficiencyPoint& p = points[static_cast<std::size_t>(r.point)];
    const double u =
        std::sqrt(cov(static_cast<std::size_t>(r.point), static_cast<std::size_t>(r.point)));
    char area[40], eff[40], loo[40] = "-", resid[16] = "-", loos[16] = "-";
    std::snprintf(area, sizeof area, "%s",
                  specmeasure::value_text(r.peak->area, r.peak->area_unc).c_str());
    std::snprintf(eff, sizeof eff, "%.5e +- %.2f%%", p.efficiency, 100.0 * u);
    // fit.points is read only when the fit succeeded; otherwise the columns keep their "-".
    if (fit.ok) {
      const analysis::PointResult& pr = fit.points[static_cast<std::size_t>(r.point)];
      std::snprintf(resid, sizeof resid, "%.2f", pr.residual_sigma);
      if (pr.loo) {
        std::snprintf(loo, sizeof loo, "%.5e +- %.2f%%", pr.loo_efficiency,
                      100.0 * pr.loo_unc / pr.loo_efficiency);
        std::snprintf(loos, sizeof loos, "%.2f", pr.loo_sigma);
        // A line far from the curve fitted without it is warned about but stays in the fit.
        if (std::fabs(pr.loo_sigma) > 3.0) {
          char w[160];
          std::snprintf(
              w, sizeof w,
              "%s %.3f keV lies more than 3 standard deviations from the curve fitted without it",
              r.line.nuclide.c_str(), r.line.energy_keV);
          warnings.push_back(w);
        }
      }
    }
    std::printf("%-9s %10.3f %22s %12.5g %24s %11s %24s %11s\n", r.line.nuclide.c_str(),
                r.line.energy_keV, area, r.expected, eff, resid, loo, loos);
  }
  std::size_t unusable = 0;
  for (const Row& r : rows) unusable += r.point < 0;
  if (unusable) {
    std::printf("\nLines not usable (%zu):\n", unusable);
    for (const Row& r : rows)
      if (r.point < 0)
        std::printf("%-9s %10.3f keV: %s\n", r.line.nuclide.c_str(), r.line.energy_keV,
                    r.reason.c_str());
  }
  // The notes are made and printed before the fit's result is checked, so they appear even when no
  // curve is fitted.
  const std::vector<std::string> notes = xray_notes(rows, lib, found, copt.match_keV);
  if (!notes.empty()) {
    std::printf("\nNotes:\n");
    for (const std::string& n : notes) std::printf("%s\n", n.c_str());
  }
  // The failure comes after the tables, so the user still sees which lines were used and why
  // others were not.
  if (!fit.ok) {
    store::setcc(2);
    return fail("no efficiency curve: " + fit.error);
  }
  const analysis::EfficiencyCurve& c = fit.curve;
  std::printf("\nCurve: %s, order %d", analysis::efficiency_curve_formula(c).c_str(), c.order);
  std::printf(fopt.order ? " (as asked)\n"
                         : " (lowest order whose chi-squared test passes, P >= 0.05)\n");
  std::printf("%-6s %12s %5s %10s\n", "order", "chi2", "dof", "P");
  for (const analysis::OrderTrial& t : fit.trials)
    std::printf("%-6d %12.4f %5d %10.4g\n", t.order, t.chi2, t.dof, t.p);
  std::printf("\nCoefficients:\n");
  const std::size_t np = c.coefficients.size();
  for (std::size_t i = 0; i < np; ++i) {
    // With a knee, the coefficients past the order belong to the second branch and are printed as
    // b. With order 3, index 4 prints as b1.
    const bool low = c.knee_keV > 0 && i > static_cast<std::size_t>(c.order);
    std::printf("  %c%zu = %15.8e +- %.3e\n", low ? 'b' : 'a',
                low ? i - static_cast<std::size_t>(c.order) : i, c.coefficients[i],
                std::sqrt(c.covariance(i, i)));
  }
  std::printf("Covariance:\n");
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j < np; ++j) std::printf(" %14.6e", c.covariance(i, j));
    std::printf("\n");
  }
  // With no degrees of freedom the ratio is printed as 0 instead of dividing by zero.
  std::printf("chi2/dof = %.4f / %d = %.4f, P = %.4g\n", c.chi2, c.dof,
              c.dof ? c.chi2 / c.dof : 0.0, fit.p_value);
  std::printf("Valid from %.3f to %.3f keV (the lines used)\n", c.energy_min_keV, c.energy_max_keV);
  for (const std::string& n : fit.notes) warnings.push_back(n);

  // A copy of the curve with where it came from: the spectrum, certificate, library and creation
  // time. The same JSON is stored and written in the --json file.
  analysis::EfficiencyCurve rec = c;
  rec.spectrum = name;
  rec.certificate = certificate;
  rec.library = lib.version();
  // The time is floored to whole seconds before it is formatted.
  rec.created = analysis::format_time_utc(std::floor(static_cast<double>(std::time(nullptr))));
  const std::string curve_json = analysis::efficiency_curve_to_json(rec);
  // The curve is saved before the JSON file is written, so saved_as is written only after a
  // successful save.
  if (!save.empty()) {
    store::EfficiencyCurve sc{save, curve_json};
    const int32_t st = store::write_efficiency_curve(sc, replace);
    // kExists comes back when the name is taken and --replace was not given.
    if (st == store::kExists) {
      store::setcc(2);
      return fail("a curve '" + save + "' exists in the store; give --replace to replace it");
    }
    if (st != 0) {
      store::setcc(2);
      return fail("cannot save the curve '" + save + "': " + store_error());
    }
    std::printf("Saved as efficiency curve '%s'\n", save.c_str());
  }
  if (!json.empty()) {
    std::string j =
        "{\n  \"command\": \"speccal efficiency\",\n  \"spectrum\": " + json_string(name) +
        ",\n  \"certificate\": " + json_string(certificate) +
        ",\n  \"nuclide_library\": " + json_string(lib.version()) +
        ",\n  \"acquisition\": {\"start\": " + json_string(analysis::format_time_utc(m.start)) +
        ", \"live_time_s\": " + json_number(m.live_s) +
        ", \"real_time_s\": " + json_number(m.real_s) + "},\n  \"lines\": [";
    bool first = true;
    for (const Row& r : rows) {
      j += first ? "\n    {" : ",\n    {";
      first = false;
      j += "\"nuclide\": " + json_string(r.line.nuclide) +
           ", \"energy_keV\": " + json_number(r.line.energy_keV) +
           ", \"certified_keV\": " + json_number(r.line.certified_keV) +
           ", \"rate_per_s\": " + json_number(r.line.rate) + ", \"reference_time\": " +
           json_string(analysis::format_time_utc(r.line.reference_time)) +
           ", \"photons\": " + json_number(r.expected) +
           ", \"used\": " + (r.point >= 0 ? "true" : "false");
      if (r.point < 0) {
        j += ", \"reason\": " + json_string(r.reason) + "}";
        continue;
      }
      const std::size_t k = static_cast<std::size_t>(r.point);
      const analysis::EfficiencyPoint& p = points[k];
      // Indexing fit.points is sound here because a failed fit returned earlier.
      const analysis::PointResult& pr = fit.points[k];
      j += ", \"area\": " + json_number(r.peak->area) +
           ", \"area_unc\": " + json_number(r.peak->area_unc) +
           ", \"efficiency\": " + json_number(p.efficiency) +
           ", \"efficiency_rel_unc\": " + json_number(std::sqrt(cov(k, k))) +
           ", \"fitted\": " + json_number(pr.fitted) +
           ", \"residual_sigma\": " + json_number(pr.residual_sigma);
      if (pr.loo)
        j += ", \"loo_efficiency\": " + json_number(pr.loo_efficiency) +
             ", \"loo_unc\": " + json_number(pr.loo_unc) +
             ", \"loo_sigma\": " + json_number(pr.loo_sigma);
      j += "}";
    }
    j += "\n  ],\n  \"orders_tried\": [";
    for (std::size_t i = 0; i < fit.trials.size(); ++i)
      j += (i ? ", " : "") + std::string("{\"order\": ") + std::to_string(fit.trials[i].order) +
           ", \"chi2\": " + json_number(fit.trials[i].chi2) +
           ", \"dof\": " + std::to_string(fit.trials[i].dof) +
           ", \"p\": " + json_number(fit.trials[i].p) + "}";
    j += "],\n  \"p_value\": " + json_number(fit.p_value) + ",\n  \"curve\": " + curve_json +
         ",\n  \"saved_as\": " + (save.empty() ? std::string("null") : json_string(save)) +
         ",\n  \"notes\": [";
    // Notes and warnings are kept apart in the JSON, as in the text: the notes do not count
    // towards the exit status.
    for (std::size_t i = 0; i < notes.size(); ++i) j += (i ? ", " : "") + json_string(notes[i]);
    j += "],\n  \"warnings\": [";
    for (std::size_t i = 0; i < warnings.size(); ++i)
      j += (i ? ", " : "") + json_string(warnings[i]);
    j += "]\n}\n";
    if (!write_output(json, j, error)) {
      store::setcc(2);
      return fail("cannot write --json " + json + ": " + error);
    }
  }
  // Warnings go to standard error only after all output is written. Their presence alone decides
  // between status 0 and 1, which is also handed to the store.
  for (const std::string& w : warnings)
    std::fprintf(stderr, "speccal efficiency: warning: %s\n", specmeasure::printable(w).c_str());
  const int code = warnings.empty() ? 0 : 1;
  store::setcc(code);
  return code;
}

}  // namespace speccal
