// Characteristic limits of a counting measurement after ISO 11929: the decision threshold,
// the detection limit, and the best estimate with its coverage interval, for the net
// counts of a line region whose continuum is estimated from side regions.
//
// Model. n_g counts in the line region of b_g channels; n_0 counts in the side regions of
// b_0 channels together; kappa = b_g / b_0. Net counts n = n_g - kappa n_0, with
//   u^2(n) = n_g + kappa^2 n_0.
// The measurand (an activity, Bq) is y = omega n, where omega converts net counts to the
// measurand (1 / (peak fraction x efficiency x emission probability x live time x decay
// factor x corrections)) and has the relative standard uncertainty u_rel. As a function of
// a true value y~ of the measurand the standard uncertainty is
//   u~^2(y~) = omega^2 (y~ / omega + kappa n_0 (1 + kappa)) + y~^2 u_rel^2,
// the decision threshold y* = k_{1-alpha} u~(0), and the detection limit y# the smallest
// solution of y# = y* + k_{1-beta} u~(y#), found by iteration from 2 y*.
// Best estimate and coverage interval (probability 1 - gamma) of the measurand, which
// cannot be negative, from the measured y and u(y):
//   w = Phi(y / u);  lower = y - u Phi^-1(w (1 - gamma/2));  upper = y + u Phi^-1(1 - w gamma/2);
//   best = y + u exp(-y^2 / (2 u^2)) / (w sqrt(2 pi));  u(best)^2 = u^2 - (best - y) best.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace analysis {

// The quantiles of the decision rule: 1.645 each for alpha = beta = 0.05.
inline constexpr double kDefaultQuantile = 1.645;
// 1 - gamma of the coverage interval.
inline constexpr double kDefaultCoverage = 0.95;

struct LimitsInput {
  double gross = 0;          // n_g, counts in the line region
  double side = 0;           // n_0, counts in the side regions together
  double kappa = 1;          // b_g / b_0, > 0
  double omega = 1;          // measurand per net count, > 0
  double omega_rel_unc = 0;  // u_rel(omega), >= 0
  double k_alpha = kDefaultQuantile;
  double k_beta = kDefaultQuantile;
  double coverage = kDefaultCoverage;  // 1 - gamma, in (0, 1)
};

enum class LimitsCode {
  kOk,
  kBadInput,          // a value not finite, negative counts, kappa or omega not positive...
  kNoDetectionLimit,  // k_beta^2 u_rel^2 >= 1: the uncertainty of omega alone exceeds what
                      // any true value could be told from zero with; no detection limit
};

struct Limits {
  LimitsCode code = LimitsCode::kBadInput;
  double net = 0;              // n, counts
  double net_unc = 0;          // u(n), counts
  double value = 0;            // y = omega n
  double value_unc = 0;        // u(y), with the uncertainty of omega
  double threshold = 0;        // y*, same unit as y
  double detection_limit = 0;  // y# (NaN when kNoDetectionLimit)
  int32_t iterations = 0;      // iterations the detection limit took
  bool detected = false;       // y > y*
  double best = 0;             // best estimate of the measurand
  double best_unc = 0;
  double lower = 0;  // coverage interval
  double upper = 0;
};

// Best estimate and coverage interval (probability `coverage`) of a non-negative measurand
// from a measured value y with standard uncertainty u (formulas above). With u = 0 all
// three are max(y, 0).
struct BestEstimate {
  double best = 0, best_unc = 0, lower = 0, upper = 0;
};
BestEstimate best_estimate(double y, double u, double coverage);

// Computes every characteristic limit. Never throws; bad input gives kBadInput with the
// other fields 0.
Limits characteristic_limits(const LimitsInput& in);

// The text of a code, for messages.
std::string limits_code_text(LimitsCode code);

// Standard normal distribution function and its inverse (p in (0, 1); accurate to about
// 1e-15 relative, by a rational start refined with Newton steps on erfc).
double normal_cdf(double x);
double normal_quantile(double p);

// Sums for the limits of a line from a spectrum: the line region is the channels whose
// centre lies within half_width of `centroid` (channels), the side regions the next
// side_width channels below and above it, cut at the ends of the spectrum. counts[0] is
// channel first_channel. Channels marked in `exclude` (one flag per element of counts, or
// empty) are not taken into the side regions, which then reach further out, up to three
// side widths from the line region, to gather side_width channels each. Returns false
// when the line region leaves the spectrum or no side channel is found.
struct RegionSums {
  int32_t lo = 0, hi = 0;     // line region, channels (inclusive)
  double gross = 0;           // counts in lo..hi
  int32_t side_channels = 0;  // channels in the side regions together
  double side = 0;            // counts in them
  double kappa = 0;           // (hi - lo + 1) / side_channels
};
bool region_sums(std::span<const double> counts, int32_t first_channel, double centroid,
                 double half_width, int32_t side_width, RegionSums& out,
                 std::span<const char> exclude = {});

// Currie's decision threshold of a peak's net counts over a continuum of b counts under it
// (alpha = 5 %, the continuum estimated beside the peak): 2.33 sqrt(b). Its detection limit
// is 2.71 + 4.65 sqrt(b) (search.h).
double currie_threshold(double b);

}  // namespace analysis
