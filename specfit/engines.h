// The two sound fit engines that stand beside the historical one ("classic", fitnls):
//
//  - "chisq": least squares of the background-subtracted counts with the data weights
//    1 / sigma^2, analytic derivatives of the peak shape, a Levenberg-Marquardt iteration
//    that accepts only steps that lower the chi-squared;
//  - "poisson": the Poisson likelihood of the raw counts, with the fitted background plus
//    the peaks as the expected counts, minimised in its chi-squared-like form
//    2 sum (f - y + y ln(y / f)) (an empty channel contributes 2 f); for low counts.
//
// Both work in double precision inside and leave their results where fitnls leaves its
// own: the fitted parameters in par, the model in yfit, the parameter errors (not scaled by
// the chi-squared) in parerr, the covariances in the upper triangle and diagonal of cov
// and the correlations in its lower triangle, the reduced chi-squared in chisq, and an
// error code of the same table (FitCode: 0 converged, 2 iteration limit, 3 too few points,
// 4 bad threshold, 5 no improvement possible, 6 singular matrix).
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis/regionfit.h"

namespace specfit {

// The fit code as the records hold it (ierr, engcom.fitierr): the table of
// analysis/regionfit.h, shared by the three engines.
using analysis::FitCode;
constexpr int32_t code_of(FitCode c) { return static_cast<int32_t>(c); }
// The historical engine's own code: no localised minimum (the damping passed its limit).
// Outside the shared table, it reads there as such.
inline constexpr int32_t kNoMinimumCode = 1;

// Engine codes of the "engine" option, in the order of its keyword table, and the table
// (8 characters a keyword) in which its value is looked up like the other keyword options.
enum : int32_t { kEngineClassic = 1, kEngineChisq = 2, kEnginePoisson = 3 };
inline constexpr std::string_view kEngineNames = "classic chisq   poisson ";

// Work counters of the last fit of either engine (for benchmarks and the record).
struct EngineStats {
  int32_t iterations = 0;   // Levenberg-Marquardt iterations (steps tried)
  int32_t evaluations = 0;  // evaluations of the model with its derivatives at all points
};
extern EngineStats engine_stats;

// Least-squares fit of y (background-subtracted counts) with errors sigma (not changed).
// The parameter layout is the one of the peak model (shape block, then height and centroid
// of every peak), taken from the current options and shapes.
void fitlsq(int32_t npts, const float* x, const float* y, const float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr);

// Poisson likelihood fit: the expected count of point i is bg[i] + the peak model, the
// observed count is counts[i]. yfit receives the peak model alone.
void fitpml(int32_t npts, const float* x, const float* counts, const float* bg, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float termpc,
            float& chisq, int32_t& ierr);

// The fit of the peak-fit driver with the engine chosen by the options (engcom): fitnls
// for "classic", fitlsq or fitpml otherwise. first is the channel of point 1; the Poisson
// engine takes the counts and the background of each point from the window.
void fitsel(int32_t first, int32_t npts, const float* x, const float* y, float* sigma, float* yfit,
            int32_t npar, float* par, float* parerr, float* cov, int32_t ndim, float* grad,
            float* trial, float termpc, float& chisq, int32_t& ierr);

// Iterations of the last fit, whichever engine made it.
int32_t fit_iterations();

}  // namespace specfit
