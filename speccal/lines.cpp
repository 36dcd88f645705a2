/*
 * Looks for known gamma-ray energies in a spectrum for the commands that take --energies.
 * read_search_options turns the parsed options into a SearchRequest: the energies, the polynomial
 * that places them in channels, and the window and width. search_lines hands each energy to
 * analysis::find_line, and can search again past a pulser. It also marks lines that landed on one
 * peak. search_report and search_json then render the lines as a text table and as JSON objects,
 * with channel_text and polynomial_text formatting numbers for both. read_search_options must
 * succeed first, since search_lines indexes request.energy_errs and uses request.coef as it leaves
 * them.
 */
#include "speccal/lines.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "analysis/energycal.h"
#include "analysis/widthcal.h"

namespace speccal {

bool read_search_options(const ParsedOptions& opts, const Spectrum& spectrum, SearchRequest& out,
                         std::string& error) {
  // Fills energies and energy_errs together; search_lines relies on their having the same length.
  if (!parse_number_list(opts.values("--energies")[0], out.energies, out.energy_errs, error)) {
    error = "--energies: " + error;
    return false;
  }
  // Far above any line a gamma-ray spectrum holds; beyond it a value is a typing error.
  constexpr double kMaxEnergy = 1e7;  // keV
  for (double e : out.energies)
    if (!(e > 0.0) || e > kMaxEnergy) {
      error = "--energies: " + format("%g", e) + " keV is not an energy above 0 and up to " +
              format("%g", kMaxEnergy) + " keV";
      return false;
    }
  if (opts.has("--approx")) {
    double offset = 0.0, slope = 0.0;
    const auto& v = opts.values("--approx");
    // A slope of 0 would map every channel to one energy, so no line could be placed.
    if (!parse_number(v[0], offset) || !parse_number(v[1], slope) || slope == 0.0) {
      error = "--approx: '" + v[0] + " " + v[1] +
              "' is not an offset (keV) and a slope (keV per channel, not 0)";
      return false;
    }
    out.coef = {offset, slope};
    out.coef_source = "--approx";
  } else {
    // An offset and a non-zero slope are the least the search can place lines with.
    if (spectrum.coef.size() < 2 || spectrum.coef[1] == 0.0) {
      error = "spectrum '" + spectrum.name +
              "' has no energy calibration to look for the lines with; give --approx OFFSET SLOPE";
      return false;
    }
    // Energies are given in keV; a calibration without units is taken to be in keV too
    // (files and 'specstore calibrate' often leave them out).
    std::string units = spectrum.units;
    // Lowercased so that "keV", "KeV" and "KEV" all pass; the cast to unsigned char keeps tolower
    // defined for bytes above 127.
    for (char& ch : units) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!units.empty() && units != "kev") {
      error = "the calibration of spectrum '" + spectrum.name + "' is in '" + spectrum.units +
              "', not keV; give --approx OFFSET SLOPE in keV";
      return false;
    }
    out.coef = spectrum.coef;
    out.coef_source = "the spectrum's calibration";
  }
  if (opts.has("--window")) {
    const auto& v = opts.values("--window");
    double percent = 0.0, kev = 0.0;
    // Neither part may be negative and not both 0. Example: --window 2 1 gives window_fraction
    // 0.02 and window_kev 1, reported as +-(2 % of E + 1 keV).
    if (!parse_number(v[0], percent) || !parse_number(v[1], kev) || percent < 0.0 || kev < 0.0 ||
        percent + kev <= 0.0) {
      error = "--window: '" + v[0] + " " + v[1] +
              "' is not a percentage and keV (not below 0, not both 0)";
      return false;
    }
    out.options.window_fraction = percent / 100.0;
    out.options.window_kev = kev;
  }
  if (opts.has("--fwhm")) {
    const std::string& v = opts.values("--fwhm")[0];
    // The negated test rejects NaN as well as 0 and negative widths.
    if (!parse_number(v, out.options.fwhm) || !(out.options.fwhm > 0.0)) {
      error = "--fwhm: '" + v + "' is not a positive width in channels";
      return false;
    }
  }
  return true;
}

