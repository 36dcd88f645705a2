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
               std::vector<std::vector<std::size_t>>& touching) {
  unconstrained = -1;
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
      if (std::fabs(scaled(i, j)) > 1.0 - 1e-9) return false;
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
  }
  return "?";
}

Result identify(const std::vector<Peak>& peaks, const std::vector<Nuclide>& library,
                const std::vector<ShieldXRay>& xrays, const Settings& settings,
                const Efficiency& efficiency, const DetectionLimit& detection_limit) {
  Result result;
  result.labels.assign(peaks.size(), {});
  const double k = settings.k;
  // Both allowances are shares of the width: they add in quadrature.
  const double f = std::hypot(settings.width_fraction, settings.calibration_fraction);

  // Every usable line of every nuclide, with its weight and nearest peak.
  std::vector<LineRef> refs;
  std::vector<std::vector<std::size_t>> refs_of(library.size());
  for (std::size_t n = 0; n < library.size(); ++n) {
    for (std::size_t l = 0; l < library[n].lines.size(); ++l) {
      const NuclideLine& line = library[n].lines[l];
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
      r.peak = nearest_peak(peaks, line.energy_keV, sq(line.energy_unc_keV) + sq(width), k, f, r.z);
      refs_of[n].push_back(refs.size());
      refs.push_back(r);
    }
    // Lines of one nuclide closer than half a FWHM make one peak whose centroid lies
    // between them (Th-234's 92.38 and 92.80 keV): a line without a peak of its own joins
    // the peak of such a neighbour when that peak covers it.
    for (std::size_t i : refs_of[n]) {
      LineRef& r = refs[i];
      if (r.peak >= 0) continue;
      const double e = library[n].lines[r.line].energy_keV;
      for (std::size_t j : refs_of[n]) {
        const LineRef& o = refs[j];
        if (o.peak < 0 || library[n].lines[o.line].kind != library[n].lines[r.line].kind) continue;
        const Peak& pk = peaks[static_cast<std::size_t>(o.peak)];
        const double half = 0.5 * pk.fwhm_keV;
        if (std::fabs(library[n].lines[o.line].energy_keV - e) < half &&
            std::fabs(pk.energy_keV - e) <= half) {
          r.peak = o.peak;
          break;
        }
      }
    }
  }

  // Strong lines above 1022 keV, in range or not, for the escapes of identified nuclides.
  std::vector<LineRef> refs_all;
  for (std::size_t n = 0; n < library.size(); ++n) {
    for (std::size_t l = 0; l < library[n].lines.size(); ++l) {
      const NuclideLine& line = library[n].lines[l];
      if (line.kind != LineKind::gamma || line.energy_keV <= 2.0 * kAnnihilationKeV ||
          line.intensity < settings.strong_line)
        continue;
      LineRef r{n, l, 0.0, 0.0};
      double z = 0.0;
      if (line.energy_keV >= settings.emin_keV && line.energy_keV <= settings.emax_keV)
        r.peak = nearest_peak(peaks, line.energy_keV, sq(line.energy_unc_keV), k, f, z);
      refs_all.push_back(r);
    }
  }

  // Candidates: the key line (strongest expected gamma line) is found.
  std::vector<double> amount(library.size(), 0.0);
  std::vector<bool> single_line(library.size(), false);  // no gamma line found but the key
  std::vector<std::ptrdiff_t> result_of(library.size(), -1);
  std::vector<std::size_t> accepted;
  for (std::size_t n = 0; n < library.size(); ++n) {
    std::ptrdiff_t key = -1;
    for (std::size_t i : refs_of[n]) {
      const LineRef& r = refs[i];
      if (library[n].lines[r.line].kind != LineKind::gamma) continue;
      if (key < 0 || r.weight > refs[static_cast<std::size_t>(key)].weight)
        key = static_cast<std::ptrdiff_t>(i);
    }
    if (key < 0 || refs[static_cast<std::size_t>(key)].peak < 0) continue;
    const LineRef& kr = refs[static_cast<std::size_t>(key)];
    NuclideResult nr;
    nr.name = library[n].name;
    nr.series = series_of(library[n]);
    nr.key_energy_keV = library[n].lines[kr.line].energy_keV;
    const Peak& kp = peaks[static_cast<std::size_t>(kr.peak)];
    const double a0 = kp.area / kr.weight;
    amount[n] = a0;
    int others_found = 0;  // other gamma lines with a peak
    // Of those, lines of comparable strength (a tenth of the key line's weight or more):
    // only these confirm the key line; a weak line of a nuclide with dozens of lines
    // (Eu-152's 564 keV at a sixtieth of its key line) finds a peak of another source as
    // often as not.
    int strong_others_found = 0;
    bool detectable_other = false;  // another line of comparable strength above the limit
    for (std::size_t i : refs_of[n]) {
      const LineRef& r = refs[i];
      if (r.peak >= 0) ++nr.lines_matched;
      if (i == static_cast<std::size_t>(key)) continue;
      if (library[n].lines[r.line].kind != LineKind::gamma) continue;
      if (r.peak >= 0) ++others_found;
      if (r.peak >= 0 && r.weight > kLoneLineShare * kr.weight) ++strong_others_found;
      const double line_limit =
          detection_limit ? detection_limit(library[n].lines[r.line].energy_keV) : 0.0;
      if (r.weight > kLoneLineShare * kr.weight && a0 * r.weight > line_limit)
        detectable_other = true;
      double expected = a0 * r.weight;
      if (!efficiency) {
        if (library[n].lines[r.line].energy_keV < settings.min_required_keV) continue;
        expected /= settings.no_efficiency_margin;
      }
      if (expected > settings.required_factor * line_limit) {
        ++nr.lines_required;
        if (r.peak >= 0) ++nr.lines_found;
      }
    }
    single_line[n] = others_found == 0;
    // A nuclide with one gamma line in the range (other lines below a tenth of its key
    // line's weight) can only be told by that line: it needs a stronger peak, and no
    // other nuclide of several lines may claim that peak with its other lines found too
    // (1274.5 keV in an Eu-152 source is Eu-154's beside its 723 and 873 keV lines, not
    // Na-22's).
    bool one_line_nuclide = true;
    for (std::size_t i : refs_of[n])
      if (i != static_cast<std::size_t>(key) &&
          library[n].lines[refs[i].line].kind == LineKind::gamma &&
          refs[i].weight > kOneLineShare * kr.weight)
        one_line_nuclide = false;
    nr.single_line = one_line_nuclide;
    // Members of a natural series are left to the series rule after the joint fit (a
    // member seen by one line needs another member with a peak of its own): Ra-226's one
    // line under U-235's 185.7 keV is resolved there, beside Pb-214 and Bi-214.
    const bool in_series = !nr.series.empty();
    std::string claimed_by;
    if (one_line_nuclide && !in_series) {
      for (std::size_t m = 0; m < library.size() && claimed_by.empty(); ++m) {
        if (m == n) continue;
        double strongest = 0.0;
        for (std::size_t i : refs_of[m])
          if (library[m].lines[refs[i].line].kind == LineKind::gamma)
            strongest = std::max(strongest, refs[i].weight);
        bool claims = false;
        int others = 0;
        for (std::size_t i : refs_of[m]) {
          const LineRef& r = refs[i];
          if (library[m].lines[r.line].kind != LineKind::gamma ||
              !(r.weight >= kLoneLineShare * strongest))
            continue;
          if (r.peak == kr.peak) claims = true;
          else if (r.peak >= 0) ++others;
        }
        if (claims && others > 0) claimed_by = library[m].name;
      }
    }
    if (!(kp.area > 0.0)) {
      nr.reason = "key line's peak has no positive area";
    } else if (strong_others_found == 0 && detectable_other) {
      nr.reason = "only its key line is found, not its other lines of comparable strength";
    } else if (strong_others_found == 0 && !one_line_nuclide && !in_series &&
               nr.lines_required == 0) {
      nr.reason =
          "only its key line is found, and none of its other lines is expected above "
          "the detection limit to confirm it";
    } else if (one_line_nuclide && !claimed_by.empty()) {
      nr.reason = "its only line is a line of " + claimed_by + " too, whose other lines are found";
    } else if (one_line_nuclide && !in_series &&
               !(kp.area >= settings.single_line_significance * kp.area_unc)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "it has a single line, and its peak is not %.3g standard uncertainties "
                    "above zero",
                    settings.single_line_significance);
      nr.reason = text;
    } else if (nr.lines_found == 0 &&
               matches(kp, kAnnihilationKeV, sq(settings.annihilation_width_keV), k, f)) {
      nr.reason = "its only line found coincides with the annihilation line";
    } else if (kMissingAllowance * (nr.lines_required - nr.lines_found) > nr.lines_required) {
      nr.reason = "lines expected above the detection limit are missing (" +
                  std::to_string(nr.lines_required - nr.lines_found) + " of " +
                  std::to_string(nr.lines_required) + ")";
    } else {
      nr.accepted = true;
      accepted.push_back(n);
    }
    result_of[n] = static_cast<std::ptrdiff_t>(result.nuclides.size());
    result.nuclides.push_back(nr);
  }

  // Support of a nuclide when two cannot be told apart: its matched lines, plus the
  // accepted members of its natural series (Ra-226 beside Pb-214 and Bi-214).
  auto support = [&](std::size_t n) {
    int s = result.nuclides[static_cast<std::size_t>(result_of[n])].lines_matched;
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
    bool ok = joint_fit(peaks, library, refs, annihilation, accepted, trial, cov, unconstrained,
                        terms, touching);
    if (ok) {  // second pass with the model variances of the fitted amounts
      amount = trial;
      ok = joint_fit(peaks, library, refs, annihilation, accepted, trial, cov, unconstrained, terms,
                     touching);
    }
    if (!ok && unconstrained >= 0) {
      reject(static_cast<std::size_t>(unconstrained),
             "its gamma lines found fall only on the annihilation peak");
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
