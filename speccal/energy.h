// speccal energy: the energy calibration of a spectrum fitted from lines. The lines come
// from a lines file (--lines), from known energies looked for in the spectrum
// (--energies), or from any other source that yields (channel +- u, energy +- u) pairs:
// such a source adds its rows to kEnergyOptions in energy.cpp, builds the pairs and hands
// them to fit_energy_lines, which fits, reports, stores and writes the record.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "analysis/energycal.h"
#include "speccal/common.h"

namespace speccal {

// What a run of speccal energy fits and where its results go.
struct EnergyRun {
  Spectrum spectrum;  // loaded from the store (its id is used by --apply)
  int order = 1;
  bool apply = false;
  std::string json_path;                 // "" for no record
  std::vector<std::string> warnings;     // gathered before the fit, printed with the fit's
  std::string report;                    // text printed before the calibration (a search table)
  std::vector<std::string> line_json;    // per point, a JSON object of where it came from, or ""
  std::vector<std::string> unused_json;  // JSON objects of lines looked for but not used
  // Per point: the FWHM of its peak (keV) where it was measured, else NaN; it widens the
  // bound on the point's residual (a scintillator's lines are tens of keV wide).
  std::vector<double> fwhm_kev;
  // The allowance for systematic residuals: fitted (the default), or given in keV (0:
  // none, the covariance then scaled by chi-squared per degree of freedom as before).
  bool fit_systematic = true;
  double systematic = 0.0;
  bool force = false;  // --apply even beyond the bounds below
};

// A calibration beyond these bounds is not stored without --force (and is warned about
// without --apply): a line further from it than kMaxResidualKev keV or kMaxResidualFwhm
// times its peak's FWHM, whichever is larger (a wrong peak taken for a line is off by
// more than half a peak width; a right one by far less), or chi-squared per degree of
// freedom above kMaxChisqPerDof with the allowance in force (the lines contradict each
// other even allowing for the detector's systematic residuals).
inline constexpr double kMaxResidualKev = 1.0;
inline constexpr double kMaxResidualFwhm = 0.5;
inline constexpr double kMaxChisqPerDof = 100.0;

// Fits the calibration of the given order to the points, prints the report on standard
// output and the warnings on standard error, stores it (--apply) and writes the JSON
// record (--json). Returns the exit status: 0, 1 with warnings, 2 when the fit or a write
// failed (nothing is stored then).
int fit_energy_lines(EnergyRun& run, std::span<const analysis::CalPoint> points);

}  // namespace speccal
