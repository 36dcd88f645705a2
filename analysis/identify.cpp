#include "analysis/identify.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace analysis::identify {

namespace {

// Energy of the annihilation photon, keV (the electron's rest energy).
constexpr double kAnnihilationKeV = 510.999;
// A nuclide is still accepted when at most one in this many of its required lines is
// missing: a line can be lost in an unresolved multiplet or at a region's edge.
constexpr int kMissingAllowance = 5;
// One matching peak is a coincidence as often as an identification: a nuclide is accepted
// on its key line alone only when none of its other lines in the range that is expected
// above the detection limit has more than this share of the key line's weight (Cs-137,
// K-40, Ce-139 have one line; Ba-140 at 537 keV also has 163 and 305 keV lines at a fifth
// of it, and needs one of them when they would be seen).
constexpr double kLoneLineShare = 0.1;
// The parent of an escape peak holds more than this many times the escape's counts (in
// germanium an escape holds a few per cent to a few tens of per cent of its parent).
constexpr double kEscapeRatio = 2.0;
// Lines explain a peak when they predict at least this share of its counts (or all of it
// within its uncertainty).
constexpr double kExplainedShare = 0.1;
// A line whose energy is known no better than this (keV) cannot be told from its
// neighbours at germanium resolution: it takes no part (Tl-210's lines of 1210 +/- 20 keV
// and 1316 +/- 13 keV would otherwise claim Co-60's peaks).
constexpr double kMaxLineUncKeV = 1.0;
// A nuclide whose other gamma lines in the range all have less than this share of its key
// line's weight has, for identification, a single line (Sn-113's 255 keV line at a
// thirtieth of its 391.7 keV line confirms nothing: it is seen only in strong sources).
constexpr double kOneLineShare = kLoneLineShare;

struct LineRef {
  std::size_t nuclide;
  std::size_t line;
  double weight;             // intensity x efficiency (or intensity): counts per decay
  double weight_var;         // its variance
  std::ptrdiff_t peak = -1;  // nearest matching peak, -1 if none
  double z = 0.0;            // (E_peak - E_line) / combined sigma at that peak
  // Its expected counts stay below the decision threshold: it takes no part (peak = -1).
  bool too_weak = false;
  // Its peak is explained by a fluorescence X-ray of the surroundings: no evidence alone.
  bool on_xray = false;
};

double sq(double x) { return x * x; }

// Index of the matching peak nearest (in standard deviations) to an energy, or -1.
// Variance of a peak's energy for matching: its own and the share of its width.
double match_var(const Peak& p, double width_fraction) {
  return p.energy_var_keV2 + sq(width_fraction * p.fwhm_keV);
}

std::ptrdiff_t nearest_peak(const std::vector<Peak>& peaks, double energy, double var, double k,
                            double f, double& z_out) {
  std::ptrdiff_t best = -1;
  double best_z = std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    if (!peaks[p].unfit.empty()) continue;  // claims no line
    const double sigma = std::sqrt(match_var(peaks[p], f) + var);
    if (!(sigma > 0.0)) continue;
    const double z = (peaks[p].energy_keV - energy) / sigma;
    if (std::fabs(z) <= k && std::fabs(z) < std::fabs(best_z)) {
      best = static_cast<std::ptrdiff_t>(p);
      best_z = z;
    }
  }
  z_out = best < 0 ? 0.0 : best_z;
  return best;
}

bool matches(const Peak& p, double energy, double var, double k, double f) {
  if (!p.unfit.empty()) return false;
  const double sigma = std::sqrt(match_var(p, f) + var);
  return sigma > 0.0 && std::fabs(p.energy_keV - energy) <= k * sigma;
}

std::string format_keV(double e) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f keV", e);
  return buf;
}

// Whether a line takes part in the joint fit of the amounts: gamma lines only. A nuclide's
// K X-rays sit on the lead and bismuth fluorescence of the shielding, which no amount
// predicts; they support an identification but would inflate the amount.
bool fitted_line(const std::vector<Nuclide>& library, const LineRef& r) {
  return library[r.nuclide].lines[r.line].kind == LineKind::gamma;
}

