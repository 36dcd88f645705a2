// Reader of the peaks found in a whole spectrum, as a specsearch record (specsearch --json)
// or a specanalyze record (specanalyze --json, docs/specanalyze-record.md) gives them: for
// each peak its channel, its energy when known and a label to draw beside its mark.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace specplot {

// Longest record read: a specanalyze record of many spectra stays far below this.
inline constexpr size_t kMaxPeakListBytes = 64u * 1024u * 1024u;
// Most peaks drawn from one record.
inline constexpr size_t kMaxPeakTags = 10000;

struct PeakTag {
  double channel = 0.0;
  std::optional<double> energy;  // keV
  // What the record says the peak is: the assignments of a specanalyze record joined
  // ("Cs-137 661.7 keV"), else its energy ("661.66 keV"), else its channel ("ch 1035.2").
  std::string label;
  bool identified = false;  // a specanalyze record explains it
};

struct PeakListResult {
  bool ok = false;
  std::string format;  // "specsearch-record" or "specanalyze-record"
  std::vector<PeakTag> peaks;
  std::string error;
};

// Parses a record and takes the peaks of spectrum `spectrum` (a specsearch record must be
// of it; a specanalyze record must hold it among its spectra). Never throws; a text that
// is not such a record, or whose fields have the wrong types, gives ok = false and a
// message naming the field (as a JSON pointer) or the byte position.
PeakListResult parse_peak_list(std::string_view text, const std::string& spectrum);

}  // namespace specplot