std::vector<SearchedLine> search_lines(const Spectrum& spectrum, const SearchRequest& request,
                                       std::vector<std::string>& warnings, bool pass_over_pulsers) {
  // One entry per requested energy, in request order, including lines not found, so that the
  // report and JSON list every one.
  std::vector<SearchedLine> out;
  for (std::size_t i = 0; i < request.energies.size(); ++i) {
    SearchedLine l;
    l.energy = request.energies[i];
    l.energy_err = request.energy_errs[i];
    l.found = analysis::find_line(spectrum.first_channel, spectrum.counts, request.coef, l.energy,
                                  request.options);
    // A line not found still goes into out; only the warning marks it.
    if (l.found.code != analysis::LineFindCode::kFound)
      warnings.push_back(format("line %.3f keV not used: %s (channels %s to %s)", l.energy,
                                std::string(analysis::line_find_code_text(l.found.code)).c_str(),
                                channel_text(l.found.window_lo, 1).c_str(),
                                channel_text(l.found.window_hi, 1).c_str()));
    out.push_back(l);
  }
  // Pulsers: the width test of the width calibration on the lines found (the energies
  // known, the widths in keV through the calibration's slope).
  std::vector<analysis::WidthPoint> widths;
  // of[k] is the index in out of widths[k], so the fit's exclusions can be traced back to their
  // lines.
  std::vector<std::size_t> of;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const analysis::FoundLine& f = out[i].found;
    // Lines without a positive FWHM and uncertainty would give the width fit no weight and are
    // kept out of it.
    if (f.code != analysis::LineFindCode::kFound || !(f.fwhm > 0.0) || !(f.fwhm_err > 0.0))
      continue;
    const double slope = std::fabs(analysis::energy_slope_at(request.coef, f.centroid));
    widths.push_back({out[i].energy, f.fwhm * slope, f.fwhm_err * slope});
    of.push_back(i);
  }
  const analysis::WidthCal test =
      pass_over_pulsers ? analysis::fit_width_calibration(widths) : analysis::WidthCal{};
  for (std::size_t k = 0; k < test.excluded.size(); ++k) {
    if (test.excluded[k] != analysis::WidthExclusion::kNarrow) continue;
    SearchedLine& l = out[of[k]];
    const analysis::FoundLine pulser = l.found;
    analysis::LineFindOptions again = request.options;
    // Keeps the next search off the pulser: centroid +- (2 FWHM + 1) channels. Example: a centroid
    // of 1000 with FWHM 3 excludes 993 to 1007.
    again.exclude.push_back({pulser.centroid - 2.0 * pulser.fwhm - 1.0,
                             pulser.centroid + 2.0 * pulser.fwhm + 1.0});
    // The pulser's result is replaced by this second search; the pulser test is not run again on
    // it.
    l.found = analysis::find_line(spectrum.first_channel, spectrum.counts, request.coef, l.energy,
                                  again);
    l.note = format("the peak at channel %s (FWHM %.3f channels, %.2f times the width the other "
                    "lines predict) is a pulser, not the line: passed over",
                    channel_text(pulser.centroid, 2).c_str(), pulser.fwhm, test.narrow_ratio[k]);
    if (l.found.code != analysis::LineFindCode::kFound)
      warnings.push_back(format("line %.3f keV not used: %s (channels %s to %s) once the pulser at "
                                "channel %s is passed over",
                                l.energy,
                                std::string(analysis::line_find_code_text(l.found.code)).c_str(),
                                channel_text(l.found.window_lo, 1).c_str(),
                                channel_text(l.found.window_hi, 1).c_str(),
                                channel_text(pulser.centroid, 2).c_str()));
  }
  for (SearchedLine& l : out)
    if (l.found.code == analysis::LineFindCode::kFound && !l.found.neighbours.empty()) {
      std::string at;
      for (double c : l.found.neighbours) at += (at.empty() ? "" : ", ") + channel_text(c, 2);
      l.note += (l.note.empty() ? "" : "; ") +
                format("fitted with %zu neighbouring peak%s at channel%s %s; only the member at "
                       "the line's place is used",
                       l.found.neighbours.size(), l.found.neighbours.size() == 1 ? "" : "s",
                       l.found.neighbours.size() == 1 ? "" : "s", at.c_str());
    }
  // Two found lines whose centroids lie closer than the larger of their FWHMs are taken as one
  // peak. Example: centroids 500.2 and 501.0 with FWHMs 2.5 and 3.0 differ by 0.8 < 3.0. A line
  // close to two others gets a warning for each pair.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      const analysis::FoundLine &a = out[i].found, &b = out[j].found;
      if (a.code != analysis::LineFindCode::kFound || b.code != analysis::LineFindCode::kFound)
        continue;
      if (std::fabs(a.centroid - b.centroid) >= std::max(a.fwhm, b.fwhm)) continue;
      out[i].shared_peak = out[j].shared_peak = true;
      warnings.push_back(
          format("lines %.3f and %.3f keV were both found at channel %s; neither is used "
                 "(a narrower --window or a better --approx separates them)",
                 out[i].energy, out[j].energy, channel_text(a.centroid, 1).c_str()));
    }
  return out;
}

// NaN fails the comparison and takes the exponent form.
std::string channel_text(double v, int decimals) {
  // Fixed notation for any channel a spectrum can have; far-off values (from a wild
  // --approx) in exponent form, so that a table row stays a row.
  return std::fabs(v) < 1e9 ? format("%.*f", decimals, v) : format("%.3e", v);
}

