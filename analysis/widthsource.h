// Where the expected peak width of a spectrum comes from, decided in one place for every
// program of the chain, and said in the report.
//
// In order, the first that is known:
//  1. a width the user gives (--fwhm, in channels or keV);
//  2. the spectrum's stored width calibration FWHM^2 = a + b E + c E^2;
//  3. a width calibration of the one or two lines whose widths were measured (FWHM^2 =
//     b E from one line, a + b E from two: the photon-statistics model, which suits a
//     scintillator and is a fair guide for a semiconductor over a short range);
//  4. the estimate from the spectrum's own strongest isolated peaks (the peak search's);
//  5. the typical resolution of the detector kind of the acquisition record.
// The estimate (4) is made by the peak search; a caller whose search could not estimate
// (no isolated peak) asks again with estimate_failed set and gets the detector kind's
// width, or, with no kind and no energy calibration, nothing and a text saying what to
// give.
//
// Plain values in and out; no store, no printing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/search.h"
#include "analysis/widthcal.h"

namespace analysis {

// Typical resolution of each detector kind as FWHM^2 = a + b E + c E^2 (keV^2, keV, 1).
// HPGe: about 0.9 keV of electronic noise and the Fano-limited statistics of germanium,
// 1.0 keV at 122 keV and 1.8 keV at 1332 keV (a coaxial detector). Scintillator: photon
// statistics, 7 % at 662 keV (NaI(Tl), CsI(Tl); LaBr3 is about twice as sharp, and a peak
// search then finds its peaks against the wider width all the same).
inline constexpr std::array<double, 3> kTypicalHpgeWidth = {0.8, 0.0018, 0.0};
inline constexpr std::array<double, 3> kTypicalScintillatorWidth = {0.0, 3.24, 0.0};

enum class WidthOrigin {
  kGiven,              // --fwhm
  kStoredCalibration,  // the spectrum's width calibration
  kFewLines,           // a width calibration of the lines measured here
  kEstimate,           // the peak search's estimate from the spectrum
  kDetectorKind,       // the typical resolution of the detector kind
  kNone,               // nothing known: the caller must ask for --fwhm
};
std::string_view width_origin_name(WidthOrigin origin);  // "given", "stored calibration", ...

struct WidthRequest {
  // 1. A width the user gave: channels or keV (source kChannels or kKeV).
  std::optional<search::WidthSpec> given;
  // Whether the spectrum has an energy calibration (every source but channels needs one).
  bool calibrated = false;
  // 2. The stored width calibration (a, b, c), when there is one.
  std::optional<std::array<double, 3>> stored;
  // 3. Widths measured on one or two lines (more are the business of speccal fwhm).
  std::span<const WidthPoint> lines;
  // 5. The acquisition's detector kind: "hpge", "scintillator" or empty.
  std::string_view detector_kind;
  // 4 failed: the search found no peak to estimate the width from.
  bool estimate_failed = false;
};

struct ResolvedWidth {
  WidthOrigin origin = WidthOrigin::kNone;
  search::WidthSpec spec;  // what the peak search takes (kEstimate for the estimate)
  // One sentence for the report: where the width comes from and its value.
  std::string text;
};

ResolvedWidth resolve_width(const WidthRequest& request);

// The FWHM (keV) a resolved width expects at an energy; NaN for the estimate (known only
// after the search) and for a width in channels (it needs the calibration's slope).
double expected_fwhm_kev(const ResolvedWidth& width, double energy);

}  // namespace analysis
