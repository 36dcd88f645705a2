// Reader of the curve records that the fit program writes on its standard output.
//
// A record is the list write " {{ FIRST N} { V1 V2 ... VN}} ": the first channel, the
// number of channels and one integer value per channel. A long record is wrapped over
// several lines at any blank, so the reader takes the braces, not the line ends, as the
// frame of a record. The summary block that follows the records on the same stream begins
// with a single "{" and ends with a line holding "}" alone; it is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace specplot {

// Most values in one record: a curve never exceeds the fit window, which holds at most
// 65536 channels.
inline constexpr int32_t kMaxCurveChannels = 65536;
// Most records in one stream: a fit run writes two (background, fit); a display stream
// that carries more than this is not a fit overlay.
inline constexpr int kMaxCurves = 64;
// Longest overlay input read: 64 full-window records of 11-character values come to
// about 46 MB; anything longer is refused rather than read without end.
inline constexpr size_t kMaxOverlayBytes = 48u * 1024u * 1024u;

struct Curve {
  int32_t first = 0;            // channel of values[0]
  std::vector<int32_t> values;  // one value per channel, ascending
  int line = 0;                 // where the record begins (1-based), for messages
};

struct OverlayResult {
  bool ok = false;
  std::vector<Curve> curves;  // in stream order
  std::string error;          // when !ok: "line L, column C: what is wrong"
};

// Parses a whole overlay stream. Never throws; any damage gives ok = false and a message
// naming the place (line and column, 1-based) and what is wrong.
OverlayResult parse_overlay(std::string_view text);

}  // namespace specplot
