#include "analysis/csv.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "spectools/boundedread.h"

namespace analysis::csv {
namespace {

// A table larger than this is refused rather than read into memory: the shipped lines.csv
// is about 100 kB, so 64 MiB leaves room for any real user library, certificate or list of
// corrections.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Splits one CSV record: fields separated by commas, a field in double quotes may hold
// commas and doubled quotes. Returns false on an unterminated quote.
bool split_csv(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      fields.push_back(cur);
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) return false;
  fields.push_back(cur);
  // Blanks around an unquoted field are not part of it.
  for (std::string& f : fields) {
    const auto b = f.find_first_not_of(" \t");
    const auto e = f.find_last_not_of(" \t");
    f = b == std::string::npos ? std::string() : f.substr(b, e - b + 1);
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Table::has(std::string_view column) const { return columns.count(lower(column)) != 0; }

// Reads a CSV file with one header row. `hash` accumulates the FNV-1a checksum of its bytes.
bool read_table(const std::string& path, Table& t, std::uint64_t& hash, std::string& error) {
  t = Table{};
  t.path = path;
  std::string text, why;
  const spectools::ReadFault fault = spectools::read_bounded(path, kMaxFileBytes, text, why);
  if (fault == spectools::ReadFault::kCannotOpen) {
    error = path + ": cannot read (" + why + ")";
    return false;
  }
  if (fault != spectools::ReadFault::kNone) {
    error = path + ": " + spectools::failure_text(fault, why, "a CSV table");
    return false;
  }
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // A byte-order mark some editors put before UTF-8 text is not part of the header.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::size_t pos = 0, number = 0;
  bool header = true;
  std::vector<std::string> fields;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (line.front() == '#') continue;
    if (!split_csv(line, fields)) {
      error = path + ":" + std::to_string(number) + ": unterminated quoted field";
      return false;
    }
    if (header) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!t.columns.emplace(lower(fields[i]), i).second) {
          error = path + ":" + std::to_string(number) + ": column '" + fields[i] + "' given twice";
          return false;
        }
      }
      header = false;
      continue;
    }
    if (fields.size() != t.columns.size()) {
      error = path + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) +
              " fields where the header has " + std::to_string(t.columns.size());
      return false;
    }
    t.rows.push_back(fields);
    t.line_numbers.push_back(number);
  }
  if (header) {
    error = path + ": empty file (no header row)";
    return false;
  }
  return true;
}

bool require_columns(const Table& t, std::initializer_list<std::string_view> names,
                     std::string& error) {
  for (std::string_view n : names)
    if (t.columns.find(lower(n)) == t.columns.end()) {
      error = t.path + ": no column '" + std::string(n) + "' in the header";
      return false;
    }
  return true;
}

std::string RowReader::text(std::string_view column, bool required) {
  const auto it = t_.columns.find(lower(column));
  if (it == t_.columns.end()) return std::string();
  const std::string& v = t_.rows[row_][it->second];
  if (v.empty() && required) fail(column, "is empty");
  return v;
}

// A finite number; an empty field gives `absent` (and `stated` false) unless required.
double RowReader::number(std::string_view column, bool required, double absent, bool* stated) {
  if (stated) *stated = false;
  const std::string v = text(column, required);
  if (v.empty()) return absent;
  double x = 0;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (*b == '+') ++b;  // from_chars takes no leading plus
  const auto r = std::from_chars(b, e, x);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(x)) {
    fail(column, "'" + v + "' is not a number");
    return absent;
  }
  if (stated) *stated = true;
  return x;
}

int RowReader::integer(std::string_view column) {
  const std::string v = text(column, true);
  int x = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (!v.empty() && (r.ec != std::errc() || r.ptr != v.data() + v.size()))
    fail(column, "'" + v + "' is not an integer");
  return x;
}

bool RowReader::flag(std::string_view column) {
  const std::string v = text(column, false);
  if (v.empty() || v == "0") return false;
  if (v == "1") return true;
  fail(column, "'" + v + "' is neither 0 nor 1");
  return false;
}

void RowReader::fail(std::string_view column, const std::string& what) {
  if (!ok_) return;
  ok_ = false;
  error_ = t_.path + ":" + std::to_string(t_.line_numbers[row_]) + ": field " +
           std::string(column) + " " + what;
}

}  // namespace analysis::csv