// The joint weighted least-squares fit of the amounts of the accepted nuclides, over the
// peaks their gamma lines explain. The annihilation peak (index `annihilation`, or -1) has
// a free area of its own: positron annihilation in and around the detector adds to it an
// amount no nuclide line predicts, so it tells nothing about the nuclides' amounts and is
// left out. Returns false when the normal matrix is singular (two nuclides explain the
// same peaks in the same proportions and cannot be told apart, or a nuclide's lines fall
// on no fitted peak: then `unconstrained` names that member, else it is -1). On success
// For each peak used, `terms` holds its chi-squared term and `touching` the members (indices
// into `members`) whose lines fall on it; peaks not used have a NaN term.
bool joint_fit(const std::vector<Peak>& peaks, const std::vector<Nuclide>& library,
               const std::vector<LineRef>& refs, std::ptrdiff_t annihilation,
               const std::vector<std::size_t>& members, std::vector<double>& amount, Matrix& cov,
               std::ptrdiff_t& unconstrained, std::vector<double>& terms,
               std::vector<std::vector<std::size_t>>& touching,
               std::pair<std::ptrdiff_t, std::ptrdiff_t>& tied) {
  unconstrained = -1;
  tied = {-1, -1};
  terms.assign(peaks.size(), std::numeric_limits<double>::quiet_NaN());
  touching.assign(peaks.size(), {});
  const std::size_t m = members.size();
  std::vector<std::ptrdiff_t> column(amount.size(), -1);
  for (std::size_t j = 0; j < m; ++j) column[members[j]] = static_cast<std::ptrdiff_t>(j);
  // Design rows, one per peak explained by a member.
  std::vector<std::vector<double>> design(peaks.size(), std::vector<double>(m, 0.0));
  std::vector<double> model_var(peaks.size(), 0.0);
  std::vector<bool> used(peaks.size(), false);
  for (const LineRef& r : refs) {
    if (r.peak < 0 || column[r.nuclide] < 0 || r.peak == annihilation || !fitted_line(library, r))
      continue;
    const auto p = static_cast<std::size_t>(r.peak);
    design[p][static_cast<std::size_t>(column[r.nuclide])] += r.weight;
    // The intensity and efficiency uncertainties enter through the current amount.
    model_var[p] += sq(amount[r.nuclide]) * r.weight_var;
    used[p] = true;
  }
  Matrix normal(m);
  std::vector<double> rhs(m, 0.0);
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    if (!used[p]) continue;
    const double var = sq(peaks[p].area_unc) + model_var[p];
    if (!(var > 0.0)) continue;
    for (std::size_t i = 0; i < m; ++i) {
      if (design[p][i] == 0.0) continue;
      rhs[i] += design[p][i] * peaks[p].area / var;
      for (std::size_t j = 0; j < m; ++j) normal(i, j) += design[p][i] * design[p][j] / var;
    }
  }
  // Scale to unit diagonal before the inversion: weights span many decades.
  std::vector<double> scale(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (!(normal(i, i) > 0.0)) {
      unconstrained = static_cast<std::ptrdiff_t>(members[i]);
      return false;
    }
    scale[i] = 1.0 / std::sqrt(normal(i, i));
  }
  Matrix scaled(m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) scaled(i, j) = normal(i, j) * scale[i] * scale[j];
  // A correlation of nearly one means two columns in the same proportions.
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if (std::fabs(scaled(i, j)) > 1.0 - 1e-9) {
        tied = {static_cast<std::ptrdiff_t>(members[i]), static_cast<std::ptrdiff_t>(members[j])};
        return false;
      }
  Matrix inv;
  if (!invert_spd(scaled, inv)) return false;
  cov = Matrix(m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) cov(i, j) = inv(i, j) * scale[i] * scale[j];
  for (std::size_t i = 0; i < m; ++i) {
    double a = 0.0;
    for (std::size_t j = 0; j < m; ++j) a += cov(i, j) * rhs[j];
    amount[members[i]] = a;
  }
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    const double var = sq(peaks[p].area_unc) + model_var[p];
    if (!used[p] || !(var > 0.0)) continue;
    double predicted = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      predicted += design[p][i] * amount[members[i]];
      if (design[p][i] != 0.0) touching[p].push_back(i);
    }
    terms[p] = sq(peaks[p].area - predicted) / var;
  }
  return true;
}

// What one identification works on: the inputs, every usable line with its peak, and the
// state of the candidates as the phases below fill it in.
struct Work {
  Work(const std::vector<Peak>& p, const std::vector<Nuclide>& lib, const Settings& s)
      : peaks(p), library(lib), settings(s) {}
  const std::vector<Peak>& peaks;
  const std::vector<Nuclide>& library;
  const Settings& settings;
  double k = 3.0;
  double f = 0.0;  // share of the FWHM in the matching window
  std::vector<LineRef> refs;
  std::vector<std::vector<std::size_t>> refs_of;  // per nuclide, indices into refs
  std::vector<LineRef> refs_all;                  // strong lines above 1022 keV, for escapes
  std::vector<bool> xray_peak;                    // per peak: a shield X-ray explains it
  std::vector<double> amount;                     // per nuclide, decays
  std::vector<bool> single_line;                  // no gamma line found but the key
  std::vector<std::ptrdiff_t> result_of;          // per nuclide, row in Result::nuclides
  std::vector<std::size_t> accepted;              // library order
  Result result;
};

// Phase 1: every usable line of every nuclide, with its weight and nearest peak.
void collect_lines(Work& w, const Efficiency& efficiency) {
  const Settings& settings = w.settings;
  w.refs_of.assign(w.library.size(), {});
  for (std::size_t n = 0; n < w.library.size(); ++n) {
    for (std::size_t l = 0; l < w.library[n].lines.size(); ++l) {
      const NuclideLine& line = w.library[n].lines[l];
      if (line.kind == LineKind::annihilation) continue;  // labelled as annihilation
      if (line.energy_unc_keV > kMaxLineUncKeV) continue;
      if (line.energy_keV < settings.emin_keV || line.energy_keV > settings.emax_keV) continue;
      if (!(line.intensity > 0.0)) continue;
      double eff = 1.0, eff_var = 0.0;
      if (efficiency && !efficiency(line.energy_keV, eff, eff_var)) continue;
      if (!(eff > 0.0)) continue;
      LineRef r{n, l, line.intensity * eff,
                sq(line.intensity_unc * eff) + sq(line.intensity) * eff_var};
      const double width = line.kind == LineKind::xray ? settings.xray_width_keV : 0.0;
      r.peak = nearest_peak(w.peaks, line.energy_keV, sq(line.energy_unc_keV) + sq(width), w.k,
                            w.f, r.z);
      w.refs_of[n].push_back(w.refs.size());
      w.refs.push_back(r);
    }
    // Lines of one nuclide closer than half a FWHM make one peak whose centroid lies
    // between them (Th-234's 92.38 and 92.80 keV): a line without a peak of its own joins
    // the peak of such a neighbour when that peak covers it.
    for (std::size_t i : w.refs_of[n]) {
      LineRef& r = w.refs[i];
      if (r.peak >= 0) continue;
      const double e = w.library[n].lines[r.line].energy_keV;
      for (std::size_t j : w.refs_of[n]) {
        const LineRef& o = w.refs[j];
        if (o.peak < 0 || w.library[n].lines[o.line].kind != w.library[n].lines[r.line].kind)
          continue;
        const Peak& pk = w.peaks[static_cast<std::size_t>(o.peak)];
        const double half = 0.5 * pk.fwhm_keV;
        if (std::fabs(w.library[n].lines[o.line].energy_keV - e) < half &&
            std::fabs(pk.energy_keV - e) <= half) {
          r.peak = o.peak;
          break;
        }
      }
    }
  }
  // Strong lines above 1022 keV, in range or not, for the escapes of identified nuclides.
  for (std::size_t n = 0; n < w.library.size(); ++n) {
    for (std::size_t l = 0; l < w.library[n].lines.size(); ++l) {
      const NuclideLine& line = w.library[n].lines[l];
      if (line.kind != LineKind::gamma || line.energy_keV <= 2.0 * kAnnihilationKeV ||
          line.intensity < settings.strong_line)
        continue;
      LineRef r{n, l, 0.0, 0.0};
      double z = 0.0;
      if (line.energy_keV >= settings.emin_keV && line.energy_keV <= settings.emax_keV)
        r.peak = nearest_peak(w.peaks, line.energy_keV, sq(line.energy_unc_keV), w.k, w.f, z);
      w.refs_all.push_back(r);
    }
  }
}

