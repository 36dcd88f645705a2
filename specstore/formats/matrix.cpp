// Matrix text files: rows of counts, imported as a two-dimensional spectrum.
//
// Row k of the file (after the skipped lines, blank lines ignored) is y = k; the column
// is x, channel `options.first` first. Every row must have the same number of counts.
// Counts follow the rules of the one-column text format (32-bit integers).
#include "specstore/formats/reading.h"

namespace specstore {

using namespace formats;

// Reads rows of whitespace-separated counts into one spectrum of `columns` x `rows`.
std::vector<Spectrum> read_matrix(std::string_view filename, std::span<const uint8_t> bytes,
                                  const ImportOptions& options) {
  LineScanner scanner(bytes);
  skip_lines(filename, scanner, options.skip);
  Spectrum s;
  s.first = options.first;
  s.first2 = 0;
  int64_t columns = 0;
  int64_t rows = 0;
  while (auto line = scanner.next()) {
    int64_t n = scanner.line_number();
    if (is_blank(*line)) continue;
    int64_t in_row = 0;
    TokenScanner scan(*line);
    while (auto t = scan.next()) {
      if (static_cast<int64_t>(s.counts.size()) >= kMaxChannels)
        fail_line(filename, n, "more than " + std::to_string(kMaxChannels) + " channels");
      check_budget(filename, static_cast<int64_t>(s.counts.size()) + 1, options);
      s.counts.push_back(count_at_line(filename, n, *t));
      ++in_row;
    }
    if (columns == 0) {
      columns = in_row;
    } else if (in_row != columns) {
      fail_line(filename, n,
                "row of " + std::to_string(in_row) + " counts where the first row has " +
                    std::to_string(columns));
    }
    ++rows;
  }
  if (s.counts.empty()) fail(filename, "no counts");
  check_extent(filename, s.first, columns, rows);
  s.count = static_cast<int32_t>(columns);
  s.count2 = static_cast<int32_t>(rows);
  std::vector<Spectrum> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace specstore
