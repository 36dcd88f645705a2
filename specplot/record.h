// Reader of the fit record (the JSON document that specfit -json writes; its schema is
// docs/specfit-record.schema.json). The plot needs the spectrum name, which curves the run
// drew, per peak its centroid, energy and area, and the fitted curves themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace specplot {

// Longest fit record read: the curves of 20 peaks over a full window of 65536 channels,
// one value a line, come to about 36 MB; this leaves room and keeps a wrong file from
// being read without end.
inline constexpr size_t kMaxRecordBytes = 48u * 1024u * 1024u;
// The record format this reader understands.
inline constexpr int kRecordFormatVersion = 1;

struct PeakMark {
  int number = 0;
  std::optional<double> channel;     // centroid in channels (absent: not finite)
  std::optional<double> energy;      // centroid energy, when calibrated
  std::optional<double> area;        // peak area
  std::optional<double> area_error;  // its error as the reports print it
};

// The fitted curves a record carries, in counts per channel; NaN where the record has
// null (a value that was not finite).
struct FitCurves {
  int32_t window_first = 0;
  std::vector<double> background;  // at window_first..; empty: no background model
  int32_t region_first = 0;
  std::vector<double> fit;                 // peak sum at region_first..; empty: no peak fit
  std::vector<std::vector<double>> peaks;  // each peak alone, at the channels of fit
};

struct FitRecord {
  std::string spectrum;     // spectrum name
  std::string units;        // calibration units, "" when uncalibrated
  bool background = false;  // the run drew a background curve
  bool peak_fit = false;    // the run drew a fit curve
  std::vector<PeakMark> peaks;
  std::optional<FitCurves> curves;  // absent in records of runs without a report
};

struct RecordResult {
  bool ok = false;
  FitRecord record;
  std::string error;
};

// Parses a fit record. Never throws; a text that is not JSON, of another format or
// version, or whose fields have the wrong types gives ok = false and a message naming
// the field (as a JSON pointer) or the byte position.
RecordResult parse_record(std::string_view text);

}  // namespace specplot
