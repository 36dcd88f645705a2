// Fluorescence X-rays of the materials around a detector (its shield, collimator, window,
// filters): the K and L lines that a peak of the spectrum may be instead of a nuclide's
// line. The table is fluorescence.csv in the nuclide library's folder (element, line,
// energy_keV, relative_intensity: X-rays per vacancy of the shell, or relative to the
// shell's strongest line); lead is the default material, any of the table's elements may be named.
#pragma once

#include <string>
#include <vector>

#include "analysis/identify.h"

namespace analysis {

// The material of a lead castle, the usual shield.
inline constexpr const char* kDefaultShield = "Pb";

// Reads the lines of `elements` (symbols as the table writes them, e.g. "Pb", "W") from
// `dir`/fluorescence.csv. False with `error` saying what is wrong (no table, an element
// the table does not hold: the error names those it does).
bool load_fluorescence(const std::string& dir, const std::vector<std::string>& elements,
                       std::vector<identify::ShieldXRay>& out, std::string& error);

}  // namespace analysis
