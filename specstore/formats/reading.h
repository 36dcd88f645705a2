// Helpers shared by the file readers and writers: error messages that name the file and
// the place at fault, a line scanner, locale-free number parsing, bounds-checked binary
// access and the shortest round-trip text of a float. Internal to specstore/formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "specstore/formats/importer.h"

namespace specstore::formats {

// Longest piece of offending input quoted in a message (bytes); longer ones are cut.
inline constexpr size_t kMaxQuoted = 40;

// A printable, single-line rendering of `text` for a message: control bytes become '?',
// and the text is cut at kMaxQuoted bytes with "..." appended.
std::string quoted(std::string_view text);

// Throws ImportError "FILE: MESSAGE", "FILE: line N: MESSAGE" or "FILE: byte N: MESSAGE".
[[noreturn]] void fail(std::string_view filename, const std::string& message);
[[noreturn]] void fail_line(std::string_view filename, int64_t line, const std::string& message);
[[noreturn]] void fail_byte(std::string_view filename, uint64_t offset, const std::string& message);

// Splits a byte buffer into lines ('\n' ends a line; a '\r' before it is dropped; a last
// line without newline counts). Lines are numbered from 1.
class LineScanner {
 public:
  explicit LineScanner(std::span<const uint8_t> bytes);
  // The next line, or nullopt at the end of the buffer.
  std::optional<std::string_view> next();
  int64_t line_number() const { return line_; }  // number of the line last returned

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int64_t line_ = 0;
};

// Passes over the first `skip` lines of the scanner; a negative count or a file with fewer
// lines is refused (ImportError naming the file).
void skip_lines(std::string_view filename, LineScanner& scanner, int32_t skip);

// Whitespace-separated tokens of a text, one at a time (no list is built, so a huge line
// costs no memory beyond itself).
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Up to `limit` whitespace-separated tokens of a line.
std::vector<std::string_view> first_tokens(std::string_view line, size_t limit);

// Whitespace-separated tokens of a line (blank, tab, CR, vertical tab, form feed).
std::vector<std::string_view> tokens(std::string_view line);
std::string_view trim(std::string_view text);
bool is_blank(std::string_view line);

enum class NumberStatus { Ok, NotNumber, OutOfRange };

// A decimal integer: optional sign, digits, nothing else. OutOfRange outside 32 bits.
NumberStatus parse_int32(std::string_view token, int32_t& value);
// A decimal integer of any size up to 64 bits (same syntax).
NumberStatus parse_int64(std::string_view token, int64_t& value);
// A real number in plain or exponent form, rounded once to the nearest float (read
// directly as a float, never through double). Infinities, NaN and values beyond the float
// range are OutOfRange; an optional leading '+' is accepted.
NumberStatus parse_float(std::string_view token, float& value);
// A real number read as a double (same syntax and refusals).
NumberStatus parse_double(std::string_view token, double& value);

// Parses one count of a text format: a decimal integer within 32 bits. Throws with the
// line number and the token on anything else.
int32_t count_at_line(std::string_view filename, int64_t line, std::string_view token);

// Shortest decimal text that reads back to exactly `value` (std::to_chars).
std::string float_text(float value);

// Throws when `channels` more would take the import past options.max_channels.
void check_budget(std::string_view filename, int64_t channels, const ImportOptions& options);

// Checks an extent against kMaxChannels and the 32-bit channel numbers; throws otherwise.
void check_extent(std::string_view filename, int64_t first, int64_t count, int64_t count2);

// Little-endian fields of a binary file. Every access checks `offset + size` against the
// buffer size without overflow and throws "byte OFFSET: ..." naming `what` otherwise.
class Bytes {
 public:
  Bytes(std::string_view filename, std::span<const uint8_t> bytes)
      : filename_(filename), bytes_(bytes) {}
  uint64_t size() const { return bytes_.size(); }
  // True when [offset, offset + length) lies inside the buffer.
  bool has(uint64_t offset, uint64_t length) const;
  void need(uint64_t offset, uint64_t length, const char* what) const;
  uint8_t u8(uint64_t offset, const char* what) const;
  uint16_t u16(uint64_t offset, const char* what) const;
  int16_t i16(uint64_t offset, const char* what) const;
  uint32_t u32(uint64_t offset, const char* what) const;
  float f32(uint64_t offset, const char* what) const;  // IEEE binary32
  std::string_view text(uint64_t offset, uint64_t length, const char* what) const;
  std::string_view filename() const { return filename_; }

 private:
  std::string_view filename_;
  std::span<const uint8_t> bytes_;
};

// Calibration helpers: true when every coefficient is zero.
bool all_zero(const float* c, int n);

// Acquisition times (times.cpp). Days since 1970-01-01 of a Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d);
void civil_from_days(int64_t days, int64_t& y, int& m, int& d);
// A real date and time of years 1 to 9999 (second 60: a leap second).
bool valid_time(int64_t y, int m, int d, int h, int mi, int s);
// The store's start text: "YYYY-MM-DDThh:mm:ss" + fraction (empty or ".ddd") + "Z" if utc.
std::string start_text(int64_t y, int m, int d, int h, int mi, int s, std::string_view fraction,
                       bool utc);
// An ISO 8601 duration (PnDTnHnMn.nS, e.g. PT639.750S) in seconds; nullopt when malformed.
std::optional<double> parse_duration(std::string_view text);
// An xs:dateTime as the store's start text and whether it is local: with a zone it is
// converted to UTC ("...Z", false); without one it is kept as written (true).
std::optional<std::pair<std::string, bool>> parse_datetime(std::string_view text);
// Shortest text that reads back to exactly `seconds` (std::to_chars).
std::string seconds_text(double seconds);

}  // namespace specstore::formats
