/*
 * Gives the speccal commands their shared plumbing: strict option parsing against a per-command
 * table, locale-free numbers and number lists, lines files read into rows of doubles, a spectrum
 * and its calibration read from the store, a new energy calibration written back, and the text and
 * JSON pieces of the reports. Most functions stand alone and report faults through a false return
 * and an error string. The store functions hold the one needed order: load_spectrum opens the
 * store (sexpt) and fills the Ident through sname, and store_energy_calibration then writes
 * through that Ident. Output files go through an atomic write.
 */
#include "speccal/common.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spectools/atomicfile.h"
#include "spectools/boundedread.h"

namespace speccal {

namespace {

std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Carriage returns are stripped as well, so a file with CRLF line ends read through std::getline
// gives the same fields as one with LF ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Longest lines file read (bytes): thousands of lines are a few hundred kilobytes.
constexpr std::uintmax_t kMaxTableBytes = std::uintmax_t{16} << 20;

}  // namespace

// A status of 0 leaves the store's completion code as it is, so a run that ends well never
// overwrites a code set earlier.
int with_completion_code(int status) {
  if (status != kExitOk) store::setcc(status);
  return status;
}

// The empty vector is a function-local static, so the returned reference is valid even for an
// option that was not given. A reference into given stays valid only while the ParsedOptions is
// not changed.
const std::vector<std::string>& ParsedOptions::values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  const auto it = given.find(name);
  return it == given.end() ? kNone : it->second;
}

bool parse_options(std::span<const OptionSpec> table, std::span<const std::string_view> args,
                   ParsedOptions& out, std::string& error) {
  // Resetting first means a reused ParsedOptions keeps nothing from an earlier parse.
  out = ParsedOptions{};
  bool have_name = false;
  // --help is looked for in a pass of its own, so it wins even when the same arguments hold an
  // unknown option or no spectrum name. It returns true with spectrum left empty.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      return true;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A word starting with '-' is an option unless its second character is a digit or '.': "-5"
    // and "-.5" are taken as the spectrum name, and "-" alone is positional too.
    if (a.size() > 1 && a.front() == '-' &&
        !(a.size() > 1 && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.'))) {
      const OptionSpec* spec = nullptr;
      for (const OptionSpec& o : table)
        if (o.name == a) spec = &o;
      if (!spec) {
        error = "unknown option " + quote(a);
        return false;
      }
      if (out.has(a)) {
        error = quote(a) + " given twice";
        return false;
      }
      // i < args.size() here, so the unsigned subtraction cannot wrap. Example: "--order" as the
      // last word gives 0 words left against 1 value, which is a fault.
      if (args.size() - i - 1 < static_cast<std::size_t>(spec->values)) {
        error = quote(a) + " needs " +
                (spec->values == 1 ? std::string("a value")
                                   : std::to_string(spec->values) + " values") +
                " (" + std::string(spec->metavar) + ")";
        return false;
      }
      // operator[] creates the entry even for a flag with 0 values, so has() sees flags while
      // their value list stays empty.
      std::vector<std::string>& v = out.given[std::string(a)];
      // The values are taken by position, so a value that starts with '-' (such as "--offset -3")
      // is never read as an option.
      for (int k = 0; k < spec->values; ++k) v.emplace_back(args[++i]);
    } else if (!have_name) {
      out.spectrum = std::string(a);
      have_name = true;
    } else {
      error = "unexpected argument " + quote(a) + " (one spectrum name only)";
      return false;
    }
  }
  if (!have_name) {
    error = "no spectrum name";
    return false;
  }
  return true;
}

std::string option_help(std::string_view usage, std::string_view description,
                        std::span<const OptionSpec> table) {
  std::string s = "usage: " + std::string(usage) + "\n" + std::string(description);
  s += "options:\n";
  for (const OptionSpec& o : table) {
    std::string left = "  " + std::string(o.name);
    if (!o.metavar.empty()) left += " " + std::string(o.metavar);
    // The option and its metavar fill a 26-column left field. A longer left part, such as "
    // --common-uncertainty PERCENT" (30 characters), puts its help on the next line, indented by
    // 26 blanks.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "\n" + std::string(26, ' ');
    s += left + std::string(o.help) + "\n";
  }
  // --help is never in a command's table, so its line is added here.
  s += "  --help                  this text\n";
  return s;
}

