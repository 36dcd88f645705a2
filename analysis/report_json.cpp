// The JSON record of a run: the settings used and one object per spectrum.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "analysis/report.h"
#include "spectools/utf8.h"

namespace analysis::report {

namespace {

// The whole object is null when the value is unknown; otherwise value, uncertainty and unit, a NaN
// uncertainty being written as null.
std::string quantity(const Value& v, const char* unit) {
  if (std::isnan(v.value)) return "null";
  return "{\"value\": " + json_number(v.value) + ", \"uncertainty\": " + json_number(v.unc) +
         ", \"unit\": " + json_string(unit) + "}";
}

// Like quantity, for values that carry no uncertainty, such as times and line energies.
std::string exact(double v, const char* unit) {
  if (std::isnan(v)) return "null";
  return "{\"value\": " + json_number(v) + ", \"unit\": " + json_string(unit) + "}";
}

// An empty string is written as null, not as "".
std::string opt_string(const std::string& s) { return s.empty() ? "null" : json_string(s); }

// Failure outranks warnings: a failed spectrum is "failed" whatever its warnings.
std::string status_of(const SpectrumReport& s) {
  return s.failed ? "failed" : s.warnings.empty() ? "ok" : "warnings";
}

}  // namespace

std::string json_number(double v) {
  // NaN and both infinities have no JSON form, so they become null.
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return "0";  // no "-0": a sign on zero means nothing in a record
  char buf[32];
  // With no format argument to_chars writes the shortest text that reads back to the same double,
  // 0.1 as "0.1"; 32 bytes hold any such text.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A well-formed UTF-8 sequence as it is; a byte outside one as the code point of the
      // same number (\u00XX), so that the record stays valid JSON and the byte is seen.
      const std::size_t n = spectools::utf8_length_at(text, i);
      if (n > 0) {
        out.append(text, i, n);
        i += n - 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
      continue;
    }
    // Quote and backslash must be escaped in JSON; the three common control characters get their
    // short escapes.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_spectrum(const SpectrumReport& s) {
  // Indented by four spaces to line up inside the "spectra" array that json_record builds from
  // these objects.
  std::string o = "    {\n";
  o += "      \"name\": " + json_string(s.name) + ",\n";
  o += "      \"title\": " + json_string(s.title) + ",\n";
  o += "      \"status\": " + json_string(status_of(s)) + ",\n";
  o += "      \"error\": " + opt_string(s.error) + ",\n";
  o += "      \"channels\": {\"first\": " + std::to_string(s.first_channel) +
       ", \"count\": " + std::to_string(s.counts.size()) + "},\n";
  if (s.calibrated) {
    o += "      \"calibration\": {\"unit\": \"keV\", \"coefficients\": [";
    // Coefficients c0..c3 in ascending powers of the channel.
    for (int i = 0; i < 4; ++i) o += (i ? ", " : "") + json_number(s.calibration[i]);
    o += "]},\n";
  } else {
    o += "      \"calibration\": null,\n";
  }
  o += "      \"live_time\": " + exact(s.live_time_s, "s") + ",\n";
  o += "      \"real_time\": " + exact(s.real_time_s, "s") + ",\n";
  o += "      \"start\": " + opt_string(s.start) + ",\n";
  o += "      \"start_is_local\": " + std::string(s.start_is_local ? "true" : "false") + ",\n";
  // joint_fit is null unless a joint fit ran; its chisq_per_dof can itself be null when dof is 0.
  if (s.joint_fitted)
    o += "      \"joint_fit\": {\"chisq_per_dof\": " + json_number(s.joint_chisq_per_dof) +
         ", \"dof\": " + std::to_string(s.joint_dof) + "},\n";
  else o += "      \"joint_fit\": null,\n";
  o += "      \"width_source\": " + opt_string(s.width_source) + ",\n";
  o += "      \"peaks\": [";
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const PeakRow& p = s.peaks[i];
    // The first element after "[" gets only a newline, each later one a comma and a newline.
    o += i ? ",\n" : "\n";
    // energy is null without one, the FWHM unit follows has_energy, and region -1 is written as it
    // stands.
    o += "        {\"channel\": " + quantity(p.channel, "channel") +
         ", \"energy\": " + (p.has_energy ? quantity(p.energy, "keV") : "null") +
         ", \"fwhm\": " + quantity(p.fwhm, p.has_energy ? "keV" : "channel") +
         ", \"area\": " + quantity(p.area, "counts") + ", \"rate\": " + quantity(p.rate, "1/s") +
         ", \"region\": " + std::to_string(p.region) +
         ", \"identified\": " + (p.labels.empty() ? "false" : "true") + ", \"assignments\": [";
    for (std::size_t j = 0; j < p.labels.size(); ++j) {
      const identify::Label& l = p.labels[j];
      o += j ? ", " : "";
      o += "{\"kind\": " + json_string(identify::explanation_name(l.kind)) +
           ", \"nuclide\": " + opt_string(l.nuclide) +
           ", \"line_energy\": " + exact(l.line_energy_keV, "keV") +
           ", \"text\": " + json_string(l.text) + ", \"parents\": [";
      for (std::size_t k = 0; k < l.parents.size(); ++k)
        o += (k ? ", " : "") + std::to_string(l.parents[k]);
      o += "]";
      // Only nuclide-line assignments carry a share.
      if (l.kind == identify::Explanation::kNuclideLine)
        o += ", \"share\": " + json_number(l.share);
      o += "}";
    }
    o += "]}";
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket goes on its own line.
  o += s.peaks.empty() ? "],\n" : "\n      ],\n";
  o += "      \"regions\": [";
  for (std::size_t i = 0; i < s.regions.size(); ++i) {
    const RegionRow& r = s.regions[i];
    o += i ? ",\n" : "\n";
    o += "        {\"first\": " + std::to_string(r.lo) + ", \"last\": " + std::to_string(r.hi) +
         ", \"fit\": " + json_string(r.fit_code) +
         ", \"chisq_per_dof\": " + json_number(r.chisq_per_dof) + "}";
  }
  o += s.regions.empty() ? "],\n" : "\n      ],\n";
  o += "      \"nuclides\": [";
  // identified gathers the names of identified nuclides in order, labelling the covariance; unit
  // ends as the unit of the last identified nuclide.
  std::vector<std::string> identified;
  std::string unit;
  for (std::size_t i = 0; i < s.nuclides.size(); ++i) {
    const NuclideRow& n = s.nuclides[i];
    if (n.identified) {
      identified.push_back(n.name);
      unit = n.unit;
    }
    o += i ? ",\n" : "\n";
    o += "        {\"name\": " + json_string(n.name) + ", \"series\": " + opt_string(n.series) +
         ", \"identified\": " + (n.identified ? "true" : "false") +
         ", \"reason\": " + opt_string(n.reason) +
         ", \"key_line\": " + exact(n.key_energy_keV, "keV") +
         ", \"lines\": {\"required\": " + std::to_string(n.lines_required) +
         ", \"found\": " + std::to_string(n.lines_found) +
         ", \"matched\": " + std::to_string(n.lines_matched) +
         ", \"single\": " + (n.single_line ? "true" : "false") + "}" +
         ", \"quantity\": " + json_string(n.quantity) +
         ", \"value\": " + quantity(n.value, n.unit.c_str()) +
         ", \"uncertainty_scale\": " + json_number(n.scale) +
         ", \"decision_threshold\": " + exact(n.decision_threshold, n.unit.c_str()) +
         ", \"detection_limit\": " + exact(n.detection_limit, n.unit.c_str()) + "}";
  }
  o += s.nuclides.empty() ? "],\n" : "\n      ],\n";
  // The rows of s.covariance are written as stored; the names listed here give their order, and
  // with no identified nuclide the unit is null.
  o += "      \"covariance\": {\"nuclides\": [";
  for (std::size_t i = 0; i < identified.size(); ++i)
    o += (i ? ", " : "") + json_string(identified[i]);
  // The unit is squared in text, so "Bq" becomes "Bq^2".
  o += "], \"unit\": " + (unit.empty() ? std::string("null") : json_string(unit + "^2")) +
       ", \"matrix\": [";
  for (std::size_t i = 0; i < s.covariance.size(); ++i) {
    o += i ? ", [" : "[";
    for (std::size_t j = 0; j < s.covariance[i].size(); ++j)
      o += (j ? ", " : "") + json_number(s.covariance[i][j]);
    o += "]";
  }
  o += "]},\n";
  o += "      \"warnings\": [";
  for (std::size_t i = 0; i < s.warnings.size(); ++i)
    o += (i ? ", " : "") + json_string(s.warnings[i]);
  // No trailing comma or newline: json_record adds the separators between objects.
  o += "]\n    }";
  return o;
}

std::string json_record(const RunSettings& run, const std::vector<std::string>& spectra) {
  std::string o = "{\n";
  o += "  \"format\": \"specanalyze-record\",\n";
  // The fixed header names the layout and its version for readers of the record.
  o += "  \"format_version\": 1,\n";
  o += "  \"program\": \"specanalyze\",\n";
  o += "  \"version\": " + json_string(run.program_version) + ",\n";
  o += "  \"settings\": {\n";
  o += "    \"engine\": " + json_string(run.engine) + ",\n";
  o += "    \"match_window\": {\"value\": " + json_number(run.k) +
       ", \"unit\": \"standard deviations\"},\n";
  o += "    \"acceptance\": {\"value\": " + json_number(run.significance) +
       ", \"unit\": \"standard deviations\"},\n";
  o += "    \"search_threshold\": {\"value\": " + json_number(run.search_significance) +
       ", \"unit\": \"standard deviations\"},\n";
  // Settings measured in keV are written as value-with-unit objects, the others as bare numbers.
  const identify::Settings& id = run.identify;
  o += "    \"identification\": {\"width_fraction\": " + json_number(id.width_fraction) +
       ", \"required_factor\": " + json_number(id.required_factor) +
       ", \"no_efficiency_margin\": " + json_number(id.no_efficiency_margin) +
       ", \"min_required\": " + exact(id.min_required_keV, "keV") +
       ", \"xray_width\": " + exact(id.xray_width_keV, "keV") +
       ", \"annihilation_width\": " + exact(id.annihilation_width_keV, "keV") +
       ", \"strong_line\": " + json_number(id.strong_line) +
       ", \"calibration_allowance\": " + json_number(id.calibration_allowance) +
       ", \"single_line_significance\": " + json_number(id.single_line_significance) + "},\n";
  o += "    \"efficiency_curve\": " + opt_string(run.efficiency_curve) + ",\n";
  o += "    \"nuclides\": [";
  for (std::size_t i = 0; i < run.nuclides.size(); ++i)
    o += (i ? ", " : "") + json_string(run.nuclides[i]);
  o += "],\n";
  o += "    \"library\": {\"folder\": " + json_string(run.library_dir) +
       ", \"version\": " + json_string(run.library_version) + "}\n";
  o += "  },\n";
  o += "  \"spectra\": [";
  // Spectrum objects are placed in the order given, separated by ",\n"; an empty list gives "[]".
  for (std::size_t i = 0; i < spectra.size(); ++i) o += (i ? ",\n" : "\n") + spectra[i];
  o += spectra.empty() ? "]\n" : "\n  ]\n";
  o += "}\n";
  return o;
}

}  // namespace analysis::report
