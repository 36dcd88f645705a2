// CSV tables of peaks and nuclides, one row per peak or nuclide, the spectrum's name first.
#include <cmath>

#include "analysis/report.h"

namespace analysis::report {

namespace {

// A field quoted when it holds a comma, a quote or a line end (quotes doubled).
std::string field(const std::string& s) {
  // Text without a comma, quote or line end passes unchanged; otherwise the whole field is quoted
  // and each quote doubled, so say "hi" becomes "say ""hi""".
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Non-finite numbers become an empty field, not the text "null" that json_number writes for them.
std::string num(double v) { return std::isfinite(v) ? json_number(v) : ""; }

}  // namespace

// The eighteen columns must stay in the same order as the fields written by csv_peaks_rows.
std::string csv_peaks_header() {
  return "spectrum,peak,channel,channel_unc,energy_keV,energy_unc_keV,fwhm,fwhm_unc,fwhm_unit,"
         "area_counts,area_unc_counts,rate_per_s,rate_unc_per_s,region,kind,nuclide,"
         "line_energy_keV,assignment\n";
}

std::string csv_peaks_rows(const SpectrumReport& s) {
  std::string o;
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const PeakRow& p = s.peaks[i];
    std::string kinds, nuclides, lines, text;
    // A peak's assignments share one row: kinds, nuclides and line energies are joined by ";" in
    // label order, so the n-th item of each list belongs to the same label; the readable texts are
    // joined by "; ".
    for (std::size_t j = 0; j < p.labels.size(); ++j) {
      const char* sep = j ? ";" : "";
      kinds += sep + std::string(identify::explanation_name(p.labels[j].kind));
      nuclides += sep + p.labels[j].nuclide;
      lines += sep + num(p.labels[j].line_energy_keV);
      text += (j ? "; " : "") + p.labels[j].text;
    }
    // An unidentified peak gets the kind "unidentified" and empty nuclide, line and assignment
    // fields.
    if (p.labels.empty()) {
      kinds = "unidentified";
    }
    // Peaks are numbered from 1 in vector order, as in the HTML tables; without an energy the
    // energy columns stay empty and the FWHM unit reads "channel"; a peak in no region writes -1.
    o += field(s.name) + "," + std::to_string(i + 1) + "," + num(p.channel.value) + "," +
         num(p.channel.unc) + "," + (p.has_energy ? num(p.energy.value) : "") + "," +
         (p.has_energy ? num(p.energy.unc) : "") + "," + num(p.fwhm.value) + "," + num(p.fwhm.unc) +
         "," + (p.has_energy ? "keV" : "channel") + "," + num(p.area.value) + "," +
         num(p.area.unc) + "," + num(p.rate.value) + "," + num(p.rate.unc) + "," +
         std::to_string(p.region) + "," + field(kinds) + "," + field(nuclides) + "," +
         field(lines) + "," + field(text) + "\n";
  }
  return o;
}

// Fifteen columns, in the same order as the fields of csv_nuclides_rows.
std::string csv_nuclides_header() {
  return "spectrum,nuclide,series,identified,quantity,value,uncertainty,unit,"
         "decision_threshold,detection_limit,key_line_keV,lines_required,lines_found,"
         "lines_matched,reason\n";
}

std::string csv_nuclides_rows(const SpectrumReport& s) {
  std::string o;
  for (const NuclideRow& n : s.nuclides) {
    // identified is written as 1 or 0; the text fields go through field(), numbers are written
    // bare, and a NaN limit or key line comes out empty.
    o += field(s.name) + "," + field(n.name) + "," + field(n.series) + "," +
         (n.identified ? "1" : "0") + "," + field(n.quantity) + "," + num(n.value.value) + "," +
         num(n.value.unc) + "," + field(n.unit) + "," + num(n.decision_threshold) + "," +
         num(n.detection_limit) + "," + num(n.key_energy_keV) + "," +
         std::to_string(n.lines_required) + "," + std::to_string(n.lines_found) + "," +
         std::to_string(n.lines_matched) + "," + field(n.reason) + "\n";
  }
  return o;
}

}  // namespace analysis::report
