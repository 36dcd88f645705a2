// specactivity's results: what one run found for each nuclide and line, handed from the
// computation (run.cpp) to the human report (report.cpp) and the records (records.cpp).
#pragma once

#include <string>
#include <vector>

#include "analysis/activity.h"
#include "analysis/efficiency.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
#include "specactivity/amounts.h"
#include "specactivity/measurement.h"

namespace specactivity {

struct Settings {
  std::string name, curve_name, json, csv, corrections, library;
  std::vector<std::string> nuclides;
  std::string reference_text;
  double k_alpha = analysis::kDefaultQuantile, k_beta = analysis::kDefaultQuantile;
  double coverage = analysis::kDefaultCoverage;
  double min_intensity = 0.005;
  double match_sigmas = specmeasure::kDefaultMatchSigmas;
  specmeasure::AcquisitionOptions acq;
};

using specmeasure::Correction;
using specmeasure::LineResult;
using specmeasure::NuclideResult;

// Everything a run hands to its report and records.
struct RunResults {
  Settings settings;
  std::string library_version;
  double start = 0, live_s = 0, real_s = 0;  // acquisition (seconds since 1970 UTC, seconds)
  double reference = 0;                      // the activities are at this time
  std::vector<NuclideResult> nuclides;
  std::vector<std::string> warnings;
  bool corrections_applied = false;
};

// The human report, on standard output.
void print_report(const RunResults& run);
// The JSON record (everything) and the CSV table (one row a nuclide).
std::string json_record(const RunResults& run);
std::string csv_record(const RunResults& run);

}  // namespace specactivity
