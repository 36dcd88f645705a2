// What specsearch writes: the human report (standard output), the JSON record and the CSV
// table of peaks. Pure functions from the results to text.
#pragma once

#include <string>
#include <vector>

#include "analysis/search.h"
#include "specsearch/load.h"
#include "specsearch/options.h"

namespace specsearch {

struct Report {
  const Spectrum* spectrum = nullptr;
  const Options* options = nullptr;
  const analysis::search::SearchResult* result = nullptr;
  std::vector<std::string> warnings;  // the run's and the search's
};

// A value and its standard uncertainty, the uncertainty to two significant digits and the
// value to the same decimal place ("1035.19 +/- 0.01").
std::string with_uncertainty(double value, double uncertainty);

// The specfit markers of a region: "-peaks N -limit PKLO PKHI BGLO BGHI ...".
std::string markers(const analysis::search::Region& region);

std::string human_report(const Report& report);
std::string json_record(const Report& report);
std::string csv_table(const Report& report);

}  // namespace specsearch
