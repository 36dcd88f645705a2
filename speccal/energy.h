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
};

// Fits the calibration of the given order to the points, prints the report on standard
// output and the warnings on standard error, stores it (--apply) and writes the JSON
// record (--json). Returns the exit status: 0, 1 with warnings, 2 when the fit or a write
// failed (nothing is stored then).
int fit_energy_lines(EnergyRun& run, std::span<const analysis::CalPoint> points);

}  // namespace speccal
