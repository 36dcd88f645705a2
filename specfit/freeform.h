// Free-form reading of real numbers, as the shapes file and typed shape parameters are
// read: one read begins at the start of the next line, takes as many values as it needs
// from as many lines as they occupy, and discards the rest of the line of its last value.
//
// Values are integers, fixed-point or exponent forms (exponent letter E or D in either
// case) with an optional sign, converted without the locale to double and rounded once to
// single. Blank, tab, CR, FF, VT and a comma separate values; only LF ends a line. Any
// other text (a repeat count, a slash, an empty value between commas, a comma before the
// first value, "inf", "nan", a byte that is not ASCII) makes the read fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace specfit {

enum class ReadStatus { Ok, End, Bad, TooLong };

// Longest value a read takes (bytes): a number of any precision a single-precision value
// can use fits many times over; anything longer is not a number of these files.
inline constexpr int32_t kMaxToken = 1024;
// Most bytes one read consumes, separators and the discarded rest of its last line
// included: a record of seven numbers is about 80 bytes. The bound keeps a file without
// separators or line ends (a device, a damaged file, an endless input) from being read
// for ever.
inline constexpr int64_t kMaxReadBytes = 1 << 20;

// The value of one free-form token, or nothing when it is not a number of the forms above.
std::optional<float> parse_free_real(std::string_view token);

// Reads records of values from a stream that the caller opened and closes.
class FreeReader {
 public:
  explicit FreeReader(std::FILE* file) : file_(file) {}
  // Reads n values into out[0..n). Ok when all were read; End when the input ended first;
  // Bad when a value could not be converted; TooLong when a value is longer than kMaxToken
  // or the read would take more than kMaxReadBytes. out may be partly written on failure.
  ReadStatus read(float* out, int32_t n);

 private:
  std::FILE* file_;
};

}  // namespace specfit
