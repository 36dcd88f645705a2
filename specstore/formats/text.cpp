// Plain text spectra: one count per line, or two columns "channel count".
//
// Counts are decimal integers within 32 bits; a negative count is accepted because the
// store holds signed counts (a difference spectrum is a legitimate thing to keep). A count
// written as a decimal fraction ("12.5", "12.0") is refused: the store holds integers and a
// silent rounding would change the data.
#include <limits>

#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

// Reads a one- or two-column text spectrum after `options.skip` leading lines. The layout
// is decided by the first data line: one token means one count per line, channel
// `options.first` first; two tokens mean "channel count" with consecutive channels, the
// first line's channel being the first channel. Blank lines at the end are ignored; a
// blank line followed by more counts is refused, since it may hide a lost count.
std::vector<Spectrum> read_text(std::string_view filename, std::span<const uint8_t> bytes,
                                const ImportOptions& options) {
  LineScanner scanner(bytes);
  skip_lines(filename, scanner, options.skip);
  Spectrum s;
  s.first = options.first;
  int columns = 0;           // 1 or 2 once the first data line is seen
  int64_t blank_line = 0;    // number of the first blank line after data, if any
  int64_t next_channel = 0;  // two-column layout: the channel expected next
  while (auto line = scanner.next()) {
    int64_t n = scanner.line_number();
    auto tok = first_tokens(*line, 3);
    if (tok.empty()) {
      if (blank_line == 0) blank_line = n;
      continue;
    }
    if (blank_line != 0 && columns != 0)
      fail_line(filename, blank_line, "empty line between counts");
    blank_line = 0;
    if (columns == 0) {
      if (tok.size() > 2)
        fail_line(filename, n, "expected one count, or a channel and a count, found more values");
      columns = static_cast<int>(tok.size());
      if (columns == 2) {
        int32_t ch = 0;
        if (parse_int32(tok[0], ch) != NumberStatus::Ok)
          fail_line(filename, n, "channel " + quoted(tok[0]) + " is not a 32-bit integer");
        s.first = ch;
        next_channel = ch;
      }
    }
    if (static_cast<int>(tok.size()) != columns)
      fail_line(filename, n,
                "expected " + std::string(columns == 1 ? "one count" : "a channel and a count") +
                    " like the first line, found " +
                    (tok.size() > 2 ? std::string("more") : std::to_string(tok.size())) +
                    " values");
    if (columns == 2) {
      int64_t ch = 0;
      if (parse_int64(tok[0], ch) != NumberStatus::Ok || ch != next_channel)
        fail_line(filename, n,
                  "channel " + quoted(tok[0]) + " where channel " + std::to_string(next_channel) +
                      " was expected");
      ++next_channel;
    }
    if (static_cast<int64_t>(s.counts.size()) >= kMaxChannels)
      fail_line(filename, n, "more than " + std::to_string(kMaxChannels) + " channels");
    check_budget(filename, static_cast<int64_t>(s.counts.size()) + 1, options);
    s.counts.push_back(count_at_line(filename, n, tok.back()));
  }
  if (s.counts.empty()) fail(filename, "no counts");
  check_extent(filename, s.first, static_cast<int64_t>(s.counts.size()), 0);
  s.count = static_cast<int32_t>(s.counts.size());
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

// One count per line, in storage order (x fastest for a two-dimensional spectrum).
std::string write_text(const Spectrum& spectrum) {
  std::string out;
  out.reserve(spectrum.counts.size() * 8);
  for (int32_t c : spectrum.counts) {
    out += std::to_string(c);
    out += '\n';
  }
  return out;
}

}  // namespace specstore
