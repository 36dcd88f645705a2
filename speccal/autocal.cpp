#include "speccal/autocal.h"

#include <algorithm>
#include <cmath>

#include "analysis/autocal.h"
#include "analysis/energycal.h"
#include "analysis/widthcal.h"
#include "analysis/nuclides.h"
#include "analysis/search.h"

namespace speccal {

namespace {
// Rounds of matching again under the calibration through the matches.
constexpr int kRematchRounds = 5;
}  // namespace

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
  // A pulser is no line; a member found only in the residuals of a region's fit (a tail, a
  // weak neighbour) gives no clean line centroid. The members of a multiplet come from the
  // joint fit of their region, each at its own place, and may be taken.
  std::vector<analysis::autocal::Peak> peaks;
  std::vector<const analysis::search::Peak*> from;
  std::string pulsers;
  for (const analysis::search::Peak& p : found.peaks) {
    if (p.too_narrow) {
      pulsers += format("%s%.2f", pulsers.empty() ? "" : ", ", p.channel);
      continue;
    }
    if (p.hidden) continue;
    peaks.push_back({p.channel, p.channel_unc, p.area, p.fwhm});
    from.push_back(&p);
  }
  analysis::autocal::Result m = analysis::autocal::match(peaks, lines, settings);
  if (!m.ok) {
    error = "--auto: " + m.error;
    return false;
  }
  // The annihilation line is Doppler broadened: a line under it (Sr-85's 514 keV) gives no
  // clean centroid and is not taken.
  std::string under_511;
  const auto clean = [&](std::vector<analysis::autocal::Match>& ms) {
    std::erase_if(ms, [&](const analysis::autocal::Match& x) {
      const analysis::autocal::Line& l = lines[x.line];
      if (std::fabs(l.energy - analysis::kAnnihilationEnergy) > analysis::kAnnihilationDistance)
        return false;
      const std::string name = format("%.3f keV (%s)", l.energy, l.nuclide.c_str());
      if (under_511.find(name) == std::string::npos)
        under_511 += (under_511.empty() ? "" : ", ") + name;
      return true;
    });
  };
  clean(m.matches);
  // The straight line of the match is only roughly right far from its lines: every line
  // is matched again under a calibration of the order asked through the matches so far,
  // until the matches stay the same.
  const std::size_t first_count = m.matches.size();
  for (int round = 0; round < kRematchRounds; ++round) {
    std::vector<analysis::CalPoint> pts;
    for (const analysis::autocal::Match& x : m.matches)
      pts.push_back({peaks[x.peak].channel, peaks[x.peak].channel_unc, lines[x.line].energy,
                     lines[x.line].energy_unc});
    const int order = std::min<int>(run.order, static_cast<int>(pts.size()) - 1);
    const analysis::EnergyCal c = analysis::fit_energy_calibration_with_allowance(pts, order);
    if (c.code != analysis::EnergyCalCode::kOk) break;
    std::vector<analysis::autocal::Match> again =
        analysis::autocal::match_polynomial(peaks, lines, c.coef);
    clean(again);
    const auto same = [](const auto& a, const auto& b) {
      return a.peak == b.peak && a.line == b.line;
    };
    if (again.size() < settings.min_matches ||
        std::equal(again.begin(), again.end(), m.matches.begin(), m.matches.end(), same))
      break;
    m.matches = std::move(again);
  }
  // Rival calibrations explained as many lines as the first match, not as many as this.
  if (m.matches.size() > first_count) m.ambiguous = false;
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
    run.fwhm_kev.push_back(p.fwhm * m.slope);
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
  if (!under_511.empty())
    rep += "  not taken: under the annihilation line: " + under_511 + "\n";
  if (!pulsers.empty())
    rep += "  not taken: peaks much narrower than the expected width (pulsers) at channel" +
           std::string(pulsers.find(',') == std::string::npos ? " " : "s ") + pulsers + "\n";
  rep += "\n";
  return true;
}

}  // namespace speccal