// Phase 2: the peaks that a fluorescence X-ray of the surroundings explains. A nuclide line
// on such a peak is no evidence for its nuclide by itself (Th-228's 84.4 keV on lead's
// Kb group, Cd-109's 88.0 keV on Pb Kb2 when the calibration is loose).
// A peak is the X-rays' when the lines of a group that match it predict, from the peak of
// the group's strongest line, at least 1 / kXRayMargin of its area (within three standard
// uncertainties): their relative intensities hold within the efficiency's change over a few
// keV and the shield's self-absorption, not better. A peak far stronger than the X-rays
// predict holds a nuclide's line too (Cd-109's 88.0 keV beside Pb Kb2's 87.3 keV).
constexpr double kXRayMargin = 3.0;

void mark_xray_peaks(Work& w, const std::vector<ShieldXRay>& xrays) {
  w.xray_peak.assign(w.peaks.size(), false);
  auto hit = [&](std::size_t p, const ShieldXRay& x) {
    return matches(w.peaks[p], x.energy_keV, sq(w.settings.xray_width_keV), w.k, w.f);
  };
  for (std::size_t p = 0; p < w.peaks.size(); ++p) {
    double predicted = 0.0;
    for (const ShieldXRay& x : xrays) {
      if (!hit(p, x)) continue;
      // The group's strongest line and its peak.
      const ShieldXRay* ref = &x;
      for (const ShieldXRay& y : xrays)
        if (y.group == x.group && y.intensity > ref->intensity) ref = &y;
      if (!(x.intensity > 0.0) || ref == &x || hit(p, *ref)) {
        w.xray_peak[p] = true;  // the group's own reference, or no intensities to compare
        break;
      }
      for (std::size_t q = 0; q < w.peaks.size(); ++q)
        if (q != p && hit(q, *ref)) {
          predicted += w.peaks[q].area * x.intensity / ref->intensity;
          break;
        }
    }
    if (predicted > 0.0 &&
        w.peaks[p].area <= kXRayMargin * predicted + 3.0 * w.peaks[p].area_unc)
      w.xray_peak[p] = true;
  }
  for (LineRef& r : w.refs) {
    if (r.peak < 0 || !w.xray_peak[static_cast<std::size_t>(r.peak)]) continue;
    r.on_xray = true;
    // A nuclide's own X-rays of the shield's element (Tl-208's lead K X-rays) cannot be told
    // from the shield's: the peak is the shield's.
    if (w.library[r.nuclide].lines[r.line].kind == LineKind::xray) r.peak = -1;
  }
}

// The key line of a nuclide: its strongest expected gamma line (index into refs, or -1).
std::ptrdiff_t key_line(const Work& w, std::size_t n) {
  std::ptrdiff_t key = -1;
  for (std::size_t i : w.refs_of[n]) {
    const LineRef& r = w.refs[i];
    if (w.library[n].lines[r.line].kind != LineKind::gamma) continue;
    if (key < 0 || r.weight > w.refs[static_cast<std::size_t>(key)].weight)
      key = static_cast<std::ptrdiff_t>(i);
  }
  return key;
}

// Phase 3: only lines that can be seen count. Given the amount the key line's peak says,
// a line whose expected counts stay below its decision threshold takes part neither in
// matching, confirmation, the joint fit nor its chi-squared (Co-57's 352.3 keV at 3e-5
// per decay on Pb-214's 351.9 keV peak). Returns the number of lines left out.
int drop_unseeable_lines(Work& w, std::size_t n, std::size_t key, double a0,
                         const DecisionThreshold& threshold) {
  int dropped = 0;
  for (std::size_t i : w.refs_of[n]) {
    if (i == key) continue;
    LineRef& r = w.refs[i];
    const double e = w.library[n].lines[r.line].energy_keV;
    if (a0 * r.weight >= threshold(e)) continue;
    r.too_weak = true;
    r.peak = -1;
    ++dropped;
  }
  return dropped;
}

// What the lines of one candidate say, for the acceptance rules.
struct Evidence {
  const Settings* settings = nullptr;
  const Peak* key_peak = nullptr;
  bool key_on_xray = false;       // the key line's peak is a shield X-ray's
  std::string key_xray;           // its label
  int strong_others_found = 0;    // other gamma lines of comparable strength found
  int clean_strong_others = 0;    // of those, on peaks that no shield X-ray explains
  bool detectable_other = false;  // another line of comparable strength above the limit
  bool one_line_nuclide = false;  // no other gamma line of comparable strength in range
  bool in_series = false;
  std::string claimed_by;  // a nuclide of several lines whose other lines are found too
  bool key_on_annihilation = false;
  int lines_required = 0;
  int lines_found = 0;
};

