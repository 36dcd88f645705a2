/*
 * Picks a typical width for a spectrum that offers no better one: the calibration's gain at
 * mid-spectrum decides germanium or scintillator, and that kind maps to a request the search
 * evaluates as FWHM^2 = a + b E.
 */
#include "analysis/typicalwidth.h"

#include <cmath>
#include <cstdio>

namespace analysis {

DetectorKind guess_kind(const search::Calibration& cal, int32_t first, int32_t count) {
  const double mid = first + 0.5 * count;
  // The sign of the gain is ignored; e.g. 2.5 keV per channel gives a scintillator, 0.3 keV per
  // channel a germanium detector.
  return std::fabs(search::energy_slope_at(cal, mid)) > kScintillatorKeVPerChannel
             ? DetectorKind::kScintillator
             : DetectorKind::kHpge;
}

search::WidthSpec typical_width(DetectorKind kind) {
  search::WidthSpec w;
  w.source = search::WidthSource::kCalibration;
  if (kind == DetectorKind::kHpge) {
    w.a = kHpgeWidthA;
    w.b = kHpgeWidthB;
  } else {
    w.b = kScintillatorWidthB;
  }
  return w;
}

search::WidthSpec typical_width(const search::Calibration& cal, int32_t first, int32_t count) {
  return typical_width(guess_kind(cal, first, count));
}

std::string typical_width_text(const search::WidthSpec& w) {
  char text[160];
  std::snprintf(text, sizeof text, "the typical width of a %s (FWHM^2 = %.3g + %.3g E keV^2)",
                w.a > 0.0 ? "germanium detector" : "scintillator", w.a, w.b);
  return text;
}

}  // namespace analysis
