#include "specanalyze/analyze.h"

#include "specanalyze/amounts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "analysis/calcheck.h"
#include "analysis/fluorescence.h"
#include "analysis/limits.h"
#include "analysis/peakscreen.h"
#include "analysis/typicalwidth.h"
#include "analysis/search.h"
#include "store/client.h"
#include "store/records.h"

namespace specanalyze {

namespace {

using analysis::report::NuclideRow;
using analysis::report::PeakRow;
using analysis::report::RegionRow;
using analysis::report::SpectrumReport;
using analysis::report::Value;

double sq(double x) { return x * x; }

// How far beyond the energies of its points an efficiency curve is used (factors).
constexpr double kExtrapolateBelow = 0.5;
constexpr double kExtrapolateAbove = 1.5;
// A peak is "much narrower than expected" when its fitted FWHM plus this many standard
// uncertainties stays below this fraction of the expected FWHM (a pulser's peak has the
// electronics' width alone: about half that of a photon peak in germanium).
constexpr double kPulserWidth = 0.7;
constexpr double kPulserSigmas = 3.0;
// A region fit with chi2/dof above this is worth a warning (beyond the scaling of its
// uncertainties): the model misses something there.
constexpr double kPoorFit = 10.0;

std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  return std::string(
      text, static_cast<std::size_t>(std::clamp<int32_t>(len, 0, store::kErrorTextLength)));
}

std::string trimmed(const char* text, std::size_t n) {
  std::string s(text, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Reads the energy calibration: coefficients in keV and their covariance.
bool read_calibration(const store::Ident& id, analysis::search::Calibration& cal,
                      std::string& warning) {
  char text[store::kCalTextLength];
  int32_t status = 0;
  store::srcal(id, text, store::kCalTextLength, status);
  if (status != 0) {
    warning =
        "no energy calibration: peaks are not identified (give one with speccal energy "
        "or specstore calibrate)";
    return false;
  }
  char comment[store::kCalTextLength], units[store::kCalTextLength];
  int32_t ncal = 0;
  float c[14] = {};
  store::sdcal(std::string_view(text, store::kCalTextLength), store::kCalTextLength, comment, units,
               ncal, c, status);
  const std::string unit = trimmed(units, sizeof units);
  double scale = 1.0;
  if (unit == "MeV") scale = 1000.0;
  else if (unit == "eV") scale = 0.001;
  else if (!unit.empty() && unit != "keV" && unit != "kev" && unit != "KeV") {
    warning = "energy calibration in '" + unit + "', not an energy: peaks are not identified";
    return false;
  }
  if (status != 0 || ncal < 2) {
    warning =
        "no energy calibration: peaks are not identified (give one with speccal energy "
        "or specstore calibrate)";
    return false;
  }
  cal.present = true;
  for (int i = 0; i < 4; ++i)
    cal.c[static_cast<std::size_t>(i)] = i < ncal ? scale * static_cast<double>(c[i]) : 0.0;
  // Standard uncertainties s0..s3 and correlations r01 r02 r03 r12 r13 r23.
  const double s[4] = {c[4], c[5], c[6], c[7]};
  const double r[4][4] = {{1, c[8], c[9], c[10]},
                          {c[8], 1, c[11], c[12]},
                          {c[9], c[11], 1, c[13]},
                          {c[10], c[12], c[13], 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      cal.covariance[static_cast<std::size_t>(4 * i + j)] =
          i < ncal && j < ncal ? scale * scale * r[i][j] * s[i] * s[j] : 0.0;
  return true;
}

// Channel at an energy (keV), by Newton steps from the linear inverse.
double channel_at(const analysis::search::Calibration& cal, double energy) {
  double ch = (energy - cal.c[0]) / cal.c[1];
  for (int i = 0; i < 20; ++i) {
    const double slope = analysis::search::energy_slope_at(cal, ch);
    if (!(slope != 0.0)) break;
    const double step = (analysis::search::energy_at(cal, ch) - energy) / slope;
    ch -= step;
    if (std::fabs(step) < 1e-9) break;
  }
  return ch;
}

const char* code_text(analysis::FitCode code) {
  switch (code) {
    case analysis::FitCode::kConverged: return "converged";
    case analysis::FitCode::kIterationLimit: return "iteration limit";
    case analysis::FitCode::kTooFewPoints: return "too few points";
    case analysis::FitCode::kBadThreshold: return "bad threshold";
    case analysis::FitCode::kNoImprovement: return "no improvement";
    case analysis::FitCode::kSingular: return "singular";
    case analysis::FitCode::kBadInput: return "refused";
  }
  return "?";
}

}  // namespace

bool make_context(const analysis::NuclideLibrary& library, const std::vector<std::string>& nuclides,
                  const std::vector<std::string>& shield, Context& ctx, std::string& error) {
  ctx = Context{};
  ctx.library = &library;
  if (nuclides.empty()) {
    ctx.nuclides = library.nuclides();
  } else {
    for (const auto& name : nuclides) {
      const analysis::Nuclide* n = library.find(name);
      if (!n) {
        error = "--nuclides: '" + name + "' is not in the nuclide library (names as Cs-137)";
        return false;
      }
      bool dup = false;
      for (const auto& have : ctx.nuclides) dup = dup || have.name == n->name;
      if (!dup) ctx.nuclides.push_back(*n);
    }
    ctx.limits_for_all = true;
  }
  // Short-lived daughters ride with their parents (Ba-137m with Cs-137).
  ctx.nuclides = analysis::carry_daughters(ctx.nuclides, library, ctx.carried);
  if (!analysis::load_fluorescence(library.dir(), shield, ctx.xrays, error)) {
    error = "--shield: " + error;
    return false;
  }
  ctx.search_significance = analysis::search::kDefaultSignificance;
  return true;
}

SpectrumReport analyze_spectrum(const std::string& name, const Context& ctx) {
  SpectrumReport rep;
  rep.name = name;
  auto fail = [&](std::string why) {
    rep.failed = true;
    rep.error = std::move(why);
    return rep;
  };
  store::Ident id;
  int32_t status = 0;
  if (name.size() > static_cast<std::size_t>(store::kMaxName))
    return fail("spectrum name longer than 80 bytes");
  store::sname(id, name, static_cast<int32_t>(name.size()), status);
  if (status != 0) return fail(store_error() + " (specstore list shows the spectra)");
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(id, first, count, first2, count2, extra, status);
  if (status != 0) return fail(store_error());
  if (count2 > 1) return fail("two-dimensional spectrum: give a one-dimensional one");
  if (count < 16)
    return fail("spectrum has " + std::to_string(count) + " channels, too few to analyse");
  {
    char title[store::kMaxName * 2];
    int32_t len = static_cast<int32_t>(sizeof title);
    store::srtit(id, title, len, status);
    if (status == 0)
      rep.title =
          std::string(title, static_cast<std::size_t>(std::clamp<int32_t>(len, 0, sizeof title)));
  }
  std::vector<int32_t> raw(static_cast<std::size_t>(count));
  store::sread(id, first, count, first2, count2, raw.data(), 4, status);
  if (status != 0) return fail(store_error());
  rep.first_channel = first;
  rep.counts.assign(raw.begin(), raw.end());
  for (double& c : rep.counts)
    if (c < 0.0) return fail("spectrum holds negative counts: not a counted spectrum");

  store::Acquisition acq;
  if (store::read_acquisition(id, acq) == 0) {
    rep.live_time_s = acq.live_time > 0.0 ? acq.live_time : analysis::report::kNaN;
    rep.real_time_s = acq.real_time > 0.0 ? acq.real_time : analysis::report::kNaN;
    rep.start = acq.start;
    rep.start_is_local = !acq.start.empty() && acq.start_is_local;
  }
  if (std::isnan(rep.live_time_s))
    rep.warnings.push_back(
        "live time not known: areas without rates, amounts in decays "
        "(set it with specstore acquisition)");

  analysis::search::SearchInput in;
  in.first_channel = first;
  in.counts = rep.counts;
  in.significance = ctx.search_significance;
  std::string cal_warning;
  rep.calibrated = read_calibration(id, in.calibration, cal_warning);
  if (rep.calibrated) {
    // Energies must rise with the channel over the whole spectrum, or a peak's energy and
    // width mean nothing (checked at every channel: a cubic can turn inside the range).
    for (int32_t ch = first; ch < first + count && rep.calibrated; ++ch)
      if (!(analysis::search::energy_slope_at(in.calibration, ch) > 0.0)) {
        rep.calibrated = false;
        cal_warning = "the energy calibration does not rise with the channel at channel " +
                      std::to_string(ch) + ": peaks are not identified (recalibrate the spectrum)";
      }
    if (!rep.calibrated) in.calibration = analysis::search::Calibration{};
  }
  if (!rep.calibrated) rep.warnings.push_back(cal_warning);
  for (int i = 0; i < 4; ++i)
    rep.calibration[static_cast<std::size_t>(i)] = in.calibration.c[static_cast<std::size_t>(i)];
  // The expected width from what is known: --fwhm, else the stored width calibration,
  // else an estimate from the spectrum's own peaks, else a typical detector's.
  store::WidthCalibration wcal;
  if (ctx.width.source != analysis::search::WidthSource::kEstimate) {
    if (ctx.width.source == analysis::search::WidthSource::kKeV && !rep.calibrated)
      return fail("--fwhm in keV needs an energy calibration: give it in channels");
    in.width = ctx.width;
  } else if (rep.calibrated && store::read_width_calibration(id, wcal) == 0 && wcal.present) {
    in.width.source = analysis::search::WidthSource::kCalibration;
    in.width.a = wcal.a;
    in.width.b = wcal.b;
    in.width.c = wcal.c;
  }
  analysis::search::SearchResult found = analysis::search::find_peaks(in);
  if (!found.ok && in.width.source == analysis::search::WidthSource::kEstimate &&
      found.error.rfind("no isolated peak", 0) == 0 && rep.calibrated) {
    // No peak to estimate the width from: a typical detector's resolution, said as such.
    in.width = analysis::typical_width(in.calibration, first, count);
    found = analysis::search::find_peaks(in);
    if (found.ok)
      rep.warnings.push_back("no isolated peak to estimate the width from: " +
                             analysis::typical_width_text(in.width) +
                             " assumed (give --fwhm or speccal fwhm)");
  }
  if (!found.ok) {
    // A spectrum in which no peak stands out is a result, not a failure: nothing is there
    // to identify. (The search says so when it has no peak to estimate the width from.)
    if (found.error.rfind("no isolated peak", 0) == 0) {
      rep.warnings.push_back("no peak stands out: nothing found to identify");
      return rep;
    }
    return fail("peak search: " + found.error);
  }
  rep.width_source = found.width.text;
  for (const auto& w : found.warnings) rep.warnings.push_back(w);
  if (found.width.fwhm.empty()) return fail("peak search gave no expected width");
  auto fwhm_at = [&](double ch) {
    const auto i = std::clamp<long>(std::lround(ch) - found.lo, 0L,
                                    static_cast<long>(found.width.fwhm.size()) - 1);
    return found.width.fwhm[static_cast<std::size_t>(i)];
  };

  // Fit every region with the chosen engine, its members started where the search found
  // them; the values of the peaks come from these fits.
  std::vector<analysis::identify::Peak> id_peaks;
  std::vector<double> channel_var;
  std::vector<bool> narrow;  // per peak in search order: much narrower than expected
  for (std::size_t r = 0; r < found.regions.size(); ++r) {
    const auto& reg = found.regions[r];
    int32_t lo = reg.peak_lo, hi = reg.peak_hi;
    for (const auto& b : reg.background) {
      lo = std::min(lo, b[0]);
      hi = std::max(hi, b[1]);
    }
    lo = std::max(lo, first);
    hi = std::min(hi, first + count - 1);
    analysis::RegionFitInput fin;
    fin.first_channel = lo;
    fin.counts =
        std::span<const double>(rep.counts)
            .subspan(static_cast<std::size_t>(lo - first), static_cast<std::size_t>(hi - lo + 1));
    std::vector<double> centroids;
    for (int m : reg.members) centroids.push_back(found.peaks[static_cast<std::size_t>(m)].channel);
    double fwhm = 0.0;
    for (double c : centroids) fwhm += fwhm_at(c) / static_cast<double>(centroids.size());
    fin.peaks = analysis::make_starts(lo, fin.counts, centroids, fwhm);
    fin.options.engine = ctx.engine;
    fin.options.background_order = 1;
    fin.options.widths =
        centroids.size() > 1 ? analysis::WidthMode::kShared : analysis::WidthMode::kFree;
    const analysis::RegionFitResult fit = analysis::fit_region(fin);
    RegionRow row;
    row.lo = lo;
    row.hi = hi;
    row.fit_code = code_text(fit.code);
    row.chisq_per_dof = fit.chisq_per_dof;
    const bool usable = fit.peaks.size() == centroids.size() && !fit.covariance.empty() &&
                        (fit.code == analysis::FitCode::kConverged ||
                         fit.code == analysis::FitCode::kIterationLimit);
    if (usable) {
      row.model = fit.model;
      row.residuals = fit.residuals;
      if (fit.chisq_per_dof > kPoorFit) {
        char text[240];
        std::snprintf(text, sizeof text,
                      "region %d to %d: chi2/dof %.3g, the model does not follow the peaks' "
                      "shape (an unresolved neighbour?): their uncertainties are scaled by %.3g",
                      lo, hi, fit.chisq_per_dof, std::sqrt(fit.chisq_per_dof));
        rep.warnings.push_back(text);
      }
    } else {
      rep.warnings.push_back("region " + std::to_string(lo) + " to " + std::to_string(hi) +
                             ": fit " + row.fit_code + "; its peaks keep the search's values");
    }
    const int region_index = static_cast<int>(rep.regions.size());
    rep.regions.push_back(std::move(row));
    for (std::size_t j = 0; j < centroids.size(); ++j) {
      const auto& sp = found.peaks[static_cast<std::size_t>(reg.members[j])];
      PeakRow p;
      p.region = region_index;
      if (usable && fit.peaks[j].area_err > 0.0 && std::isfinite(fit.peaks[j].area_err)) {
        // Uncertainties scaled up by the fit's excess chi-squared, as the peak search and
        // the calibrations report them: a shape the model does not follow widens them.
        const auto& fp = fit.peaks[j];
        const double scale = std::sqrt(std::max(1.0, fit.chisq_per_dof));
        p.channel = {fp.centroid, scale * fp.centroid_err};
        p.area = {fp.area, scale * fp.area_err};
        p.fwhm = {fp.fwhm, scale * fp.fwhm_err};
      } else {
        p.channel = {sp.channel, sp.channel_unc};
        p.area = {sp.area, sp.area_unc};
        p.fwhm = {sp.fwhm, sp.fwhm_unc};
      }
      narrow.push_back(p.fwhm.value + kPulserSigmas * p.fwhm.unc <
                       kPulserWidth * fwhm_at(p.channel.value));
      if (rep.calibrated) {
        const double slope = analysis::search::energy_slope_at(in.calibration, p.channel.value);
        p.has_energy = true;
        p.energy = {analysis::search::energy_at(in.calibration, p.channel.value),
                    std::sqrt(analysis::search::energy_variance_at(in.calibration, p.channel.value,
                                                                   sq(p.channel.unc)))};
        // A width is a length: |dE/dch| (a falling calibration must not give a negative one).
        p.fwhm = {p.fwhm.value * std::fabs(slope), p.fwhm.unc * std::fabs(slope)};
      }
      if (!std::isnan(rep.live_time_s))
        p.rate = {p.area.value / rep.live_time_s, p.area.unc / rep.live_time_s};
      rep.peaks.push_back(p);
    }
  }
  {
    std::vector<std::size_t> order(rep.peaks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return rep.peaks[a].channel.value < rep.peaks[b].channel.value;
    });
    std::vector<PeakRow> sorted;
    std::vector<bool> sorted_narrow;
    for (std::size_t i : order) {
      sorted.push_back(rep.peaks[i]);
      sorted_narrow.push_back(narrow[i]);
    }
    rep.peaks = std::move(sorted);
    narrow = std::move(sorted_narrow);
  }
  if (rep.peaks.empty()) rep.warnings.push_back("no peak found");
  if (!rep.calibrated) return rep;

  // Identification, by the peaks fit for it (not on an edge, an energy known well enough).
  const analysis::SpectrumEdges edges =
      analysis::find_edges(rep.counts, first, fwhm_at(found.lo));
  for (const PeakRow& p : rep.peaks) {
    analysis::identify::Peak ip;
    ip.energy_keV = p.energy.value;
    ip.energy_var_keV2 = sq(p.energy.unc);
    ip.area = p.area.value;
    ip.area_unc = p.area.unc;
    ip.fwhm_keV = p.fwhm.value;
    ip.unfit = analysis::unfit_reason(edges, p.channel.value, fwhm_at(p.channel.value),
                                      p.energy.unc, p.fwhm.value);
    id_peaks.push_back(ip);
  }
  {
    const analysis::CalibrationCheck check =
        analysis::check_calibration(id_peaks, ctx.nuclides, ctx.xrays);
    if (check.off) rep.warnings.push_back(check.warning);
  }
  analysis::identify::Settings settings = ctx.identify;
  {
    // A calibration without uncertainties (as most files carry) is trusted no better than
    // a share of the width: peaks are matched within that allowance too.
    bool known = false;
    for (double c : in.calibration.covariance) known = known || c != 0.0;
    if (!known) {
      settings.calibration_fraction = settings.calibration_allowance;
      char text[240];
      std::snprintf(text, sizeof text,
                    "the energy calibration carries no uncertainty: peaks are matched to lines "
                    "within a further %.3g FWHM for its error (speccal energy fits one with its "
                    "uncertainty)",
                    settings.calibration_allowance);
      rep.warnings.push_back(text);
    }
  }
  const double e_lo = analysis::search::energy_at(in.calibration, found.lo);
  const double e_hi = analysis::search::energy_at(in.calibration, found.hi);
  settings.emin_keV = std::min(e_lo, e_hi);
  settings.emax_keV = std::max(e_lo, e_hi);
  // The search's continuum summed under 2.5 FWHM around an energy: the background of
  // Currie's detection limit and decision threshold there.
  auto continuum_under = [&](double energy) {
    const double ch = channel_at(in.calibration, energy);
    const double half = 1.25 * fwhm_at(ch);
    double b = 0.0;
    for (long c = std::lround(ch - half); c <= std::lround(ch + half); ++c)
      if (c >= found.lo && c <= found.hi)
        b += found.continuum[static_cast<std::size_t>(c - found.lo)];
    return b;
  };
  auto detection_limit = [&](double energy) {
    return analysis::search::currie_limit(continuum_under(energy));
  };
  // A line expected below the decision threshold could not be seen.
  auto decision_threshold = [&](double energy) {
    return analysis::currie_threshold(continuum_under(energy));
  };
  // With a curve, the efficiency at each line inside the curve's range; its uncertainty is
  // added afterwards as a covariance between the nuclides (below), not line by line.
  analysis::identify::Efficiency efficiency;
  if (ctx.has_curve) {
    efficiency = [&](double e, double& eff, double& var) {
      const analysis::EfficiencyValue v = analysis::evaluate_efficiency(ctx.curve, e);
      eff = v.efficiency;
      var = 0.0;
      // Beyond half the lowest and 1.5 times the highest energy of the curve's points an
      // extrapolated efficiency says little (a polynomial in ln E runs away there).
      return eff > 0.0 && e >= kExtrapolateBelow * ctx.curve.energy_min_keV &&
             e <= kExtrapolateAbove * ctx.curve.energy_max_keV;
    };
  }
  const analysis::identify::Result ident = analysis::identify::identify(
      id_peaks, ctx.nuclides, ctx.xrays, settings, efficiency, detection_limit, decision_threshold);
  for (std::size_t p = 0; p < rep.peaks.size(); ++p) {
    rep.peaks[p].labels = ident.labels[p];
    // A peak that nothing explains and is far narrower than the detector makes a photon
    // peak is most likely an electronic pulser (its width is the electronics' noise alone).
    if (rep.peaks[p].labels.empty() && narrow[p]) {
      analysis::identify::Label lab;
      lab.kind = analysis::identify::Explanation::kPulser;
      lab.line_energy_keV = rep.peaks[p].energy.value;
      lab.text = "pulser?";
      lab.share = 0.0;
      rep.peaks[p].labels.push_back(lab);
    }
  }

  // Amounts are decays during the live time. Divided by it they are decay rates, or with
  // a curve activities: the mean activity during the count. No decay correction: a member
  // of a series decays with its parent's support, not with its own half-life (Tl-208's
  // three minutes would multiply its activity a hundredfold in a six-hour count);
  // specactivity corrects a nuclide to a reference time.
  const bool rate = !std::isnan(rep.live_time_s);
  const char* quantity = rate ? (ctx.has_curve ? "activity" : "decay rate") : "decays";
  const char* unit = rate ? (ctx.has_curve ? "Bq" : "1/s") : "1";
  auto per_of = [&](const std::string&) { return rate ? 1.0 / rep.live_time_s : 1.0; };
  auto row_of = [&](const std::string& name) -> NuclideRow* {
    for (auto& r : rep.nuclides)
      if (r.name == name) return &r;
    return nullptr;
  };
  rep.joint_fitted = ident.fitted;
  rep.joint_dof = ident.dof;
  rep.joint_chisq_per_dof = ident.dof > 0 ? ident.chisq_per_dof : analysis::report::kNaN;
  std::vector<std::size_t> fit_rows;
  std::vector<double> fit_pers, fit_keys;
  for (const auto& n : ident.nuclides) {
    NuclideRow r;
    r.name = n.name;
    r.series = n.series;
    r.identified = n.accepted;
    r.reason = n.reason;
    r.key_energy_keV = n.key_energy_keV;
    r.lines_required = n.lines_required;
    r.lines_found = n.lines_found;
    r.lines_matched = n.lines_matched;
    r.single_line = n.single_line;
    r.scale = n.accepted ? n.scale : 1.0;
    r.quantity = quantity;
    r.unit = unit;
    if (n.accepted) {
      const double per = per_of(n.name);
      r.value = Value{n.amount * per, n.amount_unc * per};
      fit_rows.push_back(n.fit_index);
      fit_pers.push_back(per);
      fit_keys.push_back(n.key_energy_keV);
    }
    rep.nuclides.push_back(r);
  }
  if (ctx.has_curve) {
    // Activities and limits from the one computation specactivity makes.
    std::string why;
    if (measure_amounts(name, ctx, rep, why)) return rep;
    rep.warnings.push_back("activities from the joint fit of the lines, not decay-corrected: " +
                           why);
  }
  {
    std::string scaled;
    for (const auto& n : ident.nuclides) {
      if (!n.accepted || !(n.scale > 1.0)) continue;
      char one[64];
      std::snprintf(one, sizeof one, "%s%s x %.3g", scaled.empty() ? "" : ", ", n.name.c_str(),
                    n.scale);
      scaled += one;
    }
    if (!scaled.empty())
      rep.warnings.push_back(
          "joint fit of the nuclides: their lines disagree beyond the peaks' "
          "uncertainties; uncertainties scaled by sqrt(chi2/dof) of the "
          "nuclides sharing peaks: " +
          scaled);
  }
  rep.covariance.resize(fit_rows.size());
  for (auto& row : rep.covariance) row.assign(fit_rows.size(), 0.0);
  for (std::size_t i = 0; i < fit_rows.size(); ++i)
    for (std::size_t j = 0; j < fit_rows.size(); ++j)
      rep.covariance[i][j] = ident.covariance(fit_rows[i], fit_rows[j]) * fit_pers[i] * fit_pers[j];
  // The curve's uncertainty: each amount scales as 1 / eps at its lines, taken at its key
  // line, so cov(A_i, A_j) gains A_i A_j cov(ln eps(E_i), ln eps(E_j)).
  if (ctx.has_curve && !fit_rows.empty()) {
    const analysis::Matrix lncov = analysis::efficiency_ln_covariance(ctx.curve, fit_keys);
    std::vector<double> values;
    for (const auto& r : rep.nuclides)
      if (r.identified) values.push_back(r.value.value);
    for (std::size_t i = 0; i < values.size(); ++i)
      for (std::size_t j = 0; j < values.size(); ++j)
        rep.covariance[i][j] += values[i] * values[j] * lncov(i, j);
    std::size_t i = 0;
    for (auto& r : rep.nuclides)
      if (r.identified) {
        r.value.unc = std::sqrt(rep.covariance[i][i]);
        ++i;
        // Every line of it that entered the fit outside the curve's points, not only the
        // key line: each one's efficiency is an extrapolation.
        std::string outside;
        for (const PeakRow& p : rep.peaks)
          for (const auto& l : p.labels)
            if (l.kind == analysis::identify::Explanation::kNuclideLine && l.nuclide == r.name &&
                l.share > 0.0 &&
                analysis::evaluate_efficiency(ctx.curve, l.line_energy_keV).extrapolated) {
              char e[32];
              std::snprintf(e, sizeof e, "%s%.1f", outside.empty() ? "" : ", ", l.line_energy_keV);
              outside += e;
            }
        if (!outside.empty()) {
          char range[96];
          std::snprintf(range, sizeof range, "%.1f to %.1f keV", ctx.curve.energy_min_keV,
                        ctx.curve.energy_max_keV);
          rep.warnings.push_back(r.name + ": lines used at " + outside +
                                 " keV lie outside the efficiency curve's range " + range +
                                 ": its activity rests on an extrapolation");
        }
      }
  }

  // Limits of the nuclides looked for and not identified, at their key line.
  for (const analysis::Nuclide& nuc : ctx.nuclides) {
    NuclideRow* r = row_of(nuc.name);
    if (r && r->identified) continue;
    if (!r && !ctx.limits_for_all) continue;
    const analysis::NuclideLine* key = nullptr;
    for (const auto& l : nuc.lines)
      if (l.kind == analysis::LineKind::gamma && l.energy_keV >= settings.emin_keV &&
          l.energy_keV <= settings.emax_keV && (!key || l.intensity > key->intensity))
        key = &l;
    if (!r) {
      NuclideRow added;
      added.name = nuc.name;
      added.series = analysis::identify::series_of(nuc);
      added.reason = key ? "key line not found" : "no line in the spectrum's energy range";
      added.quantity = quantity;
      added.unit = unit;
      rep.nuclides.push_back(added);
      r = &rep.nuclides.back();
    }
    if (!key) continue;
    r->key_energy_keV = key->energy_keV;
    const double ch = channel_at(in.calibration, key->energy_keV);
    const double half = 1.25 * fwhm_at(ch);
    analysis::RegionSums sums;
    if (!analysis::region_sums(rep.counts, first, ch, half,
                               std::max<int32_t>(2, static_cast<int32_t>(std::lround(half))), sums))
      continue;
    analysis::LimitsInput li;
    li.gross = sums.gross;
    li.side = sums.side;
    li.kappa = sums.kappa;
    li.omega = per_of(nuc.name) / key->intensity;
    li.omega_rel_unc = key->intensity_unc / key->intensity;
    if (ctx.has_curve) {
      const analysis::EfficiencyValue v = analysis::evaluate_efficiency(ctx.curve, key->energy_keV);
      if (!(v.efficiency > 0.0)) continue;
      li.omega /= v.efficiency;
      li.omega_rel_unc = std::hypot(li.omega_rel_unc, v.ln_unc);
    }
    const analysis::Limits lim = analysis::characteristic_limits(li);
    if (lim.code == analysis::LimitsCode::kOk) {
      r->decision_threshold = lim.threshold;
      r->detection_limit = lim.detection_limit;
    }
  }
  return rep;
}

}  // namespace specanalyze
