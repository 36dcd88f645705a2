// specactivity's results: what one run found for each nuclide and line, handed from the
// computation (run.cpp) to the human report (report.cpp) and the records (records.cpp).
#pragma once

#include <string>
#include <vector>

#include "analysis/activity.h"
#include "analysis/efficiency.h"
#include "analysis/limits.h"
#include "analysis/nuclides.h"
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

struct Correction {
  std::string nuclide;
  double energy_keV = 0, coincidence = 1, self_absorption = 1;
  bool used = false;
};

// One line of a nuclide and what the measurement says about it.
struct LineResult {
  const analysis::NuclideLine* line = nullptr;
  specmeasure::LineMeasurement lm;
  analysis::EfficiencyValue eff;
  double omega = 0, omega_rel_unc = 0;  // Bq per net count of the region
  analysis::Limits limits;              // Bq
  double coincidence = 1, self_absorption = 1;
  bool used = false;  // detected and in the combination
  // Its counts cannot be told from another peak's (the annihilation peak, a peak another
  // line takes, an overlapping unresolved peak): neither an activity nor a limit from it.
  bool interfered = false;
  // Its efficiency or limits cannot be had (e.g. the curve extrapolated too far): no limit.
  bool refused = false;
  bool from_fit = false;          // area of the fitted peak (else the region's net counts)
  double area = 0, area_unc = 0;  // counts in the peak
  std::string note;
  int index = -1;  // in the combination
};

struct NuclideResult {
  const analysis::Nuclide* nuclide = nullptr;
  std::vector<LineResult> lines;
  bool detected = false;
  analysis::NuclideActivity activity;
  analysis::BestEstimate best;             // of the combined activity (detected)
  const LineResult* limit_line = nullptr;  // not detected: the line with the lowest limit
  bool undetermined = false;               // no line gives an activity or a limit (note says why)
  std::string note;
};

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
