#include "analysis/calcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace analysis {

namespace {

// A compared peak: its energy, the variance of an offset from it, its candidate lines.
struct Compared {
  double energy = 0;
  double var = 0;
  std::vector<double> offsets;  // peak minus each likely line within reach, keV
};

// An explanation of the offsets: a shift of `shift` keV plus `gain` x E.
struct Hypothesis {
  double shift = 0, gain = 0;
  double at(double e) const { return shift + gain * e; }
};

// The candidate offset of c nearest the hypothesis, if within three standard uncertainties.
bool supports(const Compared& c, const Hypothesis& h, double& offset) {
  bool found = false;
  double best = 3.0 * std::sqrt(c.var);
  for (double d : c.offsets)
    if (std::fabs(d - h.at(c.energy)) <= best) {
      best = std::fabs(d - h.at(c.energy));
      offset = d;
      found = true;
    }
  return found;
}

std::vector<Compared> compared_peaks(const std::vector<identify::Peak>& peaks,
                                     const std::vector<Nuclide>& library,
                                     const std::vector<identify::ShieldXRay>& xrays) {
  std::vector<std::size_t> order;
  for (std::size_t p = 0; p < peaks.size(); ++p)
    if (peaks[p].unfit.empty() && peaks[p].fwhm_keV > 0.0 && peaks[p].area > 0.0)
      order.push_back(p);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return peaks[a].area > peaks[b].area; });
  if (order.size() > kCalCheckPeaks) order.resize(kCalCheckPeaks);
  std::vector<Compared> out;
  for (std::size_t p : order) {
    const identify::Peak& pk = peaks[p];
    Compared c;
    c.energy = pk.energy_keV;
    // The centroid's and calibration's variance, and a share of the width for the shape.
    c.var = pk.energy_var_keV2 + std::pow(0.05 * pk.fwhm_keV, 2);
    const double reach = std::max(kCalCheckFwhm * pk.fwhm_keV, kCalCheckShare * pk.energy_keV);
    auto consider = [&](double e) {
      if (std::fabs(pk.energy_keV - e) <= reach) c.offsets.push_back(pk.energy_keV - e);
    };
    for (const Nuclide& n : library)
      for (const NuclideLine& l : n.lines)
        if (l.kind == LineKind::gamma && l.intensity >= kCalCheckIntensity) consider(l.energy_keV);
    for (const identify::ShieldXRay& x : xrays) consider(x.energy_keV);
    if (!c.offsets.empty() && c.var > 0.0) out.push_back(c);
  }
  return out;
}

}  // namespace

CalibrationCheck check_calibration(const std::vector<identify::Peak>& peaks,
                                   const std::vector<Nuclide>& library,
                                   const std::vector<identify::ShieldXRay>& xrays) {
  CalibrationCheck c;
  const std::vector<Compared> cmp = compared_peaks(peaks, library, xrays);
  // The lines the peaks most likely are: those of the explanation that most peaks support,
  // a sound calibration first, then a shift or a gain error that one peak's line implies.
  std::vector<Hypothesis> hyps{{0.0, 0.0}};
  for (const Compared& k : cmp)
    for (double d : k.offsets) {
      hyps.push_back({d, 0.0});
      hyps.push_back({0.0, d / k.energy});
    }
  Hypothesis best = hyps.front();
  int best_support = -1;
  for (const Hypothesis& h : hyps) {
    int n = 0;
    double d = 0.0;
    for (const Compared& k : cmp) n += supports(k, h, d);
    if (n > best_support) {
      best_support = n;
      best = h;
    }
  }
  double sw = 0.0, swx = 0.0;
  int positive = 0, negative = 0;
  for (const Compared& k : cmp) {
    double d = 0.0;
    if (!supports(k, best, d)) continue;
    sw += 1.0 / k.var;
    swx += d / k.var;
    // Only offsets beyond two of their own standard uncertainties show a direction.
    if (std::fabs(d) > 2.0 * std::sqrt(k.var)) (d > 0.0 ? positive : negative) += 1;
    c.min_offset_keV = c.compared == 0 ? d : std::min(c.min_offset_keV, d);
    c.max_offset_keV = c.compared == 0 ? d : std::max(c.max_offset_keV, d);
    ++c.compared;
  }
  if (c.compared == 0) return c;
  c.mean_offset_keV = swx / sw;
  const double z = c.mean_offset_keV * std::sqrt(sw);
  c.off = c.compared >= kCalCheckMinPeaks && (positive == 0 || negative == 0) &&
          positive + negative >= static_cast<int>(kCalCheckMinPeaks) - 1 &&
          std::fabs(z) >= kCalCheckSigmas;
  if (c.off) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "the energy calibration looks off: %zu of the strongest peaks sit %+.2f to "
                  "%+.2f keV from the lines they most likely are (%.1f standard uncertainties "
                  "on average): identifications may be wrong; recalibrate with speccal energy "
                  "--auto",
                  c.compared, c.min_offset_keV, c.max_offset_keV, std::fabs(z));
    c.warning = text;
  }
  return c;
}

}  // namespace analysis
