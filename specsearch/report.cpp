/*
 * Turns a loaded spectrum, the parsed options and the search result into the three outputs. Report
 * bundles pointers to the three inputs plus the collected warnings, and each of human_report,
 * json_record and csv_table reads only through it, so all three pointers must be set. Numbers in
 * the human report are rounded to their uncertainty by with_uncertainty. The JSON and CSV outputs
 * use exact, the shortest text that reads back to the same double. Peaks and regions are numbered
 * from 1 in every output, while Region::members and Peak::region are zero-based.
 */
#include "specsearch/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "spectools/version.h"

namespace specsearch {
namespace {

using analysis::search::Peak;
using analysis::search::Region;
using analysis::search::WidthSource;

// Decimal places shown for a value without a usable uncertainty.
constexpr int kDefaultDecimals = 2;
// Most decimal places shown.
constexpr int kMaxDecimals = 6;

int decimals_for(double uncertainty) {
  if (!(uncertainty > 0.0) || !std::isfinite(uncertainty)) return kDefaultDecimals;
  const int d = 1 - static_cast<int>(std::floor(std::log10(uncertainty)));
  return std::clamp(d, 0, kMaxDecimals);
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// Shortest text that reads back to the same double.
std::string exact(double v) {
  // NaN and infinities give an empty text, which leaves an empty field in the CSV table.
  if (!std::isfinite(v)) return "";
  char b[32];
  // 32 bytes hold the shortest round-trip text of any double, so to_chars cannot run out of room
  // here.
  auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  return std::string(b, end);
}

// Comma-joined flag words in a fixed order, for example "multiplet,511keV". The text is empty when
// no flag is set.
std::string flags_text(const Peak& p) {
  std::string f;
  auto add = [&](const char* w) {
    if (!f.empty()) f += ",";
    f += w;
  };
  if (p.multiplet) add("multiplet");
  if (p.too_narrow) add("too-narrow");
  if (p.annihilation) add("511keV");
  if (p.hidden) add("hidden");
  return f;
}

const char* source_name(WidthSource s) {
  switch (s) {
    case WidthSource::kChannels: return "given-channels";
    case WidthSource::kKeV: return "given-keV";
    case WidthSource::kCalibration: return "width-calibration";
    case WidthSource::kEstimate: return "estimate";
  }
  return "";
}

std::string calibration_text(const analysis::search::Calibration& cal) {
  auto g = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.8g", v);
    return std::string(b);
  };
  // Terms in ch^2 are printed when c2 or c3 is non-zero, so a cubic also shows its zero quadratic
  // term. Example: {1.2, 0.5, 0, 0} prints "E = 1.2 + 0.5 ch (keV)".
  std::string t = "E = " + g(cal.c[0]) + " + " + g(cal.c[1]) + " ch";
  if (cal.c[2] != 0.0 || cal.c[3] != 0.0) t += " + " + g(cal.c[2]) + " ch^2";
  if (cal.c[3] != 0.0) t += " + " + g(cal.c[3]) + " ch^3";
  return t + " (keV)";
}

nlohmann::json quantity(double v, double u, const char* unit) {
  return {{"value", v}, {"uncertainty", u}, {"unit", unit}};
}

}  // namespace

std::string with_uncertainty(double value, double uncertainty) {
  const int d = decimals_for(uncertainty);
  return fixed(value, d) + " +/- " + fixed(uncertainty, d);
}

// Example: 2 members, peak region 100..140, background [80, 95] and [145, 160] give "-peaks 2
// -limit 100 140 80 95 145 160".
std::string markers(const Region& region) {
  std::string m = "-peaks " + std::to_string(region.members.size()) + " -limit " +
                  std::to_string(region.peak_lo) + " " + std::to_string(region.peak_hi);
  for (const auto& b : region.background)
    m += " " + std::to_string(b[0]) + " " + std::to_string(b[1]);
  return m;
}

std::string human_report(const Report& rep) {
  const Spectrum& s = *rep.spectrum;
  const auto& r = *rep.result;
  std::string out;
  char line[512];
  out += "Peak search of spectrum " + s.name;
  if (!s.title.empty()) out += " (" + s.title + ")";
  out += ", channels " + std::to_string(r.lo) + " to " + std::to_string(r.hi) + "\n";
  out += "Width: " + r.width.text + "\n";
  out += "Energy: " +
         (s.calibration.present ? calibration_text(s.calibration)
                                : std::string("no energy calibration; energies not given")) +
         "\n";
  // The threshold is printed with exact, so it shows as given (4.3, not 4.30), and "peak"/"region"
  // take a plural "s" for any count but 1.
  std::snprintf(line, sizeof line, "Significance threshold %s; %zu peak%s in %zu region%s",
                exact(rep.options->significance).c_str(), r.peaks.size(),
                r.peaks.size() == 1 ? "" : "s", r.regions.size(), r.regions.size() == 1 ? "" : "s");
  out += line;
  // The dropped/added counts only mean something after confirm, so they are printed only with
  // --fit.
  if (rep.options->fit)
    out += "; fitted: " + std::to_string(r.dropped) + " dropped as not significant, " +
           std::to_string(r.added) +
           (r.added == 1 ? " hidden member added" : " hidden members added");
  out += "\n";
  if (r.peaks.empty()) {
    out += "No peak reaches the threshold.\n";
  } else {
    std::snprintf(line, sizeof line, "\n%4s  %-22s  %-24s  %-26s  %-20s  %7s  %s\n", "peak",
                  "channel", "energy keV", "FWHM ch (expected)", "net area", "signif", "flags");
    out += line;
    for (size_t i = 0; i < r.peaks.size(); ++i) {
      const Peak& p = r.peaks[i];
      // Uncalibrated peaks show "-" in the energy column.
      const std::string energy = p.has_energy ? with_uncertainty(p.energy, p.energy_unc) : "-";
      // A width the fit held at the expected one has no uncertainty of its own.
      const std::string width = (p.fwhm_fixed ? fixed(p.fwhm, kDefaultDecimals) + " fixed"
                                              : with_uncertainty(p.fwhm, p.fwhm_unc)) +
                                " (" + fixed(p.fwhm_expected, 2) + ")";
      std::snprintf(line, sizeof line, "%4zu  %-22s  %-24s  %-26s  %-20s  %7.1f  %s\n", i + 1,
                    with_uncertainty(p.channel, p.channel_unc).c_str(), energy.c_str(),
                    width.c_str(), with_uncertainty(p.area, p.area_unc).c_str(), p.significance,
                    flags_text(p).c_str());
      // Empty flags leave padding blanks before the newline. This loop deletes the characters just
      // before the final '\n' while they are blanks.
      std::string l = line;
      while (l.size() > 1 && l[l.size() - 2] == ' ')
        l.erase(l.size() - 2, 1);  // no trailing blanks
      out += l;
    }
    out += "\nReady regions (specfit markers: peak region, then background regions):\n";
    for (size_t k = 0; k < r.regions.size(); ++k) {
      const Region& g = r.regions[k];
      std::string members;
      // Member indices are zero-based, so m + 1 matches the peak numbers of the table above.
      for (int m : g.members) members += (members.empty() ? "" : ",") + std::to_string(m + 1);
      std::snprintf(line, sizeof line, "%6zu  peaks %-10s %s", k + 1, members.c_str(),
                    markers(g).c_str());
      out += line;
      if (g.fitted) {
        // A converged fit shows only chi2/dof. Any other code appends ", " and the code's text.
        std::snprintf(line, sizeof line, "   fit: chi2/dof %.3g%s%s", g.chisq_per_dof,
                      g.fit_code == analysis::FitCode::kConverged ? "" : ", ",
                      g.fit_code == analysis::FitCode::kConverged
                          ? ""
                          : std::string(analysis::fit_code_text(g.fit_code)).c_str());
        out += line;
      }
      out += "\n";
    }
  }
  // Warnings come last, after the regions, in the order run collected them.
  for (const std::string& w : rep.warnings) out += "warning: " + w + "\n";
  return out;
}

std::string json_record(const Report& rep) {
  const Spectrum& s = *rep.spectrum;
  const auto& r = *rep.result;
  const Options& o = *rep.options;
  // ordered_json keeps keys in insertion order, so the record's top-level layout is fixed by the
  // order of the assignments below.
  nlohmann::ordered_json j;
  j["format"] = "specsearch-record";
  j["format_version"] = 1;
  j["program"] = {{"name", "specsearch"}, {"version", spectools::version()}};
  j["spectrum"] = {{"name", s.name},
                   {"title", s.title},
                   {"first_channel", s.first},
                   {"channels", s.counts.size()}};
  j["range"] = {{"low", r.lo}, {"high", r.hi}, {"unit", "channel"}};
  nlohmann::ordered_json settings;
  settings["significance"] = o.significance;
  settings["fit"] = o.fit;
  // A null fwhm means no --fwhm was given; expected_width then tells where the width came from.
  if (o.fwhm) settings["fwhm"] = {{"value", *o.fwhm}, {"unit", o.fwhm_kev ? "keV" : "channel"}};
  else settings["fwhm"] = nullptr;
  j["settings"] = settings;
  nlohmann::ordered_json w;
  w["source"] = source_name(r.width.source);
  w["text"] = r.width.text;
  // The FWHM^2 = a + b ch coefficients and the peaks used exist only for an estimated width, so
  // other sources omit both keys.
  if (r.width.source == WidthSource::kEstimate) {
    w["fwhm_squared"] = {
        {"a", r.width.a}, {"b", r.width.b}, {"unit", "FWHM^2 = a + b ch, channels"}};
    w["from_peaks"] = r.width.from_peaks;
  }
  j["expected_width"] = w;
  if (s.calibration.present) {
    // Unpacks the row-major 16-element covariance into four rows of four, element (i, k) at 4*i +
    // k.
    nlohmann::ordered_json cov = nlohmann::ordered_json::array();
    for (int i = 0; i < 4; ++i) {
      nlohmann::ordered_json row = nlohmann::ordered_json::array();
      for (int k = 0; k < 4; ++k)
        row.push_back(s.calibration.covariance[static_cast<size_t>(4 * i + k)]);
      cov.push_back(row);
    }
    j["energy_calibration"] = {{"coefficients", s.calibration.c},
                               {"covariance", cov},
                               {"unit", "E = c0 + c1 ch + c2 ch^2 + c3 ch^3, keV"}};
  } else {
    j["energy_calibration"] = nullptr;
  }
  nlohmann::ordered_json peaks = nlohmann::ordered_json::array();
  for (size_t i = 0; i < r.peaks.size(); ++i) {
    const Peak& p = r.peaks[i];
    nlohmann::ordered_json q;
    q["number"] = i + 1;
    q["channel"] = quantity(p.channel, p.channel_unc, "channel");
    // Uncalibrated peaks get null energy rather than zeros.
    q["energy"] = p.has_energy ? nlohmann::ordered_json(quantity(p.energy, p.energy_unc, "keV"))
                               : nlohmann::ordered_json(nullptr);
    // A width held fixed by the fit has no uncertainty of its own, so its uncertainty is null and
    // "fixed" is true.
    if (p.fwhm_fixed)
      q["fwhm"] = {
          {"value", p.fwhm}, {"uncertainty", nullptr}, {"unit", "channel"}, {"fixed", true}};
    else q["fwhm"] = quantity(p.fwhm, p.fwhm_unc, "channel");
    q["fwhm_expected"] = {{"value", p.fwhm_expected}, {"unit", "channel"}};
    q["net_area"] = quantity(p.area, p.area_unc, "counts");
    q["continuum"] = {{"value", p.continuum}, {"unit", "counts"}};
    q["significance"] = p.significance;
    q["flags"] = {
        {"multiplet", p.multiplet}, {"too_narrow", p.too_narrow}, {"annihilation", p.annihilation}};
    q["fitted"] = p.fitted;
    q["hidden"] = p.hidden;
    // Peak::region is zero-based; +1 matches the region numbers given below.
    q["region"] = p.region + 1;
    peaks.push_back(q);
  }
  j["peaks"] = peaks;
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (size_t k = 0; k < r.regions.size(); ++k) {
    const Region& g = r.regions[k];
    nlohmann::ordered_json q;
    q["number"] = k + 1;
    q["peak_region"] = {g.peak_lo, g.peak_hi};
    nlohmann::ordered_json bg = nlohmann::ordered_json::array();
    for (const auto& b : g.background) bg.push_back({b[0], b[1]});
    q["background_regions"] = bg;
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (int m : g.members) members.push_back(m + 1);
    q["peaks"] = members;
    q["markers"] = markers(g);
    // Regions that were not fitted get fit: null.
    if (g.fitted)
      q["fit"] = {{"code", static_cast<int>(g.fit_code)},
                  {"text", std::string(analysis::fit_code_text(g.fit_code))},
                  {"chisq_per_dof", g.chisq_per_dof}};
    else q["fit"] = nullptr;
    regions.push_back(q);
  }
  j["regions"] = regions;
  // The confirmation counts appear only with --fit, as in the human report.
  if (o.fit) j["confirmation"] = {{"dropped", r.dropped}, {"added", r.added}};
  j["warnings"] = rep.warnings;
  // Two-space indentation and a final newline.
  return j.dump(2) + "\n";
}

std::string csv_table(const Report& rep) {
  const auto& r = *rep.result;
  // One header row, then one row per peak in table order. The bool columns are 1/0. Energy fields
  // are empty when a peak has no energy, and fwhm_unc_ch is empty for a fixed width. Every field
  // is a number or empty, so nothing needs quoting.
  std::string out =
      "peak,channel,channel_unc,energy_keV,energy_unc_keV,fwhm_ch,fwhm_unc_ch,fwhm_expected_ch,net_area,net_area_unc,"
      "continuum,significance,multiplet,too_narrow,annihilation,fitted,region\n";
  for (size_t i = 0; i < r.peaks.size(); ++i) {
    const Peak& p = r.peaks[i];
    auto b = [](bool v) { return v ? "1" : "0"; };
    out += std::to_string(i + 1) + "," + exact(p.channel) + "," + exact(p.channel_unc) + "," +
           (p.has_energy ? exact(p.energy) : "") + "," + (p.has_energy ? exact(p.energy_unc) : "") +
           "," + exact(p.fwhm) + "," + (p.fwhm_fixed ? std::string() : exact(p.fwhm_unc)) + "," +
           exact(p.fwhm_expected) + "," + exact(p.area) + "," + exact(p.area_unc) + "," +
           exact(p.continuum) + "," + exact(p.significance) + "," + b(p.multiplet) + "," +
           b(p.too_narrow) + "," + b(p.annihilation) + "," + b(p.fitted) + "," +
           std::to_string(p.region + 1) + "\n";
  }
  return out;
}

}  // namespace specsearch
