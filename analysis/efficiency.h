// Full-energy-peak efficiency: points from a certified source, the curve fitted to them by
// generalised least squares with their full covariance, its evaluation with variances and
// covariances, and its JSON form for the store.
//
// The curve: ln eps(E) = sum_{i=0..N} a_i x^i, x = ln(E / E0), E0 = 1000 keV, order N 2..5.
// With a knee at energy Ek (xk = ln(Ek / E0)) it has two branches that meet there:
//   ln eps = a_0 + sum_{i=1..N} a_i (x - xk)^i   for E >= Ek,
//   ln eps = a_0 + sum_{i=1..N} b_i (x - xk)^i   for E <  Ek,
// parameters (a_0..a_N, b_1..b_N); without a knee xk = 0 and only the a_i exist.
// eps is counts in the full-energy peak per photon emitted by the source.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/certificate.h"
#include "analysis/numeric.h"

namespace analysis {

inline constexpr double kEfficiencyE0keV = 1000.0;
inline constexpr int kMinEfficiencyOrder = 2;
inline constexpr int kMaxEfficiencyOrder = 5;

// One measured efficiency with the relative standard uncertainties of its parts. The
// covariance of ln eps between points i and j is
//   [i == j] (counting^2 + independent^2)
//   + [same nuclide] (nuclide_i nuclide_j + half_life_i half_life_j) + common_i common_j.
struct EfficiencyPoint {
  std::string nuclide;
  double energy_keV = 0;
  double efficiency = 0;
  double rel_counting = 0;     // the peak area's
  double rel_independent = 0;  // the certificate's independent part (and the emission
                               // probability's, for a certificate of activities)
  double rel_nuclide = 0;      // the certificate's part shared by the nuclide's lines
  double rel_common = 0;       // the part shared by every line of the source
  double rel_half_life = 0;    // d ln(decay factor) x u(half-life), signed, shared by the nuclide
};

// The efficiency measured with one certified line: `area` net counts (standard uncertainty
// area_unc) in a measurement that starts at `start` (seconds since 1970 UTC) and lasts
// live_s live and real_s real seconds.
EfficiencyPoint make_efficiency_point(const CertificateLine& line, double area, double area_unc,
                                      double start, double live_s, double real_s);

// Covariance of ln eps between the points (n x n).
Matrix efficiency_point_covariance(std::span<const EfficiencyPoint> points);

struct EfficiencyCurve {
  double e0_keV = kEfficiencyE0keV;
  int order = 0;
  double knee_keV = 0;               // 0: one branch
  std::vector<double> coefficients;  // a_0..a_N[, b_1..b_N]
  Matrix covariance;                 // of the coefficients
  double energy_min_keV = 0;         // range of the points fitted
  double energy_max_keV = 0;
  double chi2 = 0;
  int dof = 0;
  int points = 0;
  // Where the curve comes from, for records: spectrum, certificate file, nuclide library.
  std::string spectrum, certificate, library, created;
};

// The curve's form in words for reports: "ln eps = sum a_i (ln(E / 1000 keV))^i, i = 0..3";
// with a knee "ln eps = a_0 + sum a_i (ln(E / 200 keV))^i above 200 keV, a_0 + sum b_i
// (ln(E / 200 keV))^i below, i = 1..2" (x - xk = ln(E / Ek)).
std::string efficiency_curve_formula(const EfficiencyCurve& curve);

// The basis of the curve at E (coefficients . basis = ln eps).
std::vector<double> efficiency_basis(const EfficiencyCurve& curve, double energy_keV);

struct EfficiencyValue {
  double efficiency = 0;
  double unc = 0;             // standard uncertainty of eps (from the coefficients' covariance)
  double ln_unc = 0;          // standard uncertainty of ln eps (relative uncertainty of eps)
  bool extrapolated = false;  // E outside the range of the points fitted
};
EfficiencyValue evaluate_efficiency(const EfficiencyCurve& curve, double energy_keV);

// Covariance of ln eps between the energies (n x n): b_i^T C b_j.
Matrix efficiency_ln_covariance(const EfficiencyCurve& curve, std::span<const double> energies_keV);
// Covariance of eps between the energies: eps_i eps_j b_i^T C b_j.
Matrix efficiency_covariance(const EfficiencyCurve& curve, std::span<const double> energies_keV);

struct EfficiencyFitOptions {
  int order = 0;        // 0: the lowest order from 2 whose chi-squared test passes
  double knee_keV = 0;  // 0: one branch
  double p_min = 0.05;  // the chi-squared test passes when P(chi2 >= observed) >= p_min
};

// One order tried.
struct OrderTrial {
  int order = 0;
  double chi2 = 0;
  int dof = 0;
  double p = 0;  // P(chi2 >= observed) for dof degrees of freedom
};

// A point against the fitted curve.
struct PointResult {
  double fitted = 0;          // eps of the curve at the point
  double residual_sigma = 0;  // (ln eps - fitted ln eps) / its standard deviation
  bool loo = false;           // leave-one-out values available (enough points)
  double loo_efficiency = 0;  // eps at the point of the curve fitted without it
  double loo_unc = 0;         // standard uncertainty of that prediction
  double loo_sigma = 0;       // (ln eps - predicted) / standard deviation of the
                              // difference (with the point's correlations to the others)
};

struct EfficiencyFit {
  bool ok = false;
  std::string error;               // why not ok
  std::vector<std::string> notes;  // e.g. no order passes the chi-squared test
  EfficiencyCurve curve;
  // When no order passes the chi-squared test the points scatter more than their
  // covariance allows: the curve's covariance is then multiplied by chi-squared per degree
  // of freedom (this factor), so that its uncertainty is the one the scatter supports.
  // 1 otherwise (a stated covariance is never scaled down).
  double covariance_scale = 1.0;
  double p_value = 0;
  std::vector<OrderTrial> trials;
  std::vector<PointResult> points;
};

// Fits the curve to the points with covariance `cov_ln` of their ln eps.
EfficiencyFit fit_efficiency(std::span<const EfficiencyPoint> points, const Matrix& cov_ln,
                             const EfficiencyFitOptions& options);

// P(X >= chi2) for X chi-squared with dof degrees of freedom (dof >= 1).
double chi2_upper_tail(double chi2, int dof);

// The curve as one JSON object (every number in the shortest form that reads back to the
// same double), and back. curve_from_json checks the layout and the sizes.
std::string efficiency_curve_to_json(const EfficiencyCurve& curve);
bool efficiency_curve_from_json(std::string_view json, EfficiencyCurve& curve, std::string& error);

}  // namespace analysis
