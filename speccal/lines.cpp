#include "speccal/lines.h"

#include <cmath>

namespace speccal {

bool read_search_options(const ParsedOptions& opts, const Spectrum& spectrum, SearchRequest& out,
                         std::string& error) {
  if (!parse_number_list(opts.values("--energies")[0], out.energies, out.energy_errs, error)) {
    error = "--energies: " + error;
    return false;
  }
  for (double e : out.energies)
    if (!(e > 0.0)) {
      error = "--energies: " + format("%g", e) + " keV is not a positive energy";
      return false;
    }
  if (opts.has("--approx")) {
    double offset = 0.0, slope = 0.0;
    const auto& v = opts.values("--approx");
    if (!parse_number(v[0], offset) || !parse_number(v[1], slope) || slope == 0.0) {
      error = "--approx: '" + v[0] + " " + v[1] + "' is not an offset (keV) and a slope (keV per channel, not 0)";
      return false;
    }
    out.coef = {offset, slope};
    out.coef_source = "--approx";
  } else {
    if (spectrum.coef.size() < 2 || spectrum.coef[1] == 0.0) {
      error = "spectrum '" + spectrum.name +
              "' has no energy calibration to look for the lines with; give --approx OFFSET SLOPE";
      return false;
    }
    out.coef = spectrum.coef;
    out.coef_source = "the spectrum's calibration";
  }
  if (opts.has("--window")) {
    const auto& v = opts.values("--window");
    double percent = 0.0, kev = 0.0;
    if (!parse_number(v[0], percent) || !parse_number(v[1], kev) || percent < 0.0 || kev < 0.0 ||
        percent + kev <= 0.0) {
      error = "--window: '" + v[0] + " " + v[1] + "' is not a percentage and keV (not below 0, not both 0)";
      return false;
    }
    out.options.window_fraction = percent / 100.0;
    out.options.window_kev = kev;
  }
  if (opts.has("--fwhm")) {
    const std::string& v = opts.values("--fwhm")[0];
    if (!parse_number(v, out.options.fwhm) || !(out.options.fwhm > 0.0)) {
      error = "--fwhm: '" + v + "' is not a positive width in channels";
      return false;
    }
  }
  return true;
}

std::vector<SearchedLine> search_lines(const Spectrum& spectrum, const SearchRequest& request,
                                       std::vector<std::string>& warnings) {
  std::vector<SearchedLine> out;
  for (std::size_t i = 0; i < request.energies.size(); ++i) {
    SearchedLine l;
    l.energy = request.energies[i];
    l.energy_err = request.energy_errs[i];
    l.found = analysis::find_line(spectrum.first_channel, spectrum.counts, request.coef, l.energy,
                                  request.options);
    if (l.found.code != analysis::LineFindCode::kFound)
      warnings.push_back(format("line %.3f keV not used: %s (channels %.1f to %.1f)", l.energy,
                                std::string(analysis::line_find_code_text(l.found.code)).c_str(),
                                l.found.window_lo, l.found.window_hi));
    out.push_back(l);
  }
  return out;
}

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
  std::string s = format("Lines looked for in %s within +-(%g %% of E + %g keV), placed by %s: E = %s keV\n",
                         spectrum.name.c_str(), request.options.window_fraction * 100.0,
                         request.options.window_kev, request.coef_source.c_str(),
                         polynomial_text(request.coef).c_str());
  s += "  energy keV    window ch          centroid ch             FWHM ch             area counts       chi2/dof  result\n";
  for (const SearchedLine& l : lines) {
    const analysis::FoundLine& f = l.found;
    s += format("  %10.3f  %7.1f..%-7.1f", l.energy, f.window_lo, f.window_hi);
    const bool fitted = f.code == analysis::LineFindCode::kFound ||
                        f.code == analysis::LineFindCode::kCentroidOutside ||
                        f.code == analysis::LineFindCode::kNotSignificant;
    if (fitted)
      s += format("  %10.4f +- %-7.4f  %7.3f +- %-7.3f  %10.0f +- %-7.0f  %7.2f", f.centroid,
                  f.centroid_err, f.fwhm, f.fwhm_err, f.area, f.area_err, f.chisq_per_dof);
    else
      s += format("  %-21s  %-18s  %-21s  %7s", "-", "-", "-", "-");
    s += "  " + std::string(analysis::line_find_code_text(f.code)) + "\n";
  }
  return s;
}

std::string search_json(const SearchedLine& l) {
  const analysis::FoundLine& f = l.found;
  return "{\"energy\": " + json_number(l.energy) + ", \"energy_uncertainty\": " + json_number(l.energy_err) +
         ", \"result\": " + json_string(analysis::line_find_code_text(f.code)) +
         ", \"found\": " + (f.code == analysis::LineFindCode::kFound ? "true" : "false") +
         ", \"window_channels\": " + json_numbers(std::vector<double>{f.window_lo, f.window_hi}) +
         ", \"window_half_width_kev\": " + json_number(f.window_half_kev) +
         ", \"maximum_channel\": " + std::to_string(f.maximum) +
         ", \"fwhm_start_channels\": " + json_number(f.fwhm_start) +
         ", \"region_channels\": [" + std::to_string(f.region_lo) + ", " + std::to_string(f.region_hi) + "]" +
         ", \"fit_code\": " + std::to_string(static_cast<int>(f.fit_code)) +
         ", \"centroid\": " + json_number(f.centroid) + ", \"centroid_uncertainty\": " + json_number(f.centroid_err) +
         ", \"fwhm_channels\": " + json_number(f.fwhm) + ", \"fwhm_uncertainty_channels\": " + json_number(f.fwhm_err) +
         ", \"area\": " + json_number(f.area) + ", \"area_uncertainty\": " + json_number(f.area_err) +
         ", \"chisq_per_dof\": " + json_number(f.chisq_per_dof) + "}";
}

}  // namespace speccal
