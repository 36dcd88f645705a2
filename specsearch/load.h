// Reading a spectrum for the search through the store client: its counts, its energy
// calibration with the covariance of the coefficients, and its width calibration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/search.h"

namespace specsearch {

struct Spectrum {
  std::string name;
  std::string title;
  int32_t first = 0;  // channel number of counts[0]
  std::vector<double> counts;
  analysis::search::Calibration calibration;  // keV
  std::string calibration_note;               // why a stored calibration was not used, else empty
  bool has_width_calibration = false;
  double width_a = 0.0, width_b = 0.0, width_c = 0.0;  // FWHM^2 = a + b E + c E^2, keV
};

struct LoadResult {
  bool ok = false;
  Spectrum spectrum;
  std::string error;
};

// Connects to the store and reads the spectrum. The failures say what is wrong: no store,
// no such spectrum, a two-dimensional spectrum, a spectrum without channels, a read error.
LoadResult load_spectrum(const std::string& name);

}  // namespace specsearch
