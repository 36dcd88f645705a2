// Energy calibration from lines: a polynomial E(ch) = c0 + c1 ch + ... + c_n ch^n
// (n = 1..3, E in keV, ch in channels) fitted by weighted least squares to points that have
// uncertainties on both axes.
//
// Both-axes uncertainties are handled by effective variance: a channel uncertainty u_ch
// moves the point along the curve, which adds (dE/dch)^2 u_ch^2 to its energy variance, so
//   var_i = u_E,i^2 + (dE/dch at ch_i)^2 u_ch,i^2.
// The slope depends on the coefficients, so the fit is repeated with the variances of the
// previous coefficients until the coefficients stop moving (the first pass takes the slope
// of an unweighted fit). The covariance of the coefficients is the inverse of the weighted
// normal matrix at the last pass; it is not scaled by chi-squared: the uncertainties given
// with the lines are taken as they are, and chi-squared per degree of freedom says whether
// they describe the scatter.
//
// Systematic residuals: the centroids of strong HPGe peaks are known to a few eV from
// counting statistics, while a polynomial follows a real detector (its nonlinearity, peak
// shapes, line energies) to some tens of eV only, so chi-squared per degree of freedom
// comes out at 100 and more. An allowance s (keV) added in quadrature to every line's
// variance, var_i + s^2, says this honestly instead of scaling a covariance by hundreds:
// given by the user, or fitted as the smallest s that brings chi-squared per degree of
// freedom to 1 (none when it is at or below 1 already). The result keeps both: chi-squared
// of the counting uncertainties alone, and the allowance and the chi-squared with it.
//
// Plain values in and out; no printing, no globals.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace analysis {

// One calibration point: a peak's channel and the energy of its line, with their standard
// uncertainties (channels, keV; 0 allowed on one axis, not on both).
struct CalPoint {
  double channel = 0.0;
  double channel_err = 0.0;
  double energy = 0.0;  // keV
  double energy_err = 0.0;
};

enum class EnergyCalCode : int32_t {
  kOk = 0,
  kBadOrder = 1,      // order outside 1..3
  kTooFewPoints = 2,  // fewer points than coefficients
  kBadPoint = 3,      // a value not finite, an uncertainty negative, or both zero
  kSingular = 4,      // the channels do not determine the coefficients (repeated channels)
  kNotConverged = 5,  // the coefficients still moved after the pass limit; result is the last pass
};

// One line saying what a code means.
std::string_view energy_cal_code_text(EnergyCalCode code);

// Highest polynomial order of an energy calibration (the store keeps c0..c3).
inline constexpr int kMaxEnergyOrder = 3;
// Passes of the effective-variance iteration before giving up. Each pass changes the
// weights by the change of the slope; the fixed point is reached in a handful of passes
// for any real calibration.
inline constexpr int kMaxEffectiveVariancePasses = 100;
// The iteration has converged when no coefficient moves by more than this fraction of its
// standard uncertainty between two passes.
inline constexpr double kEffectiveVarianceTolerance = 1e-9;

struct EnergyCal {
  EnergyCalCode code = EnergyCalCode::kBadOrder;
  int order = 0;
  std::vector<double> coef;         // c0..c_order: keV, keV/ch, keV/ch^2, keV/ch^3
  std::vector<double> covariance;   // (order+1)^2, row-major
  std::vector<double> err;          // standard uncertainties of coef
  std::vector<double> correlation;  // (order+1)^2, row-major, 1 on the diagonal
  // Per point, in the order given: residual = given energy - E(channel) (keV); the point's
  // effective standard deviation sqrt(var_i) (keV); residual / that deviation.
  std::vector<double> residual;
  std::vector<double> sigma;
  std::vector<double> normalised;
  double chisq = 0.0;          // sum of normalised^2
  int32_t dof = 0;             // points - coefficients
  double chisq_per_dof = 0.0;  // chisq / dof; NaN when dof is 0
  int32_t passes = 0;          // effective-variance passes made
  // The allowance for systematic residuals (keV) added in quadrature to every line (0:
  // none), and chi-squared of the same coefficients with the lines' own uncertainties
  // alone (equal to chisq when there is no allowance).
  double systematic = 0.0;
  double chisq_statistical = 0.0;
};

// Fits a polynomial of the given order. On kBadOrder, kTooFewPoints, kBadPoint and
// kSingular nothing else is filled; on kNotConverged everything is, from the last pass.
// systematic: the allowance s (keV, >= 0) added in quadrature to every line's variance.
EnergyCal fit_energy_calibration(std::span<const CalPoint> points, int order,
                                 double systematic = 0.0);

// The fit with the allowance fitted: the smallest s for which chi-squared per degree of
// freedom is 1 (to 1e-6 relative), or none when it is at or below 1 without one or there
// are no degrees of freedom.
EnergyCal fit_energy_calibration_with_allowance(std::span<const CalPoint> points, int order);

// E(ch) of coefficients c0..c_n (keV), and dE/dch (keV per channel).
double energy_at(std::span<const double> coef, double channel);
double energy_slope_at(std::span<const double> coef, double channel);
// Variance of E(ch) from the covariance of the coefficients (keV^2): g^T C g with
// g = (1, ch, ch^2, ...). The channel itself is taken as exact.
double energy_variance_at(std::span<const double> coef, std::span<const double> covariance,
                          double channel);
// The channel whose energy is E, found by Newton's method from the linear part; NaN when
// the polynomial has no such channel near it (slope zero or no convergence).
double channel_at(std::span<const double> coef, double energy);

}  // namespace analysis