// One acceptance rule: when `rejects` holds, the candidate is not identified and `reason`
// says why. The rules are tried in this order; the first that rejects gives the reason.
struct Rule {
  const char* name;
  bool (*rejects)(const Evidence&);
  std::string (*reason)(const Evidence&);
};

const Rule kRules[] = {
    {"positive-key-area", [](const Evidence& e) { return !(e.key_peak->area > 0.0); },
     [](const Evidence&) -> std::string { return "key line's peak has no positive area"; }},
    // One matching peak is a coincidence as often as an identification.
    {"confirmed-by-comparable-lines",
     [](const Evidence& e) { return e.strong_others_found == 0 && e.detectable_other; },
     [](const Evidence&) -> std::string {
       return "only its key line is found, not its other lines of comparable strength";
     }},
    // A shield's fluorescence explains the key line's peak: only another line confirms.
    {"key-line-not-an-x-ray",
     [](const Evidence& e) { return e.key_on_xray && e.clean_strong_others == 0; },
     [](const Evidence& e) -> std::string {
       return "its key line's peak is the " + e.key_xray +
              " X-ray of the surroundings, and no other line of comparable strength confirms it";
     }},
    {"confirmable",
     [](const Evidence& e) {
       return e.strong_others_found == 0 && !e.one_line_nuclide && !e.in_series &&
              e.lines_required == 0;
     },
     [](const Evidence&) -> std::string {
       return "only its key line is found, and none of its other lines is expected above "
              "the detection limit to confirm it";
     }},
    // 1274.5 keV in an Eu-152 source is Eu-154's beside its 723 and 873 keV lines.
    {"single-line-unclaimed",
     [](const Evidence& e) { return e.one_line_nuclide && !e.claimed_by.empty(); },
     [](const Evidence& e) -> std::string {
       return "its only line is a line of " + e.claimed_by + " too, whose other lines are found";
     }},
    {"single-line-significant",
     [](const Evidence& e) {
       return e.one_line_nuclide && !e.in_series &&
              !(e.key_peak->area >= e.settings->single_line_significance * e.key_peak->area_unc);
     },
     [](const Evidence& e) {
       char text[160];
       std::snprintf(text, sizeof text,
                     "it has a single line, and its peak is not %.3g standard uncertainties "
                     "above zero",
                     e.settings->single_line_significance);
       return std::string(text);
     }},
    {"not-the-annihilation-line",
     [](const Evidence& e) { return e.lines_found == 0 && e.key_on_annihilation; },
     [](const Evidence&) -> std::string {
       return "its only line found coincides with the annihilation line";
     }},
    // A line can be lost in an unresolved multiplet or at a region's edge: one in
    // kMissingAllowance may be missing.
    {"expected-lines-found",
     [](const Evidence& e) {
       return kMissingAllowance * (e.lines_required - e.lines_found) > e.lines_required;
     },
     [](const Evidence& e) {
       return "lines expected above the detection limit are missing (" +
              std::to_string(e.lines_required - e.lines_found) + " of " +
              std::to_string(e.lines_required) + ")";
     }},
};

// The nuclide of several lines, other than n, that claims peak `p` with one of its lines
// and has further lines found (empty when none).
std::string claimant(const Work& w, std::size_t n, std::ptrdiff_t p) {
  for (std::size_t m = 0; m < w.library.size(); ++m) {
    if (m == n) continue;
    double strongest = 0.0;
    for (std::size_t i : w.refs_of[m])
      if (w.library[m].lines[w.refs[i].line].kind == LineKind::gamma)
        strongest = std::max(strongest, w.refs[i].weight);
    bool claims = false;
    int others = 0;
    for (std::size_t i : w.refs_of[m]) {
      const LineRef& r = w.refs[i];
      if (w.library[m].lines[r.line].kind != LineKind::gamma ||
          !(r.weight >= kLoneLineShare * strongest))
        continue;
      if (r.peak == p) claims = true;
      else if (r.peak >= 0) ++others;
    }
    if (claims && others > 0) return w.library[m].name;
  }
  return {};
}

