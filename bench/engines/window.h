// One fit window run through the fit program in-process, the way the program itself runs
// a peak fit: the records filled as the option check and the window read leave them, then
// the background fit, the background-subtracted sums and the peak fit with the chosen
// engine. Shared by the engine benchmarks and the engine accuracy test, so that both fit
// exactly the same way.
//
// The fit options are fixed to those of the benchmark windows: a polynomial background
// fitted on the background regions with counting weights, Gaussian peaks started at the
// given channels ("lightpen"), starting widths from a shapes file.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "specfit/engines.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"

namespace enginebench {

// 4 ln 2: W = 2 sigma^2 = FWHM^2 / (4 ln 2).
inline constexpr double kFourLn2 = 2.772588722239781;

// A peak as it was generated: centroid (channels), area (counts) and W = 2 sigma^2.
struct TruePeak {
  double centroid;
  double area;
  double w;
};

// A fit window over a spectrum whose channel c holds counts[c] (channels below the window
// may be left 0). Background regions are inclusive channel pairs.
struct Window {
  std::string name;
  std::vector<float> counts;
  int32_t winlo = 0, winhi = 0, pklo = 0, pkhi = 0;
  std::vector<std::array<int32_t, 2>> bg_regions;
  std::vector<int32_t> guesses;
  std::vector<double> start_w;  // starting (or kept) W of each peak
  int32_t ncoef = 2;            // polynomial order + 1
  int32_t shapeopt = specfit::shape::kDifferen;
  std::vector<TruePeak> truth;
};

// What one fit gave, per peak (channels, counts), and for the whole fit.
struct FitResult {
  std::vector<double> area, areaerr, cent, centerr, fwhm;
  double chisq = 0.0;
  bool warned = false;     // a warning text was set
  bool engine_ran = true;  // false: the driver did not call the chosen engine
  int32_t iterations = 0;
};

// Writes the shapes file of the window: per peak its guess, W and five zeros.
inline void write_shapes(const Window& w, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  for (size_t k = 0; k < w.guesses.size(); ++k) {
    std::fprintf(f, "%d %.9g 0 0 0 0 0\n", w.guesses[k], w.start_w[k]);
  }
  std::fclose(f);
}

// Fills the fit records for window w and engine (specfit::kEngine*), starting widths from
// the shapes file at path (written by write_shapes; the fit rewrites it).
inline void load(const Window& w, int32_t engine, const std::string& shapes_path) {
  using namespace specfit;
  reset_state();
  if (shapes_path.size() > sizeof sfile.sfname) throw std::runtime_error("shapes path too long");
  std::memset(sfile.sfname, ' ', sizeof sfile.sfname);
  std::memcpy(sfile.sfname, shapes_path.data(), shapes_path.size());
  sfile.sfnamelen = static_cast<int32_t>(shapes_path.size());
  bgcom1.bgtype = specfit::bg::kPolynomi;
  bgcom1.ncoef = w.ncoef;
  bgcom1.wgttype = specfit::wgt::kCount;
  bgcom1.pktype = specfit::pk::kGauss;
  bgcom1.shapeopt = w.shapeopt;
  bgcom1.cenmode = specfit::cen::kLightpen;
  bgcom1.npeaks = static_cast<int32_t>(w.guesses.size());
  int32_t m = 0;
  chnmk1.marks(++m) = w.pklo;
  chnmk1.marks(++m) = w.pkhi;
  for (const auto& r : w.bg_regions) {
    chnmk1.marks(++m) = r[0];
    chnmk1.marks(++m) = r[1];
  }
  chnmk1.nmarks = m;
  chnmk2.winlo = w.winlo;
  chnmk2.pklo = w.pklo;
  chnmk2.pkhi = w.pkhi;
  chnmk2.winhi = w.winhi;
  spdata.choff = -w.winlo;
  for (int32_t c = w.winlo; c <= w.winhi; ++c) spdata.counts(c + spdata.choff + 1) = w.counts[c];
  float total = 0.0f;
  for (int32_t c = w.pklo; c <= w.pkhi; ++c) total += w.counts[c];
  bgcom2.pktotal = total;
  for (size_t k = 0; k < w.guesses.size(); ++k) guest.guess(static_cast<int>(k) + 1) = w.guesses[k];
  engcom.engine = engine;
}

// The fit itself on loaded records: background, sums, peak fit.
inline void fit_loaded() {
  using namespace specfit;
  engine_stats = {};
  cpnorm();
  bgprms();
  float c, ce, a, ae;
  cpcalc(c, ce, a, ae);
  gpkfit(chnmk1.specid.data(), chnmk1.marks.data(), bgcom2.pkchi2);
}

// Collects the results of the last fit and settles the shapes file it rewrote.
inline FitResult collect(int32_t npeaks) {
  using namespace specfit;
  spectools::fmtfinish();
  FitResult r;
  for (int k = 1; k <= npeaks; ++k) {
    r.area.push_back(static_cast<double>(rsult1.area(k)));
    r.areaerr.push_back(static_cast<double>(rsult1.areaerr(k)));
    r.cent.push_back(static_cast<double>(rsult2.cent(k)));
    r.centerr.push_back(static_cast<double>(rsult2.centerr(k)));
    r.fwhm.push_back(static_cast<double>(rsult4.fwhm(k)));
  }
  r.chisq = static_cast<double>(bgcom2.pkchi2);
  r.warned = false;
  for (char ch : outxt1.warntext) r.warned = r.warned || ch != ' ';
  r.engine_ran = engcom.engine == kEngineClassic || engine_stats.evaluations > 0;
  r.iterations = fit_iterations();
  return r;
}

// The whole fit of window w with engine: shapes file, records, fit, results.
inline FitResult fit_window(const Window& w, int32_t engine, const std::string& shapes_path) {
  write_shapes(w, shapes_path);
  load(w, engine, shapes_path);
  fit_loaded();
  return collect(static_cast<int32_t>(w.guesses.size()));
}

// Largest |fit - truth| of centroid (channels) and of area relative to the true area.
inline void deviations(const Window& w, const FitResult& r, double& dcent, double& darea) {
  dcent = 0.0;
  darea = 0.0;
  for (size_t k = 0; k < w.truth.size() && k < r.cent.size(); ++k) {
    dcent = std::fmax(dcent, std::fabs(r.cent[k] - w.truth[k].centroid));
    darea = std::fmax(darea, std::fabs(r.area[k] - w.truth[k].area) / w.truth[k].area);
  }
}

}  // namespace enginebench
