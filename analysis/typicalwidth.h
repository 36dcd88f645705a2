// The width a detector of a kind typically gives, for a spectrum that says nothing better
// about its own (no --fwhm, no width calibration, no isolated peak to estimate it from).
#pragma once

#include <cstdint>
#include <string>

#include "analysis/search.h"

namespace analysis {

enum class DetectorKind { kHpge, kScintillator };

// FWHM^2 = a + b E (keV^2, keV): a coaxial germanium detector of 1.0 keV at 122 keV and
// 1.85 keV at 1332 keV; a CsI or NaI scintillator of 7 % at 662 keV, growing as sqrt(E).
inline constexpr double kHpgeWidthA = 0.80;
inline constexpr double kHpgeWidthB = 0.0020;
inline constexpr double kScintillatorWidthB = 3.25;
// Without a stated detector kind, a calibration of more than this many keV per channel
// is taken as a scintillator's (germanium spectra have a fraction of a keV per channel).
inline constexpr double kScintillatorKeVPerChannel = 1.0;

// The kind a calibration's gain suggests, at the middle of the spectrum.
DetectorKind guess_kind(const search::Calibration& cal, int32_t first, int32_t count);

// The typical width of that kind as a requested width (source kCalibration).
search::WidthSpec typical_width(DetectorKind kind);
search::WidthSpec typical_width(const search::Calibration& cal, int32_t first, int32_t count);

// "the typical width of a germanium detector (FWHM^2 = 0.8 + 0.002 E keV^2)" and the like.
std::string typical_width_text(const search::WidthSpec& w);

}  // namespace analysis