// The sign is written apart from the absolute value so that no "+ -" appears. Example: {10, 0.5,
// -1e-6} gives "10 + 0.5 ch - 1e-06 ch^2".
std::string polynomial_text(std::span<const double> coef) {
  std::string s;
  for (std::size_t k = 0; k < coef.size(); ++k) {
    if (k == 0) s += format("%.9g", coef[k]);
    else s += format(" %s %.9g ch", coef[k] < 0 ? "-" : "+", std::fabs(coef[k]));
    if (k > 1) s += format("^%zu", k);
  }
  return s;
}

std::string search_report(const Spectrum& spectrum, const SearchRequest& request,
                          std::span<const SearchedLine> lines) {
  // The window is shown as the fraction and keV in force, from --window or the defaults in
  // request.options.
  std::string s = format(
      "Lines looked for in %s within +-(%g %% of E + %g keV), placed by %s: E = %s keV\n",
      spectrum.name.c_str(), request.options.window_fraction * 100.0, request.options.window_kev,
      request.coef_source.c_str(), polynomial_text(request.coef).c_str());
  s +=
      "  energy keV    window ch          centroid ch             FWHM ch             area counts       chi2/dof  result\n";
  for (const SearchedLine& l : lines) {
    const analysis::FoundLine& f = l.found;
    s += format("  %10.3f  %7s..%-7s", l.energy, channel_text(f.window_lo, 1).c_str(),
                channel_text(f.window_hi, 1).c_str());
    // Only a line that was found has values worth printing: the fit of a window without a
    // significant peak gives numbers (an area of 3 counts +- 20000) that mean nothing.
    const bool found = f.code == analysis::LineFindCode::kFound;
    if (found)
      s += format("  %10.4f +- %-7.4f  %7.3f +- %-7.3f  %10.0f +- %-7.0f  %7.2f", f.centroid,
                  f.centroid_err, f.fwhm, f.fwhm_err, f.area, f.area_err, f.chisq_per_dof);
    else s += format("  %-21s  %-18s  %-21s  %7s", "-", "-", "-", "-");
    // A shared peak is reported first, even though find_line found the line; otherwise the code's
    // text, prefixed "not found: " when the line was not found.
    s += "  " +
         (l.shared_peak ? std::string("found, but at the same peak as another line")
          : found       ? std::string(analysis::line_find_code_text(f.code))
                        : "not found: " + std::string(analysis::line_find_code_text(f.code))) +
         "\n";
  }
  // Notes come after the table so that the table's rows keep their widths.
  for (const SearchedLine& l : lines)
    if (!l.note.empty()) s += format("  Note on %.3f keV: %s\n", l.energy, l.note.c_str());
  return s;
}

std::string search_json(const SearchedLine& l) {
  const analysis::FoundLine& f = l.found;
  using analysis::LineFindCode;
  // What the search reached: a line off the spectrum has no maximum or region, and a line
  // whose fit did not converge has no fitted values (null, not 0).
  const bool placed = f.code != LineFindCode::kOutsideSpectrum && f.code != LineFindCode::kBadInput;
  // Only these three codes leave a Gaussian fit behind; every other code writes null for the
  // fitted values.
  const bool fitted = f.code == LineFindCode::kFound || f.code == LineFindCode::kCentroidOutside ||
                      f.code == LineFindCode::kNotSignificant;
  const auto value = [&](bool known, double v) {
    return known ? json_number(v) : std::string("null");
  };
  return "{\"energy\": " + json_number(l.energy) +
         ", \"energy_uncertainty\": " + json_number(l.energy_err) +
         ", \"result\": " + json_string(analysis::line_find_code_text(f.code)) +
         ", \"found\": " + (f.code == LineFindCode::kFound ? "true" : "false") +
         ", \"used\": " + (l.used() ? "true" : "false") +
         ", \"shared_peak\": " + (l.shared_peak ? "true" : "false") +
         ", \"window_channels\": " + json_numbers(std::vector<double>{f.window_lo, f.window_hi}) +
         ", \"window_half_width_kev\": " + json_number(f.window_half_kev) +
         ", \"maximum_channel\": " + value(placed, f.maximum) +
         ", \"fwhm_start_channels\": " + value(placed, f.fwhm_start) + ", \"region_channels\": " +
         (placed ? "[" + std::to_string(f.region_lo) + ", " + std::to_string(f.region_hi) + "]"
                 : "null") +
         ", \"fit_code\": " + (placed ? std::to_string(static_cast<int>(f.fit_code)) : "null") +
         ", \"centroid\": " + value(fitted, f.centroid) +
         ", \"centroid_uncertainty\": " + value(fitted, f.centroid_err) +
         ", \"fwhm_channels\": " + value(fitted, f.fwhm) +
         ", \"fwhm_uncertainty_channels\": " + value(fitted, f.fwhm_err) +
         ", \"area\": " + value(fitted, f.area) +
         ", \"area_uncertainty\": " + value(fitted, f.area_err) +
         ", \"chisq_per_dof\": " + value(fitted, f.chisq_per_dof) +
         ", \"neighbour_channels\": " + json_numbers(f.neighbours) +
         ", \"note\": " + json_string(l.note) + "}";
}

}  // namespace speccal