// Phase 4: the evidence of candidate n (its key line found), counted into nr as well.
Evidence evidence_of(const Work& w, std::size_t n, std::size_t key, double a0,
                     const Efficiency& efficiency, const DetectionLimit& detection_limit,
                     const std::vector<ShieldXRay>& xrays, NuclideResult& nr) {
  const Settings& settings = w.settings;
  const LineRef& kr = w.refs[key];
  Evidence ev;
  ev.settings = &settings;
  ev.key_peak = &w.peaks[static_cast<std::size_t>(kr.peak)];
  ev.key_on_xray = kr.on_xray;
  for (const ShieldXRay& x : xrays)
    if (ev.key_xray.empty() &&
        matches(*ev.key_peak, x.energy_keV, sq(settings.xray_width_keV), w.k, w.f))
      ev.key_xray = x.label;
  ev.one_line_nuclide = true;
  for (std::size_t i : w.refs_of[n]) {
    const LineRef& r = w.refs[i];
    const NuclideLine& line = w.library[n].lines[r.line];
    if (r.peak >= 0) ++nr.lines_matched;
    if (i == key || line.kind != LineKind::gamma) continue;
    // Of the other gamma lines, only those of comparable strength (a tenth of the key
    // line's weight or more) confirm it; a weak line of a nuclide with dozens of lines
    // (Eu-152's 564 keV at a sixtieth of its key line) finds a peak of another source as
    // often as not.
    const bool comparable = r.weight > kLoneLineShare * kr.weight;
    if (r.weight > kOneLineShare * kr.weight && !r.too_weak) ev.one_line_nuclide = false;
    if (r.peak >= 0 && comparable) {
      ++ev.strong_others_found;
      if (!r.on_xray) ++ev.clean_strong_others;
    }
    const double line_limit = detection_limit ? detection_limit(line.energy_keV) : 0.0;
    if (comparable && !r.too_weak && a0 * r.weight > line_limit) ev.detectable_other = true;
    double expected = a0 * r.weight;
    if (!efficiency) {
      if (line.energy_keV < settings.min_required_keV) continue;
      expected /= settings.no_efficiency_margin;
    }
    if (!r.too_weak && expected > settings.required_factor * line_limit) {
      ++ev.lines_required;
      if (r.peak >= 0) ++ev.lines_found;
    }
  }
  ev.in_series = !nr.series.empty();
  // Members of a natural series are left to the series rule after the joint fit.
  if (ev.one_line_nuclide && !ev.in_series) ev.claimed_by = claimant(w, n, kr.peak);
  ev.key_on_annihilation =
      matches(*ev.key_peak, kAnnihilationKeV, sq(settings.annihilation_width_keV), w.k, w.f);
  nr.lines_required = ev.lines_required;
  nr.lines_found = ev.lines_found;
  return ev;
}

// Phases 2 to 4 for every nuclide: candidates are those whose key line is found; the rules
// accept or reject each.
void judge_candidates(Work& w, const std::vector<ShieldXRay>& xrays, const Efficiency& efficiency,
                      const DetectionLimit& detection_limit,
                      const DecisionThreshold& threshold) {
  w.amount.assign(w.library.size(), 0.0);
  w.single_line.assign(w.library.size(), false);
  w.result_of.assign(w.library.size(), -1);
  mark_xray_peaks(w, xrays);
  for (std::size_t n = 0; n < w.library.size(); ++n) {
    const std::ptrdiff_t key = key_line(w, n);
    if (key < 0 || w.refs[static_cast<std::size_t>(key)].peak < 0) continue;
    const auto ki = static_cast<std::size_t>(key);
    NuclideResult nr;
    nr.name = w.library[n].name;
    nr.series = series_of(w.library[n]);
    nr.key_energy_keV = w.library[n].lines[w.refs[ki].line].energy_keV;
    const double a0 = w.peaks[static_cast<std::size_t>(w.refs[ki].peak)].area / w.refs[ki].weight;
    w.amount[n] = a0;
    nr.lines_too_weak = drop_unseeable_lines(w, n, ki, a0, threshold);
    const Evidence ev = evidence_of(w, n, ki, a0, efficiency, detection_limit, xrays, nr);
    int others_found = 0;
    for (std::size_t i : w.refs_of[n])
      if (i != ki && w.refs[i].peak >= 0 &&
          w.library[n].lines[w.refs[i].line].kind == LineKind::gamma)
        ++others_found;
    w.single_line[n] = others_found == 0;
    nr.single_line = ev.one_line_nuclide;
    for (const Rule& rule : kRules)
      if (rule.rejects(ev)) {
        nr.reason = rule.reason(ev);
        break;
      }
    if (nr.reason.empty()) {
      nr.accepted = true;
      w.accepted.push_back(n);
    }
    w.result_of[n] = static_cast<std::ptrdiff_t>(w.result.nuclides.size());
    w.result.nuclides.push_back(nr);
  }
}

}  // namespace

std::string series_of(const Nuclide& nuclide) {
  const std::string& c = nuclide.category;
  const std::string tail = " series";
  if (c.size() > tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0) return c;
  return {};
}

const char* explanation_name(Explanation kind) {
  switch (kind) {
    case Explanation::kNuclideLine: return "nuclide";
    case Explanation::kAnnihilation: return "annihilation";
    case Explanation::kSingleEscape: return "single-escape";
    case Explanation::kDoubleEscape: return "double-escape";
    case Explanation::kSumPeak: return "sum";
    case Explanation::kXRay: return "x-ray";
    case Explanation::kPulser: return "pulser";
    case Explanation::kUnfit: return "unfit";
  }
  return "?";
}

