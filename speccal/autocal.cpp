#include "speccal/autocal.h"

#include "analysis/autocal.h"
#include "analysis/nuclides.h"
#include "analysis/search.h"

namespace speccal {

bool auto_points(const std::string& nuclides, EnergyRun& run,
                 std::vector<analysis::CalPoint>& points, std::string& error) {
  std::vector<std::string> names;
  std::string item;
  for (std::size_t i = 0; i <= nuclides.size(); ++i) {
    if (i == nuclides.size() || nuclides[i] == ',') {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item.empty()) {
        error = "--nuclides: an empty name in '" + nuclides + "'";
        return false;
      }
      names.push_back(item);
      item.clear();
    } else if (nuclides[i] != ' ' || !item.empty()) {
      item += nuclides[i];
    }
  }
  analysis::NuclideLibrary library;
  if (!analysis::load_library("", library, error)) return false;
  const analysis::autocal::Settings settings;
  std::vector<analysis::autocal::Line> lines;
  if (!analysis::autocal::calibration_lines(library, names, settings, lines, error)) {
    error = "--nuclides: " + error;
    return false;
  }

  // The peaks, found at the width the spectrum itself shows and fitted; the stored
  // calibration plays no part.
  const Spectrum& s = run.spectrum;
  analysis::search::SearchInput in;
  in.first_channel = s.first_channel;
  in.counts = s.counts;
  analysis::search::SearchResult found = analysis::search::find_peaks(in);
  if (found.ok) found = analysis::search::confirm(in, found);
  if (!found.ok) {
    error = "spectrum " + s.name + ": " + found.error +
            (found.width.unknown ? "; is it a spectrum of the nuclides named?" : "");
    return false;
  }
  // Pulsers and multiplets give no clean line centroid.
  std::vector<analysis::autocal::Peak> peaks;
  std::vector<const analysis::search::Peak*> from;
  for (const analysis::search::Peak& p : found.peaks) {
    if (p.too_narrow || p.multiplet) continue;
    peaks.push_back({p.channel, p.channel_unc, p.area});
    from.push_back(&p);
  }
  const analysis::autocal::Result m = analysis::autocal::match(peaks, lines, settings);
  if (!m.ok) {
    error = "--auto: " + m.error;
    return false;
  }
  if (m.ambiguous)
    run.warnings.push_back(
        "another calibration explains as many lines as the one taken: check the matches below");

  std::string& rep = run.report;
  rep += format(
      "Automatic line matching on %s: %zu peaks found (%s), %zu of them clean; %zu lines of %s\n",
      s.name.c_str(), found.peaks.size(), found.width.text.c_str(), peaks.size(), lines.size(),
      nuclides.c_str());
  rep += format("Matched %zu lines, %zu calibrations tried; the match is E ~ %.4f + %.6f ch keV\n",
                m.matches.size(), m.trials, m.offset, m.slope);
  rep += "  line keV    nuclide    taken peak channel        +-      net area\n";
  std::vector<bool> matched(lines.size(), false);
  for (const analysis::autocal::Match& x : m.matches) {
    const analysis::autocal::Line& l = lines[x.line];
    const analysis::search::Peak& p = *from[x.peak];
    matched[x.line] = true;
    rep += format("  %9.3f  %-9s  %18.4f  %8.4f  %12.0f\n", l.energy, l.nuclide.c_str(), p.channel,
                  p.channel_unc, p.area);
    points.push_back({p.channel, p.channel_unc, l.energy, l.energy_unc});
    run.line_json.push_back("{\"nuclide\": " + json_string(l.nuclide) + ", \"line_energy\": " +
                            json_number(l.energy) + ", \"intensity\": " + json_number(l.intensity) +
                            ", \"peak_channel\": " + json_number(p.channel) +
                            ", \"peak_area\": " + json_number(p.area) +
                            ", \"peak_area_uncertainty\": " + json_number(p.area_unc) + "}");
  }
  std::string missing;
  for (std::size_t l = 0; l < lines.size(); ++l)
    if (!matched[l])
      missing += format("%s%.3f keV (%s)", missing.empty() ? "" : ", ", lines[l].energy,
                        lines[l].nuclide.c_str());
  if (!missing.empty()) rep += "  not matched: " + missing + "\n";
  rep += "\n";
  return true;
}

}  // namespace speccal
