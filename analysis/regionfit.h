// Fit of peaks in a region of a spectrum: the two sound fit engines ("chisq", "poisson")
// over plain values, in two layers.
//
//  1. fit_engine: the Levenberg-Marquardt iteration in double precision over a parameter
//     vector whose layout the caller gives (for each peak the positions of its height,
//     centroid, width, skew and tail, or fixed values; any number of linear terms such as
//     background coefficients). It accepts only steps that lower its objective:
//       chisq:   sum w (y - f)^2, w = 1 / sigma^2, f = the model (peaks + linear terms);
//       poisson: 2 sum (f - y + y ln(y / f)) with f = base + the model (an empty channel
//                contributes 2 f), the likelihood of raw counts; for low counts.
//     specfit's -engine chisq|poisson is a thin adapter over it.
//  2. fit_region: what the analysis programs call: the counts of channels lo..hi, a
//     polynomial background fitted together with the peaks, N peaks started from
//     approximate centroids and a FWHM; results per peak with their uncertainties and the
//     full covariance of every parameter.
//
// The peak shape is that of specfit, in the abscissa x (channels for fit_region):
//   P(x) = H exp(-d^2 / (W + S d + T d^2)),  d = C - x,
// and 0 where W + S d + T d^2 <= 0 or the exponent is below -150. S = T = 0 is a Gaussian:
// area H sqrt(pi W), FWHM 2 sqrt(ln 2 W).
//
// Everything here is reentrant: no globals, no static work arrays, no printing, no
// exceptions for bad input (a code says what went wrong). Any number of fits may run at
// once in different threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace analysis {

// Outcome of a fit: the one table of fit codes of the system, shared with specfit's
// historical engine, whose own code 1 (no localised minimum: the damping passed its limit)
// reads as a code outside the table; kBadInput is the region fit's refusal of values it
// cannot fit.
enum class FitCode : int32_t {
  kConverged = 0,       // the objective stopped falling: a minimum
  kIterationLimit = 2,  // stopped after the iteration limit without converging
  kTooFewPoints = 3,    // not more points than fitted parameters: nothing was fitted
  kBadThreshold = 4,    // (specfit adapter only) termination threshold outside (0, 100]
  kNoImprovement = 5,   // no step lowers the objective although the fit still moves
  kSingular = 6,        // the normal matrix is singular: no covariance
  kBadInput = 7,        // region fit: a count, variance or start value not usable
};

// The warning text of a code, as specfit's report prints it (a code outside the table
// reads as no localised minimum), and a sentence saying what it means for the results.
std::string_view fit_code_text(FitCode code);
std::string_view fit_code_meaning(FitCode code);

// What the engine minimises.
enum class Objective { kChisq, kPoisson };

// ---------------------------------------------------------------------------------------
// Layer 1: the engine core.

// Where the values of one peak are in the parameter vector: index (0-based) of H, C, W,
// S, T in that order, or -1 when the value is fixed to fixed[j]. Several peaks may share
// one position (a common width).
struct PeakSlots {
  static constexpr int kH = 0, kC = 1, kW = 2, kS = 3, kT = 4;
  std::array<int, 5> pos{-1, -1, -1, -1, -1};
  std::array<double, 5> fixed{0.0, 0.0, 0.0, 0.0, 0.0};
};

// A parameter that enters the model linearly: par[pos] * values[i] at point i.
struct LinearTerm {
  int pos = 0;
  std::span<const double> values;  // one per point
};

// The problem: npts = x.size() points. The spans must stay valid during the call.
struct EngineProblem {
  Objective objective = Objective::kChisq;
  std::span<const float> x;        // abscissa of each point; when ascending, each peak is
                                   // evaluated only where it is not 0
  std::span<const double> y;       // chisq: the values fitted; poisson: the counts
  std::span<const double> weight;  // chisq: 1 / sigma^2 per point (0 ignores the point)
  std::span<const double> base;    // poisson: expected counts besides the model (e.g. a
                                   // fixed background); empty means 0. Not used by chisq.
  std::span<const PeakSlots> peaks;
  std::span<const LinearTerm> linear;
};

struct EngineResult {
  FitCode code = FitCode::kConverged;
  // False when the fit was refused before it began (kTooFewPoints): then par is the start,
  // and model, cov and err are empty.
  bool fitted = false;
  std::vector<double> par;    // the parameters at the end
  std::vector<double> model;  // the model (peaks + linear terms, without base) at each point
  // Inverse of the undamped normal matrix at par, n x n, element (i, j) at i + n j, as
  // solved column by column (symmetric within rounding). Empty when singular (kSingular).
  std::vector<double> cov;
  std::vector<double> err;  // square roots of the diagonal of cov (not scaled by chi-squared)
  double objective = 0.0;   // chi-squared or Poisson deviance at par
  double reduced = 0.0;     // objective / (points - parameters)
  int32_t iterations = 0;   // steps tried (every linear solve counts)
  int32_t evaluations = 0;  // evaluations of the model at all points
};

