// The HTML page: one self-contained file (inline CSS and SVG, no script, nothing fetched)
// with, for each spectrum, the spectrum on a logarithmic scale with the found peaks
// labelled, every fitted region with its model and residuals, and the tables.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "analysis/report.h"
#include "analysis/report_format.h"
#include "spectools/utf8.h"

namespace analysis::report {

namespace {

// Plot geometry in SVG user units.
// kTop leaves a band above the plot for the peak labels, written upwards from it.
constexpr double kWidth = 960, kHeight = 400, kLeft = 60, kRight = 10, kTop = 90, kBottom = 30;
// Each region figure is kRegionWidth wide; its residual band sits 10 units below the kRegionHeight
// plot.
constexpr double kRegionWidth = 300, kRegionHeight = 160, kResidualHeight = 60;

// Passes the arguments on to the variadic append_format, so every call site reads like printf.
template <typename... Args>
void add(std::string& out, const char* fmt, Args... args) {
  append_format(out, fmt, args...);
}

// Escapes the four characters special in HTML text and attribute values; a well-formed UTF-8
// sequence is copied whole, the index then skipping its continuation bytes.
std::string esc(const std::string& s) {
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A byte outside a well-formed UTF-8 sequence as the character of the same number,
      // so that the page stays valid UTF-8 and the byte is seen.
      const std::size_t n = spectools::utf8_length_at(s, i);
      if (n > 0) {
        o.append(s, i, n);
        i += n - 1;
      } else {
        char buf[12];
        // A lone byte 0xFF, for example, becomes "&#xFF;".
        std::snprintf(buf, sizeof buf, "&#x%02X;", static_cast<unsigned char>(c));
        o += buf;
      }
      continue;
    }
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string pm(const Value& v, int decimals) {
  if (std::isnan(v.value)) return "&ndash;";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f &plusmn; %.*f", decimals, v.value, decimals, v.unc);
  return buf;
}

// The whole spectrum, counts + 1 on a log scale, one column of the plot per pixel showing
// the largest count of the channels it covers; peaks marked and labelled.
void spectrum_plot(std::string& o, const SpectrumReport& s) {
  const std::size_t n = s.counts.size();
  const double pw = kWidth - kLeft - kRight, ph = kHeight - kTop - kBottom;
  // top is the largest count plus one and at least 1, so log10(top) is never negative.
  double top = 1.0;
  for (double c : s.counts) top = std::max(top, c + 1.0);
  const double decades = std::max(1.0, std::ceil(std::log10(top)));
  // Count 0 maps to the bottom edge kTop + ph, since log10(1) is 0; negative counts are clamped to
  // 0 first.
  auto ypos = [&](double c) {
    return kTop + ph * (1.0 - std::log10(std::max(c, 0.0) + 1.0) / decades);
  };
  // max with 1 avoids a division by zero for an empty spectrum; subtracting first_channel turns a
  // centroid given as a channel number into an offset along the plot.
  auto xpos = [&](double ch) {
    return kLeft + pw * (ch - s.first_channel) / static_cast<double>(std::max<std::size_t>(n, 1));
  };
  add(o,
      "<svg class=\"spectrum\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" "
      "role=\"img\" aria-label=\"spectrum %s, counts on a log scale\">\n",
      kWidth, kHeight, kWidth, kHeight, esc(s.name).c_str());
  add(o, "<rect class=\"frame\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>\n", kLeft,
      kTop, pw, ph);
  for (int d = 0; d <= static_cast<int>(decades); ++d) {
    const double y = kTop + ph * (1.0 - d / decades);
    add(o,
        "<line class=\"grid\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>"
        "<text class=\"tick\" x=\"%.0f\" y=\"%.1f\">1e%d</text>\n",
        kLeft, kLeft + pw, y, y, kLeft - 4, y + 4, d);
  }
  o += "<polyline class=\"counts\" points=\"";
  // pw is 890 units, so the curve has 890 points, one per unit column.
  const int columns = static_cast<int>(pw);
  for (int c = 0; c < columns && n > 0; ++c) {
    // Column c covers channels [a, b) with a = n*c/columns: for 4096 channels column 0 covers 0..3
    // and column 1 covers 4..8.
    const std::size_t a = n * static_cast<std::size_t>(c) / static_cast<std::size_t>(columns);
    std::size_t b = n * static_cast<std::size_t>(c + 1) / static_cast<std::size_t>(columns);
    // With fewer channels than columns a range can come out empty; widening it to one channel
    // shows channel a instead of a gap.
    if (b <= a) b = a + 1;
    // m starts at 0, so negative counts plot as zero; keeping the largest count of the column lets
    // a narrow peak survive the reduction.
    double m = 0.0;
    for (std::size_t i = a; i < b && i < n; ++i) m = std::max(m, s.counts[i]);
    add(o, "%.1f,%.1f ", kLeft + c + 0.5, ypos(m));
  }
  o += "\"/>\n";
  // Each peak gets a 10-unit tick down from the top of the frame and its number with its first
  // label (or "?") written upwards into the band above kTop; the class picks the red style of
  // html_page's CSS.
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const PeakRow& p = s.peaks[i];
    const double x = xpos(p.channel.value);
    const std::string label = p.labels.empty() ? "?" : p.labels.front().text;
    // The label is cut to its first 18 bytes before escaping.
    add(o,
        "<g class=\"peak%s\"><line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>"
        "<text transform=\"translate(%.1f,%.0f) rotate(-90)\">%zu %s</text></g>\n",
        p.labels.empty() ? " unidentified" : "", x, x, kTop, kTop + 10, x + 3, kTop - 2, i + 1,
        esc(label.substr(0, 18)).c_str());
  }
  const double axis_y = kTop + ph;
  // Nine axis labels at eighths of the channel range; with a calibration each shows the cubic's
  // energy at that channel, evaluated in Horner form and rounded to whole keV.
  for (int t = 0; t <= 8; ++t) {
    const double ch = s.first_channel + static_cast<double>(n) * t / 8.0;
    const double x = xpos(ch);
    if (s.calibrated) {
      const double e = s.calibration[0] +
                       ch * (s.calibration[1] + ch * (s.calibration[2] + ch * s.calibration[3]));
      add(o, "<text class=\"tick\" x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%.0f</text>\n", x,
          axis_y + 16, e);
    } else {
      add(o, "<text class=\"tick\" x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%.0f</text>\n", x,
          axis_y + 16, ch);
    }
  }
  add(o, "<text class=\"axis\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
      kLeft + pw / 2, kHeight - 2, s.calibrated ? "energy / keV" : "channel");
  o += "</svg>\n";
}

// One region: counts (points), model (line), and below it the residuals in standard
// deviations (counts - model) / sqrt(max(model, 1)).
void region_plot(std::string& o, const SpectrumReport& s, std::size_t r) {
  const RegionRow& g = s.regions[r];
  const int m = g.hi - g.lo + 1;
  // A region with no channels, or whose model lacks one value per channel, is left out of the
  // page.
  if (m <= 0 || g.model.size() != static_cast<std::size_t>(m)) return;
  // rmax starts at 3, so the residual band spans at least ±3 standard deviations and small
  // residuals of a good fit are not magnified.
  double lo = 1e300, hi = -1e300, rmax = 3.0;
  for (int i = 0; i < m; ++i) {
    const std::size_t ci = static_cast<std::size_t>(g.lo - s.first_channel + i);
    // Channels beyond the stored counts count as 0 when the scale is found.
    const double c = ci < s.counts.size() ? s.counts[ci] : 0.0;
    lo = std::min({lo, c, g.model[static_cast<std::size_t>(i)]});
    hi = std::max({hi, c, g.model[static_cast<std::size_t>(i)]});
    // A residual of 10 on a model of 25 gives z = 2; models below 1 are taken as 1, so near-empty
    // channels do not inflate z.
    const double z = g.residuals[static_cast<std::size_t>(i)] /
                     std::sqrt(std::max(g.model[static_cast<std::size_t>(i)], 1.0));
    rmax = std::max(rmax, std::fabs(z));
  }
  // The y range covers counts and model, clipped at 0; a flat region gets a range of 1 so y()
  // never divides by zero.
  lo = std::max(0.0, lo);
  if (!(hi > lo)) hi = lo + 1.0;
  // Plot, residual band and two 10-unit gaps: 160 + 60 + 20 = 240 units high.
  const double H = kRegionHeight + kResidualHeight + 20;
  add(o,
      "<figure class=\"region\"><svg class=\"region-plot\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" "
      "height=\"%.0f\" role=\"img\" aria-label=\"region %d to %d\">\n",
      kRegionWidth, H, kRegionWidth, H, g.lo, g.hi);
  // Channel i is drawn at the centre of the i-th of m equal slots, inside a 4-unit margin.
  auto x = [&](double i) { return 4 + (kRegionWidth - 8) * (i + 0.5) / m; };
  auto y = [&](double c) { return 4 + (kRegionHeight - 8) * (1.0 - (c - lo) / (hi - lo)); };
  // r0 = 200 is the zero line in the middle of the residual band (170 to 230); yr puts z = ±rmax
  // 28 units above or below it.
  const double r0 = kRegionHeight + 10 + kResidualHeight / 2;
  auto yr = [&](double z) { return r0 - (kResidualHeight / 2 - 2) * z / rmax; };
  add(o,
      "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\"/>"
      "<rect class=\"frame\" x=\"0\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>\n",
      kRegionWidth, kRegionHeight, kRegionHeight + 10, kRegionWidth, kResidualHeight);
  o += "<g class=\"data\">";
  for (int i = 0; i < m; ++i) {
    const std::size_t ci = static_cast<std::size_t>(g.lo - s.first_channel + i);
    add(o, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"1.5\"/>", x(i), y(s.counts[ci]));
  }
  o += "</g>\n<polyline class=\"model\" points=\"";
  for (int i = 0; i < m; ++i) add(o, "%.1f,%.1f ", x(i), y(g.model[static_cast<std::size_t>(i)]));
  o += "\"/>\n";
  add(o, "<line class=\"grid\" x1=\"0\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", kRegionWidth, r0,
      r0);
  o += "<polyline class=\"residuals\" points=\"";
  for (int i = 0; i < m; ++i) {
    const double z = g.residuals[static_cast<std::size_t>(i)] /
                     std::sqrt(std::max(g.model[static_cast<std::size_t>(i)], 1.0));
    add(o, "%.1f,%.1f ", x(i), yr(z));
  }
  o += "\"/>\n</svg>\n";
  // Numbers, from 1 as in the tables, of the peaks whose region index is this region.
  std::string members;
  for (std::size_t p = 0; p < s.peaks.size(); ++p)
    if (s.peaks[p].region == static_cast<int>(r))
      members += (members.empty() ? "" : ", ") + std::to_string(p + 1);
  add(o,
      "<figcaption>channels %d&ndash;%d, peaks %s, %s, &chi;&sup2;/dof %.2f; residuals in "
      "standard deviations (&plusmn;%.1f)</figcaption></figure>\n",
      g.lo, g.hi, members.c_str(), esc(g.fit_code).c_str(), g.chisq_per_dof, rmax);
}

}  // namespace

