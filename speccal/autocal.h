// speccal energy --auto: the peaks of the spectrum found and fitted (analysis/search.h),
// matched to the lines of named nuclides without a starting calibration
// (analysis/autocal.h), and handed on as calibration points.
#pragma once

#include <string>
#include <vector>

#include "analysis/energycal.h"
#include "speccal/energy.h"

namespace speccal {

// Finds the points for the nuclides of the comma-separated list. Fills run.report with
// the table of which peak was taken for which line, run.line_json with each point's
// origin, and run.warnings. False with error set when the list, the library, the search or
// the matching fails.
bool auto_points(const std::string& nuclides, EnergyRun& run,
                 std::vector<analysis::CalPoint>& points, std::string& error);

}  // namespace speccal
