// Small CSV tables for the analysis library's data files (nuclide library, certificates):
// one header row naming the columns, fields separated by commas (a field in double quotes
// may hold commas), blank lines and lines starting with '#' skipped, CR LF or LF line ends.
// Columns are looked up by name without regard to case.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace analysis::csv {

struct Table {
  std::string path;
  std::map<std::string, std::size_t, std::less<>> columns;  // lower-case name -> index
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> line_numbers;  // file line of each row (1-based)
  bool has(std::string_view column) const;
};

std::string lower(std::string_view s);

// Reads a file with one header row; `hash` accumulates the FNV-1a 64 checksum of its bytes
// (start it at kFnvOffset). Returns false with `error` naming the file (and line).
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
bool read_table(const std::string& path, Table& t, std::uint64_t& hash, std::string& error);

// False with `error` naming the first column of `names` the header lacks.
bool require_columns(const Table& t, std::initializer_list<std::string_view> names,
                     std::string& error);

// Reads the fields of one row by column name, keeping the first fault as
// "<path>:<line>: field <column> <what>".
class RowReader {
 public:
  RowReader(const Table& t, std::size_t row, std::string& error)
      : t_(t), row_(row), error_(error) {}
  bool ok() const { return ok_; }
  std::size_t line() const { return t_.line_numbers[row_]; }
  // The field ("" when the column is absent); an empty field is a fault when required.
  std::string text(std::string_view column, bool required = true);
  // A finite number (no locale, optional leading '+'); an empty field gives `absent` (and
  // `stated` false) unless required.
  double number(std::string_view column, bool required, double absent = 0, bool* stated = nullptr);
  int integer(std::string_view column);
  bool flag(std::string_view column);  // "", "0" or "1"
  void fail(std::string_view column, const std::string& what);

 private:
  const Table& t_;
  std::size_t row_;
  std::string& error_;
  bool ok_ = true;
};

}  // namespace analysis::csv