bool parse_number(std::string_view text, double& value) {
  text = trim(text);
  // std::from_chars takes no leading '+', so one is dropped here. "-" stays for from_chars to
  // read.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used ("1.5x" fails). The isfinite test turns away "inf" and "nan",
  // which from_chars accepts, and an out-of-range value fails through ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// "661.657:0.003,1173.228" gives values {661.657, 1173.228} and uncertainties {0.003, 0}. An empty
// text, an empty item ("1,,2") or a trailing comma fails. On a fault the vectors keep the items
// read before the bad one.
bool parse_number_list(std::string_view text, std::vector<double>& values,
                       std::vector<double>& uncertainties, std::string& error) {
  values.clear();
  uncertainties.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t colon = item.find(':');
    double v = 0.0, u = 0.0;
    // With no colon, substr(0, npos) is the whole item and no uncertainty is read.
    if (!parse_number(item.substr(0, colon), v) ||
        (colon != std::string_view::npos &&
         (!parse_number(item.substr(colon + 1), u) || u < 0.0))) {
      error =
          quote(item) + " is not a number (or NUMBER:UNCERTAINTY with an uncertainty not below 0)";
      return false;
    }
    values.push_back(v);
    uncertainties.push_back(u);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

bool read_table(const std::string& path, std::size_t columns, std::string_view column_names,
                std::vector<std::vector<double>>& rows, std::string& error,
                std::vector<int>* line_numbers) {
  rows.clear();
  if (line_numbers) line_numbers->clear();
  std::string text, why;
  // Reading is capped at kMaxTableBytes (16 MiB), so a wrong path to a huge file fails instead of
  // being loaded whole.
  const spectools::ReadFault fault = spectools::read_bounded(path, kMaxTableBytes, text, why);
  if (fault != spectools::ReadFault::kNone) {
    error = path + ": " + spectools::failure_text(fault, why, "a lines file");
    return false;
  }
  // A byte-order mark some editors put before UTF-8 text is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool first = true;
  while (std::getline(in, line)) {
    // Every physical line is counted, skipped ones too, so error messages and line_numbers name
    // the line as the file numbers it.
    ++number;
    const std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    std::vector<std::string_view> fields;
    // A single comma makes the whole line CSV. Empty fields between commas are kept, fail
    // parse_number and so fault the line: "1,,2" is not read as two numbers.
    if (l.find(',') != std::string_view::npos) {
      std::size_t s = 0;
      while (true) {
        const std::size_t c = l.find(',', s);
        fields.push_back(
            trim(l.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s)));
        if (c == std::string_view::npos) break;
        s = c + 1;
      }
    } else {
      std::size_t s = 0;
      while (s < l.size()) {
        while (s < l.size() && (l[s] == ' ' || l[s] == '\t')) ++s;
        std::size_t e = s;
        while (e < l.size() && l[e] != ' ' && l[e] != '\t') ++e;
        if (e > s) fields.push_back(l.substr(s, e - s));
        s = e;
      }
    }
    std::vector<double> row;
    // numbers is false once any field is not a number; any_number is true once one field is. Only
    // the first counted line may fail on both and be skipped as a header.
    bool numbers = true, any_number = false;
    for (std::string_view f : fields) {
      double v = 0.0;
      if (parse_number(f, v)) {
        row.push_back(v);
        any_number = true;
      } else {
        numbers = false;
      }
    }
    // first refers to the first line that is neither blank nor a comment, because those continue
    // before reaching here.
    const bool was_first = first;
    first = false;
    // Column names: a first line without a single number. A first line of numbers with a
    // typing error in one of them is a fault like any other, not a header to skip.
    if (was_first && !any_number) continue;
    if (!numbers || row.size() != columns) {
      error = path + " line " + std::to_string(number) + ": expected " + std::to_string(columns) +
              " numbers (" + std::string(column_names) + "), found " +
              (numbers ? std::to_string(row.size()) + " numbers"
                       : std::string("text that is not a number"));
      return false;
    }
    rows.push_back(std::move(row));
    if (line_numbers) line_numbers->push_back(number);
  }
  // A file holding only comments or a header line is a fault, so callers always get at least one
  // row.
  if (rows.empty()) {
    error = path + ": holds no lines (" + std::string(column_names) + ")";
    return false;
  }
  return true;
}

std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  // serror gives fixed-width text and its length; the blanks that pad it are trimmed.
  std::string_view t(text, static_cast<std::size_t>(len));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

// The order is: open the store, check the name, resolve it to an Ident, ask its dimensions, read
// the counts, then read and decode the calibration text. Each store call reports through status,
// and the first failure ends the load.
bool load_spectrum(std::string_view name, bool with_counts, Spectrum& out, std::string& error) {
  int32_t status = 0;
  store::sexpt(status);
  if (status != store::kOk) {
    error = "cannot open the store: " + store_error();
    return false;
  }
  if (name.empty() || name.size() > static_cast<std::size_t>(store::kMaxName)) {
    error = "spectrum name " + quote(name) + " must have 1 to " + std::to_string(store::kMaxName) +
            " bytes";
    return false;
  }
  out.name = std::string(name);
  store::sname(out.id, name, static_cast<int32_t>(name.size()), status);
  if (status != store::kOk) {
    error = store_error();
    if (status == store::kNoSpectrum) error += " ('specstore list' shows the spectra of the store)";
    return false;
  }
  int32_t first = 0, count = 0, first2 = 0, count2 = 0, extra = 0;
  store::sinq(out.id, first, count, first2, count2, extra, status);
  if (status != store::kOk) {
    error = store_error();
    return false;
  }
  // A second dimension with channels means a 2-D spectrum, which is refused before any counts are
  // read.
  if (count2 > 0) {
    error = "spectrum " + quote(name) +
            " is two-dimensional; calibrations are fitted on one-dimensional spectra";
    return false;
  }
  out.first_channel = first;
  if (with_counts) {
    std::vector<int32_t> raw(static_cast<std::size_t>(count));
    // With count 0 nothing is read and status keeps the kOk that sinq left.
    if (count > 0) store::sread(out.id, first, count, 0, 0, raw.data(), 4, status);
    if (status != store::kOk) {
      error = store_error();
      return false;
    }
    // The counts are read as 32-bit integers and widened to double for the analysis code.
    out.counts.assign(raw.begin(), raw.end());
  }
  char text[store::kCalTextLength];
  store::srcal(out.id, text, store::kCalTextLength, status);
  if (status != store::kOk) {
    error = store_error();
    return false;
  }
  char comment[store::kCalTextLength], units[store::kCalTextLength];
  int32_t ncal = 0;
  store::sdcal(std::string_view(text, sizeof text), store::kCalTextLength, comment, units, ncal,
               out.cal, status);
  if (status != store::kOk) {
    error = "calibration of " + quote(name) + ": " + store_error();
    return false;
  }
  out.coef.clear();
  // At most 4 coefficients are kept, even if ncal reports more.
  for (int32_t k = 0; k < ncal && k < 4; ++k) out.coef.push_back(out.cal[k]);
  std::string_view u(units, sizeof units);
  while (!u.empty() && u.back() == ' ') u.remove_suffix(1);
  out.units = std::string(u);
  return true;
}

// The 14 floats are laid out as coefficients in v[0..3], their standard uncertainties (square
// roots of the covariance diagonal) in v[4..7], and the six correlations in v[8..13]. coef must
// hold at most 4 values and covariance n*n. Unused slots stay 0.
bool store_energy_calibration(const store::Ident& id, std::span<const double> coef,
                              std::span<const double> covariance, int32_t& previous_number,
                              std::string& error) {
  const std::size_t n = coef.size();
  float v[14] = {};
  for (std::size_t k = 0; k < n; ++k) {
    v[k] = static_cast<float>(coef[k]);
    v[4 + k] = static_cast<float>(std::sqrt(covariance[k * n + k]));
  }
  // r01 r02 r03 r12 r13 r23
  int slot = 8;
  // Every pair is walked even when n < 4, so each correlation keeps its fixed slot. With n = 2
  // only r01 (slot 8) is set and slots 9 to 13 stay 0.
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t k = j + 1; k < 4; ++k, ++slot)
      if (j < n && k < n)
        v[slot] = static_cast<float>(covariance[j * n + k] /
                                     std::sqrt(covariance[j * n + j] * covariance[k * n + k]));
  char text[store::kCalTextLength];
  int32_t status = 0;
  // The new calibration is encoded before the store is touched, so an encoding failure changes
  // neither the current nor any numbered calibration.
  store::secal(text, store::kCalTextLength, "", "keV", static_cast<int32_t>(n), v, status);
  if (status != store::kOk) {
    error = "the calibration cannot be encoded: " + store_error();
    return false;
  }

  // Keep the calibration it replaces.
  previous_number = 0;
  char old[store::kCalTextLength];
  store::srcal(id, old, store::kCalTextLength, status);
  if (status != store::kOk) {
    error = store_error();
    return false;
  }
  std::string_view old_text(old, sizeof old);
  while (!old_text.empty() && old_text.back() == ' ') old_text.remove_suffix(1);
  // A blank current calibration has nothing to keep, and previous_number stays 0.
  if (!old_text.empty()) {
    // Numbered calibrations are few (a file holds one or two); this bound only stops a
    // damaged store from keeping the loop going.
    constexpr int32_t kMaxNumbered = 10000;
    // The loop looks for the lowest numbered calibration that is wholly blank, starting at 1, and
    // stops at the first one found.
    for (int32_t number = 1; number <= kMaxNumbered && previous_number == 0; ++number) {
      char t[store::kCalTextLength];
      store::srcaln(id, number, t, store::kCalTextLength, status);
      if (status != store::kOk) {
        error = store_error();
        return false;
      }
      std::string_view s(t, sizeof t);
      if (s.find_first_not_of(' ') == std::string_view::npos) previous_number = number;
    }
    if (previous_number == 0) {
      error = "no free numbered calibration to keep the previous one in";
      return false;
    }
    // The old text is kept before the new one is written, so a failure in between leaves the
    // current calibration in place.
    store::swcaln(id, previous_number, old_text, static_cast<int32_t>(old_text.size()), status);
    if (status != store::kOk) {
      error = "the previous calibration cannot be kept: " + store_error();
      return false;
    }
  }
  store::swcal(id, std::string_view(text, sizeof text), store::kCalTextLength, status);
  if (status != store::kOk) {
    error = "the calibration cannot be stored: " + store_error();
    return false;
  }
  return true;
}

double covariance_scale(double chisq, int32_t dof) {
  // Example: chisq 12 over dof 4 gives 3; chisq 2 over dof 4 gives 1; with dof 0 the answer is 1
  // and no division happens.
  return dof > 0 && chisq > dof ? chisq / dof : 1.0;
}

std::string count_of(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The first vsnprintf measures the text on a copy of the argument list, because that pass uses it
// up. The second writes n characters plus the terminator into the string's own trailing null slot.
// A negative n (an encoding fault) gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
  va_end(ap);
  return s;
}

std::string json_string(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      o += format("\\u%04x", c);
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string json_number(double v) {
  // JSON has no NaN or infinity, so those become null.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string json_numbers(std::span<const double> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json_number(v[i]);
  return s + "]";
}

// v must hold n*n values; row i is the slice starting at i*n.
std::string json_matrix(std::span<const double> v, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + json_numbers(v.subspan(i * n, n));
  return s + "]";
}

bool write_output(const std::string& path, const std::string& text, std::string& error) {
  std::string why;
  if (spectools::write_atomically(path, text, why)) return true;
  error = path + ": cannot be written: " + why;
  return false;
}

}  // namespace speccal