// Fits the parameters, started from start (its size is the parameter count), to the
// problem. Never throws for bad values; a non-finite objective at the start ends in
// kNoImprovement.
EngineResult fit_engine(const EngineProblem& problem, std::span<const double> start);

// ---------------------------------------------------------------------------------------
// Layer 2: the region fit.

// How the width (and skew and tail) of the peaks is fitted.
enum class WidthMode {
  kFree,    // each peak its own width
  kShared,  // one width for all peaks of the region (and one skew, one tail)
  kFixed,   // every width fixed at the start value (e.g. from a width calibration)
};

// Start of one peak, in channels.
struct PeakStart {
  double centroid = 0.0;  // channel
  double fwhm = 0.0;      // channels, > 0
  double height = 0.0;    // counts per channel above the background at the centroid;
                          // 0: the count there above the start background (at least 1)
  double skew = 0.0;      // S and T of the shape (used when RegionFitOptions::skewed)
  double tail = 0.0;
};

struct RegionFitOptions {
  Objective engine = Objective::kChisq;
  // Polynomial background B(u) = b0 + b1 u + b2 u^2 fitted with the peaks, in the
  // normalised abscissa u = (channel - centre) / half of the region, centre and half as in
  // RegionFitResult; -1 for none (only the fixed background, if any).
  int background_order = 1;
  WidthMode widths = WidthMode::kFree;
  bool skewed = false;  // fit skew and tail too (not with kFixed: they stay at the start)
};

struct RegionFitInput {
  int32_t first_channel = 0;       // channel of counts[0]; the region is first..first+n-1
  std::span<const double> counts;  // counts per channel, finite (>= 0 for poisson)
  // Variance of each count for chisq; empty: the count, or 1 for an empty channel.
  std::span<const double> variance;
  // A background known beforehand, added to the model (counts per channel); may be empty.
  std::span<const double> fixed_background;
  std::vector<PeakStart> peaks;
  RegionFitOptions options;
};

// The role of one fitted parameter.
struct ParamRole {
  enum Kind { kBackground, kHeight, kCentroid, kWidth, kSkew, kTail } kind;
  int peak;   // peak index, or -1 for a background coefficient or a shared shape value
  int order;  // power of u for a background coefficient, else 0
};

struct PeakResult {
  double centroid = 0.0, centroid_err = 0.0;  // channel
  double height = 0.0, height_err = 0.0;      // counts per channel
  double width = 0.0, width_err = 0.0;        // W, channels^2
  double skew = 0.0, tail = 0.0;              // S (channels), T (dimensionless)
  double fwhm = 0.0, fwhm_err = 0.0;          // 2 sqrt(ln 2 W), channels
  // Counts in the peak: H sqrt(pi W) for a Gaussian; for a skewed peak the sum of the peak
  // over the channels of the region.
  double area = 0.0, area_err = 0.0;
  double centroid_area_cov = 0.0;  // covariance of centroid and area, channels x counts
};

struct RegionFitResult {
  FitCode code = FitCode::kBadInput;
  std::vector<PeakResult> peaks;
  // Background coefficients b0..b_order of B(u), u = (channel - bg_centre) / bg_half.
  std::vector<double> background;
  std::vector<double> background_cov;  // (order+1)^2, row-major, symmetric
  double bg_centre = 0.0, bg_half = 1.0;
  // Every fitted parameter, its role, and their covariance (n x n, row-major, symmetric;
  // not scaled by the reduced chi-squared). All uncertainties above come from it.
  std::vector<double> parameters;
  std::vector<ParamRole> roles;
  std::vector<double> covariance;
  std::vector<double> model;      // per channel: background (fitted + fixed) + peaks
  std::vector<double> residuals;  // per channel: counts - model
  double objective = 0.0;         // chi-squared or Poisson deviance
  int32_t dof = 0;                // channels - fitted parameters
  double chisq_per_dof = 0.0;     // objective / dof
  int32_t iterations = 0, evaluations = 0;
};

// Background value of a fit at a channel, and its variance from background_cov.
double background_at(const RegionFitResult& fit, double channel);
double background_variance_at(const RegionFitResult& fit, double channel);

// Starts for peaks at approximate centroids (channels) with an expected FWHM (channels):
// the height is the count at the nearest channel above a straight line through the means
// of the first and last three channels (at least 1 count). Centroids outside the region
// are kept as given (the fit then refuses them).
std::vector<PeakStart> make_starts(int32_t first_channel, std::span<const double> counts,
                                   std::span<const double> centroids, double fwhm);

// Fits the region. Refuses (kBadInput, nothing fitted) an empty region, counts that are
// not finite (or negative for poisson), variances that are not finite and positive,
// sizes of variance or fixed_background that differ from counts, a start that is not finite, a
// centroid outside the region, a FWHM not positive, a background order outside -1..2; kTooFewPoints
// when the region has no more channels than parameters.
RegionFitResult fit_region(const RegionFitInput& input);

}  // namespace analysis
