// What the store keeps about a spectrum beyond its counts and calibration texts, and what it
// keeps for the experiment as a whole: the acquisition (live and real time, start), the
// width calibration, and named efficiency curves. The analysis programs read and write
// these through the operations below, after sexpt; every operation returns a status of the
// store client's table (client.h) and records a text for serror on failure.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store/client.h"

namespace store {

// The acquisition of a spectrum. A value that is not known is NaN (times) or empty (texts).
struct Acquisition {
  double live_time = std::numeric_limits<double>::quiet_NaN();  // seconds
  double real_time = std::numeric_limits<double>::quiet_NaN();  // seconds
  // Start of acquisition as ISO 8601 text: "YYYY-MM-DDThh:mm:ss[.fff]Z" when the zone is
  // known (stored in UTC), or the local time as the file wrote it, without a zone.
  std::string start;
  bool start_is_local = false;  // true when the file gave no zone for start
  std::string detector;         // free text
  std::string geometry;         // free text
  // What kind of detector took the spectrum: kHpge, kScintillator, or empty when unknown.
  // The analysis takes the typical resolution of the kind when nothing better is known.
  std::string detector_kind;
};

// The detector kinds an acquisition can name.
inline constexpr std::string_view kHpge = "hpge";
inline constexpr std::string_view kScintillator = "scintillator";
// Whether a text is one of the kinds above (the empty text, unknown, is not).
bool is_detector_kind(std::string_view kind);


// Width calibration of a spectrum: FWHM(E)^2 = a + b E + c E^2, E and FWHM in keV, with the
// covariance of (a, b, c) (row-major 3 x 3).
struct WidthCalibration {
  bool present = false;
  double a = 0.0, b = 0.0, c = 0.0;
  std::array<double, 9> covariance{};
  std::string note;  // what was left out of the fit and why, as the fit reported it
};

// A named efficiency curve of the experiment. The store keeps it as an opaque JSON text
// whose layout belongs to the analysis library (analysis/efficiency.h).
struct EfficiencyCurve {
  std::string name;  // at most kMaxName bytes, same rules as spectrum names
  std::string json;
};

int32_t read_acquisition(Ident id, Acquisition& out);
int32_t write_acquisition(Ident id, const Acquisition& in);

int32_t read_width_calibration(Ident id, WidthCalibration& out);  // present=false if none
int32_t write_width_calibration(Ident id, const WidthCalibration& in);

// kNoSpectrum (with a text naming the curve) when there is no curve of that name.
int32_t read_efficiency_curve(std::string_view name, EfficiencyCurve& out);
// kExists when a curve of that name exists and replace is false.
int32_t write_efficiency_curve(const EfficiencyCurve& in, bool replace);
int32_t list_efficiency_curves(std::vector<std::string>& names);
int32_t remove_efficiency_curve(std::string_view name);

}  // namespace store
