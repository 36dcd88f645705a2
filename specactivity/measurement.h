// A measured spectrum as the activity and efficiency programs need it: its counts, its
// energy calibration with covariance, its width calibration if any, and its acquisition
// (start, live and real time), read from the store; and the lines of a nuclide measured in
// it (the search's fitted peak near each line's energy, and the characteristic limits from
// the continuum under its region). Shared by specactivity and speccal efficiency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/limits.h"
#include "analysis/search.h"

namespace specmeasure {

// Acquisition values given on the command line: each replaces the store's.
struct AcquisitionOptions {
  std::optional<double> live_s, real_s;
  std::optional<std::string> start;  // ISO 8601 text
  bool zone_given = false;           // --timezone given: times without zone are in it
  double zone_offset_s = 0;
};

struct Measurement {
  std::string name;
  int32_t first = 0;
  std::vector<double> counts;
  analysis::search::Calibration calibration;  // keV; covariance from the stored errors
  std::vector<double> coef;                   // c0..c_n of the calibration (n = its order)
  bool has_width = false;                     // width calibration FWHM^2 = a + b E + c E^2
  double width_a = 0, width_b = 0, width_c = 0;
  double live_s = 0, real_s = 0;
  double start = 0;                   // seconds since 1970 UTC
  std::string start_text;             // as read, for the report
  std::vector<std::string> warnings;  // e.g. a start without zone taken as UTC
};

// Connects to the store (SPECSTORE) and reads the spectrum. Fails, with `error` saying what
// is wrong and what to do, when the store or spectrum cannot be read, the spectrum is
// two-dimensional, has no energy calibration in keV, or no live time, real time or start
// (neither in the store nor given).
bool load_measurement(const std::string& name, const AcquisitionOptions& acq, Measurement& out,
                      std::string& error);

// Searches the whole spectrum for peaks and fits them (analysis/search.h), with the stored
// width calibration when there is one.
analysis::search::SearchResult search_measurement(const Measurement& m);

// FWHM in channels at a channel: the width calibration's, else the search's expected width.
double fwhm_channels(const Measurement& m, const analysis::search::SearchResult& s, double channel);

// Half-width of the line region in FWHM, and the width of each side region in FWHM. 2.5
// FWHM hold 99.7 % of a Gaussian peak; side regions of 1.5 FWHM each keep clear of the
// peak's flanks while sampling the continuum next to it.
inline constexpr double kRegionHalfWidthFwhm = 1.25;
inline constexpr double kSideWidthFwhm = 1.5;

// One line of a nuclide in the measurement.
struct LineMeasurement {
  double energy_keV = 0;
  double channel = 0;                            // expected channel of the line
  double fwhm = 0;                               // channels
  bool in_spectrum = false;                      // its region lies inside the spectrum
  const analysis::search::Peak* peak = nullptr;  // the search's peak at the line, if any
  // The nearest other peak of the search whose region (centroid +- 1.25 FWHM) overlaps the
  // line's: the line cannot be told from it.
  const analysis::search::Peak* neighbour = nullptr;
  analysis::RegionSums sums;  // line region and side regions (when in_spectrum)
  double peak_fraction = 0;   // share of a Gaussian peak's area inside the line region
  double match = 0;           // |E_peak - E_line| in standard deviations (when peak)
};

// A found peak belongs to a line when their energies differ by at most this many standard
// deviations of the difference (default), the deviation made of the peak's energy
// uncertainty (centroid and calibration covariance), the line's energy uncertainty and a
// floor of kMatchWidthFraction of the FWHM (the shape of a real peak moves its centroid by
// a few hundredths of a FWHM; an uncalibrated fit's energies are not exact either).
inline constexpr double kDefaultMatchSigmas = 3.0;
inline constexpr double kMatchWidthFraction = 0.05;

// |E_peak - E_line| in standard deviations of the difference (see above); fwhm_keV is the
// FWHM at the line.
double match_sigmas(const analysis::search::Peak& p, double energy_keV, double energy_unc_keV,
                    double fwhm_keV);

// Looks up the line: its expected channel, the search's peak within `k_sigmas` standard
// deviations of its energy (the nearest in standard deviations; peaks listed in `taken`,
// which belong to other lines, are not its own), a neighbouring peak, and the region sums
// (side regions clear of the other peaks the search found).
LineMeasurement measure_line(const Measurement& m, const analysis::search::SearchResult& s,
                             double energy_keV, double energy_unc_keV, double k_sigmas,
                             const std::vector<const analysis::search::Peak*>& taken = {});

// A value with its standard uncertainty for reports: the uncertainty to two significant
// digits and the value to the same decimal place ("3306 +- 34", "0.0512 +- 0.0013").
std::string value_text(double value, double unc);

// The text with every control character shown as '?', so that a message from outside
// data (a file's bytes, a name) stays one line.
std::string printable(std::string text);

// Seconds as text for reports ("21483 s").
std::string seconds_text(double s);

}  // namespace specmeasure

namespace specmeasure {

// Command-line words: "--name VALUE" or "--name=VALUE" for an option with a value.
struct OptionSpec {
  const char* name;  // with the dashes
  bool takes_value;
};
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in order, name with dashes
  bool help = false;
};
// Reads the words strictly: an unknown option, a missing value or a value given to an
// option that takes none is an error naming it.
bool parse_args(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                ParsedArgs& out, std::string& error);
// A finite number (no locale); an integer.
bool parse_number(const std::string& text, double& out);
bool parse_int(const std::string& text, int& out);

}  // namespace specmeasure
