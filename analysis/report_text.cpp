// The readable table of one spectrum.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "analysis/report.h"
#include "analysis/report_format.h"

namespace analysis::report {

namespace {

// Forwards to append_format, so every line of text_report is appended to the one output string.
template <typename... Args>
void add(std::string& out, const char* fmt, Args... args) {
  append_format(out, fmt, args...);
}

// "value +/- unc" with the uncertainty to two significant digits and the value to the
// same decimal place; "-" when unknown.
std::string pm(const Value& v) {
  // A NaN value prints as "-", whatever its uncertainty.
  if (std::isnan(v.value)) return "-";
  char buf[96];
  // A zero, negative, NaN or infinite uncertainty prints the value alone with six significant
  // digits.
  if (!(v.unc > 0.0) || !std::isfinite(v.unc)) {
    std::snprintf(buf, sizeof buf, "%.6g", v.value);
    return buf;
  }
  // The uncertainty gets two significant digits: unc 0.034 gives log10 -1.47, floor -2, so 3
  // decimals ("1.234 +/- 0.034"). unc 250 gives 1 - 2 = -1, clamped to 0 ("1234 +/- 250").
  int decimals = 1 - static_cast<int>(std::floor(std::log10(v.unc)));
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  std::snprintf(buf, sizeof buf, "%.*f +/- %.*f", decimals, v.value, decimals, v.unc);
  return buf;
}

std::string assignment(const PeakRow& p) {
  // A peak with no labels reads "unidentified"; otherwise its label texts are joined with "; ".
  if (p.labels.empty()) return "unidentified";
  std::string out;
  for (const auto& l : p.labels) {
    if (!out.empty()) out += "; ";
    out += l.text;
  }
  return out;
}

}  // namespace

std::string text_report(const SpectrumReport& s) {
  std::string out;
  add(out, "Spectrum %s%s%s\n", s.name.c_str(), s.title.empty() ? "" : "  ", s.title.c_str());
  // A failed spectrum gets its header and the error line only.
  if (s.failed) {
    add(out, "  failed: %s\n", s.error.c_str());
    return out;
  }
  // The last channel is first + size - 1, so empty counts print a range ending one below the first
  // channel.
  add(out, "  channels %d to %d, %s", s.first_channel,
      s.first_channel + static_cast<int>(s.counts.size()) - 1,
      s.calibrated ? "energy calibrated" : "no energy calibration");
  if (std::isnan(s.live_time_s)) add(out, ", live time not known\n");
  else add(out, ", live time %.6g s\n", s.live_time_s);
  if (!s.width_source.empty()) add(out, "  peak width: %s\n", s.width_source.c_str());
  add(out, "  Peaks (%zu)\n", s.peaks.size());
  // The header's column widths match the row format below, so the columns line up.
  add(out, "  %4s  %-22s %-18s %-22s %-20s %s\n", "#", s.calibrated ? "energy/keV" : "channel",
      s.calibrated ? "fwhm/keV" : "fwhm/ch", "area/counts", "rate/(1/s)", "assignment");
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const PeakRow& p = s.peaks[i];
    // Rows are numbered from 1. The position column holds the energy when calibrated, else the
    // channel, matching the header.
    add(out, "  %4zu  %-22s %-18s %-22s %-20s %s\n", i + 1,
        pm(s.calibrated ? p.energy : p.channel).c_str(), pm(p.fwhm).c_str(), pm(p.area).c_str(),
        pm(p.rate).c_str(), assignment(p).c_str());
  }
  // The lambda counts identified nuclides by adding each bool as 0 or 1.
  add(out, "  Nuclides (%zu identified)\n", [&] {
    std::size_t c = 0;
    for (const auto& n : s.nuclides) c += n.identified;
    return c;
  }());
  // Branches are tried in order. Nuclides that are not identified, have no detection limit and
  // whose reason does not mention "cannot be determined" print nothing.
  for (const auto& n : s.nuclides) {
    if (n.identified && n.single_line) {
      // A unit of "1" prints as an empty string after the value.
      add(out, "    %-9s %-14s %s = %s %s  (key line %.1f keV, its only line)\n", n.name.c_str(),
          n.series.empty() ? "-" : n.series.c_str(), n.quantity.c_str(), pm(n.value).c_str(),
          n.unit == "1" ? "" : n.unit.c_str(), n.key_energy_keV);
    } else if (n.identified && n.lines_required == 0) {
      // A series member accepted beside its partners, no other line of its own expected.
      add(out,
          "    %-9s %-14s %s = %s %s  (key line %.1f keV, no other line expected above the "
          "detection limit)\n",
          n.name.c_str(), n.series.empty() ? "-" : n.series.c_str(), n.quantity.c_str(),
          pm(n.value).c_str(), n.unit == "1" ? "" : n.unit.c_str(), n.key_energy_keV);
    } else if (n.identified) {
      add(out, "    %-9s %-14s %s = %s %s  (key line %.1f keV, lines found %d of %d expected)\n",
          n.name.c_str(), n.series.empty() ? "-" : n.series.c_str(), n.quantity.c_str(),
          pm(n.value).c_str(), n.unit == "1" ? "" : n.unit.c_str(), n.key_energy_keV, n.lines_found,
          n.lines_required);
    } else if (!std::isnan(n.detection_limit)) {
      // Here a unit of "1" reads "decays" instead.
      add(out, "    %-9s %-14s not identified: %s; detection limit %.3g %s\n", n.name.c_str(),
          n.series.empty() ? "-" : n.series.c_str(), n.reason.c_str(), n.detection_limit,
          n.unit == "1" ? "decays" : n.unit.c_str());
    } else if (!n.reason.empty() && n.reason.find("cannot be determined") != std::string::npos) {
      // No line of it gives a limit (each sits under another peak): the reason says so.
      add(out, "    %-9s %-14s not identified: %s\n", n.name.c_str(),
          n.series.empty() ? "-" : n.series.c_str(), n.reason.c_str());
    }
  }
  // The joint-fit line needs both a joint fit and a positive number of degrees of freedom.
  if (s.joint_fitted && s.joint_dof > 0)
    add(out, "  joint fit of the nuclides: chi2/dof %.3g for %d dof\n", s.joint_chisq_per_dof,
        s.joint_dof);
  for (const auto& w : s.warnings) add(out, "  warning: %s\n", w.c_str());
  return out;
}

}  // namespace analysis::report