Result identify(const std::vector<Peak>& peaks, const std::vector<Nuclide>& library,
                const std::vector<ShieldXRay>& xrays, const Settings& settings,
                const Efficiency& efficiency, const DetectionLimit& detection_limit,
                const DecisionThreshold& decision_threshold) {
  Work w(peaks, library, settings);
  w.result.labels.assign(peaks.size(), {});
  w.k = settings.k;
  // Both allowances are shares of the width: they add in quadrature.
  w.f = std::hypot(settings.width_fraction, settings.calibration_fraction);
  const DecisionThreshold threshold =
      decision_threshold ? decision_threshold
      : detection_limit  ? DecisionThreshold([&](double e) {
                            return std::max(0.0, 0.5 * (detection_limit(e) - 2.71));
                          })
                         : DecisionThreshold([](double) { return 0.0; });
  collect_lines(w, efficiency);
  judge_candidates(w, xrays, efficiency, detection_limit, threshold);
  Result& result = w.result;
  const double k = w.k, f = w.f;
  std::vector<LineRef>& refs = w.refs;
  const std::vector<std::vector<std::size_t>>& refs_of = w.refs_of;
  const std::vector<LineRef>& refs_all = w.refs_all;
  std::vector<double>& amount = w.amount;
  const std::vector<bool>& single_line = w.single_line;
  const std::vector<std::ptrdiff_t>& result_of = w.result_of;
  std::vector<std::size_t>& accepted = w.accepted;

  // Support of a nuclide when two cannot be told apart: its matched lines, plus the
  // accepted members of its natural series (Ra-226 beside Pb-214 and Bi-214).
  // (distinct peaks: two lines on one wide peak are one piece of evidence).
  auto support = [&](std::size_t n) {
    std::vector<std::ptrdiff_t> seen;
    for (std::size_t i : refs_of[n])
      if (refs[i].peak >= 0 && std::find(seen.begin(), seen.end(), refs[i].peak) == seen.end())
        seen.push_back(refs[i].peak);
    int s = static_cast<int>(seen.size());
    const std::string series = series_of(library[n]);
    if (!series.empty())
      for (std::size_t m : accepted)
        if (m != n && series_of(library[m]) == series) ++s;
    return s;
  };
  auto reject = [&](std::size_t n, std::string why) {
    NuclideResult& nr = result.nuclides[static_cast<std::size_t>(result_of[n])];
    nr.accepted = false;
    nr.reason = std::move(why);
    accepted.erase(std::find(accepted.begin(), accepted.end(), n));
  };

  // The annihilation peak: of the peaks within the annihilation line's window, the one
  // nearest 511 keV (a resolved neighbour, such as 514 keV of Sr-85, stays a line's own).
  std::ptrdiff_t annihilation = -1;
  {
    double z = 0.0;
    annihilation =
        nearest_peak(peaks, kAnnihilationKeV, sq(settings.annihilation_width_keV), k, f, z);
  }
  // Joint fit; drop the nuclide that cannot be separated or is not significant, refit.
  Matrix cov;
  std::vector<double> terms;
  std::vector<std::vector<std::size_t>> touching;
  while (!accepted.empty()) {
    std::vector<double> trial = amount;
    std::ptrdiff_t unconstrained = -1;
    std::pair<std::ptrdiff_t, std::ptrdiff_t> tied;
    bool ok = joint_fit(peaks, library, refs, annihilation, accepted, trial, cov, unconstrained,
                        terms, touching, tied);
    if (ok) {  // second pass with the model variances of the fitted amounts
      amount = trial;
      ok = joint_fit(peaks, library, refs, annihilation, accepted, trial, cov, unconstrained, terms,
                     touching, tied);
    }
    if (!ok && unconstrained >= 0) {
      reject(static_cast<std::size_t>(unconstrained),
             "its gamma lines found fall only on the annihilation peak");
      continue;
    }
    if (!ok && tied.first >= 0) {
      // Two nuclides whose lines fall on the same peaks in the same proportions: the one
      // with less support goes (of equals, the later in the library), the other keeps
      // their combined amount, and both are named.
      auto a = static_cast<std::size_t>(tied.first), b = static_cast<std::size_t>(tied.second);
      if (support(a) > support(b) || (support(a) == support(b) && a < b)) std::swap(a, b);
      reject(a, "cannot be separated from " + library[b].name +
                    ", which explains the same peaks: their combined amount is given as " +
                    library[b].name + "'s");
      continue;
    }
    if (!ok) {
      // The weakest by support; of equals, the later in the library.
      std::size_t weakest = accepted.front();
      for (std::size_t n : accepted) {
        if (support(n) < support(weakest) || (support(n) == support(weakest) && n > weakest))
          weakest = n;
      }
      reject(weakest, "cannot be separated from another nuclide sharing its lines");
      continue;
    }
    amount = trial;
    // The least significant nuclide, if any falls short (a NaN ratio counts as shortest).
    std::ptrdiff_t worst = -1;
    double worst_ratio = 0.0;
    for (std::size_t j = 0; j < accepted.size(); ++j) {
      double ratio = amount[accepted[j]] / std::sqrt(cov(j, j));
      if (std::isnan(ratio)) ratio = -std::numeric_limits<double>::infinity();
      if (ratio < settings.significance && (worst < 0 || ratio < worst_ratio)) {
        worst = static_cast<std::ptrdiff_t>(j);
        worst_ratio = ratio;
      }
    }
    if (worst >= 0) {
      reject(accepted[static_cast<std::size_t>(worst)],
             "not significant in the joint fit of the nuclides sharing its lines");
      continue;
    }
    // A nuclide all of whose peaks other nuclides explain too (or that explains no real
    // part of a peak of its own) rests on the differences of their areas alone; it is kept
    // only beside a member of its natural series that has a peak of its own (in
    // equilibrium with it, e.g. Ra-226 under U-235 at 186 keV beside Pb-214 and Bi-214).
    auto has_own_peak = [&](std::size_t n) {
      for (std::size_t i : refs_of[n]) {
        const LineRef& r = refs[i];
        if (r.peak < 0 || library[n].lines[r.line].kind != LineKind::gamma) continue;
        // A peak is its own only when its line accounts for a real part of it (Tl-207's
        // 569.7 keV line at 2e-5 per decay does not own a peak of another source).
        const Peak& pk = peaks[static_cast<std::size_t>(r.peak)];
        if (!(amount[n] * r.weight >= kExplainedShare * pk.area)) continue;
        bool shared = false;
        for (const LineRef& o : refs)
          if (o.nuclide != n && o.peak == r.peak &&
              library[o.nuclide].lines[o.line].kind == LineKind::gamma &&
              std::find(accepted.begin(), accepted.end(), o.nuclide) != accepted.end())
            shared = true;
        if (!shared) return true;
      }
      return false;
    };
    std::vector<bool> own(library.size(), false);
    for (std::size_t n : accepted) own[n] = has_own_peak(n);
    std::ptrdiff_t lean = -1;
    for (std::size_t n : accepted) {
      const std::string series = series_of(library[n]);
      // A member of a natural series seen by one line alone needs a partner as well: the
      // series come as chains, while one weak line of a member (Tl-207 at 897.8 keV under
      // Y-88's 898.0 keV) is a coincidence as often as not.
      const bool one_line = single_line[n] && !series.empty();
      if (own[n] && !one_line) continue;
      bool partner = false;
      for (std::size_t m : accepted)
        partner =
            partner || (m != n && own[m] && !series.empty() && series_of(library[m]) == series);
      if (!partner && (lean < 0 || support(n) <= support(static_cast<std::size_t>(lean))))
        lean = static_cast<std::ptrdiff_t>(n);
    }
    if (lean < 0) break;
    reject(static_cast<std::size_t>(lean),
           own[static_cast<std::size_t>(lean)]
               ? "one line alone, and no other member of its series found"
               : "every peak it matches is explained by other nuclides");
  }
  // accepted stays in library order (built in it, only erased from), as does cov.
  if (accepted.empty()) cov = Matrix(0);
  // Goodness of the fit. Nuclides that share no peak are fitted independently (the normal
  // matrix falls into blocks): each group of nuclides linked by shared peaks has its own
  // chi2/dof, and where that exceeds 1 (its lines disagree beyond their uncertainties) its
  // amounts' uncertainties are scaled up by sqrt(chi2/dof). A scatter among Co-60's lines
  // says nothing about Cs-137's one peak. Without an efficiency curve the model leaves
  // out the efficiency's change with energy, which alone makes the lines disagree: no
  // scaling then (the amounts are rough in any case).
  std::vector<double> scale_of(accepted.size(), 1.0);
  double chisq = 0.0;
  int dof = 0;
  if (!accepted.empty()) {
    std::vector<std::size_t> group(accepted.size());
    for (std::size_t j = 0; j < group.size(); ++j) group[j] = j;
    auto root = [&](std::size_t j) {
      while (group[j] != j) j = group[j] = group[group[j]];
      return j;
    };
    for (const auto& t : touching)
      for (std::size_t i = 1; i < t.size(); ++i) group[root(t[i])] = root(t[0]);
    std::vector<double> group_chisq(accepted.size(), 0.0);
    std::vector<int> group_dof(accepted.size(), 0);
    for (std::size_t j = 0; j < accepted.size(); ++j) --group_dof[root(j)];
    for (std::size_t p = 0; p < terms.size(); ++p) {
      if (std::isnan(terms[p]) || touching[p].empty()) continue;
      group_chisq[root(touching[p][0])] += terms[p];
      ++group_dof[root(touching[p][0])];
      chisq += terms[p];
      ++dof;
    }
    dof -= static_cast<int>(accepted.size());
    for (std::size_t j = 0; j < accepted.size(); ++j) {
      const std::size_t g = root(j);
      if (efficiency && group_dof[g] > 0)
        scale_of[j] = std::sqrt(std::max(1.0, group_chisq[g] / group_dof[g]));
    }
    for (std::size_t i = 0; i < cov.n; ++i)
      for (std::size_t j = 0; j < cov.n; ++j) cov(i, j) *= scale_of[i] * scale_of[j];
  }
  result.fitted = !accepted.empty();
  result.dof = std::max(dof, 0);
  result.chisq_per_dof = dof > 0 ? chisq / dof : std::numeric_limits<double>::quiet_NaN();
  result.covariance = cov;
  for (std::size_t j = 0; j < accepted.size(); ++j) {
    NuclideResult& nr = result.nuclides[static_cast<std::size_t>(result_of[accepted[j]])];
    nr.amount = amount[accepted[j]];
    nr.amount_unc = std::sqrt(cov(j, j));
    nr.scale = scale_of[j];
    nr.fit_index = j;
  }

  // Nuclide-line labels, with each line's share of its peak's fitted area.
  std::vector<double> model(peaks.size(), 0.0);
  for (const LineRef& r : refs) {
    if (r.peak < 0 || std::find(accepted.begin(), accepted.end(), r.nuclide) == accepted.end())
      continue;
    if (library[r.nuclide].lines[r.line].kind == LineKind::gamma)
      model[static_cast<std::size_t>(r.peak)] += amount[r.nuclide] * r.weight;
  }
  // A peak far larger than its matching lines predict is something else (the Co-60 sum
  // peak at 2505.7 keV sits on a crossover line of 2e-8 per decay): no gamma label there.
  const double margin = efficiency ? 1.0 : settings.no_efficiency_margin;
  auto explains = [&](std::size_t p) {
    return model[p] * margin >= kExplainedShare * peaks[p].area ||
           peaks[p].area - model[p] <= settings.significance * peaks[p].area_unc;
  };
  for (const LineRef& r : refs) {
    if (r.peak < 0 || std::find(accepted.begin(), accepted.end(), r.nuclide) == accepted.end())
      continue;
    const NuclideLine& line = library[r.nuclide].lines[r.line];
    const auto p = static_cast<std::size_t>(r.peak);
    if (line.kind == LineKind::gamma && !explains(p)) continue;
    Label lab;
    lab.kind = Explanation::kNuclideLine;
    lab.nuclide = library[r.nuclide].name;
    lab.line_energy_keV = line.energy_keV;
    lab.text = lab.nuclide + " " + (line.label.empty() ? format_keV(line.energy_keV) : line.label);
    // On the annihilation peak the rest of the area is the annihilation's own.
    const double whole = static_cast<std::ptrdiff_t>(p) == annihilation
                             ? std::max(model[p], peaks[p].area)
                             : model[p];
    lab.share =
        line.kind == LineKind::gamma && whole > 0.0 ? amount[r.nuclide] * r.weight / whole : 0.0;
    result.labels[p].push_back(lab);
  }

  // The detector's own peaks.
  auto first_nuclide = [&](std::size_t q) -> std::string {
    for (const Label& l : result.labels[q])
      if (l.kind == Explanation::kNuclideLine) return l.nuclide;
    return {};
  };
  const std::vector<std::vector<Label>> nuclide_labels = result.labels;
  // Escape candidates first: an escape peak is never itself the parent of an escape.
  // The parent of an escape is a full-energy peak of an identified nuclide's line.
  auto escape_target = [&](std::size_t p, std::size_t q, int escaped) {
    const Peak& parent = peaks[q];
    if (q == p || nuclide_labels[q].empty() || parent.energy_keV <= 2.0 * kAnnihilationKeV ||
        !(parent.area > kEscapeRatio * peaks[p].area))
      return false;
    const double var = parent.energy_var_keV2 + sq(settings.annihilation_width_keV);
    return matches(peaks[p], parent.energy_keV - escaped * kAnnihilationKeV, var, k, f);
  };
  std::vector<bool> is_escape(peaks.size(), false);
  for (std::size_t p = 0; p < peaks.size(); ++p)
    for (std::size_t q = 0; q < peaks.size(); ++q)
      if (escape_target(p, q, 1) || escape_target(p, q, 2)) is_escape[p] = true;
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    const Peak& pk = peaks[p];
    if (matches(pk, kAnnihilationKeV, sq(settings.annihilation_width_keV), k, f)) {
      Label lab;
      lab.kind = Explanation::kAnnihilation;
      lab.line_energy_keV = kAnnihilationKeV;
      lab.text = "annihilation";
      result.labels[p].push_back(lab);
    }
    for (std::size_t q = 0; q < peaks.size(); ++q) {
      if (is_escape[q] || !nuclide_labels[p].empty()) continue;
      for (int escaped = 1; escaped <= 2; ++escaped) {
        if (!escape_target(p, q, escaped)) continue;
        Label lab;
        lab.kind = escaped == 1 ? Explanation::kSingleEscape : Explanation::kDoubleEscape;
        lab.nuclide = first_nuclide(q);
        lab.line_energy_keV = peaks[q].energy_keV - escaped * kAnnihilationKeV;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s of %.1f keV", escaped == 1 ? "SE" : "DE",
                      peaks[q].energy_keV);
        lab.text = buf;
        lab.parents = {q};
        result.labels[p].push_back(lab);
      }
    }
    // Escapes of strong lines of identified nuclides beyond the spectrum's range.
    for (const LineRef& r : refs_all) {
      if (!nuclide_labels[p].empty()) break;
      const double e = library[r.nuclide].lines[r.line].energy_keV;
      if ((e >= settings.emin_keV && e <= settings.emax_keV) ||
          std::find(accepted.begin(), accepted.end(), r.nuclide) == accepted.end())
        continue;
      const NuclideLine& line = library[r.nuclide].lines[r.line];
      for (int escaped = 1; escaped <= 2; ++escaped) {
        const double target = line.energy_keV - escaped * kAnnihilationKeV;
        if (!matches(pk, target, sq(line.energy_unc_keV) + sq(settings.annihilation_width_keV), k,
                     f))
          continue;
        Label lab;
        lab.kind = escaped == 1 ? Explanation::kSingleEscape : Explanation::kDoubleEscape;
        lab.nuclide = library[r.nuclide].name;
        lab.line_energy_keV = target;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s of %.1f keV", escaped == 1 ? "SE" : "DE",
                      line.energy_keV);
        lab.text = buf;
        result.labels[p].push_back(lab);
      }
    }
    // Cascade sums: two lines of one accepted nuclide detected together (for a peak that
    // neither a nuclide line nor an escape explains).
    const bool explained = !result.labels[p].empty();
    for (std::size_t a = 0; a < peaks.size() && !explained; ++a) {
      for (std::size_t b = a + 1; b < peaks.size(); ++b) {
        if (a == p || b == p) continue;
        if (!(pk.area < peaks[a].area && pk.area < peaks[b].area)) continue;
        std::string common;
        for (const Label& la : nuclide_labels[a])
          for (const Label& lb : nuclide_labels[b])
            if (common.empty() && la.nuclide == lb.nuclide) common = la.nuclide;
        if (common.empty()) continue;
        const double target = peaks[a].energy_keV + peaks[b].energy_keV;
        if (!matches(pk, target, peaks[a].energy_var_keV2 + peaks[b].energy_var_keV2, k, f))
          continue;
        Label lab;
        lab.kind = Explanation::kSumPeak;
        lab.nuclide = common;
        lab.line_energy_keV = target;
        char buf[80];
        std::snprintf(buf, sizeof buf, "sum %.1f + %.1f keV", peaks[a].energy_keV,
                      peaks[b].energy_keV);
        lab.text = buf;
        lab.parents = {a, b};
        result.labels[p].push_back(lab);
      }
    }
    if (!pk.unfit.empty()) {
      Label lab;
      lab.kind = Explanation::kUnfit;
      lab.line_energy_keV = pk.energy_keV;
      lab.text = pk.unfit;
      lab.share = 0.0;
      result.labels[p].push_back(lab);
    }
    for (const ShieldXRay& x : xrays) {
      if (!matches(pk, x.energy_keV, sq(settings.xray_width_keV), k, f)) continue;
      Label lab;
      lab.kind = Explanation::kXRay;
      lab.line_energy_keV = x.energy_keV;
      lab.text = x.label;
      result.labels[p].push_back(lab);
    }
  }
  return result;
}

}  // namespace analysis::identify
