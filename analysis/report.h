// Reports of a whole-spectrum analysis: the values one analysis produced (peaks with their
// assignments, fitted regions, nuclides with amounts or limits), and their renderings: a
// readable table, a JSON record, CSV tables, and a self-contained HTML page.
//
// Each spectrum renders on its own (so that a worker process can render the spectra it
// analysed), and the pieces of many spectra are joined in command-line order by the
// run-level functions. Numbers are written by std::to_chars (shortest text that reads back
// to the same double) or by fixed printf formats: the same values give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analysis/identify.h"

namespace analysis::report {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value with its standard uncertainty; NaN when not known.
struct Value {
  double value = kNaN;
  double unc = kNaN;
};

struct PeakRow {
  Value channel;  // centroid, channel number
  bool has_energy = false;
  Value energy;                         // keV
  Value fwhm;                           // keV when has_energy, else channels
  Value area;                           // net counts
  Value rate;                           // net counts per second of live time (NaN: no live time)
  int region = -1;                      // index into SpectrumReport::regions
  std::vector<identify::Label> labels;  // empty: unidentified
};

// A fitted region: the channels lo..hi, the fitted model and the residuals per channel.
struct RegionRow {
  int32_t lo = 0, hi = -1;
  std::string fit_code;  // "converged", or what stopped the fit
  double chisq_per_dof = kNaN;
  std::vector<double> model;
  std::vector<double> residuals;
};

struct NuclideRow {
  std::string name;
  std::string series;  // natural series, else empty
  bool identified = false;
  std::string reason;  // why not identified
  double key_energy_keV = kNaN;
  int lines_required = 0, lines_found = 0, lines_matched = 0;
  bool single_line = false;  // the nuclide has one gamma line in the spectrum's range
  // The quantity reported: an activity (Bq) when an efficiency curve and the live time
  // are known; else decays counted ("decays", from areas and emission probabilities
  // alone) or their rate ("1/s").
  std::string quantity;  // "activity", "decays" or "decay rate"
  std::string unit;      // "Bq", "1", "1/s"
  Value value;
  // The factor the joint fit's excess scatter multiplied its uncertainty by (1: none).
  double scale = 1.0;
  // Characteristic limits of the key line, in the same unit (NaN when not computed).
  double decision_threshold = kNaN;
  double detection_limit = kNaN;
};

struct SpectrumReport {
  std::string name;
  std::string title;
  bool failed = false;
  std::string error;  // when failed: what is wrong and what to do
  int32_t first_channel = 0;
  std::vector<double> counts;
  bool calibrated = false;
  std::array<double, 4> calibration{};  // E = c0 + c1 ch + c2 ch^2 + c3 ch^3, keV
  double live_time_s = kNaN;
  double real_time_s = kNaN;
  // Start of the acquisition as the store holds it (ISO 8601; empty when not known), and
  // whether it is local time without a zone: an activity is dated by it.
  std::string start;
  bool start_is_local = false;
  std::string width_source;  // where the expected peak width came from
  std::vector<PeakRow> peaks;
  std::vector<RegionRow> regions;
  std::vector<NuclideRow> nuclides;
  // Covariance of the values of the identified nuclides (unit^2), in the order they appear
  // in `nuclides`, identified ones only: shared lines correlate them.
  std::vector<std::vector<double>> covariance;
  // Goodness of the joint fit of the identified nuclides' amounts to their peaks (NaN when
  // dof is 0); each nuclide's scale (NuclideRow::scale) is that of its own group.
  double joint_chisq_per_dof = kNaN;
  int joint_dof = 0;
  bool joint_fitted = false;
  std::vector<std::string> warnings;
};

// Everything the run used, for the records.
struct RunSettings {
  std::string program_version;
  std::string engine;                 // "chisq" or "poisson"
  double k = 3.0;                     // energy match window, standard deviations
  double significance = 3.0;          // nuclide acceptance, standard deviations
  double search_significance = 0;     // peak search threshold
  std::string efficiency_curve;       // name, empty when none
  std::vector<std::string> nuclides;  // the --nuclides list, empty for the whole library
  std::string library_dir;
  std::string library_version;
  identify::Settings identify;  // the identification's other settings
};

// The readable table of one spectrum (standard output).
std::string text_report(const SpectrumReport& s);

// JSON: one spectrum's object, and the record joining the run settings with the objects
// (in the order given). Layout: docs/specanalyze-record.md.
std::string json_spectrum(const SpectrumReport& s);
std::string json_record(const RunSettings& run, const std::vector<std::string>& spectra);

// CSV tables: the header line and one spectrum's rows (each row starts with its name).
std::string csv_peaks_header();
std::string csv_peaks_rows(const SpectrumReport& s);
std::string csv_nuclides_header();
std::string csv_nuclides_rows(const SpectrumReport& s);

// HTML: one spectrum's section (log-scale spectrum, every region with its residuals, the
// peaks labelled, the tables) and the page around the sections. No script, no network:
// inline SVG and CSS.
std::string html_section(const SpectrumReport& s, int index);
std::string html_page(const RunSettings& run, const std::vector<std::string>& sections);

// Shortest decimal text that reads back to the same double; "null" for NaN/infinity.
std::string json_number(double v);
// A JSON string literal with the necessary escapes.
std::string json_string(const std::string& text);

}  // namespace analysis::report
