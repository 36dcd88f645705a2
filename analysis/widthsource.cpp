/*
 * Chooses the expected peak width by trying the request's sources in a fixed order and returning
 * the first usable one, as a width spec for the peak search plus a sentence for the report. A
 * caller whose search could not estimate sets estimate_failed and calls again to reach the
 * detector-kind width. expected_fwhm_kev then evaluates the chosen spec in keV where that is
 * possible.
 */
#include "analysis/widthsource.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace analysis {

namespace {

// The FWHM at 661.657 keV gives the report one concrete width; it prints as nan when FWHM^2 there
// is not positive.
std::string with_coefficients(const char* what, const std::array<double, 3>& c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: FWHM^2 = %.6g + %.6g E + %.6g E^2 (keV), %.3g keV at 662 keV",
                what, c[0], c[1], c[2], fwhm_at(c, 661.657));
  return buf;
}

search::WidthSpec from_coefficients(const std::array<double, 3>& c) {
  search::WidthSpec s;
  s.source = search::WidthSource::kCalibration;
  s.a = c[0];
  s.b = c[1];
  s.c = c[2];
  return s;
}

}  // namespace

std::string_view width_origin_name(WidthOrigin origin) {
  switch (origin) {
    case WidthOrigin::kGiven: return "given";
    case WidthOrigin::kStoredCalibration: return "stored width calibration";
    case WidthOrigin::kFewLines: return "width calibration of the lines measured";
    case WidthOrigin::kEstimate: return "estimate from the spectrum";
    case WidthOrigin::kDetectorKind: return "typical resolution of the detector kind";
    case WidthOrigin::kNone: return "none";
  }
  return "";
}

ResolvedWidth resolve_width(const WidthRequest& r) {
  ResolvedWidth out;
  char buf[160];
  // A given width wins without checks; the text says keV only for source kKeV and channels
  // otherwise.
  if (r.given) {
    out.origin = WidthOrigin::kGiven;
    out.spec = *r.given;
    std::snprintf(buf, sizeof buf, "width given: FWHM %.6g %s", r.given->fwhm,
                  r.given->source == search::WidthSource::kKeV ? "keV" : "channels");
    out.text = buf;
    return out;
  }
  // The stored calibration counts only with an energy calibration and a positive FWHM^2 at 661.657
  // keV; otherwise the next source is tried.
  if (r.calibrated && r.stored && std::isfinite(fwhm_at(*r.stored, 661.657))) {
    out.origin = WidthOrigin::kStoredCalibration;
    out.spec = from_coefficients(*r.stored);
    out.text = with_coefficients("width from the stored width calibration", *r.stored);
    return out;
  }
  // Three or more lines are not used here; a refused or non-positive fit falls through to the
  // estimate.
  if (r.calibrated && !r.lines.empty() && r.lines.size() <= 2) {
    const WidthCal w = fit_width_calibration(r.lines, WidthDetector::kScintillator);
    if (w.code == WidthCalCode::kOk && std::isfinite(fwhm_at(w.coef, 661.657))) {
      out.origin = WidthOrigin::kFewLines;
      out.spec = from_coefficients(w.coef);
      std::snprintf(buf, sizeof buf, "width from %zu line%s measured (%s)", r.lines.size(),
                    r.lines.size() == 1 ? "" : "s",
                    std::string(width_model_text(w.model)).c_str());
      out.text = with_coefficients(buf, w.coef);
      return out;
    }
  }
  if (!r.estimate_failed) {
    out.origin = WidthOrigin::kEstimate;
    // Only the source is set: the search makes the estimate itself, so the other fields stay zero.
    out.spec.source = search::WidthSource::kEstimate;
    out.text = "width estimated from the spectrum's strongest isolated peaks";
    return out;
  }
  // The kind must match these lower-case strings exactly, and needs the energy calibration because
  // the width is in keV.
  if (r.calibrated && (r.detector_kind == "hpge" || r.detector_kind == "scintillator")) {
    const bool scint = r.detector_kind == "scintillator";
    const auto& c = scint ? kTypicalScintillatorWidth : kTypicalHpgeWidth;
    out.origin = WidthOrigin::kDetectorKind;
    out.spec = from_coefficients(c);
    out.text = with_coefficients(scint ? "no peak to estimate the width from; typical width of "
                                         "a scintillator"
                                       : "no peak to estimate the width from; typical width of "
                                         "an HPGe detector",
                                 c);
    return out;
  }
  out.origin = WidthOrigin::kNone;
  // The text names what to supply, depending on whether the spectrum has an energy calibration.
  out.text = r.calibrated
                 ? "no peak to estimate the width from and no detector kind: give the width "
                   "with --fwhm, or the kind with 'specstore acquisition NAME --detector-kind "
                   "hpge|scintillator'"
                 : "no peak to estimate the width from and no energy calibration: give the "
                   "width in channels with --fwhm";
  return out;
}

double expected_fwhm_kev(const ResolvedWidth& w, double energy) {
  switch (w.spec.source) {
    case search::WidthSource::kKeV: return w.spec.fwhm;
    case search::WidthSource::kCalibration:
      return fwhm_at({w.spec.a, w.spec.b, w.spec.c}, energy);
    // kChannels and kEstimate end here: neither has a keV value without more information.
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace analysis