std::string html_section(const SpectrumReport& s, int index) {
  std::string o;
  // The section's id comes from index, so anchors differ only if the caller gives each spectrum
  // its own index.
  add(o, "<section class=\"spectrum-report\" id=\"spectrum-%d\">\n<h2>%s</h2>\n", index,
      esc(s.name).c_str());
  if (!s.title.empty()) add(o, "<p class=\"title\">%s</p>\n", esc(s.title).c_str());
  // A failed spectrum shows only its name, title and error, with no plots or tables.
  if (s.failed) {
    add(o, "<p class=\"error\">Failed: %s</p>\n</section>\n", esc(s.error).c_str());
    return o;
  }
  for (const auto& w : s.warnings) add(o, "<p class=\"warning\">Warning: %s</p>\n", esc(w).c_str());
  spectrum_plot(o, s);
  o += "<div class=\"regions\">\n";
  for (std::size_t r = 0; r < s.regions.size(); ++r) region_plot(o, s, r);
  o += "</div>\n";
  // The first column shows energy when the spectrum is calibrated and channel otherwise, chosen
  // per spectrum, not by each peak's has_energy.
  add(o,
      "<table class=\"peaks\"><caption>Peaks of %s</caption>\n<thead><tr><th>#</th><th>%s</th>"
      "<th>FWHM / %s</th><th>area / counts</th><th>rate / s<sup>-1</sup></th><th>assignment</th></tr></thead><tbody>\n",
      esc(s.name).c_str(), s.calibrated ? "energy / keV" : "channel",
      s.calibrated ? "keV" : "channel");
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const PeakRow& p = s.peaks[i];
    std::string a;
    for (const auto& l : p.labels) a += (a.empty() ? "" : "; ") + esc(l.text);
    // Energy or channel and FWHM get 3 decimals, area 1, rate 4; several assignments are listed as
    // their escaped texts joined by "; ".
    add(o, "<tr%s><td>%zu</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
        p.labels.empty() ? " class=\"unidentified\"" : "", i + 1,
        pm(s.calibrated ? p.energy : p.channel, 3).c_str(), pm(p.fwhm, 3).c_str(),
        pm(p.area, 1).c_str(), pm(p.rate, 4).c_str(), a.empty() ? "unidentified" : a.c_str());
  }
  o += "</tbody></table>\n";
  add(o,
      "<table class=\"nuclides\"><caption>Nuclides of %s</caption>\n<thead><tr><th>nuclide</th>"
      "<th>series</th><th>identified</th><th>quantity</th><th>value</th><th>unit</th><th>detection limit</th>"
      "<th>lines found / expected</th><th>note</th></tr></thead><tbody>\n",
      esc(s.name).c_str());
  for (const NuclideRow& n : s.nuclides) {
    // Both cells stay a dash when NaN; the value gets 5 significant digits and its uncertainty 2,
    // the limit 3.
    char value[96] = "&ndash;", limit[48] = "&ndash;";
    if (!std::isnan(n.value.value))
      std::snprintf(value, sizeof value, "%.5g &plusmn; %.2g", n.value.value, n.value.unc);
    if (!std::isnan(n.detection_limit))
      std::snprintf(limit, sizeof limit, "%.3g", n.detection_limit);
    // Rejected nuclides get the grey row style; the lines column reads found / required.
    add(o,
        "<tr%s><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
        "<td>%d / %d</td><td>%s</td></tr>\n",
        n.identified ? "" : " class=\"rejected\"", esc(n.name).c_str(), esc(n.series).c_str(),
        n.identified ? "yes" : "no", esc(n.quantity).c_str(), value, esc(n.unit).c_str(), limit,
        n.lines_found, n.lines_required, esc(n.reason).c_str());
  }
  o += "</tbody></table>\n</section>\n";
  return o;
}

