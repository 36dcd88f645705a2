// Reader of the fit record (the JSON document that specfit -json writes; its schema is
// docs/specfit-record.schema.json). The plot needs only the spectrum name, which curves
// the run drew, and per peak its centroid, energy and area.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace specplot {

// Longest fit record read: a record of 20 peaks is a few kilobytes; this leaves ample room
// and keeps a wrong file from being read without end.
inline constexpr size_t kMaxRecordBytes = 4u * 1024u * 1024u;
// The record format this reader understands.
inline constexpr int kRecordFormatVersion = 1;

struct PeakMark {
  int number = 0;
  std::optional<double> channel;     // centroid in channels (absent: not finite)
  std::optional<double> energy;      // centroid energy, when calibrated
  std::optional<double> area;        // peak area
  std::optional<double> area_error;  // its error as the reports print it
};

struct FitRecord {
  std::string spectrum;       // spectrum name
  std::string units;          // calibration units, "" when uncalibrated
  bool background = false;    // the run drew a background curve
  bool peak_fit = false;      // the run drew a fit curve
  std::vector<PeakMark> peaks;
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
