// The width resolver: the order of the sources, and what it says when nothing is known.
#include "analysis/widthsource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using analysis::WidthOrigin;
using analysis::search::WidthSource;

// Each case clears the source above it so the next one is taken, in this order: the width given,
// the stored calibration, the lines measured, the estimate, then the detector kind. The request
// fields are, in order: the given spec, whether an energy calibration exists, the stored
// coefficients, the measured lines, the kind, and whether the estimate failed.
TEST(WidthSource, TakesTheFirstKnownSource) {
  analysis::search::WidthSpec given;
  given.source = WidthSource::kKeV;
  given.fwhm = 1.5;
  // These are a, b and c of FWHM^2 = a + b E + c E^2, so at 662 keV FWHM^2 = 1 + 0.002 * 662 =
  // 2.324.
  const std::array<double, 3> stored = {1.0, 0.002, 0.0};
  // One line at 662 keV with FWHM 46 keV. For "hpge" it still gives 46 keV, though
  // fit_width_calibration refuses a single line for a semiconductor.
  const std::vector<analysis::WidthPoint> one = {{662.0, 46.0, 1.0}};
  struct Case {
    const char* what;
    analysis::WidthRequest request;
    WidthOrigin origin;
    WidthSource source;
    // The detector-kind defaults give 3.24 E for a scintillator (about 46.3 keV at 662) and 0.8 +
    // 0.0018 E for hpge (about 1.41 keV).
    double at662;  // expected FWHM at 662 keV, keV (NaN: not known before the search)
  } cases[] = {
      {"given wins", {given, true, stored, one, "scintillator", true}, WidthOrigin::kGiven,
       WidthSource::kKeV, 1.5},
      {"stored calibration next", {{}, true, stored, one, "scintillator", true},
       WidthOrigin::kStoredCalibration, WidthSource::kCalibration, std::sqrt(1.0 + 1.324)},
      {"one line next", {{}, true, {}, one, "hpge", true}, WidthOrigin::kFewLines,
       WidthSource::kCalibration, 46.0},
      {"estimate next", {{}, true, {}, {}, "hpge", false}, WidthOrigin::kEstimate,
       WidthSource::kEstimate, NAN},
      {"kind when the estimate failed", {{}, true, {}, {}, "scintillator", true},
       WidthOrigin::kDetectorKind, WidthSource::kCalibration, std::sqrt(3.24 * 662.0)},
      {"hpge kind", {{}, true, {}, {}, "hpge", true}, WidthOrigin::kDetectorKind,
       WidthSource::kCalibration, std::sqrt(0.8 + 0.0018 * 662.0)},
      {"no kind", {{}, true, {}, {}, "", true}, WidthOrigin::kNone, WidthSource::kEstimate, NAN},
      // Without an energy calibration nothing in keV can be used.
      {"uncalibrated", {{}, false, stored, one, "hpge", true}, WidthOrigin::kNone,
       WidthSource::kEstimate, NAN},
  };
  for (const Case& c : cases) {
    const analysis::ResolvedWidth r = analysis::resolve_width(c.request);
    EXPECT_EQ(r.origin, c.origin) << c.what;
    EXPECT_EQ(r.spec.source, c.source) << c.what;
    EXPECT_FALSE(r.text.empty()) << c.what;
    // Only a width fixed before the search has a value in keV. An estimate, or no source at all,
    // yields NaN.
    const double f = analysis::expected_fwhm_kev(r, 662.0);
    if (std::isnan(c.at662)) EXPECT_TRUE(std::isnan(f)) << c.what;
    else EXPECT_NEAR(f, c.at662, 1e-9 * c.at662) << c.what;
  }
}

TEST(WidthSource, SaysWhatToGiveWhenNothingIsKnown) {
  analysis::WidthRequest r;
  r.calibrated = true;
  r.estimate_failed = true;
  EXPECT_EQ(analysis::resolve_width(r).text,
            "no peak to estimate the width from and no detector kind: give the width with "
            "--fwhm, or the kind with 'specstore acquisition NAME --detector-kind "
            "hpge|scintillator'");
  // Without an energy calibration the advice drops the detector kind, since only a width in
  // channels can help.
  r.calibrated = false;
  EXPECT_EQ(analysis::resolve_width(r).text,
            "no peak to estimate the width from and no energy calibration: give the width in "
            "channels with --fwhm");
}

}  // namespace