std::string html_page(const RunSettings& run, const std::vector<std::string>& sections) {
  // The class names in this inline style sheet are the ones written by spectrum_plot, region_plot
  // and html_section, so renaming one means changing both.
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>specanalyze report</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1em 2em;color:#222}\n"
      "table{border-collapse:collapse;margin:1em 0;font-size:90%}\n"
      "th,td{border:1px solid #bbb;padding:2px 6px;text-align:right}\n"
      "td:last-child,th:last-child{text-align:left}\n"
      "caption{text-align:left;font-weight:bold}\n"
      "tr.unidentified td{color:#a00}\ntr.rejected td{color:#777}\n"
      ".frame{fill:none;stroke:#444}\n.grid{stroke:#ddd}\n"
      ".counts{fill:none;stroke:#1f5fa8;stroke-width:1}\n"
      ".model{fill:none;stroke:#c0392b;stroke-width:1.5}\n"
      ".residuals{fill:none;stroke:#555}\n.data circle{fill:#1f5fa8}\n"
      ".peak line{stroke:#2a2}\n.peak text{font-size:9px;fill:#161}\n"
      ".peak.unidentified line{stroke:#c00}\n.peak.unidentified text{fill:#c00}\n"
      ".tick{font-size:10px;text-anchor:end}\n.axis{font-size:11px}\n"
      ".regions{display:flex;flex-wrap:wrap;gap:8px}\n"
      "figure.region{margin:0}\nfigcaption{font-size:80%;max-width:300px}\n"
      ".warning{color:#a60}\n.error{color:#c00}\n"
      "</style>\n</head>\n<body>\n<h1>specanalyze report</h1>\n";
  // k and significance are written with %g, so 3 shows as "3"; an empty efficiency curve shows as
  // "none".
  add(o,
      "<p class=\"settings\">engine %s; match window %g standard deviations; acceptance %g "
      "standard deviations; efficiency curve %s; nuclide library %s</p>\n",
      esc(run.engine).c_str(), run.k, run.significance,
      run.efficiency_curve.empty() ? "none" : esc(run.efficiency_curve).c_str(),
      esc(run.library_version).c_str());
  // Sections are appended in the order given, so the page follows the caller's order.
  for (const auto& s : sections) o += s;
  o += "</body>\n</html>\n";
  return o;
}

}  // namespace analysis::report
