// Width calibration: FWHM(E)^2 = a + b E + c E^2, E and FWHM in keV, fitted by weighted
// least squares to the widths of measured lines, with the covariance of (a, b, c).
//
// The fit is linear in FWHM^2, whose uncertainty is 2 FWHM u_FWHM. Two kinds of peak do not
// follow the detector's resolution and are left out, each with a note:
//  - the 511 keV annihilation line, Doppler broadened: any line within
//    kAnnihilationDistance of 510.999 keV;
//  - a peak much narrower than its neighbours, such as a pulser (an electronic signal that
//    sees no charge-collection spread): a peak whose FWHM is below kNarrowFraction times
//    the FWHM that a straight line FWHM^2 = a' + b' E, fitted with equal relative weights
//    to every other kept line, predicts at its energy. The narrowest such peak (smallest
//    ratio) is left out first and the test is repeated on the rest, as long as at least
//    kMinLinesForNarrowTest lines remain. The prediction leaves the peak itself out, so one
//    pulser with a tiny uncertainty cannot pull the line towards itself, and equal relative
//    weights keep the strongest peaks from deciding alone.
//
// The model depends on the detector. A semiconductor (HPGe) needs three lines for the three
// coefficients. A scintillator's width is dominated by photon statistics, FWHM^2 ~ E, so
// with fewer lines a smaller model is fitted and stored in the same form with the other
// coefficients held at 0: FWHM^2 = a + b E from two lines, FWHM^2 = b E from one (three or
// more lines give the full model). The covariance then has zero rows and columns for the
// coefficients held.
//
// Plain values in and out; no printing, no globals.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace analysis {

struct WidthPoint {
  double energy = 0.0;    // keV
  double fwhm = 0.0;      // keV, > 0
  double fwhm_err = 0.0;  // keV, > 0
};

enum class WidthCalCode : int32_t {
  kOk = 0,
  kTooFewPoints = 1,  // fewer kept lines than the model needs (three; one for a scintillator)
  kBadPoint = 2,      // a value not finite, a FWHM or its uncertainty not positive
  kSingular = 3,      // the kept energies do not determine the coefficients
};

std::string_view width_cal_code_text(WidthCalCode code);

// Energy of the annihilation line (keV), and how close a line must be to it to be taken
// for it: the Doppler-broadened line is a few keV wide at its base, and a line this close
// cannot be separated from it by a region fit.
inline constexpr double kAnnihilationEnergy = 510.999;
inline constexpr double kAnnihilationDistance = 5.0;
// A peak narrower than this fraction of the width its neighbours predict is no line of the
// detector: the resolution of a semiconductor or scintillator detector changes slowly with
// energy, and neighbouring lines rarely differ by more than 20 %.
inline constexpr double kNarrowFraction = 0.7;
// Lines needed for the narrow-peak test: the peak tested and at least two others for the
// straight line that predicts its width.
inline constexpr std::size_t kMinLinesForNarrowTest = 3;

// Which detector the widths are of: kSemiconductor needs three lines; kScintillator fits
// with as many coefficients as it has lines, up to three (see above).
enum class WidthDetector { kSemiconductor, kScintillator };

// Which coefficients a fit determined.
enum class WidthModel {
  kQuadratic,     // FWHM^2 = a + b E + c E^2
  kLinear,        // FWHM^2 = a + b E (c held at 0)
  kProportional,  // FWHM^2 = b E (a and c held at 0)
};
std::string_view width_model_text(WidthModel model);  // e.g. "FWHM^2 = a + b E"

// Why a line was left out.
enum class WidthExclusion { kNone, kAnnihilation, kNarrow };

struct WidthCal {
  WidthCalCode code = WidthCalCode::kTooFewPoints;
  WidthModel model = WidthModel::kQuadratic;
  std::array<double, 3> coef{};        // a (keV^2), b (keV), c (1)
  std::array<double, 9> covariance{};  // of (a, b, c), row-major
  std::array<double, 3> err{};
  // Per line, in the order given: why it was left out, and for a narrow peak the ratio of
  // its FWHM to the predicted one.
  std::vector<WidthExclusion> excluded;
  std::vector<double> narrow_ratio;  // NaN unless excluded as narrow
  // Per line: FWHM(E) of the fit (keV) and residual = measured FWHM - fitted (keV); filled
  // for every line, also the excluded ones, when the fit succeeded.
  std::vector<double> fitted;
  std::vector<double> residual;
  double chisq = 0.0;  // of the kept lines, on FWHM^2
  int32_t dof = 0;
  double chisq_per_dof = 0.0;  // NaN when dof is 0
  std::string note;            // one sentence per excluded line, "" when none
};

// Fits the width calibration. The exclusions are made (and noted) before the code is
// decided, so a refused fit still says what it left out.
WidthCal fit_width_calibration(std::span<const WidthPoint> points,
                               WidthDetector detector = WidthDetector::kSemiconductor);

// FWHM at energy E (keV) of a width calibration; NaN where a + b E + c E^2 is not positive.
double fwhm_at(const std::array<double, 3>& coef, double energy);

}  // namespace analysis
